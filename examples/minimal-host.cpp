// A minimal Sonvar host: activate SonvarizerX by its ProgID and filter blocks of samples.
// Register the module first (build/sonvar register); built as build/sonvar_minimal_host.
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/Activation.h"
#include "platform/OleAuto.h"
#include "server/Sonvar_TLB.h"

int main(int argc, char** argv) {
    CLSID clsid;
    ISonvarizerX* voice = nullptr;
    if (FAILED(CLSIDFromProgID(u"Sonvar.SonvarizerX", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISonvarizerX, (void**)&voice)))
        return std::puts("Sonvar.SonvarizerX is not registered: run build/sonvar register"), 1;
    voice->put_SamplesPerSecond(16000);
    voice->put_SamplesPerBlock(256);
    if (argc > 1) {  // a voice profile (an ASCII path, widened as it is)
        std::u16string name(argv[1], argv[1] + std::char_traits<char>::length(argv[1]));
        BSTR profile = SysAllocString(name.c_str());
        voice->LoadProfile(profile);
        SysFreeString(profile);
    }
    std::vector<float> block(256);
    double energy = 0;
    for (int b = 0; b < 125; ++b) {  // two seconds of a 1 kHz tone at half of full scale
        for (int i = 0; i < 256; ++i)  // samples on the 32-bit integer PCM scale
            block[i] = float(0.5 * 2147483647.0 * std::sin(2 * M_PI * 1000.0 * (b * 256 + i) / 16000.0));
        if (FAILED(voice->Process(block.data()))) return voice->Release(), 1;
        for (float s : block) energy += b >= 62 ? double(s / 2147483647.0) * (s / 2147483647.0) : 0.0;
    }
    std::printf("1 kHz tone out of the filter: %.2f dBFS RMS\n", 10 * std::log10(energy / (63 * 256)));
    voice->Release();
}
