// Independent double-precision versions of the engine's designs, written from the formulas
// (no intermediate rounding to float), and naive transforms to measure responses with.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace ref {

constexpr double Pi = std::numbers::pi;

inline double BlackmanHarris(double x) {
    return 0.35875 - 0.48829 * std::cos(2 * Pi * x) + 0.14128 * std::cos(4 * Pi * x) - 0.01168 * std::cos(6 * Pi * x);
}

inline std::vector<double> Normalized(std::vector<double> k) {
    double sum = 0;
    for (double v : k) sum += v;
    for (double& v : k) v /= sum;
    return k;
}

// Unit-sum windowed-sinc low-pass; at fc = 0 the limit, the window scaled to unit sum.
inline std::vector<double> LowPass(int L, double fc) {
    std::vector<double> k(L);
    const int m = L / 2;
    for (int i = 0; i < L; ++i) {
        const int d = i - m;
        const double s = fc == 0 ? 1.0 : (d == 0 ? 2 * Pi * fc : std::sin(2 * Pi * fc * d) / d);
        k[i] = BlackmanHarris(double(i) / L) * s;
    }
    return Normalized(k);
}

inline std::vector<double> Inverted(std::vector<double> k) {
    for (double& v : k) v = -v;
    k[k.size() / 2] += 1;
    return k;
}

inline std::vector<double> BandPass(int L, double rate, double lo, double hi) {
    const std::vector<double> h = LowPass(L, hi / rate);
    const std::vector<double> l = Inverted(LowPass(L, lo / rate));
    std::vector<double> sum(L);
    for (int i = 0; i < L; ++i) sum[i] = l[i] + h[i];
    return Inverted(Normalized(sum));
}

inline double RaisedCosine(double x) { return std::fabs(x) < 1 ? 0.5 + 0.5 * std::cos(Pi * x) : 0.0; }

// Equalizer kernel: sampled dB curve on N bins, linear, naive inverse real DFT of length 2N,
// rotated and windowed.
inline std::vector<double> Equalizer(int L, int N, double rate, const float bands[7]) {
    std::vector<double> amp(N + 1);
    for (int i = 1; i < N; ++i) {
        const double f = double(i) / N * rate / 2;
        const double x = std::log2(f / 75);
        double db = 0;
        for (int j = -4; j <= 7; ++j) db += bands[std::clamp(j, 0, 6)] * RaisedCosine(x - j);
        amp[i] = std::pow(10.0, db / 20);
    }
    amp[0] = amp[1];
    amp[N] = amp[N - 1];
    const int n = 2 * N;
    std::vector<double> cosTable(n);
    for (int i = 0; i < n; ++i) cosTable[i] = std::cos(2 * Pi * i / n);
    // The transform's inverse: h[j] = (R0 + RN cos(pi j))/2 + sum R[k] cos(2 pi jk/n); no 1/N.
    auto h = [&](int j) {
        double v = (amp[0] + amp[N] * ((j & 1) ? -1 : 1)) / 2;
        for (int k = 1; k < N; ++k) v += amp[k] * cosTable[(int64_t(j) * k) % n];
        return v;
    };
    std::vector<double> taps(L);
    const int m = L / 2;
    for (int i = 0; i < L; ++i) taps[i] = h(((n - m + i) % n + n) % n) * BlackmanHarris(double(i) / L) / N;
    return taps;
}

inline std::vector<double> Convolve(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> y(a.size() + b.size() - 1);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) y[i + j] += a[i] * b[j];
    return y;
}

// Frequency response of taps h at f (Hz), with the delay D removed: sum h[i] e^{-2 pi i f (i-D)/rate}.
template <typename Vec>
std::complex<double> Response(const Vec& h, double f, double rate, int delay) {
    std::complex<double> s = 0;
    for (size_t i = 0; i < h.size(); ++i) s += double(h[i]) * std::polar(1.0, -2 * Pi * f * (double(i) - delay) / rate);
    return s;
}

}  // namespace ref
