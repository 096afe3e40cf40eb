#include "hosts/cli/EngineProcessor.h"

#include "SND/Sonvaral.h"
#include "hosts/cli/CliError.h"
#include "platform/SysUtils.h"
#include "server/VoiceProfile.h"

TEngineProcessor::TEngineProcessor() : FEngine(std::make_unique<TSonvarizer>(nullptr)) {}

TEngineProcessor::~TEngineProcessor() = default;

void TEngineProcessor::ConfigureRate(int32_t ASampleRate, const std::string& AProfile) {
    try {
        FEngine->SetSamplesPerSec(ASampleRate);
    } catch (const std::exception& e) {
        throw ECliError(TCliFailure::Engine,
                        "the engine refused the sample rate of " + std::to_string(ASampleRate) + " Hz: " + e.what());
    }
    LoadProfile(AProfile);
}

void TEngineProcessor::LoadProfile(const std::string& AProfile) {
    if (AProfile.empty()) return;
    try {
        float gain = 1.0f;
        LoadVoiceProfile(*FEngine, AProfile, gain);
    } catch (const std::exception& e) {
        throw ECliError(TCliFailure::Engine, "the engine refused the profile '" + AProfile + "': " + e.what());
    }
}

void TEngineProcessor::Configure(int32_t ASampleRate, int32_t ABlockSize, const std::string& AProfile) {
    ConfigureRate(ASampleRate, "");
    try {
        FEngine->SetDataBlockSize(ABlockSize);
    } catch (const std::exception& e) {
        throw ECliError(TCliFailure::Engine,
                        "the engine refused the block size of " + std::to_string(ABlockSize) + ": " + e.what());
    }
    LoadProfile(AProfile);
}

void TEngineProcessor::ProcessBlock(float* AData) {
    try {
        FEngine->ProcessBlockInto(AData, AData);
    } catch (const std::exception& e) {
        throw ECliError(TCliFailure::Engine, std::string("the engine failed on a block: ") + e.what());
    }
}
