/*
 * Passes each block in place through the hum stage and then, if it was built, the denoiser.
 */
#include "hosts/stages/VoiceStages.h"

#include "platform/SysUtils.h"

TVoiceStages::TVoiceStages(int32_t ASampleRate, bool AWithDenoiser) : FHum(ASampleRate) {
    if (AWithDenoiser) {
        FDenoiser = std::make_unique<TDenoiser>(ASampleRate);
        // Off until Apply asks for it.
        FDenoiser->SetEnabled(false);
    }
}

void TVoiceStages::Apply(const TStageSettings& ASettings, double AHumTopHz) {
    // Checked before anything is changed, so this refusal leaves both stages as they were.
    if (ASettings.Denoise && !FDenoiser) throw Exception("these stages were made without the noise suppressor");
    if (FDenoiser) {
        FDenoiser->SetDepthDb(ASettings.DepthDb);
        FDenoiser->SetEnabled(ASettings.Denoise);
    }
    // Configure clears the learnt hum and restarts listening, so an unchanged mode must not reach
    // it.
    if (ASettings.Hum != FHum.Mode()) FHum.Configure(ASettings.Hum, AHumTopHz);
}

void TVoiceStages::Process(float* AData, int32_t ACount) noexcept {
    FHum.Process(AData, ACount);
    if (FDenoiser) FDenoiser->Process(AData, ACount);
}

void TVoiceStages::Reset() {
    FHum.Reset();
    if (FDenoiser) FDenoiser->Reset();
}
