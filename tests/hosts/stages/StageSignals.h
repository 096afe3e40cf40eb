// Signals and measurements shared by the stage suites.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace stagetest {

constexpr double FullScale = 2147483647.0;
constexpr double Pi = 3.14159265358979323846;

inline double Dbfs(double AAmplitude) { return 20.0 * std::log10(AAmplitude / FullScale + 1e-300); }
inline double FromDbfs(double ADb) { return FullScale * std::pow(10.0, ADb / 20.0); }

inline void AddTone(std::vector<float>& AData, int32_t ARate, double AHz, double AAmplitude, double APhase = 0.0) {
    for (size_t n = 0; n < AData.size(); ++n)
        AData[n] = float(double(AData[n]) + AAmplitude * std::sin(2.0 * Pi * AHz * double(n) / ARate + APhase));
}

inline void AddNoise(std::vector<float>& AData, double ARms, uint32_t ASeed) {
    std::mt19937 gen(ASeed);
    std::normal_distribution<double> normal(0.0, ARms);
    for (float& v : AData) v = float(double(v) + normal(gen));
}

// Amplitude of the sinusoid at AHz in AData[AFirst, AFirst + ACount), through a four-term
// Blackman-Harris window: its side lobes (-92 dB) keep lines 25 Hz away out of a two-second
// measurement, so residuals far below the other lines can be read.
inline double ToneAmplitude(const std::vector<float>& AData, int32_t ARate, double AHz, size_t AFirst, size_t ACount) {
    double re = 0.0, im = 0.0, sumW = 0.0;
    for (size_t i = 0; i < ACount; ++i) {
        const double x = 2.0 * Pi * double(i) / double(ACount);
        const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        const double phase = 2.0 * Pi * AHz * double(AFirst + i) / ARate;
        re += w * AData[AFirst + i] * std::cos(phase);
        im += w * AData[AFirst + i] * std::sin(phase);
        sumW += w;
    }
    return 2.0 * std::sqrt(re * re + im * im) / sumW;
}

inline double Rms(const std::vector<float>& AData, size_t AFirst, size_t ACount) {
    double s = 0.0;
    for (size_t i = AFirst; i < AFirst + ACount; ++i) s += double(AData[i]) * AData[i];
    return std::sqrt(s / double(ACount));
}

// A voice-like test signal: syllables of a buzz at 140 Hz with harmonics up to 3 kHz, 4 per
// second, silent between them; the pitch glides, as a voice's does.
inline std::vector<float> Syllables(int32_t ARate, double ASeconds, double APeakDbfs) {
    std::vector<float> out(size_t(ASeconds * ARate));
    const double peak = FromDbfs(APeakDbfs);
    // A fixed set of harmonics: one switched on and off as the pitch glides would click.
    constexpr int Harmonics = 19;  // below 3 kHz at the highest pitch, 154 Hz
    double phase = 0.0;
    for (size_t n = 0; n < out.size(); ++n) {
        const double t = double(n) / ARate;
        const double pitch = 140.0 * (1.0 + 0.1 * std::sin(2.0 * Pi * 0.7 * t));
        phase += 2.0 * Pi * pitch / ARate;
        const double cycle = std::fmod(t * 4.0, 1.0);
        const double envelope = cycle < 0.6 ? std::sin(Pi * cycle / 0.6) : 0.0;
        double v = 0.0;
        for (int h = 1; h <= Harmonics; ++h) v += std::sin(double(h) * phase) / h;
        out[n] = float(0.5 * peak * envelope * v);
    }
    return out;
}

}  // namespace stagetest
