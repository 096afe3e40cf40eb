// The mains comb our hosts can put in front of the engine: a notch a few hertz wide at the
// mains frequency and at every harmonic up to a top frequency, removing hum that lies inside
// the voice band, where the engine's band-pass cannot reach it.
//
// It is a bank of complex resonators, one per harmonic, that learn the hum from the output and
// take it away (y = x - hum estimate; each estimate rotates at its harmonic and is nudged by
// g times y). The loop has an exact zero at every harmonic whatever the others do, and a pole
// beside each: the notches are as wide as asked at -3 dB and settle with a time constant of
// about rate / (pi * width) samples (0.1 s for 3 Hz). Between them the gain is 1; there is
// no delay.
//
// Samples are on any scale; they cross the block interface as floats. The resonators keep
// their state in double: a loop this close to the unit circle lifts the rounding of its state
// by about 1/g (some 60 dB), which in float would put a floor near -80 dB under the notches.
#pragma once

#include <cstdint>
#include <memory>

class THumComb {
public:
    static constexpr double DefaultWidthHz = 3.0;
    // Harmonics stay below this fraction of the sample rate, where the loop is well behaved.
    static constexpr double TopFraction = 0.45;

    // Room for every harmonic of ALowestMainsHz below TopFraction of the rate, so that Tune
    // never allocates. Raises Exception for a rate below 1000 Hz, a mains frequency outside 1
    // to 1000 Hz or a width outside 0.1 to 20 Hz.
    THumComb(int32_t ASampleRate, double ALowestMainsHz = 50.0, double AWidthHz = DefaultWidthHz);
    ~THumComb();
    THumComb(const THumComb&) = delete;
    THumComb& operator=(const THumComb&) = delete;

    // Notches at AMainsHz and its multiples up to ATopHz (and below TopFraction of the rate);
    // AMainsHz 0 turns the comb off (samples pass unchanged). Clears the state. No allocation:
    // a mains frequency below the one given at construction is held at it.
    void Tune(double AMainsHz, double ATopHz) noexcept;

    double MainsHz() const noexcept { return FMainsHz; }
    int32_t HarmonicCount() const noexcept { return FCount; }

    // Filters ACount samples in place. Real-time safe: no allocation, lock or system call.
    // While notches are set, a non-finite sample is taken as 0, so it cannot poison the
    // resonators; with the comb off samples pass untouched.
    void Process(float* AData, int32_t ACount) noexcept;

    // Forgets the hum learnt so far.
    void Reset() noexcept;

private:
    struct TBank;
    int32_t FSampleRate;
    double FLowestMainsHz;
    double FWidth;        // the notches' half width at -3 dB, in radians per sample
    double FGain = 0.0;   // g
    double FScale = 1.0;  // c
    double FMainsHz = 0.0;
    int32_t FCount = 0;
    std::unique_ptr<TBank> FBank;
};
