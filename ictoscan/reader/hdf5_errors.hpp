// One shared way of reporting HDF5 library failures: the library's own
// automatic printing is switched off, and the stack of the failing call is
// printed once, by the handler that turns the failure into an error message.
#pragma once

#include <H5Epublic.h>

namespace ictoscan {

// While alive, keeps HDF5 silent on the calling thread and keeps a copy of the
// error stack of the latest failing library call. The copy is needed because
// every library call clears the current stack, and the handles closed while
// an HDF5 exception unwinds to its handler are such calls. Restores the
// previous automatic printing when it goes.
class Hdf5ErrorLog {
public:
    Hdf5ErrorLog();
    ~Hdf5ErrorLog();
    Hdf5ErrorLog(const Hdf5ErrorLog&) = delete;
    Hdf5ErrorLog& operator=(const Hdf5ErrorLog&) = delete;

    // Writes the kept stack (or, when no library call failed, the current
    // one) to the C stderr stream, after whatever std::cerr holds, and forgets
    // it, so that the same failure is never printed twice.
    void printStack();

private:
    static herr_t keepStack(hid_t stack, void* log);
    void forgetStack();

    H5E_auto2_t previousPrinter_ = nullptr;
    void* previousPrinterData_ = nullptr;
    hid_t keptStack_ = H5I_INVALID_HID;
};

}  // namespace ictoscan
