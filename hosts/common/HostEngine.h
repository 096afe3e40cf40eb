// How our hosts (the command line, the plugins, the bindings) set up an engine: kernels in
// proportion to the rate or the engine's fixed defaults, the output's polarity, the delay.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

class TSonvarizer;

enum class TKernelSizing {
    Fixed,   // the engine's 256 and 512 taps at every rate
    Scaled,  // ScaledFiltKernelLen / ScaledEquKernelLen: the 12000 Hz design at every rate
};

struct TKernelLengths {
    int32_t Filt = 0;
    int32_t Equ = 0;
};

TKernelLengths KernelLengthsFor(int32_t ASampleRate, TKernelSizing ASizing);

// "fixed" or "scaled"; nothing for any other text.
std::optional<TKernelSizing> ParseKernelSizing(std::string_view AText);
const char* KernelSizingName(TKernelSizing ASizing);

// Writes the rate, the block size and the kernel lengths for ASizing, then rebuilds once.
// Raises the engine's exception when it refuses them; the values stay stored, as with its
// setters, and the engine refuses blocks until a rebuild succeeds. A profile, if any, is
// loaded after this.
void ConfigureHostEngine(TSonvarizer& AEngine, int32_t ASampleRate, int32_t ABlockSize, TKernelSizing ASizing);

// The factor a host multiplies the engine's output by so that it keeps the input's polarity:
// -1.0f where the engine inverts (the filter path without the dynamics stage), else 1.0f.
// Reads the switches, so call it after the profile is loaded.
float HostOutputSign(const TSonvarizer& AEngine);

// A block size that keeps the transform well used for kernels of AFilt and AEqu taps: the
// transform is 8192 points, or the smallest power of two of at least four times the kernels'
// span, and the block fills it exactly (7426 for the fixed kernels).
int32_t EfficientBlockSize(int32_t AFilt, int32_t AEqu);
