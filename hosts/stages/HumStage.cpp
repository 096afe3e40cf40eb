/*
 * Runs the detector and the comb one after the other on a single stream. A fixed mode tunes the
 * comb at once; Auto leaves it off until the detector has its fill, then tunes it to the verdict.
 */
#include "hosts/stages/HumStage.h"

#include <string>

#include "platform/SysUtils.h"

namespace {
int64_t ListenFrames(int32_t ASampleRate) { return int64_t(THumDetector::DefaultSeconds * ASampleRate); }
}  // namespace

THumStage::THumStage(int32_t ASampleRate, double AWidthHz)
    : FSampleRate(ASampleRate), FComb(ASampleRate, 50.0, AWidthHz), FDetector(ASampleRate, ListenFrames(ASampleRate)) {}

void THumStage::Configure(int32_t AMode, double ATopHz) {
    if (AMode != 0 && AMode != 50 && AMode != 60 && AMode != Auto)
        throw Exception("the mains frequency must be 0 (off), 50, 60 or auto, not " + std::to_string(AMode));
    FMode = AMode;
    FTopHz = ATopHz;
    Reset();
}

void THumStage::Reset() noexcept {
    FDetector = THumDetector(FSampleRate, ListenFrames(FSampleRate));
    FComb.Tune(FMode == Auto ? 0.0 : double(FMode), FTopHz);
}

void THumStage::Process(float* AData, int32_t ACount) noexcept {
    if (Listening()) {
        const int32_t heard = FDetector.Add(AData, ACount);
        // Until the detector is done it has taken the whole block, so nothing is left to filter.
        if (!FDetector.Done()) return;
        FComb.Tune(FDetector.MainsHz(), FTopHz);
        // In the block that ends the listening, only the samples after those heard go through the
        // comb.
        AData += heard;
        ACount -= heard;
    }
    FComb.Process(AData, ACount);
}
