/*
 * Turns errno values and the exception in flight into HRESULT or Win32 codes. Both exception
 * translators rethrow the current exception, sort it by type, and send std::system_error through
 * one category check into the errno table. With no exception active the rethrow calls
 * std::terminate.
 */
#include "platform/ExportGuard.h"

#include <cerrno>
#include <new>

#include "platform/SysUtils.h"

namespace {

LONG Win32FromErrorCode(const std::error_code& ACode) noexcept {
    // Values of other categories are not errno numbers, so they skip the table.
    if (ACode.category() == std::generic_category() || ACode.category() == std::system_category())
        return Win32FromErrno(ACode.value(), ERROR_INTERNAL_ERROR);
    return ERROR_INTERNAL_ERROR;
}

} // namespace

LONG Win32FromErrno(int AErrno, LONG AOtherwise) noexcept {
    switch (AErrno) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
#ifdef EDQUOT
    case EDQUOT:
#endif
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return AOtherwise;
    }
}

HRESULT HResultFromCurrentException() noexcept {
    try {
        throw;
    } catch (const EOleSysError& e) {
        // A success code would look like success to the caller, so it becomes E_UNEXPECTED.
        return FAILED(e.ErrorCode()) ? HRESULT(e.ErrorCode()) : E_UNEXPECTED;
    } catch (const EOutOfMemory&) {
        return E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::system_error& e) {
        return HRESULT_FROM_WIN32(Win32FromErrorCode(e.code()));
    } catch (...) {
        return E_UNEXPECTED;
    }
}

LONG Win32FromCurrentException() noexcept {
    try {
        throw;
    } catch (const EOleSysError& e) {
        const HRESULT hr = e.ErrorCode();
        // 0x80070005 has facility 7 and yields 5; 0x80004005 has facility 0 and yields
        // ERROR_INTERNAL_ERROR.
        return FAILED(hr) && HRESULT_FACILITY(hr) == FACILITY_WIN32 ? LONG(HRESULT_CODE(hr)) : ERROR_INTERNAL_ERROR;
    } catch (const EOutOfMemory&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::system_error& e) {
        return Win32FromErrorCode(e.code());
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}
