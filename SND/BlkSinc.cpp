/*
 * Computes Blackman-Harris windowed sinc taps, with the sinc centred on tap L div 2.
 */
#include "SND/BlkSinc.h"

#include <cmath>
#include <numbers>

float BlackmanHarris(float x) {
    const double pi = std::numbers::pi;
    const double t = double(x);
    return float(0.35875 - 0.48829 * std::cos(2.0 * pi * t) + 0.14128 * std::cos(4.0 * pi * t) -
                 0.01168 * std::cos(6.0 * pi * t));
}

float Sinc(int32_t i, float fc) {
    const double pi = std::numbers::pi;
    // Taken apart because the general form would divide 0 by 0.
    if (i == 0) return float(2.0 * pi * double(fc));
    return float(std::sin(2.0 * pi * double(fc) * double(i)) / double(i));
}

TSingleArray WindowedSinc(int32_t L, float fc) {
    TSingleArray result(L > 0 ? L : 0);
    // L = 4 gives offsets -2 to 1, L = 5 gives -2 to 2.
    const int32_t m = L / 2;
    float* taps = result.Data();
    for (int32_t i = 0; i < result.Length(); ++i) {
        const float x = float(double(i) / double(L));
        taps[i] = float(double(BlackmanHarris(x)) * double(Sinc(i - m, fc)));
    }
    return result;
}
