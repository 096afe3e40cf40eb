// The command's sample conversion between files and lanes, each in one pass with the levels it
// reports: the same results on every path of SimdPath.h, the vector one in AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

// Peak magnitude and sum of squares of 16-bit samples: integers, so exact in any order.
struct TShortLevels {
    int32_t Peak = 0;
    int64_t SumSquares = 0;
};

// AOut[i * AStride] = the lane value ALane[i] (32-bit PCM scale) as a 16-bit sample: k =
// (v / 2147483647) * 32768 rounded to nearest (ties to even) and clipped to -32768 .. 32767.
// ALevels gathers the stored samples.
void LaneToShorts(const float* ALane, int64_t ACount, int16_t* AOut, size_t AStride, TShortLevels& ALevels);

// ALane[i] = AIn[i * AStride] on the 32-bit PCM scale (k * 2147483647 / 32768, one rounding);
// ALevels gathers the samples read.
void ShortsToLane(const int16_t* AIn, size_t AStride, int64_t ACount, float* ALane, TShortLevels& ALevels);

// AOut[i] = float(ALane[i] / 2147483647) for a one-channel float file; APeak takes the largest
// magnitude and the return value is the sum of squares of the stored values, in four running
// parts (i mod 4) added as (0 + 1) + (2 + 3).
double LaneToFloats(const float* ALane, int64_t ACount, float* AOut, double& APeak);

// For a one-channel file read as doubles: a non-finite AIn[i] becomes 0 (counted in AReplaced),
// ALane[i] = float(AIn[i] * 2147483647), APeak takes the largest magnitude and the return value
// is the sum of squares as LaneToFloats forms it.
double DoublesToLane(double* AIn, int64_t ACount, float* ALane, double& APeak, int64_t& AReplaced);
