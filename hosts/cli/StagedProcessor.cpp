/*
 * Runs the noise and hum stages in front of another stream processor, after settling their
 * settings. CommandStageSettings lays the parsed options over the profile's values, and the
 * factory keeps the result by value and wraps a fresh inner processor on each call. Configure must
 * come before ProcessBlock: it creates the stages and records the block size they are run with.
 */
#include "hosts/cli/StagedProcessor.h"

#include <algorithm>
#include <memory>

#include "hosts/cli/CliError.h"
#include "hosts/cli/NumberOption.h"
#include "hosts/stages/VoiceStages.h"
#include "platform/IniFiles.h"
#include "platform/SysUtils.h"

namespace {

class TStagedProcessor : public TStreamProcessor {
public:
    TStagedProcessor(std::unique_ptr<TStreamProcessor> AInner, const TStageSettings& ASettings, double AHumTopHz,
                     int32_t AInnerDelay)
        : FInner(std::move(AInner)), FSettings(ASettings), FHumTopHz(AHumTopHz), FInnerDelay(AInnerDelay) {}

    void Configure(int32_t ASampleRate, int32_t ABlockSize, const std::string& AProfile) override {
        // Configured outside the try, so the inner processor's own error passes through unchanged;
        // only a failure of the stages is reworded here.
        FInner->Configure(ASampleRate, ABlockSize, AProfile);
        try {
            // A file host leaves the suppressor out when it is off: it then adds no latency.
            FStages = std::make_unique<TVoiceStages>(ASampleRate, FSettings.Denoise);
            FStages->Apply(FSettings, FHumTopHz);
        } catch (const Exception& e) {
            throw ECliError(TCliFailure::Engine, std::string("the noise and hum stages refused the input: ") + e.what());
        }
        FBlockSize = ABlockSize;
    }

    void ProcessBlock(float* AData) override {
        FStages->Process(AData, FBlockSize);
        FInner->ProcessBlock(AData);
    }

    std::optional<int32_t> Delay() const override {
        // Before Configure there are no stages yet, and their latency counts as 0.
        return FInner->Delay().value_or(FInnerDelay) + (FStages ? FStages->Latency() : 0);
    }

private:
    std::unique_ptr<TStreamProcessor> FInner;
    TStageSettings FSettings;
    double FHumTopHz;
    int32_t FInnerDelay;
    int32_t FBlockSize = 0;
    std::unique_ptr<TVoiceStages> FStages;
};

}  // namespace

int32_t ParseDenoiseOption(const std::string& AText) {
    if (AText.empty()) return TDenoiser::DefaultDepthDb;
    // The upper bound is 0 so that "off" passes as a number; CommandStageSettings then reads 0 as
    // a switch rather than a depth.
    return int32_t(ParseWholeNumber(AText, "--denoise", TDenoiser::MinDepthDb, 0));
}

int32_t ParseHumOption(const std::string& AText) {
    try {
        return ParseHumMode(AText);
    } catch (const Exception& e) {
        throw ECliError(TCliFailure::Usage, std::string("--hum: ") + e.what());
    }
}

TStageSettings CommandStageSettings(const std::string& AProfile, const TStageOverrides& AOverrides) {
    TStageSettings s;
    if (!AProfile.empty()) {
        try {
            s = ReadStageSettings(AProfile);
        } catch (const Exception& e) {
            throw ECliError(TCliFailure::Profile, e.what());
        }
    }
    if (AOverrides.DenoiseDb) {
        // 0 switches the denoiser off and leaves DepthDb as it was; -20 switches it on at -20 dB
        // even where the profile has it off.
        s.Denoise = *AOverrides.DenoiseDb != 0;
        if (s.Denoise) s.DepthDb = *AOverrides.DenoiseDb;
    }
    if (AOverrides.Hum) s.Hum = *AOverrides.Hum;
    return s;
}

int32_t ProfileCutoffHi(const std::string& AProfile) {
    int32_t lo = 300, hi = 2700;
    if (!AProfile.empty()) {
        // The loader's order: the lower cutoff first, which raises the upper one to meet it.
        TIniFile ini(AProfile);
        lo = std::max(0, ini.ReadInteger("Filter", "CutoffLo", lo));
        // The raised value is only the default for a missing key: CutoffLo=3000 alone gives 3000,
        // while a CutoffHi in the profile is taken as it stands, but at least 1.
        hi = std::max(1, ini.ReadInteger("Filter", "CutoffHi", std::max(hi, lo)));
    }
    return hi;
}

TStreamProcessorFactory StagedProcessorFactory(const TStreamProcessorFactory& AInner, const TStageSettings& ASettings,
                                               double AHumTopHz, int32_t AInnerDelay) {
    return [AInner, ASettings, AHumTopHz, AInnerDelay]() -> std::unique_ptr<TStreamProcessor> {
        return std::make_unique<TStagedProcessor>(AInner(), ASettings, AHumTopHz, AInnerDelay);
    };
}
