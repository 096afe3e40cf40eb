/*
 * Finds COM classes through the registry, loads their servers with dlopen and creates objects from
 * them, along with the task memory and path services that go with it. CoCreateInstance goes
 * through CoGetClassObject, which reads the server path, finds or loads the server in one
 * process-wide table and calls its DllGetClassObject. CoFreeUnusedLibraries takes servers out of
 * that table again. The table is touched only under its recursive lock, and pointers into it last
 * only until it next changes. Bodies that run servers or build strings are wrapped in the guard
 * helpers, because these functions have C linkage.
 */
#include "platform/Activation.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ErrorInfo.h"
#include "platform/ExportGuard.h"
#include "platform/GuidText.h"
#include "platform/OleAuto.h"
#include "platform/Registry.h"
#include "platform/WideText.h"

namespace {

// The default value of HKEY_CLASSES_ROOT\AKey as text: S_OK; AMissing when the key or a string
// default is missing; E_OUTOFMEMORY, or REGDB_E_READREGDB when the registry cannot be read.
HRESULT ReadDefaultValue(const std::string& AKey, std::string& AValue, HRESULT AMissing) {
    // Turns registry codes into the caller's terms: an absent key or value becomes AMissing, so
    // each caller picks its own "not registered" answer, while other failures stay distinct from
    // it.
    auto result = [AMissing](LONG ACode) {
        if (ACode == ERROR_FILE_NOT_FOUND || ACode == ERROR_KEY_DELETED) return AMissing;
        return ACode == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : REGDB_E_READREGDB;
    };
    // Closes the key on every return path, and does nothing if the open failed.
    struct TKey {
        HKEY Handle = nullptr;
        ~TKey() {
            if (Handle) RegCloseKey(Handle);
        }
    } key;
    LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, AKey.c_str(), 0, KEY_QUERY_VALUE, &key.Handle);
    if (rc != ERROR_SUCCESS) return result(rc);
    DWORD type = 0;
    DWORD size = 0;
    std::vector<char> data;
    // The first query asks only for type and size; the second fetches the data.
    rc = RegQueryValueExA(key.Handle, nullptr, nullptr, &type, nullptr, &size);
    // A default value that is not text counts as missing.
    if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_FILE_NOT_FOUND;
    if (rc == ERROR_SUCCESS) {
        // The extra byte gives an empty value a real buffer too; with a null one the call would
        // only report a size.
        data.resize(size + 1);
        rc = RegQueryValueExA(key.Handle, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        if (rc == ERROR_SUCCESS && size > data.size()) rc = ERROR_FILE_NOT_FOUND;
    }
    if (rc != ERROR_SUCCESS) return result(rc);
    // The stored size may count terminating zeros, which must not end up in the path or GUID text.
    data.resize(size);
    while (!data.empty() && data.back() == '\0') data.pop_back();
    AValue.assign(data.begin(), data.end());
    return S_OK;
}

// Reports a failure the user has to act on: standard error, and error information for the thread.
void ReportActivationError(const std::string& AMessage) {
    std::fprintf(stderr, "%s\n", AMessage.c_str());
    std::fflush(stderr);
    SetErrorInfoText(GUID_NULL, "CoGetClassObject", AMessage);
}

// --- Loaded servers ---------------------------------------------------------------------------

struct TLoadedServer {
    // Compared as plain text, so two spellings of one file make two entries, each holding its own
    // dlopen reference.
    std::string Path;  // as registered
    void* Handle;
    LPFNGETCLASSOBJECT GetClassObject;
    LPFNCANUNLOADNOW CanUnloadNow;  // null: the server is never unloaded
};

struct TServerTable {
    std::recursive_mutex Lock;  // recursive: a server may activate another class while it answers
    std::vector<TLoadedServer> Servers;
};

// Built on first use, which C++ makes safe across threads and independent of the order of static
// initialisation.
TServerTable& Table() {
    static TServerTable table;
    return table;
}

// The server for APath, loaded now if it is not loaded yet. Called under the table's lock.
HRESULT FindOrLoadServer(const std::string& APath, const CLSID& AClassID, TLoadedServer*& AServer) {
    for (TLoadedServer& s : Table().Servers)
        if (s.Path == APath) {
            AServer = &s;
            return S_OK;
        }
    // Clears any older error, so that the text read after a failure belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here, with a reason to report, and not in some later
    // call. RTLD_LOCAL keeps the exports that all servers name alike out of the global symbol
    // scope.
    void* handle = dlopen(APath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        ReportActivationError("Cannot load the in-process server \"" + APath + "\" of class " + GuidToText(AClassID) +
                              ": " + (why ? why : "unknown reason"));
        return CO_E_DLLNOTFOUND;
    }
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject"));
    if (!getClassObject) {
        dlclose(handle);
        ReportActivationError("The in-process server \"" + APath + "\" of class " + GuidToText(AClassID) +
                              " does not export DllGetClassObject");
        return CO_E_ERRORINDLL;
    }
    // May be null, which is no error: such a server simply stays loaded.
    auto canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(handle, "DllCanUnloadNow"));
    Table().Servers.push_back(TLoadedServer{APath, handle, getClassObject, canUnloadNow});
    AServer = &Table().Servers.back();
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

extern "C" HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = GUID_NULL;
    return GuardHResult([&]() -> HRESULT {
        const std::string progID = Utf16ToUtf8(lpszProgID);
        std::string text;
        // An empty ProgID or one with a key separator would name some other key.
        if (progID.empty() || progID.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
        const HRESULT hr = ReadDefaultValue(progID + "\\Clsid", text, CO_E_CLASSSTRING);
        if (FAILED(hr)) return hr;
        GUID clsid;
        // Parsed into a local, so bad text leaves *lpclsid at GUID_NULL.
        if (!GuidFromText(text, clsid)) return CO_E_CLASSSTRING;
        *lpclsid = clsid;
        return S_OK;
    });
}

extern "C" HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
    if (!lplpszProgID) return E_INVALIDARG;
    *lplpszProgID = nullptr;
    return GuardHResult([&]() -> HRESULT {
        std::string progID;
        const HRESULT hr = ReadDefaultValue("CLSID\\" + GuidToText(clsid) + "\\ProgID", progID, REGDB_E_CLASSNOTREG);
        if (FAILED(hr)) return hr;
        if (progID.empty()) return REGDB_E_CLASSNOTREG;
        const std::u16string wide = Utf8ToUtf16(progID);
        // The size counts the terminating zero: 10 UTF-16 units need room for 11.
        auto* out = static_cast<OLECHAR*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
        if (!out) return E_OUTOFMEMORY;
        std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(OLECHAR));
        *lplpszProgID = out;
        return S_OK;
    });
}

extern "C" HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                                    LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (pvReserved) return E_INVALIDARG;
    // Only the in-process bit counts: CLSCTX_ALL passes because it contains it,
    // CLSCTX_LOCAL_SERVER alone does not.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    // A server that throws out of DllGetClassObject is answered for here too.
    const HRESULT hr = GuardHResult([&]() -> HRESULT {
        std::string path;
        const HRESULT read = ReadDefaultValue("CLSID\\" + GuidToText(rclsid) + "\\InprocServer32", path, REGDB_E_CLASSNOTREG);
        if (FAILED(read)) return read;
        if (path.empty()) return REGDB_E_CLASSNOTREG;
        // Held until the server has answered, so no other thread can unload it between the lookup
        // and the call.
        std::lock_guard lock(Table().Lock);
        TLoadedServer* server = nullptr;
        const HRESULT hr = FindOrLoadServer(path, rclsid, server);
        if (FAILED(hr)) return hr;
        // Copied out before the call: the server may activate another class meanwhile, which can
        // grow the vector and leave the server pointer dangling.
        const LPFNGETCLASSOBJECT getClassObject = server->GetClassObject;
        return getClassObject(rclsid, riid, ppv);
    });
    // A server may have stored something before it failed; callers are promised null.
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

extern "C" HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                                    LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // Covers a server that reports success but hands back no factory.
    if (!factory) return E_UNEXPECTED;
    hr = GuardHResult([&] { return factory->CreateInstance(pUnkOuter, riid, ppv); });
    // Guarded apart from CreateInstance, so the factory reference is given back whether creation
    // succeeded or failed.
    GuardVoid([&] { factory->Release(); });
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

extern "C" void CoFreeUnusedLibraries(void) {
    GuardVoid([] {
        std::lock_guard lock(Table().Lock);
        auto& servers = Table().Servers;
        // Copy the list first: a server's DllCanUnloadNow may itself activate or free servers.
        const std::vector<TLoadedServer> candidates = servers;
        for (const TLoadedServer& s : candidates) {
            if (!s.CanUnloadNow || s.CanUnloadNow() != S_OK) continue;
            // Looked up afresh by handle, since the call to CanUnloadNow may have changed the
            // table. If the entry has gone, nothing is closed, so one dlopen reference is never
            // given back twice.
            for (auto it = servers.begin(); it != servers.end(); ++it)
                if (it->Handle == s.Handle) {
                    // Removed before dlclose, so code that runs during unloading cannot find an
                    // entry whose handle is being closed.
                    servers.erase(it);
                    dlclose(s.Handle);
                    break;
                }
        }
    });
}

// malloc(0) may return null, which a caller would take for lack of memory, so a zero request gets
// one byte.
extern "C" LPVOID CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }

extern "C" void CoTaskMemFree(LPVOID pv) { std::free(pv); }

extern "C" DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    if (!lpFilename || nSize == 0) return 0;
    return GuardValue(DWORD(0), [&]() -> DWORD {
        std::string path;
        char resolved[PATH_MAX];
        if (!hModule) {
            // readlink writes no terminator, so the length must come from n.
            const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
            if (n <= 0) return 0;
            path.assign(resolved, size_t(n));
        } else {
            Dl_info info{};
            if (!dladdr(reinterpret_cast<void*>(hModule), &info) || !info.dli_fname || !*info.dli_fname) return 0;
            // dli_fname is the name the module was opened with, which may be relative.
            if (realpath(info.dli_fname, resolved))
                path = resolved;
            else
                path = info.dli_fname;
        }
        // With nSize 10, a path of 9 characters fits and returns 9; one of 12 is cut to 9 plus the
        // zero and returns 10. A result equal to nSize therefore means truncation.
        const size_t n = path.size() < nSize ? path.size() : nSize - 1;
        std::memcpy(lpFilename, path.data(), n);
        lpFilename[n] = '\0';
        return n == path.size() ? DWORD(n) : nSize;
    });
}

extern "C" DWORD GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer) {
    if (!lpszLongPath) return 0;
    struct stat st;
    if (stat(lpszLongPath, &st) != 0) return 0;
    const size_t len = std::strlen(lpszLongPath);
    // A path of 20 characters answers 21 here but 20 on success, so a result above cchBuffer tells
    // the caller to retry with more room.
    if (!lpszShortPath || cchBuffer < len + 1) return DWORD(len + 1);
    // memmove, because both pointers may name the same buffer.
    std::memmove(lpszShortPath, lpszLongPath, len + 1);
    return DWORD(len);
}

extern "C" HRESULT CoLockObjectExternal(IUnknown* pUnk, BOOL fLock, BOOL /*fLastUnlockReleases*/) {
    if (!pUnk) return E_INVALIDARG;
    // Each unlock must match an earlier lock; an extra one would release a reference that belongs
    // to someone else.
    if (fLock)
        pUnk->AddRef();
    else
        pUnk->Release();
    return S_OK;
}
