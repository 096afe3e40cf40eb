// The Linux build's answer for the Windows client's comparison: the fixed input of FixedInput.h
// through build/Sonvar.so, activated through its exports as a host does (16000 Hz, 256 samples
// per block, the profile named on the command line), written as raw little-endian floats.
//
// usage: sonvar_reference_blocks MODULE PROFILE OUT.f32
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "platform/OleAuto.h"
#include "platform/WideText.h"
#include "server/Sonvar_TLB.h"
#include "tests/win32/FixedInput.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MODULE PROFILE OUT.f32\n", argv[0]);
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto get = module ? reinterpret_cast<HRESULT (*)(const CLSID*, const IID*, void**)>(dlsym(module, "DllGetClassObject"))
                      : nullptr;
    IClassFactory* factory = nullptr;
    ISonvarizerX* voice = nullptr;
    if (!get || FAILED(get(&CLSID_SonvarizerX, &IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, IID_ISonvarizerX, reinterpret_cast<void**>(&voice)))) {
        std::fprintf(stderr, "%s: cannot activate SonvarizerX from %s\n", argv[0], argv[1]);
        return 1;
    }
    factory->Release();
    BSTR profile = SysAllocString(OleStr(Utf8ToUtf16(argv[2])));
    bool ok = SUCCEEDED(voice->put_SamplesPerSecond(FixedRate)) && SUCCEEDED(voice->put_SamplesPerBlock(FixedBlock)) &&
              SUCCEEDED(voice->LoadProfile(profile));
    SysFreeString(profile);
    std::vector<float> out;
    float block[FixedBlock];
    for (int b = 0; ok && b < FixedBlocks; ++b) {
        FixedInputBlock(b, block);
        ok = SUCCEEDED(voice->Process(block));
        out.insert(out.end(), block, block + FixedBlock);
    }
    voice->Release();
    std::FILE* f = std::fopen(argv[3], "wb");
    ok = ok && f && std::fwrite(out.data(), sizeof(float), out.size(), f) == out.size();
    if (f) ok = std::fclose(f) == 0 && ok;
    if (!ok) std::fprintf(stderr, "%s: processing or writing %s failed\n", argv[0], argv[3]);
    return ok ? 0 : 1;
}
