#include "server/SonvarModule.h"

#include <limits.h>

#include <cstdio>
#include <new>
#include <string>

#include "platform/ErrorInfo.h"
#include "platform/GuidText.h"
#include "platform/OleAuto.h"
#include "platform/Registry.h"
#include "platform/RegistryTransaction.h"
#include "platform/TypeLibReg.h"
#include "server/Sonvar_TLB.h"
#include "platform/WideText.h"

namespace {

// A registration step that failed; its text becomes the error information of the entry point.
class ERegistration : public Exception {
public:
    using Exception::Exception;
};

void SetErrorText(const std::string& AText) {
    SetErrorInfoText(GUID_NULL, "Sonvar", AText);
}

// Creates HKEY_CLASSES_ROOT\AKey (and any missing parent) and sets one string value (AName
// empty: the key's default).
void CreateRegKey(const std::string& AKey, const std::string& AName, const std::string& AValue) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, AKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS)
        throw ERegistration("Cannot create the key " + AKey + " in " + RegistryLocation() + ": " + RegistryErrorText(rc));
    rc = RegSetValueExA(key, AName.empty() ? nullptr : AName.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(AValue.c_str()), DWORD(AValue.size() + 1));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        throw ERegistration("Cannot set a value of the key " + AKey + " in " + RegistryLocation() + ": " +
                            RegistryErrorText(rc));
}

// A missing key, or one that others gave subkeys to, is left as it is; any other failure is
// the registry's own and fails the unregistration.
void DeleteRegKey(const std::string& AKey) {
    const LONG rc = RegDeleteKeyA(HKEY_CLASSES_ROOT, AKey.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_ACCESS_DENIED)
        throw ERegistration("Cannot delete the key " + AKey + " in " + RegistryLocation() + ": " + RegistryErrorText(rc));
}

// Opens the transaction that makes a registration all or nothing.
void BeginChanges(TRegistryTransaction& ATransaction, const char* AWhat) {
    const LONG rc = ATransaction.Begin();
    if (rc != ERROR_SUCCESS)
        throw ERegistration(std::string("Cannot ") + AWhat + ": " + RegistryLocation() + " cannot be changed: " +
                            RegistryErrorText(rc));
}

void CommitChanges(TRegistryTransaction& ATransaction, const char* AWhat) {
    const LONG rc = ATransaction.Commit();
    if (rc != ERROR_SUCCESS)
        throw ERegistration(std::string("Cannot ") + AWhat + ": " + RegistryLocation() + " cannot be written: " +
                            RegistryErrorText(rc));
}

// Runs a registration step by step; any failure is reported as error information and E_FAIL.
template <class F>
HRESULT Registration(F&& ASteps) noexcept {
    try {
        ASteps();
        return S_OK;
    } catch (const std::exception& e) {
        SetErrorText(e.what());
    } catch (...) {
        SetErrorText("Unknown failure");
    }
    return E_FAIL;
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
    return Registration([&] {
        if (!FServer || !FFactory || !FServer->TypeLib())
            throw ERegistration(FInitError.empty() ? "The module has no type library" : FInitError);
        ITypeLib* lib = FServer->TypeLib();
        const std::string path = ModuleFileName(FModule);
        const std::string folder = path.substr(0, path.find_last_of(SONVAR_PATH_SEPARATORS) + 1);  // with its trailing separator

        TLIBATTR* attr = nullptr;
        if (FAILED(lib->GetLibAttr(&attr)) || !attr) throw ERegistration("The type library's attributes cannot be read");
        const GUID libID = attr->guid;
        char version[32];
        std::snprintf(version, sizeof version, "%d.%d", int(attr->wMajorVerNum), int(attr->wMinorVerNum));
        lib->ReleaseTLibAttr(attr);

        const std::string clsid = GuidToText(FFactory->ClassID());
        const std::string clsidKey = "CLSID\\" + clsid;
        const std::string progID = FFactory->ProgID();
        // Linux keeps no short names: the short form is the path itself (see GetShortPathNameA).
        std::string serverPath = path;
        if (serverPath.find(' ') != std::string::npos) {
            char shortPath[PATH_MAX + 1];
            const DWORD n = GetShortPathNameA(path.c_str(), shortPath, sizeof shortPath);
            if (n == 0 || n >= sizeof shortPath) throw ERegistration("The short form of " + path + " cannot be found");
            serverPath.assign(shortPath, n);
        }

        // All steps or none: a failure half way leaves the registry as it was.
        TRegistryTransaction changes;
        BeginChanges(changes, "register the module");

        // 1. The type library, with the module's folder as its help folder.
        std::u16string widePath = Utf8ToUtf16(path);
        std::u16string wideFolder = Utf8ToUtf16(folder);
        const HRESULT hr = RegisterTypeLib(lib, const_cast<OLECHAR*>(OleStr(widePath)), const_cast<OLECHAR*>(OleStr(wideFolder)));
        if (FAILED(hr)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
            throw ERegistration("RegisterTypeLib failed in " + RegistryLocation() + " (" + code + ")");
        }

        // 2-9.
        CreateRegKey(clsidKey, "", FFactory->Description());
        CreateRegKey(clsidKey + "\\InprocServer32", "", serverPath);
        CreateRegKey(clsidKey + "\\InprocServer32", "ThreadingModel", ThreadingModelName(FFactory->ThreadingModel()));
        CreateRegKey(progID, "", FFactory->Description());
        CreateRegKey(progID + "\\Clsid", "", clsid);
        CreateRegKey(clsidKey + "\\ProgID", "", progID);
        CreateRegKey(clsidKey + "\\Version", "", version);
        CreateRegKey(clsidKey + "\\TypeLib", "", GuidToText(libID));
        CommitChanges(changes, "register the module");
    });
}

HRESULT TSonvarModule::UnregisterServer() {
    return Registration([&] {
        if (!FServer || !FFactory || !FServer->TypeLib())
            throw ERegistration(FInitError.empty() ? "The module has no type library" : FInitError);
        ITypeLib* lib = FServer->TypeLib();
        TLIBATTR* attr = nullptr;
        if (FAILED(lib->GetLibAttr(&attr)) || !attr) throw ERegistration("The type library's attributes cannot be read");
        const TLIBATTR libAttr = *attr;
        lib->ReleaseTLibAttr(attr);

        TRegistryTransaction changes;
        BeginChanges(changes, "unregister the module");

        // 1. Its result is not examined: a library that was never registered is no failure.
        UnRegisterTypeLibIfAvailable(libAttr.guid, libAttr.wMajorVerNum, libAttr.wMinorVerNum, libAttr.lcid,
                                     libAttr.syskind);

        // 2. One key at a time, children first.
        const std::string clsidKey = "CLSID\\" + GuidToText(FFactory->ClassID());
        const std::string progID = FFactory->ProgID();
        for (const std::string& key : {clsidKey + "\\TypeLib", clsidKey + "\\Version", clsidKey + "\\ProgID",
                                       progID + "\\Clsid", progID, clsidKey + "\\InprocServer32", clsidKey})
            DeleteRegKey(key);
        // A registry that cannot be written is not reported as unregistered.
        CommitChanges(changes, "unregister the module");
    });
}
