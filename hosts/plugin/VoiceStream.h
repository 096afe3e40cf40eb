// The stream behind both plugins: a FIFO over fixed engine blocks, click-free control changes
// and a bypass that stays aligned.
//
// The host calls Run() with any frame count; input collects in a FIFO of BlockSize samples,
// a full FIFO is filtered as one engine block, and its result is played out during the next
// BlockSize frames. The latency is BlockSize plus the engine's filter delay.
//
// A control change never switches the response between two samples. The audio thread hands
// the new settings to a worker (the LV2 host's worker, or a thread of the plugin), which
// redesigns a second engine that was sized in advance; at the next block boundary the audio
// thread gives that engine the running engine's stream state, filters the block with both and
// crossfades from the old result to the new over the block. Bypass and failures crossfade the
// same way. Nothing on the audio thread allocates, locks or waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "hosts/plugin/PluginControls.h"

class TSonvarizer;
class TDenoiser;
class THumStage;

namespace sonvarplugin {

// How the audio thread wakes the worker. Schedule() is called on the audio thread and must be
// real-time safe; false means the request could not be posted (it is tried again later).
struct IRebuildScheduler {
    virtual bool Schedule() noexcept = 0;

protected:
    ~IRebuildScheduler() = default;
};

class TVoiceStream {
public:
    static constexpr int32_t BlockSize = 256;

    // Not real-time: makes and sizes both engines. Raises the engine's exception for a rate it
    // refuses.
    explicit TVoiceStream(int32_t ASampleRate);
    ~TVoiceStream();
    TVoiceStream(const TVoiceStream&) = delete;
    TVoiceStream& operator=(const TVoiceStream&) = delete;

    void SetScheduler(IRebuildScheduler* AScheduler) noexcept { FScheduler = AScheduler; }

    // Not real-time: applies ASettings at once and starts a fresh stream. Never throws; a
    // refused setting leaves the instance failed (silent).
    void Activate(const TSettings& ASettings) noexcept;

    // Real-time safe: filters ACount frames from AInput to AOutput (may be one buffer). AWanted
    // are the controls as the host holds them now, already held in range.
    void Run(const float* AInput, float* AOutput, uint32_t ACount, const TSettings& AWanted) noexcept;

    // Frames between input and output for what is being played out now.
    int32_t Latency() const noexcept { return FLatency; }
    // The engine refused the settings (silent until the next Activate or a change of controls
    // it accepts) or the last block (played as silence). Bypass still passes the input.
    bool Failed() const noexcept { return FRefused || FBlockFailed; }

    // --- Worker side, never on the audio thread ---
    // Designs the requested settings into the spare engine, if a request is waiting.
    void BuildRequested() noexcept;
    // Hands the finished design to the audio thread. The plugin's own worker calls it right
    // after BuildRequested; an LV2 plugin from work_response().
    void PublishBuilt() noexcept;

private:
    enum TState : int { Idle, Requested, Building, Built, Published };
    enum class TSideKind { Wet, Dry, Silent };
    struct TSide {
        TSideKind Kind;
        const float* Wet;  // engine units, for Wet
        double Sign;       // Wet: host units per engine unit, with the output's polarity
        int32_t Latency;   // Dry: frames of delay
    };

    void EndOfBlock() noexcept;
    void RequestIfChanged(const TSettings& AWanted) noexcept;
    bool FilterInto(TSonvarizer& AEngine, float* AOutput) noexcept;
    float SideSample(const TSide& ASide, int32_t AIndex) const noexcept;
    int32_t LatencyOf(const TSettings& ASettings) const noexcept;
    double SignOf(const TSettings& ASettings) const noexcept;
    void ApplyStages(const TSettings& ASettings, const TSonvarizer& AEngine, bool AForce) noexcept;

    std::unique_ptr<TSonvarizer> FActive, FSpare;
    std::unique_ptr<THumStage> FHum;
    std::unique_ptr<TDenoiser> FDenoiser;
    TSettings FStagesApplied;  // the stage controls FHum and FDenoiser were set from
    double FHumTopHz = 0.0;
    IRebuildScheduler* FScheduler = nullptr;

    // Audio thread.
    TSettings FApplied;  // what FActive was designed with (Bypass: what is played out)
    bool FBypassWanted = false;
    float FStagesWanted[3] = {0.0f, -15.0f, 0.0f};  // Denoise, DenoiseDepth, Hum as the host holds them
    bool FRefused = false;      // the engine refused FApplied
    bool FBlockFailed = false;  // the engine refused the last block
    int32_t FLatency = 0;
    int32_t FFill = 0;
    uint32_t FPos = 0;  // delay-line index of FIn[0]
    float FIn[BlockSize] = {};
    float FOut[BlockSize] = {};  // host units, played out while the FIFO fills
    float FWetActive[BlockSize] = {};
    float FWetSpare[BlockSize] = {};
    float FFade[BlockSize] = {};  // crossfade weight of the new side, rising over the block
    std::vector<float> FDelayLine;
    uint32_t FDelayMask = 0;

    // Shared with the worker: FPending and FSpare belong to whoever FState says.
    std::atomic<int> FState{Idle};
    TSettings FPending;
    bool FPendingOk = false;
    float FWorkerScratch[BlockSize] = {};
    bool FDiscard = false;  // an Activate came between request and result
};

}  // namespace sonvarplugin
