// The engine's facts that hosts share: kernel lengths for a rate, delay, polarity, curve points.
#include <cmath>
#include <cstdint>

#include "SND/Sonvaral.h"

namespace {

// round(ADefault * R / SonvarDesignRate), halves away from zero, at least ADefault. The product
// fits 64 bits for every 32-bit rate; a result beyond 32 bits is held at INT32_MAX, which the
// engine's rebuild then refuses.
int32_t ScaledLength(int32_t ADefault, int32_t ASampleRate) {
    if (ASampleRate <= SonvarDesignRate) return ADefault;
    const int64_t scaled = (int64_t(ADefault) * ASampleRate + SonvarDesignRate / 2) / SonvarDesignRate;
    return scaled > INT32_MAX ? INT32_MAX : int32_t(scaled);
}

}  // namespace

float ResponseCurveFrequency(int32_t AIndex, int32_t ASampleRate) {
    const float half = float(double(ASampleRate) / 2.0);
    const double span = std::log(double(half) / 30.0);
    return float(30.0 * std::exp(span * double(AIndex) / double(SonvarResponseCurvePoints)));
}

int32_t ScaledFiltKernelLen(int32_t ASampleRate) { return ScaledLength(DefaultFiltKernelLen, ASampleRate); }

int32_t ScaledEquKernelLen(int32_t ASampleRate) { return ScaledLength(DefaultEquKernelLen, ASampleRate); }

int32_t FilterDelay(int32_t AFiltKernelLen, int32_t AEquKernelLen, bool AEqualizerEnabled, bool AClipperEnabled) {
    int32_t delay = 0;
    if (AEqualizerEnabled) delay += AFiltKernelLen / 2 + AEquKernelLen / 2;
    if (AClipperEnabled) delay += AFiltKernelLen / 2;
    return delay;
}

int32_t FilterPolarity(bool AEqualizerEnabled, bool AClipperEnabled) {
    // One inversion per band-pass: the filter path's and the dynamics stage's.
    return (AEqualizerEnabled != AClipperEnabled) ? -1 : 1;
}

int32_t TSonvarizer::FilterDelay() const noexcept {
    return ::FilterDelay(FFiltKernelLen, FEquKernelLen, FEqualizerEnabled, FClipperEnabled);
}

int32_t TSonvarizer::FilterPolarity() const noexcept { return ::FilterPolarity(FEqualizerEnabled, FClipperEnabled); }
