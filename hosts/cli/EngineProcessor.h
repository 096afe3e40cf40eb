// A stream processor on the engine itself, set up as our hosts set it up (HostEngine.h), with
// the profile loader the automation object uses. `sonvar process` runs on it unless a module
// is asked for; `sonvar response` reads the engine's response curve through it.
#pragma once

#include <memory>

#include "hosts/cli/StreamProcessor.h"
#include "hosts/common/HostEngine.h"

class TSonvarizer;

class TEngineProcessor : public TStreamProcessor {
public:
    explicit TEngineProcessor(TKernelSizing ASizing);
    ~TEngineProcessor() override;
    void Configure(int32_t ASampleRate, int32_t ABlockSize, const std::string& AProfile) override;
    // In place, with the input's polarity (HostOutputSign).
    void ProcessBlock(float* AData) override;

    // Sample rate and profile only; the block size stays the engine's.
    void ConfigureRate(int32_t ASampleRate, const std::string& AProfile);
    const TSonvarizer& Engine() const { return *FEngine; }

private:
    void Setup(int32_t ASampleRate, int32_t ABlockSize, const std::string& AProfile);
    std::unique_ptr<TSonvarizer> FEngine;
    TKernelSizing FSizing;
    float FSign = 1.0f;
};

TStreamProcessorFactory EngineProcessorFactory(TKernelSizing ASizing);
