#include "hosts/plugin/VoiceStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "SND/Sonvaral.h"
#include "hosts/common/HostEngine.h"
#include "hosts/stages/Denoise.h"
#include "hosts/stages/HumStage.h"
#include "hosts/stages/StageSettings.h"

namespace sonvarplugin {

namespace {

// Host samples are on [-1, 1]; the engine works on the 32-bit integer PCM scale.
constexpr double FullScale = SonvarFullScale;

// Kernels in proportion to the rate, so the response in Hz and the delay in time are those of
// the engine's 12000 Hz design at every rate. Then sizes every buffer the engine keeps for
// blocks of BlockSize, the dynamics stage's included, so that no later block allocates.
void SizeEngine(TSonvarizer& AEngine, int32_t ASampleRate) {
    ConfigureHostEngine(AEngine, ASampleRate, TVoiceStream::BlockSize, TKernelSizing::Scaled);
    float silence[TVoiceStream::BlockSize] = {};
    const bool clipper = AEngine.FClipperEnabled;
    AEngine.FClipperEnabled = true;
    AEngine.ProcessBlockInto(silence, silence);
    AEngine.FClipperEnabled = clipper;
    AEngine.Reset();
}

}  // namespace

TVoiceStream::TVoiceStream(int32_t ASampleRate)
    : FActive(std::make_unique<TSonvarizer>(nullptr)),
      FSpare(std::make_unique<TSonvarizer>(nullptr)),
      FHum(std::make_unique<THumStage>(ASampleRate)),
      FDenoiser(std::make_unique<TDenoiser>(ASampleRate)) {
    FApplied = TSettings::Defaults();
    FPending = FApplied;
    for (TSonvarizer* e : {FActive.get(), FSpare.get()}) {
        SizeEngine(*e, ASampleRate);
        ApplySettings(*e, FApplied);
    }
    // The delay line serves the longest latency of the rate (both switches on) for a whole
    // block ahead; a power of two, so positions wrap with a mask.
    TSettings longest = FApplied;
    longest.Values[CtlEqualizer] = longest.Values[CtlClipper] = longest.Values[CtlDenoise] = 1.0f;
    uint32_t length = 1;
    while (length < uint32_t(LatencyOf(longest) + 2 * BlockSize)) length *= 2;
    FDelayLine.assign(length, 0.0f);
    FDelayMask = length - 1;
    // Raised cosine: the two sides sum to one at every sample, and the weight starts and ends
    // with a zero slope, so neither edge of the block adds a corner.
    for (int32_t i = 0; i < BlockSize; ++i)
        FFade[i] = float(0.5 - 0.5 * std::cos(std::numbers::pi * (double(i) + 0.5) / double(BlockSize)));
    ApplyStages(FApplied, *FActive, true);
    FLatency = LatencyOf(FApplied);
}

TVoiceStream::~TVoiceStream() = default;

int32_t TVoiceStream::LatencyOf(const TSettings& ASettings) const noexcept {
    return BlockSize +
           FilterDelay(FActive->FiltKernelLen(), FActive->EquKernelLen(), ASettings.On(CtlEqualizer),
                       ASettings.On(CtlClipper)) +
           (ASettings.On(CtlDenoise) ? FDenoiser->Latency() : 0);
}

// Real-time safe: the stages were made for every setting in the constructor; setting them
// allocates nothing. The comb reaches the top of the running engine's band.
void TVoiceStream::ApplyStages(const TSettings& ASettings, const TSonvarizer& AEngine, bool AForce) noexcept {
    const TSonvarizer& e = AEngine;
    const double top =
        HumTopHz(e.SamplesPerSec(), e.CutoffHi(), e.FEqualizerEnabled || e.FClipperEnabled, e.FiltKernelLen());
    static constexpr int32_t HumModes[] = {0, 50, 60, THumStage::Auto};
    const int32_t mode = HumModes[std::clamp(int(ASettings[CtlHum]), 0, 3)];
    try {
        if (AForce || mode != FHum->Mode() || top != FHumTopHz) FHum->Configure(mode, top);
        FDenoiser->SetDepthDb(int32_t(ASettings[CtlDenoiseDepth]));
    } catch (...) {
        // Held controls are always in bounds; nothing here refuses them.
    }
    // Switched on, the suppressor starts with an empty FIFO; its noise estimate is the last one.
    if (ASettings.On(CtlDenoise) && (AForce || !FStagesApplied.On(CtlDenoise))) FDenoiser->Clear();
    FHumTopHz = top;
    FStagesApplied = ASettings;
}

// Host units per engine unit, undoing the engine's inversion where its path inverts, so the
// output keeps the input's polarity (and the bypass crossfades with it in phase).
double TVoiceStream::SignOf(const TSettings& ASettings) const noexcept {
    return double(FilterPolarity(ASettings.On(CtlEqualizer), ASettings.On(CtlClipper))) / FullScale;
}

void TVoiceStream::Activate(const TSettings& ASettings) noexcept {
    // The host does not run the plugin meanwhile, but the worker may still hold the spare.
    const int state = FState.load(std::memory_order_acquire);
    if (state == Idle || state == Published) {
        FState.store(Idle, std::memory_order_release);
        FDiscard = false;
    } else {
        FDiscard = true;
    }
    try {
        ApplySettings(*FActive, ASettings);
        FRefused = false;
    } catch (...) {
        FRefused = true;  // reported by the silence; the host has no channel for the message
    }
    FActive->Reset();
    FApplied = ASettings;
    FBypassWanted = ASettings.On(CtlBypass);
    FStagesWanted[0] = ASettings[CtlDenoise];
    FStagesWanted[1] = ASettings[CtlDenoiseDepth];
    FStagesWanted[2] = ASettings[CtlHum];
    FHum->Reset();
    ApplyStages(FApplied, *FActive, true);
    FBlockFailed = false;
    std::fill(std::begin(FIn), std::end(FIn), 0.0f);
    std::fill(std::begin(FOut), std::end(FOut), 0.0f);
    std::fill(FDelayLine.begin(), FDelayLine.end(), 0.0f);
    FFill = 0;
    FPos = 0;
    FLatency = LatencyOf(FApplied);
}

void TVoiceStream::RequestIfChanged(const TSettings& AWanted) noexcept {
    FBypassWanted = AWanted.On(CtlBypass);
    FStagesWanted[0] = AWanted[CtlDenoise];
    FStagesWanted[1] = AWanted[CtlDenoiseDepth];
    FStagesWanted[2] = AWanted[CtlHum];
    if (!FScheduler || FState.load(std::memory_order_acquire) != Idle) return;
    if (!AWanted.NeedsRebuildFrom(FApplied)) return;
    FPending = AWanted;
    FState.store(Requested, std::memory_order_release);
    if (!FScheduler->Schedule()) {
        // Not posted: take the request back unless a worker has already picked it up.
        int expected = Requested;
        FState.compare_exchange_strong(expected, Idle, std::memory_order_acq_rel);
    }
}

void TVoiceStream::BuildRequested() noexcept {
    int expected = Requested;
    if (!FState.compare_exchange_strong(expected, Building, std::memory_order_acq_rel)) return;
    try {
        ApplySettings(*FSpare, FPending);
        // One block here builds the transform tables for the block size, which the response
        // curve's transform replaced, so the audio thread does not rebuild them.
        FSpare->ProcessBlockInto(FWorkerScratch, FWorkerScratch);
        std::fill(std::begin(FWorkerScratch), std::end(FWorkerScratch), 0.0f);
        FPendingOk = true;
    } catch (...) {
        FPendingOk = false;  // the audio thread fades to silence: the host has no channel for the message
    }
    FState.store(Built, std::memory_order_release);
}

void TVoiceStream::PublishBuilt() noexcept {
    int expected = Built;
    FState.compare_exchange_strong(expected, Published, std::memory_order_acq_rel);
}

bool TVoiceStream::FilterInto(TSonvarizer& AEngine, float* AOutput) noexcept {
    try {
        AEngine.ProcessBlockInto(FIn, AOutput);
        return true;
    } catch (...) {
        return false;  // the block is played as silence and the instance reads as failed
    }
}

void TVoiceStream::Run(const float* AInput, float* AOutput, uint32_t ACount, const TSettings& AWanted) noexcept {
    RequestIfChanged(AWanted);
    uint32_t done = 0;
    while (done < ACount) {
        const int32_t n = int32_t(std::min<uint32_t>(ACount - done, uint32_t(BlockSize - FFill)));
        // Read the whole chunk before writing any of it: input and output may be one buffer.
        for (int32_t i = 0; i < n; ++i) {
            float x = AInput[done + i];
            if (!std::isfinite(x)) x = 0.0f;  // one NaN would poison the filter state for good
            FDelayLine[(FPos + uint32_t(FFill + i)) & FDelayMask] = x;
            FIn[FFill + i] = float(double(x) * FullScale);
        }
        for (int32_t i = 0; i < n; ++i) AOutput[done + i] = FOut[FFill + i];
        FFill += n;
        done += uint32_t(n);
        if (FFill == BlockSize) {
            EndOfBlock();
            FFill = 0;
        }
    }
}

float TVoiceStream::SideSample(const TSide& ASide, int32_t AIndex) const noexcept {
    switch (ASide.Kind) {
        case TSideKind::Wet:
            return float(double(ASide.Wet[AIndex]) * ASide.Sign);
        case TSideKind::Dry:
            // Played out at FPos + BlockSize + AIndex; the latency is at least one block, so
            // the sample is already in the line.
            return FDelayLine[(FPos + uint32_t(BlockSize + AIndex) - uint32_t(ASide.Latency)) & FDelayMask];
        case TSideKind::Silent:
            break;
    }
    return 0.0f;
}

// Real-time safe: the engines' blocks allocate nothing once sized, the state handed to the
// spare fits the capacity it was given in the constructor, and everything else is fixed arrays.
void TVoiceStream::EndOfBlock() noexcept {
    TSettings next = FApplied;
    bool refused = FRefused;
    bool swap = false;
    if (FState.load(std::memory_order_acquire) == Published) {
        if (!FDiscard) {
            next = FPending;
            swap = FPendingOk;
            refused = !FPendingOk;
        }
        FDiscard = false;
        FState.store(Idle, std::memory_order_release);
    }
    next.Values[CtlBypass] = FBypassWanted ? 1.0f : 0.0f;
    next.Values[CtlDenoise] = FStagesWanted[0];
    next.Values[CtlDenoiseDepth] = FStagesWanted[1];
    next.Values[CtlHum] = FStagesWanted[2];

    if (swap) {
        // The stream state, as it stands before this block, is all the spare lacks: the overlap
        // it adds the block to, the dynamics history and the smoothed level. Both engines have
        // filtered blocks of this size, so each overlap advances by one block either way.
        FSpare->FOverlap = FActive->FOverlap;
        FSpare->FAnalyticOverlap = FActive->FAnalyticOverlap;
        FSpare->FLevel = FActive->FLevel;
    }
    // The stages filter the block first, for both engines; with the comb's top from the engine
    // that plays it out.
    ApplyStages(next, swap ? *FSpare : *FActive, false);
    FHum->Process(FIn, BlockSize);
    if (next.On(CtlDenoise)) FDenoiser->Process(FIn, BlockSize);
    // The running engine always filters, so that its stream goes on through bypass.
    const bool activeOk = FilterInto(*FActive, FWetActive);
    const bool nextOk = swap ? FilterInto(*FSpare, FWetSpare) : activeOk;

    auto sideOf = [&](const TSettings& ASettings, bool AOk, const float* AWet) {
        if (ASettings.On(CtlBypass)) return TSide{TSideKind::Dry, nullptr, 0.0, LatencyOf(ASettings)};
        if (!AOk) return TSide{TSideKind::Silent, nullptr, 0.0, 0};
        return TSide{TSideKind::Wet, AWet, SignOf(ASettings), 0};
    };
    // After a refused block the stream fades back in from the silence it played.
    const TSide from = sideOf(FApplied, activeOk && !FRefused && !FBlockFailed, FWetActive);
    const TSide to = sideOf(next, nextOk && !refused, swap ? FWetSpare : FWetActive);
    const bool same = from.Kind == to.Kind && from.Wet == to.Wet && from.Sign == to.Sign && from.Latency == to.Latency;
    if (same) {
        for (int32_t i = 0; i < BlockSize; ++i) FOut[i] = SideSample(from, i);
    } else {
        for (int32_t i = 0; i < BlockSize; ++i) {
            const double w = FFade[i];
            FOut[i] = float((1.0 - w) * SideSample(from, i) + w * SideSample(to, i));
        }
    }

    if (swap) std::swap(FActive, FSpare);
    FApplied = next;
    FRefused = refused;
    FBlockFailed = !nextOk;
    FLatency = LatencyOf(FApplied);
    FPos += BlockSize;
}

}  // namespace sonvarplugin
