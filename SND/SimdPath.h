// One choice of instruction set for every per-block kernel of ours: the transforms, the
// engine's block loops and the hosts' sample conversion. It starts at the widest the processor
// has; every path gives bit-identical results, so switching it (tests, benchmarks) changes only
// the speed. Not to be switched while kernels run on other threads.
#pragma once

enum class TSimdPath { Scalar, SSE2, AVX2 };

bool SimdPathAvailable(TSimdPath APath);
// Returns false, changing nothing, when the processor lacks APath.
bool SetSimdPath(TSimdPath APath);
TSimdPath GetSimdPath();
// The widest path the processor has: the one the process starts with.
TSimdPath BestSimdPath();
