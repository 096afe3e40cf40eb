// A stream processor on the engine itself, with the profile loader the automation object
// uses; `sonvar response` reads the engine's response curve through it.
#pragma once

#include <memory>

#include "hosts/cli/StreamProcessor.h"

class TSonvarizer;

class TEngineProcessor : public TStreamProcessor {
public:
    TEngineProcessor();
    ~TEngineProcessor() override;
    void Configure(int32_t ASampleRate, int32_t ABlockSize, const std::string& AProfile) override;
    void ProcessBlock(float* AData) override;

    // Sample rate and profile only; the block size stays the engine's.
    void ConfigureRate(int32_t ASampleRate, const std::string& AProfile);
    const TSonvarizer& Engine() const { return *FEngine; }

private:
    void LoadProfile(const std::string& AProfile);
    std::unique_ptr<TSonvarizer> FEngine;
};
