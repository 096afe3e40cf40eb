/*
 * Cuts calls of any length into whole engine blocks. FIn gathers samples while FOut, the previous
 * block's result, is handed out at the same position FPos. When the block is full, each channel is
 * filtered in place and its two buffers swap, so both must keep the engine's block size.
 */
#include "python/src/VoiceStream.h"

#include <algorithm>
#include <cstring>

TVoiceStream::TVoiceStream(int32_t ASampleRate, int32_t AChannels, TKernelSizing ASizing)
    : FCore(ASampleRate, AChannels, LiveBlock, ASizing) {
    FCore.SetLiveStages(true);
    Resized();
}

// Drops pending samples; the zeroed FOut makes the next block read out as silence.
void TVoiceStream::Resized() {
    const size_t block = size_t(FCore.Block());
    FIn.assign(size_t(FCore.Channels()), std::vector<float>(block, 0.0f));
    FOut.assign(size_t(FCore.Channels()), std::vector<float>(block, 0.0f));
    FPos = 0;
}

void TVoiceStream::Reset() {
    FCore.Reset();
    Resized();
}

void TVoiceStream::Process(const float* const* AInput, float* const* AOutput, int64_t ACount) {
    const int32_t channels = FCore.Channels();
    const int64_t block = FCore.Block();
    int64_t done = 0;
    while (done < ACount) {
        // Stops at the block's end: with block 256, FPos 200 and 100 frames, n is 56, then 44.
        const int64_t n = std::min(ACount - done, block - FPos);
        for (int32_t c = 0; c < channels; ++c) {
            float* in = FIn[size_t(c)].data() + FPos;
            float* out = FOut[size_t(c)].data() + FPos;
            // Read before write: the caller's output may be its input.
            for (int64_t i = 0; i < n; ++i) {
                const float x = AInput[c][done + i];
                AOutput[c][done + i] = out[i];
                in[i] = x;
            }
        }
        FPos += int32_t(n);
        done += n;
        if (FPos == block) {
            FPos = 0;
            // Declared outside the try so the handler resumes at the channel that failed; earlier
            // ones have already swapped.
            int32_t c = 0;
            try {
                for (; c < channels; ++c) {
                    FCore.ProcessStages(c, FIn[size_t(c)].data(), int32_t(block));
                    FCore.ProcessBlock(c, FIn[size_t(c)].data());
                    std::swap(FIn[size_t(c)], FOut[size_t(c)]);
                }
            } catch (...) {
                // The refused block comes out as silence on the channels it did not reach, so
                // the FIFO stays one block deep and the stream goes on.
                for (; c < channels; ++c) {
                    std::fill(FIn[size_t(c)].begin(), FIn[size_t(c)].end(), 0.0f);
                    std::swap(FIn[size_t(c)], FOut[size_t(c)]);
                }
                throw;
            }
        }
    }
}
