// The module Sonvar.dll: Windows's form of the in-process server. DllMain only keeps the module's
// handle; the module's state (server object and class factory, which load the type library
// through oleaut32) is made on the first call of an export, outside the loader lock, and freed
// when the library is unloaded. The four exports are named with their ordinals in Sonvar.def;
// the type library is resource "TYPELIB" 1 and the version data a version resource (Sonvar.rc).
#include <atomic>
#include <mutex>
#include <new>

#include "platform/ComObj.h"
#include "platform/ExportGuard.h"
#include "server/SonvarModule.h"
#include "server/SonvarizerImpl.h"

namespace {

HMODULE ModuleHandle = nullptr;
std::atomic<TSonvarModule*> Module{nullptr};  // written once, read by DllCanUnloadNow without the once flag
std::once_flag ModuleMade;

// The module load of the class library: the type library of the module's own file, then the
// server object and its factory. Null when even that cannot be made (out of memory).
TSonvarModule* TheModule() noexcept {
    try {
        std::call_once(ModuleMade, [] {
            // The wide form of the path, so that no character is lost to the ANSI code page.
            WCHAR path[MAX_PATH + 1];
            const DWORD n = GetModuleFileNameW(ModuleHandle, path, MAX_PATH + 1);
            ITypeLib* lib = nullptr;
            if (n > 0 && n <= MAX_PATH && FAILED(LoadTypeLib(path, &lib))) lib = nullptr;
            // Without a type library the factory reports the class's type information as missing.
            try {
                Module = new TSonvarModule(ModuleHandle, lib, ComClassOf<TSonvarizerX>("TSonvarizerX"));
            } catch (...) {
                Module = nullptr;
            }
            if (lib) lib->Release();  // the server object holds its own reference
        });
    } catch (...) {
        return nullptr;
    }
    return Module.load();
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE AInstance, DWORD AReason, LPVOID AReserved) {
    switch (AReason) {
    case DLL_PROCESS_ATTACH:
        ModuleHandle = AInstance;
        DisableThreadLibraryCalls(AInstance);
        break;
    case DLL_PROCESS_DETACH:
        // At process exit (AReserved set) other modules may already be gone: leave it all.
        if (!AReserved) delete Module.exchange(nullptr);
        break;
    default:
        break;
    }
    return TRUE;
}

// No exception may unwind into the caller: each export runs inside the one guard.

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const HRESULT hr = GuardHResult([&] {
        TSonvarModule* module = TheModule();
        return module ? module->GetClassObject(&rclsid, &riid, ppv) : CLASS_E_CLASSNOTAVAILABLE;
    });
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow(void) {
    // Before the first export call there is nothing to keep the module for.
    TSonvarModule* module = Module.load();
    return module ? module->CanUnloadNow() : S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer(void) {
    return GuardHResult([] {
        TSonvarModule* module = TheModule();
        return module ? module->RegisterServer() : E_FAIL;
    });
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer(void) {
    return GuardHResult([] {
        TSonvarModule* module = TheModule();
        return module ? module->UnregisterServer() : E_FAIL;
    });
}
