// What the engine can serve, checked before a stream is set up, so that a refusal names the
// limit instead of passing on the engine's "Range check error".
#pragma once

#include <cstdint>

// Below this rate the engine's response curve reads past its spectrum and every rebuild fails.
inline constexpr int32_t MinSampleRate = 68;

// The largest block the engine takes with kernels of these lengths: one transform of 2N points,
// N at most TSonvarizer::MaxBinCount, must hold kernel + kernel + block - 2 samples.
int32_t LargestBlock(int32_t AFiltKernelLen, int32_t AEquKernelLen);

// Raises ECliError (Engine) for a rate below MinSampleRate; AWhose says where the rate came
// from ("IN", "--rate").
void CheckSampleRate(int32_t ARate, const char* AWhose);

// Raises ECliError (Usage) for a block larger than LargestBlock of these kernels.
void CheckBlockSize(int32_t ABlock, int32_t AFiltKernelLen, int32_t AEquKernelLen);
