#include "ictoscan/reader/hdf5_errors.hpp"

#include <atomic>
#include <utility>

namespace ictoscan {
namespace {

std::recursive_mutex& hdf5Mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

bool libraryIsThreadSafe() {
    static const bool threadSafe = [] {
        hbool_t answer = false;
        return H5is_library_threadsafe(&answer) >= 0 && answer;
    }();
    return threadSafe;
}

// -1: the library decides; 0 or 1: decided by decideHdf5Serialisation.
std::atomic<int> serialisationDecision{-1};

thread_local int logsOnThisThread = 0;

std::unique_lock<std::recursive_mutex> hdf5Lock() {
    if (hdf5CallsSerialised()) return std::unique_lock(hdf5Mutex());
    return {};
}

}  // namespace

bool hdf5CallsSerialised() {
    const int decision = serialisationDecision.load();
    return decision < 0 ? !libraryIsThreadSafe() : decision == 1;
}

void decideHdf5Serialisation(std::optional<bool> serialised) {
    serialisationDecision.store(serialised ? static_cast<int>(*serialised) : -1);
}

Hdf5ErrorLog::Hdf5ErrorLog() : lock_(hdf5Lock()) {
    if (H5Eget_auto2(H5E_DEFAULT, &previousPrinter_, &previousPrinterData_) < 0) {
        previousPrinter_ = nullptr;
        previousPrinterData_ = nullptr;
    }
    H5Eset_auto2(H5E_DEFAULT, &Hdf5ErrorLog::keepStack, this);
    ++logsOnThisThread;
}

Hdf5ErrorLog::~Hdf5ErrorLog() {
    --logsOnThisThread;
    forgetStack();
    H5Eset_auto2(H5E_DEFAULT, previousPrinter_, previousPrinterData_);
}

bool Hdf5ErrorLog::heldOnThisThread() { return logsOnThisThread > 0; }

void Hdf5ErrorLog::printStack() {
    std::cerr.flush();
    // A null stream makes the library print to its own standard error: a
    // FILE* of this module's C runtime must not cross into a library that
    // may have been built against another one. Both end on the process's
    // standard error, and with std::cerr flushed first the stack follows
    // what was written before it.
    H5Eprint2(keptStack_ < 0 ? H5E_DEFAULT : keptStack_, nullptr);
    forgetStack();
}

void Hdf5ErrorLog::failReading(const std::string& prefix) {
    std::cerr << prefix << "H5 Exception: ";
    printStack();
    throw std::runtime_error("Error reading HDF5 file");
}

// Called by the library as its automatic printer, right after a call failed
// and before anything else can clear the stack.
herr_t Hdf5ErrorLog::keepStack(hid_t, void* log) {
    auto& self = *static_cast<Hdf5ErrorLog*>(log);
    // Taken before an older copy is closed: closing is a library call, and
    // every library call clears the current stack.
    const hid_t current = H5Eget_current_stack();
    self.forgetStack();
    self.keptStack_ = current;
    return 0;
}

void Hdf5ErrorLog::forgetStack() {
    if (keptStack_ >= 0) {
        H5Eclose_stack(keptStack_);
        keptStack_ = H5I_INVALID_HID;
    }
}

void reportOtherFailure(const std::string& prefix, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::cerr << prefix << "Standard exception: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << prefix << "Unknown exception occurred" << std::endl;
    }
}

std::string hdf5Problem(const H5::Exception& e) {
    return "damaged or truncated HDF5 file (" + e.getFuncName() + ": " + e.getDetailMsg() + ")";
}

UnreadableRecording::UnreadableRecording(std::string path, std::string object, std::string problem)
    : std::runtime_error(path.empty() ? problem : path + ": " + problem),
      path_(std::move(path)),
      object_(std::move(object)),
      problem_(std::move(problem)) {}

void refuse(const std::string& object, const std::string& problem) { throw UnreadableRecording("", object, problem); }

}  // namespace ictoscan
