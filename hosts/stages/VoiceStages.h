// The host-side stages in the order our hosts run them in front of the engine: the mains comb,
// then the noise suppressor (so that its noise estimate does not take the hum for noise).
#pragma once

#include <cstdint>
#include <memory>

#include "hosts/stages/Denoise.h"
#include "hosts/stages/HumStage.h"
#include "hosts/stages/StageSettings.h"

class TVoiceStages {
public:
    // Allocates everything later settings need. AWithDenoiser false leaves the suppressor out
    // (a file host that does not use it then adds no latency); a live host keeps it, so that
    // switching it on and off changes nothing but the sound. Raises Exception for a rate the
    // stages do not take.
    TVoiceStages(int32_t ASampleRate, bool AWithDenoiser);

    // No allocation. Raises Exception for a bad depth or mode, or for denoising without the
    // suppressor.
    void Apply(const TStageSettings& ASettings, double AHumTopHz);

    // Samples the stages delay the stream by: the suppressor's latency whenever it is present,
    // on or off.
    int32_t Latency() const noexcept { return FDenoiser ? FDenoiser->Latency() : 0; }
    bool Denoising() const noexcept { return FDenoiser && FDenoiser->Enabled(); }
    bool HasDenoiser() const noexcept { return FDenoiser != nullptr; }
    const THumStage& Hum() const noexcept { return FHum; }

    // Real-time safe: no allocation, lock or system call.
    void Process(float* AData, int32_t ACount) noexcept;

    // A new stream: the comb forgets its hum (Auto listens again), the suppressor its noise
    // and FIFO (which allocates).
    void Reset();

private:
    THumStage FHum;
    std::unique_ptr<TDenoiser> FDenoiser;
};
