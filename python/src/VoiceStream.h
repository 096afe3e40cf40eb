// A live stream over TVoiceCore, as a plugin runs one: input goes into a FIFO of one engine
// block per channel, a full FIFO is filtered at once, and output is read from the previous
// block's result. Every call returns as many samples as it is given, Latency() behind.
#pragma once

#include <cstdint>
#include <vector>

#include "python/src/VoiceCore.h"

class TVoiceStream {
public:
    // Engine blocks for live use: any size up to 258 keeps the fixed kernels' transform at 1024
    // points, and 256 keeps the FIFO's share of the latency at 16 ms at 16 kHz.
    static constexpr int32_t LiveBlock = 256;

    TVoiceStream(int32_t ASampleRate, int32_t AChannels, TKernelSizing ASizing);

    TVoiceCore& Core() noexcept { return FCore; }
    const TVoiceCore& Core() const noexcept { return FCore; }

    // FIFO block plus the engine's delay with the current switches, plus the stages' latency.
    int32_t Latency() const { return FCore.Block() + FCore.Delay() + FCore.StageLatency(); }

    // Filters ACount frames of every channel: AInput[c] and AOutput[c] hold channel c on the
    // 32-bit PCM scale (they may be the same buffers). ESettingError when the engine refuses a
    // block: the frames up to it have gone through, and the refused block comes out as silence.
    void Process(const float* const* AInput, float* const* AOutput, int64_t ACount);

    // Silence in the FIFO and the engines, as a new stream.
    void Reset();
    // After a change that resized the engine blocks (the kernels).
    void Resized();

private:
    TVoiceCore FCore;
    std::vector<std::vector<float>> FIn, FOut;
    int32_t FPos = 0;
};
