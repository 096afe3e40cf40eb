// A C++ host of the Windows module: activates Sonvar.SonvarizerX by ProgID after
// `regsvr32 Sonvar.dll`, loads the profile named on the command line and filters one second of a
// 1 kHz tone at 16 kHz in blocks of 256, printing the tone's level after the filter.
// Build: i686-w64-mingw32-g++ -std=c++20 -I. examples/windows-host.cpp -o host.exe -static -lole32 -loleaut32 -luuid
#include <cmath>
#include <cstdio>
#include <vector>

#include "server/Sonvar_TLB.h"  // ISonvarizerX, IID_ISonvarizerX (over the Windows headers here)

int main(int argc, char** argv) {
    if (FAILED(CoInitialize(nullptr))) return 1;
    CLSID clsid;
    ISonvarizerX* voice = nullptr;
    if (FAILED(CLSIDFromProgID(L"Sonvar.SonvarizerX", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISonvarizerX, reinterpret_cast<void**>(&voice))))
        return std::puts("Sonvar.SonvarizerX is not registered: run regsvr32 Sonvar.dll"), 1;
    voice->put_SamplesPerSecond(16000);
    voice->put_SamplesPerBlock(256);
    if (argc > 1) {
        wchar_t name[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, argv[1], -1, name, MAX_PATH);
        BSTR file = SysAllocString(name);
        const HRESULT hr = voice->LoadProfile(file);
        SysFreeString(file);
        if (FAILED(hr)) return std::printf("LoadProfile failed (0x%08lX)\n", static_cast<unsigned long>(hr)), 1;
    }
    std::vector<float> block(256);  // samples on the 32-bit integer PCM scale
    double sum = 0;
    for (int b = 0; b < 63; ++b) {
        for (int i = 0; i < 256; ++i)
            block[i] = float(0.5 * 2147483647.0 * std::sin(2 * 3.14159265358979 * 1000.0 * (b * 256 + i) / 16000.0));
        if (FAILED(voice->Process(block.data()))) return 1;  // filtered in place
        if (b >= 8)
            for (float x : block) sum += double(x) * x;
    }
    std::printf("1 kHz tone after the filter: %.1f dBFS\n", 10 * std::log10(sum / (55 * 256) / (2147483647.0 * 2147483647.0)));
    voice->Release();
    CoUninitialize();
}
