// Helpers shared by the engine suites.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "SND/Sonvaral.h"

namespace enginetest {

// Feeds AInput block by block (zero-padded to whole blocks) and returns the output stream.
inline std::vector<float> Stream(TSonvarizer& AEngine, const std::vector<float>& AInput) {
    // The block size is the divisor below, so it must be positive. 300 samples at a block size of
    // 128 give (300 + 127) / 128 = 3 blocks and 384 output samples; an empty input gives an empty
    // output.
    const int32_t b = AEngine.DataBlockSize();
    const size_t blocks = (AInput.size() + size_t(b) - 1) / size_t(b);
    std::vector<float> out;
    out.reserve(blocks * size_t(b));
    TSingleArray block(b);
    for (size_t k = 0; k < blocks; ++k) {
        for (int32_t i = 0; i < b; ++i) {
            const size_t at = k * size_t(b) + size_t(i);
            block[i] = at < AInput.size() ? AInput[at] : 0.0f;
        }
        const TSingleArray y = AEngine.ProcessBlock(block);
        for (int32_t i = 0; i < b; ++i) out.push_back(y[i]);
    }
    return out;
}

// The phase counts from index 0 even when AStart is later, so a late tone lines up with one that
// began at 0; samples before AStart stay 0.
inline std::vector<float> Tone(size_t ALength, double AFreq, double ARate, double AAmplitude, size_t AStart = 0) {
    std::vector<float> x(ALength);
    for (size_t i = AStart; i < ALength; ++i) x[i] = float(AAmplitude * std::sin(2 * 3.141592653589793 * AFreq * double(i) / ARate));
    return x;
}

// An empty vector passes, so a test that needs output must check the size itself.
inline bool AllFinite(const std::vector<float>& v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

inline std::vector<float> ToVector(const TSingleArray& a) { return std::vector<float>(a.Data(), a.Data() + a.Length()); }

}  // namespace enginetest
