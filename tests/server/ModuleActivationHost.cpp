// A host process for the activation test: it finds "Sonvar.SonvarizerX" in the registry named by
// $SONVAR_REGISTRY, activates it as a COM client does, pushes blocks through it and compares them
// with the engine run directly, then releases everything and checks that the module unloads.
// Exit status: 0 success, 2 the ProgID is not registered, 1 any other failure (reason on stderr).
#include <dlfcn.h>

#include <cmath>
#include <numbers>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SND/Sonvaral.h"
#include "platform/Activation.h"
#include "platform/Registry.h"
#include "server/Sonvar_TLB.h"

namespace {

int Fail(const char* AWhat, HRESULT AResult = S_OK) {
    std::fprintf(stderr, "activation host: %s (0x%08X)\n", AWhat, unsigned(AResult));
    return 1;
}

std::string RegisteredServerPath(const CLSID& AClassID) {
    char key[80];
    std::snprintf(key, sizeof key, "CLSID\\{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\\InprocServer32",
                  unsigned(AClassID.Data1), unsigned(AClassID.Data2), unsigned(AClassID.Data3), AClassID.Data4[0],
                  AClassID.Data4[1], AClassID.Data4[2], AClassID.Data4[3], AClassID.Data4[4], AClassID.Data4[5],
                  AClassID.Data4[6], AClassID.Data4[7]);
    HKEY hkey = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &hkey) != ERROR_SUCCESS) return "";
    char path[4096] = {};
    DWORD size = sizeof path - 1;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(hkey, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(hkey);
    return rc == ERROR_SUCCESS ? std::string(path) : "";
}

bool IsLoaded(const std::string& APath) {
    void* h = dlopen(APath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

}  // namespace

int main() {
    CLSID clsid = GUID_NULL;
    HRESULT hr = CLSIDFromProgID(u"Sonvar.SonvarizerX", &clsid);
    if (hr == CO_E_CLASSSTRING) {
        std::fprintf(stderr, "activation host: Sonvar.SonvarizerX is not registered\n");
        return 2;
    }
    if (FAILED(hr)) return Fail("CLSIDFromProgID failed", hr);
    if (clsid != CLSID_SonvarizerX) return Fail("the ProgID names another class");
    const std::string path = RegisteredServerPath(clsid);
    if (path.empty()) return Fail("no InprocServer32 path");
    if (IsLoaded(path)) return Fail("the module is loaded before activation");

    ISonvarizerX* obj = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISonvarizerX, reinterpret_cast<void**>(&obj));
    if (FAILED(hr) || !obj) return Fail("CoCreateInstance failed", hr);
    if (!IsLoaded(path)) return Fail("the module is not the registered file");

    constexpr LONG kRate = 16000;
    constexpr LONG kBlock = 200;
    constexpr int kBlocks = 12;
    if (FAILED(hr = obj->put_SamplesPerSecond(kRate))) return Fail("put_SamplesPerSecond failed", hr);
    if (FAILED(hr = obj->put_SamplesPerBlock(kBlock))) return Fail("put_SamplesPerBlock failed", hr);

    TSonvarizer engine(nullptr);
    engine.SetSamplesPerSec(kRate);
    engine.SetDataBlockSize(kBlock);

    // A voice-band tone and one far outside the band, on the 32-bit PCM scale.
    std::vector<float> block(kBlock), expected(kBlock);
    bool changed = false;
    for (int b = 0; b < kBlocks; ++b) {
        for (int i = 0; i < kBlock; ++i) {
            const double t = double(b * kBlock + i) / kRate;
            block[size_t(i)] = float(1e8 * std::sin(2 * std::numbers::pi * 1000 * t) + 5e7 * std::sin(2 * std::numbers::pi * 6000 * t));
        }
        engine.ProcessBlockInto(block.data(), expected.data());
        const std::vector<float> input = block;
        if (FAILED(hr = obj->Process(block.data()))) return Fail("Process failed", hr);
        // The same engine code runs on both sides, so the results are the same bits.
        if (std::memcmp(block.data(), expected.data(), block.size() * sizeof(float)) != 0)
            return Fail("a processed block differs from the engine's");
        changed = changed || std::memcmp(block.data(), input.data(), input.size() * sizeof(float)) != 0;
    }
    if (!changed) return Fail("the blocks came back unfiltered");

    CoFreeUnusedLibraries();
    if (!IsLoaded(path)) return Fail("the module was unloaded while an object lives");
    obj->Release();
    CoFreeUnusedLibraries();
    if (IsLoaded(path)) return Fail("the module stayed loaded after the last release");
    std::printf("processed %d blocks through %s\n", kBlocks, path.c_str());
    return 0;
}
