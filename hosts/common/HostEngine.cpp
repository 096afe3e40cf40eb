#include "hosts/common/HostEngine.h"

#include "SND/Sonvaral.h"

TKernelLengths KernelLengthsFor(int32_t ASampleRate, TKernelSizing ASizing) {
    if (ASizing == TKernelSizing::Fixed) return {DefaultFiltKernelLen, DefaultEquKernelLen};
    return {ScaledFiltKernelLen(ASampleRate), ScaledEquKernelLen(ASampleRate)};
}

std::optional<TKernelSizing> ParseKernelSizing(std::string_view AText) {
    if (AText == "fixed") return TKernelSizing::Fixed;
    if (AText == "scaled") return TKernelSizing::Scaled;
    return std::nullopt;
}

const char* KernelSizingName(TKernelSizing ASizing) { return ASizing == TKernelSizing::Fixed ? "fixed" : "scaled"; }

void ConfigureHostEngine(TSonvarizer& AEngine, int32_t ASampleRate, int32_t ABlockSize, TKernelSizing ASizing) {
    const TKernelLengths k = KernelLengthsFor(ASampleRate, ASizing);
    // The fields, then one rebuild: each setter would design at every step, which costs
    // seconds at the largest rates. Writing the rate field skips no clamping: the rate setter
    // does not clamp the cutoffs either.
    AEngine.FSamplesPerSec = ASampleRate;
    AEngine.FDataBlockSize = ABlockSize;
    AEngine.FFiltKernelLen = k.Filt;
    AEngine.FEquKernelLen = k.Equ;
    AEngine.Rebuild();
}

float HostOutputSign(const TSonvarizer& AEngine) { return AEngine.FilterPolarity() < 0 ? -1.0f : 1.0f; }

int32_t EfficientBlockSize(int32_t AFilt, int32_t AEqu) {
    const int64_t span = int64_t(AFilt) + AEqu - 2;
    int64_t transform = 8192;
    while (transform < 4 * span && transform < 65536) transform *= 2;
    const int64_t block = transform - span;
    return block >= 1 ? int32_t(block) : 1;
}
