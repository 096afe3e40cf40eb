#include "server/SonvarModule.h"

#include <limits.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "platform/Registry.h"
#include "platform/TypeLibReg.h"
#include "server/Sonvar_TLB.h"
#include "platform/WideText.h"

namespace {

// A registration step that failed; its text becomes the error information of DllRegisterServer.
struct ERegistration : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void SetErrorText(const std::string& AText) {
    SetErrorInfoText(GUID_NULL, "Sonvar", AText);
}

// The braced, upper-case text of a GUID, from the system service.
std::string ClassIDText(REFCLSID AGuid) {
    LPOLESTR text = nullptr;
    if (FAILED(StringFromCLSID(AGuid, &text)) || !text) throw ERegistration("StringFromCLSID failed");
    std::string out;
    for (const OLECHAR* p = text; *p; ++p) out.push_back(char(*p));  // hex digits, braces, dashes
    CoTaskMemFree(text);
    return out;
}

// Creates HKEY_CLASSES_ROOT\AKey (and any missing parent) and sets one string value (AName
// empty: the key's default).
void CreateRegKey(const std::string& AKey, const std::string& AName, const std::string& AValue) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, AKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS) throw ERegistration("Cannot create the registry key " + AKey + " (error " + std::to_string(rc) + ")");
    rc = RegSetValueExA(key, AName.empty() ? nullptr : AName.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(AValue.c_str()), DWORD(AValue.size() + 1));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        throw ERegistration("Cannot set a value of the registry key " + AKey + " (error " + std::to_string(rc) + ")");
}

// False only when the registry itself failed (a malformed file, a write that did not happen); a
// missing key, or one that others gave subkeys to, is no failure and is left as it is.
bool DeleteRegKey(const std::string& AKey) {
    const LONG rc = RegDeleteKeyA(HKEY_CLASSES_ROOT, AKey.c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_ACCESS_DENIED;
}

std::string ModuleFileName(HMODULE AModule) {
    char path[PATH_MAX + 1];
    const DWORD n = GetModuleFileNameA(AModule, path, sizeof path);
    // A path cut at the buffer's end would register some other file.
    if (n == 0 || n >= sizeof path) throw ERegistration("The module's file name cannot be found");
    return std::string(path, n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TSonvarModule::TSonvarModule(HMODULE AModule, ITypeLib* ATypeLib, const TComClass& AComClass) : FModule(AModule) {
    try {
        FServer = new TComServer(ATypeLib);
        FFactory = new TAutoObjectFactory(*FServer, AComClass, CLSID_SonvarizerX, TClassInstancing::ciMultiInstance,
                                          TThreadingModel::tmApartment);
    } catch (const Exception& e) {
        FInitError = e.Message();
    } catch (const std::bad_alloc&) {
        FInitError = EOutOfMemory().Message();
    } catch (const std::exception& e) {
        FInitError = e.what();
    } catch (...) {
        FInitError = "Unknown failure";
    }
    if (!FInitError.empty()) ShowComObjError(FInitError.c_str());
}

TSonvarModule::~TSonvarModule() {
    delete FFactory;
    delete FServer;
}

HRESULT TSonvarModule::GetClassObject(const CLSID* AClassID, const IID* AIID, void** AObj) {
    if (!AObj) return E_POINTER;
    *AObj = nullptr;
    if (!AClassID || !AIID) return E_INVALIDARG;
    if (!FServer || !FFactory) {
        SetErrorText(FInitError);
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    const HRESULT hr = FServer->GetClassObject(*AClassID, *AIID, AObj);
    if (FAILED(hr)) *AObj = nullptr;
    return hr;
}

HRESULT TSonvarModule::CanUnloadNow() const noexcept { return FServer ? FServer->CanUnloadNow() : S_OK; }

HRESULT TSonvarModule::RegisterServer() {
    try {
        if (!FServer || !FFactory || !FServer->TypeLib())
            throw ERegistration(FInitError.empty() ? "The module has no type library" : FInitError);
        ITypeLib* lib = FServer->TypeLib();
        const std::string path = ModuleFileName(FModule);
        const std::string folder = path.substr(0, path.find_last_of(SONVAR_PATH_SEPARATORS) + 1);  // with its trailing separator

        // 1. The type library, with the module's folder as its help folder.
        std::u16string widePath = Utf8ToUtf16(path);
        std::u16string wideFolder = Utf8ToUtf16(folder);
        const HRESULT hr = RegisterTypeLib(lib, const_cast<OLECHAR*>(OleStr(widePath)), const_cast<OLECHAR*>(OleStr(wideFolder)));
        if (FAILED(hr)) {
            char text[96];
            std::snprintf(text, sizeof text, "RegisterTypeLib failed (0x%08X)", unsigned(hr));
            throw ERegistration(text);
        }

        TLIBATTR* attr = nullptr;
        if (FAILED(lib->GetLibAttr(&attr)) || !attr) throw ERegistration("The type library's attributes cannot be read");
        const GUID libID = attr->guid;
        char version[32];
        std::snprintf(version, sizeof version, "%d.%d", int(attr->wMajorVerNum), int(attr->wMinorVerNum));
        lib->ReleaseTLibAttr(attr);

        const std::string clsidKey = "CLSID\\" + ClassIDText(FFactory->ClassID());
        const std::string progID = FFactory->ProgID();
        // Linux keeps no short names: the short form is the path itself (see GetShortPathNameA).
        std::string serverPath = path;
        if (serverPath.find(' ') != std::string::npos) {
            char shortPath[PATH_MAX + 1];
            const DWORD n = GetShortPathNameA(path.c_str(), shortPath, sizeof shortPath);
            if (n == 0 || n >= sizeof shortPath) throw ERegistration("The short form of " + path + " cannot be found");
            serverPath.assign(shortPath, n);
        }

        // 2-9.
        CreateRegKey(clsidKey, "", FFactory->Description());
        CreateRegKey(clsidKey + "\\InprocServer32", "", serverPath);
        CreateRegKey(clsidKey + "\\InprocServer32", "ThreadingModel", ThreadingModelName(FFactory->ThreadingModel()));
        CreateRegKey(progID, "", FFactory->Description());
        CreateRegKey(progID + "\\Clsid", "", ClassIDText(FFactory->ClassID()));
        CreateRegKey(clsidKey + "\\ProgID", "", progID);
        CreateRegKey(clsidKey + "\\Version", "", version);
        CreateRegKey(clsidKey + "\\TypeLib", "", ClassIDText(libID));
        return S_OK;
    } catch (const std::exception& e) {
        SetErrorText(e.what());
        return E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT TSonvarModule::UnregisterServer() {
    try {
        if (!FServer || !FFactory || !FServer->TypeLib()) return E_FAIL;
        ITypeLib* lib = FServer->TypeLib();
        TLIBATTR* attr = nullptr;
        if (FAILED(lib->GetLibAttr(&attr)) || !attr) return E_FAIL;
        const TLIBATTR libAttr = *attr;
        lib->ReleaseTLibAttr(attr);

        // 1. Its result is not examined: a library that was never registered is no failure.
        UnRegisterTypeLibIfAvailable(libAttr.guid, libAttr.wMajorVerNum, libAttr.wMinorVerNum, libAttr.lcid,
                                     libAttr.syskind);

        // 2. One key at a time, children first.
        const std::string clsidKey = "CLSID\\" + ClassIDText(FFactory->ClassID());
        const std::string progID = FFactory->ProgID();
        bool ok = true;
        for (const std::string& key : {clsidKey + "\\TypeLib", clsidKey + "\\Version", clsidKey + "\\ProgID",
                                       progID + "\\Clsid", progID, clsidKey + "\\InprocServer32", clsidKey})
            ok = DeleteRegKey(key) && ok;
        // A registry that cannot be changed at all is not reported as unregistered.
        return ok ? S_OK : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}
