// What `sonvar process` needs of one channel's processor: the automation object in the
// shipped program, the engine itself where no module is involved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class TStreamProcessor {
public:
    virtual ~TStreamProcessor() = default;
    // Sets the sample rate, the block size and, when AProfile is not empty, loads the profile,
    // in the order a host does. Raises ECliError (kind Engine) with the engine's message.
    virtual void Configure(int32_t ASampleRate, int32_t ABlockSize, const std::string& AProfile) = 0;
    // Filters ABlockSize samples in place, on the 32-bit integer PCM scale.
    virtual void ProcessBlock(float* AData) = 0;
    // Samples between input and output once configured, where the processor knows them (its
    // settings need not all come from the profile); nothing: the command reads the profile.
    virtual std::optional<int32_t> Delay() const { return std::nullopt; }
};

using TStreamProcessorFactory = std::function<std::unique_ptr<TStreamProcessor>()>;
