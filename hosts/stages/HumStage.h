// The mains comb as a host runs it: off, at 50 or 60 Hz, or deciding for itself from the first
// seconds of the stream (samples pass untouched meanwhile, then the notches come in).
#pragma once

#include <cstdint>

#include "hosts/stages/HumComb.h"
#include "hosts/stages/HumDetector.h"

class THumStage {
public:
    static constexpr int32_t Auto = -1;

    // Allocates everything any later mode needs. Raises Exception for a rate below 1000 Hz.
    explicit THumStage(int32_t ASampleRate, double AWidthHz = THumComb::DefaultWidthHz);

    // AMode: 0 (off), 50, 60 or Auto; notches up to ATopHz. Starts afresh (an Auto stage
    // listens again). No allocation. Raises Exception for any other mode.
    void Configure(int32_t AMode, double ATopHz);

    int32_t Mode() const noexcept { return FMode; }
    // The mains frequency notched now: 0 while off, while Auto is listening, or when it found none.
    int32_t MainsHz() const noexcept { return int32_t(FComb.MainsHz()); }
    bool Listening() const noexcept { return FMode == Auto && !FDetector.Done(); }

    // Real-time safe: no allocation, lock or system call.
    void Process(float* AData, int32_t ACount) noexcept;

    // Forgets the hum learnt so far; an Auto stage listens again.
    void Reset() noexcept;

private:
    int32_t FSampleRate;
    int32_t FMode = 0;
    double FTopHz = 0.0;
    THumComb FComb;
    THumDetector FDetector;
};
