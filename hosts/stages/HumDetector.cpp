/*
 * Correlates the first FFrames samples with a bank of rotating oscillators, one on each probed
 * mains harmonic and eight around it, to see whether a steady line stands out. Add advances the
 * oscillators and their sums, Powers turns the sums into a line power and a mean neighbour power,
 * and RiseDb and MainsHz judge from those. Merge adds another channel's powers, which Powers then
 * includes. The window position and the phases carry over between calls, so samples must come in
 * stream order, in blocks of any size.
 */
#include "hosts/stages/HumDetector.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/SysUtils.h"

namespace {

constexpr double Candidates[2] = {50.0, 60.0};
// Harmonic numbers probed; 300 Hz (the 6th of 50 and the 5th of 60) is skipped for 60 Hz.
constexpr int32_t HarmonicNumbers[2][THumDetector::Harmonics] = {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}};
// The line, then its neighbours: at least 4 bins off, where a two-second Hann window's leakage
// from the line is some 55 dB down, and near enough to see the same speech and noise.
constexpr double Offsets[9] = {0.0, -6.5, -5.0, -3.5, -2.0, 2.0, 3.5, 5.0, 6.5};

}  // namespace

THumDetector::THumDetector(int32_t ASampleRate, int64_t AFrames)
    : FSampleRate(ASampleRate), FFrames(std::max<int64_t>(1, AFrames)) {
    static_assert(std::size(Offsets) == Probes);
    if (ASampleRate < 1000)
        throw Exception("hum detection needs a sample rate of at least 1000 Hz, not " + std::to_string(ASampleRate));
    for (int c = 0; c < 2; ++c)
        for (int32_t h = 0; h < Harmonics; ++h)
            for (int32_t o = 0; o < Probes; ++o) {
                TProbe& p = FProbes[c][h][o];
                // For 60 Hz and h = 4 the harmonic number is 6, so the line probe sits at 360 Hz
                // and the first neighbour at 353.5 Hz.
                const double w = 2.0 * M_PI * (Candidates[c] * HarmonicNumbers[c][h] + Offsets[o]) / ASampleRate;
                p.CosW = std::cos(w);
                p.SinW = std::sin(w);
            }
}

int32_t THumDetector::Add(const float* AData, int32_t ACount) noexcept {
    // A negative count or a finished detector takes nothing. With 200 samples still wanted, a
    // block of 480 gives up its first 200.
    const int32_t n = int32_t(std::min<int64_t>(std::max<int32_t>(ACount, 0), FFrames - FSeen));
    for (int32_t i = 0; i < n; ++i, ++FSeen) {
        double x = double(AData[i]);
        // A single NaN or infinity would otherwise stay in every sum to the end.
        if (!std::isfinite(x)) x = 0.0;
        // The Hann weight follows FSeen, not i, so block borders leave no trace in it.
        x *= 0.5 - 0.5 * std::cos(2.0 * M_PI * double(FSeen) / double(FFrames));
        for (auto& candidate : FProbes)
            for (auto& harmonic : candidate)
                for (TProbe& p : harmonic) {
                    p.SumRe += x * p.Re;
                    p.SumIm += x * p.Im;
                    // Held in a local because the next line still needs the old p.Re.
                    const double re = p.Re * p.CosW - p.Im * p.SinW;
                    p.Im = p.Re * p.SinW + p.Im * p.CosW;
                    p.Re = re;
                }
    }
    return n;
}

void THumDetector::Powers(int AIndex, int32_t AHarmonic, double& ALine, double& AAround) const noexcept {
    ALine = FMergedLine[AIndex][AHarmonic];
    AAround = FMergedAround[AIndex][AHarmonic];
    for (int32_t o = 0; o < Probes; ++o) {
        const TProbe& p = FProbes[AIndex][AHarmonic][o];
        const double power = p.SumRe * p.SumRe + p.SumIm * p.SumIm;
        if (o == 0) ALine += power;
        else AAround += power / Neighbours;
    }
}

void THumDetector::Merge(const THumDetector& AOther) noexcept {
    for (int c = 0; c < 2; ++c)
        for (int32_t h = 0; h < Harmonics; ++h) {
            double line, around;
            // Powers includes what AOther has itself merged, so merges can be chained.
            AOther.Powers(c, h, line, around);
            FMergedLine[c][h] += line;
            FMergedAround[c][h] += around;
        }
}

double THumDetector::RiseDb(int32_t AMainsHz) const noexcept {
    const int c = AMainsHz == 60 ? 1 : 0;
    // A floor far below any recording's noise keeps digital silence at 0 dB instead of NaN.
    constexpr double Floor = 1e-30;
    // Starting at 0 means a line weaker than its neighbours reports 0 dB, never a negative rise.
    double best = 0.0;
    for (int32_t h = 0; h < Harmonics; ++h) {
        double line, around;
        Powers(c, h, line, around);
        best = std::max(best, 10.0 * std::log10((line + Floor) / (around + Floor)));
    }
    return best;
}

int32_t THumDetector::MainsHz() const noexcept {
    const double rise50 = RiseDb(50), rise60 = RiseDb(60);
    if (std::max(rise50, rise60) < HumMarginDb) return 0;
    // A tie goes to 50.
    return rise60 > rise50 ? 60 : 50;
}
