// Type-library registration in the registry (platform/Registry.h) and the text form of GUIDs.
// Exported with C linkage from libsonvar_ole.so.
//
// RegisterTypeLib writes what the system service writes, every key under HKEY_CLASSES_ROOT:
//   TypeLib\{LIBID}\<major>.<minor>             default: the library's help string, else its name
//   TypeLib\{LIBID}\<ver>\<lcid>\<platform>     default: the library's path ("win32" for SYS_WIN32)
//   TypeLib\{LIBID}\<ver>\FLAGS                 default: the library flags in decimal
//   TypeLib\{LIBID}\<ver>\HELPDIR               default: the help folder (when one is given)
// and, for every dispinterface and every dual or OLE-automation interface of the library:
//   Interface\{IID}                             default: the interface's name
//   Interface\{IID}\ProxyStubClsid, ...32       default: the automation marshaler,
//       {00020424-0000-0000-C000-000000000046} ({00020420-...} for a pure dispinterface)
//   Interface\{IID}\TypeLib                     default: {LIBID}; Version: "<major>.<minor>"
// Version numbers and the LCID are written in hexadecimal ("1.0", "0"), as the system does.
// Paths are UTF-8 in the registry. Writing the same library twice leaves the same file.
#ifndef SONVAR_PLATFORM_TYPELIBREG_H
#define SONVAR_PLATFORM_TYPELIBREG_H

#include "platform/ComTypes.h"

#if !SONVAR_OS_WINDOWS  // Windows declares these itself (platform/WinDefs.h)
SONVAR_BEGIN_C

// Both run as one registry transaction (joining the caller's, when it holds one): on their own,
// what they write lands whole or not at all.
//
// E_INVALIDARG for a null library or path; TYPE_E_REGISTRYACCESS when a key or value cannot be
// written (nothing of it is then written); a failure of the library's own members as it is.
SONVAR_EXPORT HRESULT RegisterTypeLib(/*in*/ ITypeLib* ptlib, /*in*/ const OLECHAR* szFullPath,
                                      /*in*/ const OLECHAR* szHelpDir);
// Removes what RegisterTypeLib wrote for that version, LCID and platform. The interfaces are
// found by loading the library from its registered path, and an interface key is removed only
// while its TypeLib entry names this library; a parent key is removed once nothing else is left
// in it (another version or LCID keeps it). TYPE_E_REGISTRYACCESS when that version is not
// registered, or when the registry fails otherwise than by a missing key or a key that others
// gave subkeys to (E_OUTOFMEMORY for memory).
SONVAR_EXPORT HRESULT UnRegisterTypeLib(/*in*/ REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                        SYSKIND syskind);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case, into a buffer of cchMax characters:
// 39 (the characters and the terminating zero), or 0 when the buffer is too small.
SONVAR_EXPORT INT StringFromGUID2(/*in*/ REFGUID rguid, /*out*/ LPOLESTR lpsz, INT cchMax);
// The same text, allocated with CoTaskMemAlloc for the caller to free with CoTaskMemFree.
SONVAR_EXPORT HRESULT StringFromCLSID(/*in*/ REFCLSID rclsid, /*out*/ LPOLESTR* lplpsz);
// Reads the braced text form (either case); text without a brace is looked up as a ProgID. A null
// string is CLSID_NULL. CO_E_CLASSSTRING for text that is neither; *pclsid is CLSID_NULL then.
SONVAR_EXPORT HRESULT CLSIDFromString(/*in*/ LPCOLESTR lpsz, /*out*/ CLSID* pclsid);

SONVAR_END_C
#endif

#ifdef __cplusplus
// UnRegisterTypeLib as the module calls it: on Windows looked up by name in "OLEAUT32.DLL", since
// older systems lack it (TYPE_E_DLLFUNCTIONNOTFOUND then, and the library stays registered).
inline HRESULT UnRegisterTypeLibIfAvailable(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                            SYSKIND syskind) {
#if SONVAR_OS_WINDOWS
    using TUnRegister = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);
    HMODULE oleaut = GetModuleHandleA("OLEAUT32.DLL");
    FARPROC proc = oleaut ? GetProcAddress(oleaut, "UnRegisterTypeLib") : nullptr;
    if (!proc) return TYPE_E_DLLFUNCTIONNOTFOUND;
    return reinterpret_cast<TUnRegister>(reinterpret_cast<void*>(proc))(libID, wVerMajor, wVerMinor, lcid, syskind);
#else
    return UnRegisterTypeLib(libID, wVerMajor, wVerMinor, lcid, syskind);
#endif
}
#endif

#endif
