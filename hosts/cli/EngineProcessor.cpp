/*
 * Wraps one engine and turns its exceptions into ECliError messages that name the setting refused.
 * Configure and ConfigureRate both go through Setup, which applies the rate with its kernels, the
 * block size and the profile, then reads the output sign. ProcessBlock relies on that sign and on
 * the block size set there, so configuration comes first.
 */
#include "hosts/cli/EngineProcessor.h"

#include "SND/Sonvaral.h"
#include "hosts/cli/CliError.h"
#include "platform/SysUtils.h"
#include "server/VoiceProfile.h"

TEngineProcessor::TEngineProcessor(TKernelSizing ASizing)
    : FEngine(std::make_unique<TSonvarizer>(nullptr)), FSizing(ASizing) {}

TEngineProcessor::~TEngineProcessor() = default;

void TEngineProcessor::Setup(int32_t ASampleRate, int32_t ABlockSize, const std::string& AProfile) {
    // The rate with its kernels first, at the engine's block size, then the block: so the
    // message names the setting that was refused.
    try {
        ConfigureHostEngine(*FEngine, ASampleRate, FEngine->DataBlockSize(), FSizing);
    } catch (const std::exception& e) {
        // The lengths are worked out from the rate and the sizing, not read from the engine, whose
        // setup has just failed.
        const TKernelLengths k = KernelLengthsFor(ASampleRate, FSizing);
        throw ECliError(TCliFailure::Engine, "the engine refused the sample rate of " + std::to_string(ASampleRate) +
                                                 " Hz with " + KernelSizingName(FSizing) + " kernels (" +
                                                 std::to_string(k.Filt) + " and " + std::to_string(k.Equ) +
                                                 " taps): " + e.what());
    }
    // ConfigureRate passes the engine's current block size, so it asks for no change here.
    if (ABlockSize != FEngine->DataBlockSize()) {
        try {
            FEngine->SetDataBlockSize(ABlockSize);
        } catch (const std::exception& e) {
            throw ECliError(TCliFailure::Engine,
                            "the engine refused the block size of " + std::to_string(ABlockSize) + ": " + e.what());
        }
    }
    if (!AProfile.empty()) {
        try {
            float gain = 1.0f;
            LoadVoiceProfile(*FEngine, AProfile, gain);
        } catch (const std::exception& e) {
            throw ECliError(TCliFailure::Engine, "the engine refused the profile '" + AProfile + "': " + e.what());
        }
    }
    // Read last, so that the sign belongs to the engine as it is now set up; a later change needs
    // another Setup.
    FSign = HostOutputSign(*FEngine);
}

void TEngineProcessor::ConfigureRate(int32_t ASampleRate, const std::string& AProfile) {
    Setup(ASampleRate, FEngine->DataBlockSize(), AProfile);
}

void TEngineProcessor::Configure(int32_t ASampleRate, int32_t ABlockSize, const std::string& AProfile) {
    Setup(ASampleRate, ABlockSize, AProfile);
}

void TEngineProcessor::ProcessBlock(float* AData) {
    try {
        // Input and output are the same buffer, which must hold DataBlockSize() samples.
        FEngine->ProcessBlockInto(AData, AData);
    } catch (const std::exception& e) {
        throw ECliError(TCliFailure::Engine, std::string("the engine failed on a block: ") + e.what());
    }
    if (FSign < 0.0f) {
        const int32_t n = FEngine->DataBlockSize();
        for (int32_t i = 0; i < n; ++i) AData[i] = -AData[i];
    }
}

TStreamProcessorFactory EngineProcessorFactory(TKernelSizing ASizing) {
    // Each call makes a new processor that still has to be configured. ASizing is captured by
    // value, so the factory can outlive this call.
    return [ASizing]() -> std::unique_ptr<TStreamProcessor> { return std::make_unique<TEngineProcessor>(ASizing); };
}
