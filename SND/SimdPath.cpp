/*
 * Keeps the process-wide kernel path in one atomic, which starts at BestSimdPath and changes only
 * through SetSimdPath after an availability check.
 */
#include "SND/SimdPath.h"

#include <atomic>

namespace {

bool Avx2Supported() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();  // this may run as a static initializer, before the library's own
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

std::atomic<TSimdPath>& Setting() {
    // Initialised on first use, so callers running as static initializers still find it set.
    static std::atomic<TSimdPath> path{BestSimdPath()};
    return path;
}

}  // namespace

TSimdPath BestSimdPath() {
#if defined(__x86_64__)
    return Avx2Supported() ? TSimdPath::AVX2 : TSimdPath::SSE2;
#else
    return TSimdPath::Scalar;
#endif
}

bool SimdPathAvailable(TSimdPath APath) {
    switch (APath) {
        case TSimdPath::Scalar: return true;
#if defined(__x86_64__)
        case TSimdPath::SSE2: return true;  // part of x86-64
#else
        case TSimdPath::SSE2: return false;
#endif
        case TSimdPath::AVX2: return Avx2Supported();
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return false;
}

bool SetSimdPath(TSimdPath APath) {
    if (!SimdPathAvailable(APath)) return false;
    // Relaxed order is enough because the value publishes no other data.
    Setting().store(APath, std::memory_order_relaxed);
    return true;
}

TSimdPath GetSimdPath() { return Setting().load(std::memory_order_relaxed); }
