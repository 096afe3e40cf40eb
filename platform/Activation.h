// Activation of in-process servers, as a COM client does it: ProgID -> CLSID -> the registry's
// CLSID\{CLSID}\InprocServer32 -> dlopen -> DllGetClassObject -> IClassFactory::CreateInstance.
// Also the module-path services a server uses to register itself. Exported with C linkage from
// libsonvar_ole.so, so every module and host of a process shares one table of loaded servers.
//
// Failures that a user has to act on (a server file that cannot be loaded, a file that lacks an
// export) are written to standard error with the path and the loader's reason, and set as the
// calling thread's error information (GetErrorInfo), besides the HRESULT.
//
// Threads: any thread may call any of these; the table of loaded servers is guarded by one lock,
// held while a server's DllGetClassObject or DllCanUnloadNow runs.
#ifndef SONVAR_PLATFORM_ACTIVATION_H
#define SONVAR_PLATFORM_ACTIVATION_H

#include "platform/ComTypes.h"

#if !SONVAR_OS_WINDOWS  // Windows declares these itself (platform/WinDefs.h)

// A module handle is an address inside the module; its load address (dladdr's dli_fbase) is the
// canonical one, as a module's base address is its handle on Windows. NULL is the executable.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef char* LPSTR;        // the same typedefs as platform/Registry.h
typedef const char* LPCSTR;
typedef CLSID* LPCLSID;

// Where a class may run. Only in-process servers exist here.
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// The two exports an in-process server must have for activation and unloading.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)(void);

SONVAR_BEGIN_C

// The CLSID under <ProgID>\Clsid. E_INVALIDARG for null arguments; CO_E_CLASSSTRING when the
// ProgID is not registered or its Clsid is not a braced GUID (*lpclsid is then CLSID_NULL);
// REGDB_E_READREGDB when the registry cannot be read (a malformed file), E_OUTOFMEMORY.
SONVAR_EXPORT HRESULT CLSIDFromProgID(/*in*/ LPCOLESTR lpszProgID, /*out*/ LPCLSID lpclsid);
// The ProgID under CLSID\{CLSID}\ProgID, allocated with CoTaskMemAlloc for the caller to free.
// E_INVALIDARG for a null out pointer; REGDB_E_CLASSNOTREG when the class has no ProgID;
// REGDB_E_READREGDB when the registry cannot be read.
SONVAR_EXPORT HRESULT ProgIDFromCLSID(/*in*/ REFCLSID clsid, /*out*/ LPOLESTR* lplpszProgID);

// Loads the in-process server of rclsid (once per process; later calls reuse it) and asks its
// DllGetClassObject for riid. dwClsContext must include CLSCTX_INPROC_SERVER, pvReserved must be
// null (E_INVALIDARG). *ppv is null on every failure:
//   REGDB_E_CLASSNOTREG  no InprocServer32 path registered for the class (or no in-process context)
//   REGDB_E_READREGDB    the registry cannot be read (a malformed file)
//   CO_E_DLLNOTFOUND     the registered file cannot be loaded
//   CO_E_ERRORINDLL      the file does not export DllGetClassObject
//   otherwise            what DllGetClassObject answered.
SONVAR_EXPORT HRESULT CoGetClassObject(/*in*/ REFCLSID rclsid, DWORD dwClsContext, /*in*/ LPVOID pvReserved,
                                       /*in*/ REFIID riid, /*out*/ LPVOID* ppv);
// CoGetClassObject for IClassFactory, then CreateInstance(pUnkOuter, riid); the factory is
// released again. E_POINTER for a null ppv.
SONVAR_EXPORT HRESULT CoCreateInstance(/*in*/ REFCLSID rclsid, /*in*/ IUnknown* pUnkOuter, DWORD dwClsContext,
                                       /*in*/ REFIID riid, /*out*/ LPVOID* ppv);
// Asks every server loaded by CoGetClassObject whether it can be unloaded (DllCanUnloadNow) and
// dlcloses those that answer S_OK. A server without DllCanUnloadNow stays loaded.
SONVAR_EXPORT void CoFreeUnusedLibraries(void);

// COM's strong external lock, in-process form: a lock holds one reference to the object and an
// unlock gives it back. No marshalling stub exists here, so fLastUnlockReleases has nothing
// further to release. E_INVALIDARG for a null pUnk.
SONVAR_EXPORT HRESULT CoLockObjectExternal(/*in*/ IUnknown* pUnk, BOOL fLock, BOOL fLastUnlockReleases);

// Task memory: what CoTaskMemAlloc gives, CoTaskMemFree takes back (NULL does nothing).
SONVAR_EXPORT LPVOID CoTaskMemAlloc(size_t cb);
SONVAR_EXPORT void CoTaskMemFree(LPVOID pv);

// The full path of the file that holds hModule (any address inside a loaded module; NULL for the
// executable), with symbolic links and "." / ".." resolved. Returns the number of characters
// copied, without the terminating zero; when nSize is too small the path is cut to nSize - 1
// characters, terminated, and nSize is returned; 0 when hModule lies in no module.
SONVAR_EXPORT DWORD GetModuleFileNameA(/*in*/ HMODULE hModule, /*out*/ LPSTR lpFilename, DWORD nSize);
// Linux file systems keep no short (8.3) names, so the short form of a path is the path itself,
// as the system service answers on a volume without short names. lpszShortPath may be
// lpszLongPath. Returns the length copied without the zero; when cchBuffer is too small, the size
// needed including the zero, and the buffer untouched; 0 when the path is null or names nothing.
SONVAR_EXPORT DWORD GetShortPathNameA(/*in*/ LPCSTR lpszLongPath, /*out*/ LPSTR lpszShortPath, DWORD cchBuffer);

SONVAR_END_C

#endif

#endif
