// The one guard of every exported C function (libsonvar_ole.so's services, the module's four
// entry points): the body runs inside it, and whatever it throws becomes the function's failure
// result, so no exception crosses the boundary and none reaches std::terminate.
//
//   exception                      HRESULT                    Win32 code
//   EOleSysError (failure code)    its code                   its code, when FACILITY_WIN32
//   std::bad_alloc, EOutOfMemory   E_OUTOFMEMORY              ERROR_NOT_ENOUGH_MEMORY
//   std::system_error              HRESULT_FROM_WIN32(code)   the errno's Win32 code, else
//                                                             ERROR_INTERNAL_ERROR
//   anything else                  E_UNEXPECTED               ERROR_INTERNAL_ERROR
#pragma once

#include <system_error>

#include "platform/ComTypes.h"
#include "platform/WinError.h"

// The result for the exception being handled; call only inside a catch block.
HRESULT HResultFromCurrentException() noexcept;
LONG Win32FromCurrentException() noexcept;

// Windows's code for an errno value: access, space and memory have their own; any other gives
// AOtherwise.
LONG Win32FromErrno(int AErrno, LONG AOtherwise) noexcept;

template <class F>
HRESULT GuardHResult(F&& ABody) noexcept {
    try {
        return ABody();
    } catch (...) {
        return HResultFromCurrentException();
    }
}

template <class F>
LONG GuardWin32(F&& ABody) noexcept {
    try {
        return ABody();
    } catch (...) {
        return Win32FromCurrentException();
    }
}

// For exports that have no error result of their own (a pointer, a count, nothing): AFailure.
template <class R, class F>
R GuardValue(R AFailure, F&& ABody) noexcept {
    try {
        return ABody();
    } catch (...) {
        return AFailure;
    }
}

template <class F>
void GuardVoid(F&& ABody) noexcept {
    try {
        ABody();
    } catch (...) {
    }
}
