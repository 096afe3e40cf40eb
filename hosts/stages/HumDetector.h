// Decides whether a recording carries 50 Hz or 60 Hz mains hum, from its first seconds.
//
// Hum is a line that stays put. Over a window of two seconds (0.5 Hz resolution) the power at
// a harmonic of the mains stands far above the power 2 to 6.5 Hz to either side, where speech
// and noise put about as much as on the line itself (speech never holds a pitch to half a hertz
// for two seconds). A candidate is hum when one of its first harmonics rises HumMarginDb or more
// over the mean of its eight neighbours: for a noise-like signal the odds of that are about
// 1.6e-4 per harmonic. Of the two candidates, the one whose best line rises more wins; 300 Hz,
// a harmonic of both, is left out.
#pragma once

#include <cstdint>

class THumDetector {
public:
    static constexpr double DefaultSeconds = 2.0;
    static constexpr double HumMarginDb = 12.0;
    static constexpr int32_t Harmonics = 5;

    // Analyses the first AFrames samples it is given (at least one). Raises Exception for a
    // rate below 1000 Hz.
    THumDetector(int32_t ASampleRate, int64_t AFrames);

    // Takes up to the samples still wanted and returns how many it took. No allocation.
    int32_t Add(const float* AData, int32_t ACount) noexcept;
    bool Done() const noexcept { return FSeen >= FFrames; }

    // The same analysis over several channels: adds the other detector's powers to these.
    void Merge(const THumDetector& AOther) noexcept;

    // 50, 60, or 0 when neither stands out; from the samples seen so far.
    int32_t MainsHz() const noexcept;
    // How far the best line of a candidate (50 or 60) rises over its neighbours, in dB.
    double RiseDb(int32_t AMainsHz) const noexcept;

private:
    static constexpr int32_t Neighbours = 8;
    static constexpr int32_t Probes = 1 + Neighbours;  // per harmonic: the line, then its neighbours
    struct TProbe {
        double CosW = 1.0, SinW = 0.0;  // rotation per sample
        double Re = 1.0, Im = 0.0;       // the oscillator
        double SumRe = 0.0, SumIm = 0.0; // windowed correlation
    };
    // Line and mean neighbour power of candidate AIndex's harmonic AHarmonic, merged ones included.
    void Powers(int AIndex, int32_t AHarmonic, double& ALine, double& AAround) const noexcept;

    int32_t FSampleRate;
    int64_t FFrames;
    int64_t FSeen = 0;
    TProbe FProbes[2][Harmonics][Probes];
    double FMergedLine[2][Harmonics] = {};
    double FMergedAround[2][Harmonics] = {};
};
