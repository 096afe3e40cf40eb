/*
 * Compares a rate or a block size with the engine's limits and raises an ECliError that states
 * both the value and the limit. No engine object is needed, since the block limit follows from a
 * constant of its class and the two kernel lengths.
 */
#include "hosts/cli/EngineLimits.h"

#include <string>

#include "SND/Sonvaral.h"
#include "hosts/cli/CliError.h"

int32_t LargestBlock(int32_t AFiltKernelLen, int32_t AEquKernelLen) {
    // Two kernels of 101 taps leave 2N - 200 samples. Kernels too long for the transform give a
    // negative result, which refuses every positive block.
    return int32_t(2 * int64_t(TSonvarizer::MaxBinCount) - AFiltKernelLen - AEquKernelLen + 2);
}

void CheckSampleRate(int32_t ARate, const char* AWhose) {
    if (ARate < MinSampleRate)
        throw ECliError(TCliFailure::Engine, "the engine refused the sample rate of " + std::to_string(ARate) +
                                                 " Hz (" + AWhose + "): it needs at least " +
                                                 std::to_string(MinSampleRate) + " Hz");
}

void CheckBlockSize(int32_t ABlock, int32_t AFiltKernelLen, int32_t AEquKernelLen) {
    const int32_t largest = LargestBlock(AFiltKernelLen, AEquKernelLen);
    if (ABlock > largest)
        throw ECliError(TCliFailure::Usage, "--block " + std::to_string(ABlock) + " is too large: with kernels of " +
                                                std::to_string(AFiltKernelLen) + " and " +
                                                std::to_string(AEquKernelLen) + " taps the largest block is " +
                                                std::to_string(largest));
}
