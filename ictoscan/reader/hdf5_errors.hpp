// One shared way of working with the HDF5 library: every use of it happens
// while an Hdf5ErrorLog is alive on the calling thread, which serialises the
// process's HDF5 calls when the library is not thread-safe, switches the
// library's own automatic printing off, and keeps the stack of the failing
// call so that the handler that turns the failure into an error message
// prints it once.
#pragma once

#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <H5Cpp.h>

#include "ictoscan/reader/recording_error.hpp"

namespace ictoscan {

// Whether every HDF5 call of the process goes through one lock. A library
// built without thread safety keeps its state (the error stacks, the
// automatic printer, the open objects) process-wide and unguarded, so two
// threads must never be inside it at once; a thread-safe one guards itself.
// Asked of the library once, at run time.
bool hdf5CallsSerialised();

// Decides hdf5CallsSerialised instead of the library (std::nullopt: the
// library decides again), so that tests reach the serialised path on a
// thread-safe build. Only while no Hdf5ErrorLog is alive.
void decideHdf5Serialisation(std::optional<bool> serialised);

// While alive: holds the process's HDF5 lock when calls are serialised
// (recursively, so logs nest on one thread), keeps HDF5 silent on the calling
// thread and keeps a copy of the error stack of the latest failing library
// call. The copy is needed because every library call clears the current
// stack, and the handles closed while an HDF5 exception unwinds to its
// handler are such calls. Restores the previous automatic printing, then
// releases the lock, when it goes.
class Hdf5ErrorLog {
public:
    Hdf5ErrorLog();
    ~Hdf5ErrorLog();
    Hdf5ErrorLog(const Hdf5ErrorLog&) = delete;
    Hdf5ErrorLog& operator=(const Hdf5ErrorLog&) = delete;

    // Whether an Hdf5ErrorLog is alive on the calling thread: the readers
    // refuse to run without one.
    static bool heldOnThisThread();

    // Writes the kept stack (or, when no library call failed, the current
    // one) to standard error, after whatever std::cerr holds, and forgets it,
    // so that the same failure is never printed twice.
    void printStack();

    // The one report of a failed HDF5 read: prefix, "H5 Exception: " and the
    // failing call's stack on standard error, then
    // std::runtime_error("Error reading HDF5 file").
    [[noreturn]] void failReading(const std::string& prefix);

private:
    static herr_t keepStack(hid_t stack, void* log);
    void forgetStack();

    std::unique_lock<std::recursive_mutex> lock_;  // first: taken before, released after, all else
    H5E_auto2_t previousPrinter_ = nullptr;
    void* previousPrinterData_ = nullptr;
    hid_t keptStack_ = H5I_INVALID_HID;
};

// Whether a reading entry point tells standard error about failures other
// than HDF5's before passing them on.
enum class OtherFailures { Reported, Unreported };

// What a failed HDF5 call says about a file that was recognised as HDF5:
// once the checks of the layout have passed, the library fails on a file
// whose bytes are not what they claim, so it is named damaged or truncated.
std::string hdf5Problem(const H5::Exception& e);

// Writes prefix + "Standard exception: " + what() for a standard exception,
// prefix + "Unknown exception occurred" for anything else, each one line.
void reportOtherFailure(const std::string& prefix, const std::exception_ptr& failure);

// Runs read() for a reading entry point, with an error log held: an HDF5
// failure leaves through Hdf5ErrorLog::failReading(prefix); other failures
// pass through unchanged, written to standard error first when `others` is
// Reported.
template <class Read>
auto readingHdf5(const std::string& prefix, OtherFailures others, Read read) -> decltype(read()) {
    Hdf5ErrorLog log;
    try {
        return read();
    } catch (const H5::Exception&) {
        log.failReading(prefix);
    } catch (...) {
        if (others == OtherFailures::Reported) reportOtherFailure(prefix, std::current_exception());
        throw;
    }
}

// Runs read() for the file at path, with an error log held (so the library
// prints nothing, and calls are serialised where they must be): every failure
// of reading leaves as UnreadableRecording naming the file. read() must not
// call out of the room (progress hooks, Python) since the log holds the HDF5
// lock. Other failures (bad arguments, memory) pass through unchanged.
template <class Read>
auto readingRecording(const std::string& path, Read read) -> decltype(read()) {
    Hdf5ErrorLog quiet;
    try {
        return read();
    } catch (const UnreadableRecording& e) {
        if (e.path().empty()) throw e.atPath(path);
        throw;
    } catch (const H5::Exception& e) {
        throw UnreadableRecording(path, "", hdf5Problem(e));
    } catch (const std::runtime_error& e) {
        throw UnreadableRecording(path, "", e.what());
    }
}

}  // namespace ictoscan
