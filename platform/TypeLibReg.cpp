// RegisterTypeLib / UnRegisterTypeLib over the file-backed registry, and GUID text.
#include "platform/TypeLibReg.h"

#include "platform/Activation.h"
#include "platform/ExportGuard.h"
#include "platform/GuidText.h"
#include "platform/OleAuto.h"
#include "platform/Registry.h"
#include "platform/TypeLibMSFT.h"
#include "platform/WideText.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

// The automation marshalers: for dual and OLE-automation interfaces, and for dispinterfaces.
constexpr const char* PSOAInterface = "{00020424-0000-0000-C000-000000000046}";
constexpr const char* PSDispatch = "{00020420-0000-0000-C000-000000000046}";

bool ToUtf8(const OLECHAR* s, std::string& out) {
    return TryUtf16ToUtf8(s ? std::u16string_view(s) : std::u16string_view(), out);
}

std::string Utf8(BSTR b) {
    std::string out;
    TryUtf16ToUtf8(std::u16string_view(b ? b : u"", SysStringLen(b)), out);
    return out;
}

struct BstrHolder {
    BSTR B = nullptr;
    ~BstrHolder() { SysFreeString(B); }
};

const char* PlatformKey(SYSKIND k) {
    switch (k) {
    case SYS_WIN16: return "win16";
    case SYS_WIN32: return "win32";
    case SYS_MAC: return "mac";
    case SYS_WIN64: return "win64";
    }
    return nullptr;
}

std::string VersionText(WORD major, WORD minor) {
    char buf[16];
    snprintf(buf, sizeof buf, "%x.%x", unsigned(major), unsigned(minor));
    return buf;
}

// Sets the default (name empty) or a named string value of key, creating the key.
bool SetString(const std::string& key, const char* name, const std::string& value) {
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
        return false;
    LONG rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

// A registry step that failed for a reason of the registry's own (not a missing key): the
// whole call fails with it.
struct TRegistryStepFailed {
    LONG Code;
};

// A string value: true when it is there, false when the key or value is missing (or not a
// string); any other failure of the registry ends the call.
bool GetString(const std::string& key, const char* name, std::string& value) {
    HKEY h = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h);
    if (rc == ERROR_SUCCESS) {
        DWORD type = 0, size = 0;
        std::string buf;
        try {
            rc = RegQueryValueExA(h, name, nullptr, &type, nullptr, &size);
            if (rc == ERROR_SUCCESS && type != REG_SZ) rc = ERROR_FILE_NOT_FOUND;
            if (rc == ERROR_SUCCESS) {
                buf.assign(size, '\0');
                rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
                if (rc == ERROR_SUCCESS) value.assign(buf.c_str()); // up to the terminating zero
            }
        } catch (...) {
            RegCloseKey(h);
            throw;
        }
        RegCloseKey(h);
    }
    if (rc == ERROR_SUCCESS) return true;
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_KEY_DELETED) return false;
    throw TRegistryStepFailed{rc};
}

// Deletes a key; a missing key or one that others gave subkeys to is left as it is.
void DeleteKey(const std::string& key) {
    const LONG rc = RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_ACCESS_DENIED) throw TRegistryStepFailed{rc};
}

// The interfaces that registration names, and the marshaler of each.
struct InterfaceEntry {
    GUID Iid;
    std::string Name;
    const char* ProxyStub;
};

// An interface reference released when it goes out of scope, also by an exception.
template <class T>
struct TRef {
    T* P = nullptr;
    TRef() = default;
    TRef(const TRef&) = delete;
    TRef& operator=(const TRef&) = delete;
    ~TRef() {
        if (P) P->Release();
    }
};

HRESULT RegisteredInterfaces(ITypeLib* lib, std::vector<InterfaceEntry>& out) {
    UINT count = lib->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        TRef<ITypeInfo> ti;
        HRESULT hr = lib->GetTypeInfo(i, &ti.P);
        if (FAILED(hr)) return hr;
        TYPEATTR* ta = nullptr;
        hr = ti.P->GetTypeAttr(&ta);
        if (FAILED(hr)) return hr;
        const bool automation = (ta->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) != 0;
        const char* ps = nullptr;
        if (ta->typekind == TKIND_DISPATCH) ps = automation ? PSOAInterface : PSDispatch;
        if (ta->typekind == TKIND_INTERFACE && automation) ps = PSOAInterface;
        GUID iid = ta->guid;
        ti.P->ReleaseTypeAttr(ta);
        if (ps) {
            BstrHolder name;
            hr = ti.P->GetDocumentation(MEMBERID_NIL, &name.B, nullptr, nullptr, nullptr);
            if (FAILED(hr)) return hr;
            out.push_back(InterfaceEntry{iid, Utf8(name.B), ps});
        }
    }
    return S_OK;
}

// Runs body in a registry transaction (joining one the caller holds), so that what it writes
// lands whole or not at all.
template <class F>
HRESULT InTransaction(F&& body) {
    if (SonvarRegBeginTransaction() != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    HRESULT hr = E_UNEXPECTED;
    try {
        hr = body();
    } catch (const TRegistryStepFailed& e) {
        hr = e.Code == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : TYPE_E_REGISTRYACCESS;
    } catch (...) {
        SonvarRegEndTransaction(FALSE);
        throw;
    }
    if (SonvarRegEndTransaction(SUCCEEDED(hr)) != ERROR_SUCCESS && SUCCEEDED(hr)) hr = TYPE_E_REGISTRYACCESS;
    return hr;
}

} // namespace

extern "C" {

HRESULT RegisterTypeLib(ITypeLib* ptlib, const OLECHAR* szFullPath, const OLECHAR* szHelpDir) {
    if (!ptlib || !szFullPath) return E_INVALIDARG;
    return GuardHResult([&] { return InTransaction([&]() -> HRESULT {
        std::string path, helpDir;
        if (!ToUtf8(szFullPath, path) || path.empty()) return E_INVALIDARG;
        if (szHelpDir && !ToUtf8(szHelpDir, helpDir)) return E_INVALIDARG;
        TLIBATTR* la = nullptr;
        HRESULT hr = ptlib->GetLibAttr(&la);
        if (FAILED(hr)) return hr;
        const TLIBATTR attr = *la;
        ptlib->ReleaseTLibAttr(la);
        const char* platform = PlatformKey(attr.syskind);
        if (!platform) return E_INVALIDARG;
        BstrHolder name, doc;
        hr = ptlib->GetDocumentation(-1, &name.B, &doc.B, nullptr, nullptr);
        if (FAILED(hr)) return hr;
        std::vector<InterfaceEntry> interfaces;
        hr = RegisteredInterfaces(ptlib, interfaces);
        if (FAILED(hr)) return hr;

        const std::string libid = GuidToText(attr.guid);
        const std::string version = VersionText(attr.wMajorVerNum, attr.wMinorVerNum);
        const std::string verKey = "TypeLib\\" + libid + "\\" + version;
        char lcid[16], flags[16];
        snprintf(lcid, sizeof lcid, "%x", unsigned(attr.lcid));
        snprintf(flags, sizeof flags, "%u", unsigned(attr.wLibFlags));
        const std::string title = SysStringLen(doc.B) ? Utf8(doc.B) : Utf8(name.B);
        if (!SetString(verKey, nullptr, title) ||
            !SetString(verKey + "\\" + lcid + "\\" + platform, nullptr, path) ||
            !SetString(verKey + "\\FLAGS", nullptr, flags) ||
            (szHelpDir && !SetString(verKey + "\\HELPDIR", nullptr, helpDir)))
            return TYPE_E_REGISTRYACCESS;
        for (const InterfaceEntry& e : interfaces) {
            const std::string key = "Interface\\" + GuidToText(e.Iid);
            if (!SetString(key, nullptr, e.Name) || !SetString(key + "\\ProxyStubClsid", nullptr, e.ProxyStub) ||
                !SetString(key + "\\ProxyStubClsid32", nullptr, e.ProxyStub) ||
                !SetString(key + "\\TypeLib", nullptr, libid) || !SetString(key + "\\TypeLib", "Version", version))
                return TYPE_E_REGISTRYACCESS;
        }
        return S_OK;
    }); });
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
    const char* platform = PlatformKey(syskind);
    if (!platform) return E_INVALIDARG;
    return GuardHResult([&] { return InTransaction([&]() -> HRESULT {
        const std::string libid = GuidToText(libID);
        const std::string libKey = "TypeLib\\" + libid;
        const std::string verKey = libKey + "\\" + VersionText(wVerMajor, wVerMinor);
        char lcidText[16];
        snprintf(lcidText, sizeof lcidText, "%x", unsigned(lcid));
        const std::string lcidKey = verKey + "\\" + lcidText;
        HKEY h = nullptr;
        const LONG opened = RegOpenKeyExA(HKEY_CLASSES_ROOT, verKey.c_str(), 0, KEY_READ, &h);
        if (opened != ERROR_SUCCESS) return opened == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : TYPE_E_REGISTRYACCESS;
        RegCloseKey(h);

        // The interfaces, from the library at its registered path, when it can still be loaded.
        // Running out of memory is no reason to leave them registered.
        std::string path;
        TRef<ITypeLib> lib;
        const HRESULT loaded = GetString(lcidKey + "\\" + platform, nullptr, path)
                                   ? LoadTypeLib(Utf8ToUtf16(path).c_str(), &lib.P)
                                   : TYPE_E_CANTLOADLIBRARY;
        if (loaded == E_OUTOFMEMORY) return E_OUTOFMEMORY;
        if (SUCCEEDED(loaded)) {
            std::vector<InterfaceEntry> interfaces;
            HRESULT hr = RegisteredInterfaces(lib.P, interfaces);
            if (hr == E_OUTOFMEMORY) return E_OUTOFMEMORY;
            if (FAILED(hr)) interfaces.clear();
            for (const InterfaceEntry& e : interfaces) {
                const std::string key = "Interface\\" + GuidToText(e.Iid);
                std::string owner;
                // An interface that another library registered since is not ours to remove.
                if (!GetString(key + "\\TypeLib", nullptr, owner) || owner != libid) continue;
                DeleteKey(key + "\\TypeLib");
                DeleteKey(key + "\\ProxyStubClsid");
                DeleteKey(key + "\\ProxyStubClsid32");
                DeleteKey(key);
            }
        }
        // Children first. FLAGS and HELPDIR belong to the version as a whole: when another LCID
        // is still registered under it, the version key refuses deletion and they are put back.
        DeleteKey(lcidKey + "\\" + platform);
        DeleteKey(lcidKey);
        std::string flags, helpDir;
        const bool hadFlags = GetString(verKey + "\\FLAGS", nullptr, flags);
        const bool hadHelpDir = GetString(verKey + "\\HELPDIR", nullptr, helpDir);
        DeleteKey(verKey + "\\FLAGS");
        DeleteKey(verKey + "\\HELPDIR");
        const LONG rc = RegDeleteKeyA(HKEY_CLASSES_ROOT, verKey.c_str());
        if (rc == ERROR_ACCESS_DENIED) {
            if ((hadFlags && !SetString(verKey + "\\FLAGS", nullptr, flags)) ||
                (hadHelpDir && !SetString(verKey + "\\HELPDIR", nullptr, helpDir)))
                return TYPE_E_REGISTRYACCESS;
        } else if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            throw TRegistryStepFailed{rc};
        }
        DeleteKey(libKey);
        return S_OK;
    }); });
}

INT StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, INT cchMax) {
    if (!lpsz || cchMax < 39) return 0;
    char text[39];
    FormatGuid(rguid, text);
    for (int i = 0; i < 39; ++i) lpsz[i] = OLECHAR(text[i]);
    return 39;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (!*lplpsz) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, *lplpsz, 39);
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
    if (!pclsid) return E_INVALIDARG;
    *pclsid = GUID_NULL;
    if (!lpsz) return S_OK;
    if (lpsz[0] == u'{') return GuidFromText(std::u16string_view(lpsz), *pclsid) ? S_OK : CO_E_CLASSSTRING;
    if (lpsz[0] && SUCCEEDED(CLSIDFromProgID(lpsz, pclsid))) return S_OK;
    *pclsid = GUID_NULL;
    return CO_E_CLASSSTRING;
}

} // extern "C"
