// Error information: one slot per thread, as the OLE services keep it. A server sets it with
// SetErrorInfo right before returning a failure; the client on the same thread takes it with
// GetErrorInfo, which empties the slot. Exported with C linkage from libsonvar_ole.so, so a server
// module and its host share the slot.
#ifndef SONVAR_PLATFORM_ERRORINFO_H
#define SONVAR_PLATFORM_ERRORINFO_H

#include "platform/ComTypes.h"

#if !SONVAR_OS_WINDOWS  // Windows declares these itself (platform/WinDefs.h)
SONVAR_BEGIN_C

// A new error object (GUID_NULL, no texts, help context 0), answering IErrorInfo and
// ICreateErrorInfo; one reference for the caller. E_INVALIDARG for a null pperrinfo,
// E_OUTOFMEMORY when it cannot be made.
SONVAR_EXPORT HRESULT CreateErrorInfo(/*out*/ ICreateErrorInfo** pperrinfo);
// Replaces the calling thread's error object (NULL clears it); the slot keeps its own reference.
// dwReserved must be 0 (E_INVALIDARG otherwise).
SONVAR_EXPORT HRESULT SetErrorInfo(ULONG dwReserved, /*in*/ IErrorInfo* perrinfo);
// Hands the calling thread's error object to the caller and empties the slot: S_OK, or S_FALSE
// and NULL when there is none. E_INVALIDARG for a null pperrinfo or a nonzero dwReserved.
SONVAR_EXPORT HRESULT GetErrorInfo(ULONG dwReserved, /*out*/ IErrorInfo** pperrinfo);

SONVAR_END_C
#endif

#ifdef __cplusplus
#include <string>

#include "platform/WideText.h"

// Builds an error object from UTF-8 texts and installs it for the calling thread; false when it
// could not be made (out of memory), in which case the thread's slot is left as it was.
inline bool SetErrorInfoText(REFGUID AGuid, const std::string& ASource, const std::string& ADescription,
                             DWORD AHelpContext = 0) {
    std::u16string source, description;
    try {
        source = Utf8ToUtf16(ASource);
        description = Utf8ToUtf16(ADescription);
    } catch (...) {
        return false;
    }
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create) return false;
    IErrorInfo* info = nullptr;
    bool ok = SUCCEEDED(create->SetGUID(AGuid)) && SUCCEEDED(create->SetSource(const_cast<OLECHAR*>(OleStr(source)))) &&
              SUCCEEDED(create->SetDescription(const_cast<OLECHAR*>(OleStr(description)))) &&
              SUCCEEDED(create->SetHelpContext(AHelpContext)) &&
              SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info;
    if (ok) ok = SUCCEEDED(SetErrorInfo(0, info));
    if (info) info->Release();
    create->Release();
    return ok;
}
#endif

#endif
