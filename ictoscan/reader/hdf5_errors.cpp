#include "ictoscan/reader/hdf5_errors.hpp"

#include <cstdio>
#include <iostream>

namespace ictoscan {

Hdf5ErrorLog::Hdf5ErrorLog() {
    if (H5Eget_auto2(H5E_DEFAULT, &previousPrinter_, &previousPrinterData_) < 0) {
        previousPrinter_ = nullptr;
        previousPrinterData_ = nullptr;
    }
    H5Eset_auto2(H5E_DEFAULT, &Hdf5ErrorLog::keepStack, this);
}

Hdf5ErrorLog::~Hdf5ErrorLog() {
    forgetStack();
    H5Eset_auto2(H5E_DEFAULT, previousPrinter_, previousPrinterData_);
}

void Hdf5ErrorLog::printStack() {
    std::cerr.flush();
    H5Eprint2(keptStack_ < 0 ? H5E_DEFAULT : keptStack_, stderr);
    std::fflush(stderr);
    forgetStack();
}

// Called by the library as its automatic printer, right after a call failed
// and before anything else can clear the stack.
herr_t Hdf5ErrorLog::keepStack(hid_t, void* log) {
    auto& self = *static_cast<Hdf5ErrorLog*>(log);
    self.forgetStack();
    self.keptStack_ = H5Eget_current_stack();
    return 0;
}

void Hdf5ErrorLog::forgetStack() {
    if (keptStack_ >= 0) {
        H5Eclose_stack(keptStack_);
        keptStack_ = H5I_INVALID_HID;
    }
}

}  // namespace ictoscan
