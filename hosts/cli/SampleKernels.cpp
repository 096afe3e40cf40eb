/*
 * Converts samples between the engine's float lanes, where full scale is 2147483647, and 16-bit,
 * float or double buffers, measuring peak and sum of squares in the same pass. The public
 * functions at the end choose an AVX2 form when the engine's SIMD path is AVX2, and a scalar form
 * otherwise. An AVX2 form handles whole groups of samples and passes the rest, with the levels so
 * far, to its scalar form. Floating-point sums are split into four parts in both forms so that
 * they add in the same order.
 */
#include "hosts/cli/SampleKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "SND/SimdPath.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The AVX2 functions carry their own target attribute, so the rest of the file can be built for
// plain x86-64 and these run only after the run-time check.
#define SONVAR_SAMPLES_AVX2 1
#endif

namespace {

constexpr double FullScale = 2147483647.0;
constexpr double ShortToLaneScale = FullScale / 32768.0;  // exact: a power of two apart

// Round to nearest, ties to even, for |x| < 2^51: adding and taking away 1.5 * 2^52 leaves no
// fraction bits, in the default rounding mode (no fast-math keeps both steps).
inline double RoundToInteger(double AValue) {
    constexpr double Magic = 6755399441055744.0;
    // Doubles between 2^52 and 2^53 are exactly 1 apart, so the addition does the rounding: 2.5
    // becomes 2 and 3.5 becomes 4. The factor 1.5 keeps negative values inside that range too.
    const double shifted = AValue + Magic;
    return shifted - Magic;
}

inline int16_t ToShort(float AValue) {
    const double k = RoundToInteger(double(AValue) / FullScale * 32768.0);
    // Clipped before the cast, since converting a double outside the 16-bit range is undefined. A
    // full-scale lane value rounds to 32768 and is held to 32767.
    return int16_t(std::min(std::max(k, -32768.0), 32767.0));
}

// ALevels is added to, not reset, so one object can gather the levels of a channel over many
// blocks. AStride is the distance between shorts written: with 2, every second short is filled and
// those between are left alone.
void LaneToShortsScalar(const float* ALane, int64_t ACount, int16_t* AOut, size_t AStride, TShortLevels& ALevels) {
    int32_t peak = ALevels.Peak;
    int64_t sum = ALevels.SumSquares;
    for (int64_t i = 0; i < ACount; ++i) {
        const int32_t k = ToShort(ALane[i]);
        AOut[size_t(i) * AStride] = int16_t(k);
        peak = std::max(peak, std::abs(k));
        // The largest square is 32768 * 32768 = 2^30, which fits an int before it is widened for
        // the sum.
        sum += int64_t(k * k);
    }
    ALevels.Peak = peak;
    ALevels.SumSquares = sum;
}

// The inverse of LaneToShortsScalar: rounding to float shifts a value by far less than half a
// 16-bit step, so converting back gives the same short.
void ShortsToLaneScalar(const int16_t* AIn, size_t AStride, int64_t ACount, float* ALane, TShortLevels& ALevels) {
    int32_t peak = ALevels.Peak;
    int64_t sum = ALevels.SumSquares;
    for (int64_t i = 0; i < ACount; ++i) {
        const int32_t k = AIn[size_t(i) * AStride];
        ALane[i] = float(double(k) * ShortToLaneScale);
        // The peak is held in 32 bits because the magnitude of -32768 does not fit an int16_t.
        peak = std::max(peak, std::abs(k));
        sum += int64_t(k * k);
    }
    ALevels.Peak = peak;
    ALevels.SumSquares = sum;
}

// Returns the sum of squares of this call, while APeak carries on from its incoming value. AFrom
// and the four parts let the AVX2 form resume here in mid-block; the defaults start from the
// beginning.
double LaneToFloatsScalar(const float* ALane, int64_t ACount, float* AOut, double& APeak, int64_t AFrom = 0,
                          double APart0 = 0, double APart1 = 0, double APart2 = 0, double APart3 = 0) {
    double part[4] = {APart0, APart1, APart2, APart3};
    double peak = APeak;
    int64_t i = AFrom;
    for (; i + 4 <= ACount; i += 4)
        for (int k = 0; k < 4; ++k) {
            // Levels are taken from the rounded float that is stored, so they describe the output
            // and not the lane.
            const float v = float(double(ALane[i + k]) / FullScale);
            AOut[i + k] = v;
            peak = std::max(peak, std::fabs(double(v)));
            part[k] += double(v) * double(v);
        }
    // The remainder goes into part 0, whether the groups before it were added here or by the AVX2
    // form. Changing this changes the rounding of the sum.
    for (; i < ACount; ++i) {
        const float v = float(double(ALane[i]) / FullScale);
        AOut[i] = v;
        peak = std::max(peak, std::fabs(double(v)));
        part[0] += double(v) * double(v);
    }
    APeak = peak;
    return (part[0] + part[1]) + (part[2] + part[3]);
}

// Writes to its input as well: a sample that is not finite becomes 0 in AIn and in the lane, and
// is counted in AReplaced.
double DoublesToLaneScalar(double* AIn, int64_t ACount, float* ALane, double& APeak, int64_t& AReplaced,
                           int64_t AFrom = 0, double APart0 = 0, double APart1 = 0, double APart2 = 0,
                           double APart3 = 0) {
    double part[4] = {APart0, APart1, APart2, APart3};
    double peak = APeak;
    auto one = [&](int64_t i, int k) {
        double x = AIn[i];
        // Done before the levels are updated, because a single NaN would turn the whole sum of
        // squares into NaN.
        if (!std::isfinite(x)) {
            x = 0.0;
            AIn[i] = 0.0;
            ++AReplaced;
        }
        // Nothing is clipped: 1.5 goes to the lane above full scale and gives a peak of 1.5.
        ALane[i] = float(x * FullScale);
        peak = std::max(peak, std::fabs(x));
        part[k] += x * x;
    };
    int64_t i = AFrom;
    for (; i + 4 <= ACount; i += 4)
        for (int k = 0; k < 4; ++k) one(i + k, k);
    for (; i < ACount; ++i) one(i, 0);
    APeak = peak;
    return (part[0] + part[1]) + (part[2] + part[3]);
}

#ifdef SONVAR_SAMPLES_AVX2

__attribute__((target("avx2"))) void LaneToShortsAvx2(const float* ALane, int64_t ACount, int16_t* AOut, size_t AStride,
                                                      TShortLevels& ALevels) {
    const __m256d scale = _mm256_set1_pd(FullScale), steps = _mm256_set1_pd(32768.0);
    const __m256d lo = _mm256_set1_pd(-32768.0), hi = _mm256_set1_pd(32767.0);
    __m256i peak = _mm256_setzero_si256();
    __m256i sum = _mm256_setzero_si256();  // four 64-bit parts
    int64_t i = 0;
    alignas(32) int32_t k8[8];
    for (; i + 8 <= ACount; i += 8) {
        // (v / FullScale) * 32768, rounded as RoundToInteger rounds (to nearest, ties to even), clipped.
        const __m256d a = _mm256_mul_pd(_mm256_div_pd(_mm256_cvtps_pd(_mm_loadu_ps(ALane + i)), scale), steps);
        const __m256d b = _mm256_mul_pd(_mm256_div_pd(_mm256_cvtps_pd(_mm_loadu_ps(ALane + i + 4)), scale), steps);
        // Clipped while still double, so that the conversion to 32-bit integers below cannot
        // overflow.
        const __m256d ra = _mm256_min_pd(_mm256_max_pd(_mm256_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), lo), hi);
        const __m256d rb = _mm256_min_pd(_mm256_max_pd(_mm256_round_pd(b, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), lo), hi);
        // The intrinsic takes the upper half first, so rb before ra keeps the samples in order.
        const __m256i k = _mm256_set_m128i(_mm256_cvtpd_epi32(rb), _mm256_cvtpd_epi32(ra));
        peak = _mm256_max_epi32(peak, _mm256_abs_epi32(k));
        const __m256i sq = _mm256_mullo_epi32(k, k);  // at most 2^30: fits 32 bits
        // Widened to 64 bits before adding, since two squares of 2^30 would already overflow a
        // signed 32-bit part.
        sum = _mm256_add_epi64(sum, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(sq)));
        sum = _mm256_add_epi64(sum, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sq, 1)));
        if (AStride == 1) {
            // Packing the two 128-bit halves keeps the samples in order; the 256-bit pack works
            // within each half and would mix them.
            const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(k), _mm256_extracti128_si256(k, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(AOut + i), packed);
        } else {
            _mm256_store_si256(reinterpret_cast<__m256i*>(k8), k);
            // AVX2 has no scatter store, so spaced output is written one sample at a time from the
            // aligned buffer.
            for (int j = 0; j < 8; ++j) AOut[size_t(i + j) * AStride] = int16_t(k8[j]);
        }
    }
    alignas(32) int32_t p8[8];
    alignas(32) int64_t s4[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(p8), peak);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s4), sum);
    // The vector levels must be merged before the scalar call, which continues from ALevels.
    // Integer sums do not depend on order, so no parts need passing on.
    for (int j = 0; j < 8; ++j) ALevels.Peak = std::max(ALevels.Peak, p8[j]);
    ALevels.SumSquares += (s4[0] + s4[1]) + (s4[2] + s4[3]);
    // With 19 samples, 16 are done above and 3 here; at a stride of 2 the output resumes at AOut +
    // 32.
    LaneToShortsScalar(ALane + i, ACount - i, AOut + size_t(i) * AStride, AStride, ALevels);
}

__attribute__((target("avx2"))) void ShortsToLaneAvx2(const int16_t* AIn, size_t AStride, int64_t ACount, float* ALane,
                                                      TShortLevels& ALevels) {
    // The vector loop loads eight neighbouring shorts at once, so interleaved input takes the
    // scalar form.
    if (AStride != 1) return ShortsToLaneScalar(AIn, AStride, ACount, ALane, ALevels);
    const __m256d scale = _mm256_set1_pd(ShortToLaneScale);
    __m256i peak = _mm256_setzero_si256();
    __m256i sum = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 8 <= ACount; i += 8) {
        const __m256i k = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AIn + i)));
        const __m256d a = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(k)), scale);
        const __m256d b = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(k, 1)), scale);
        _mm256_storeu_ps(ALane + i, _mm256_set_m128(_mm256_cvtpd_ps(b), _mm256_cvtpd_ps(a)));
        peak = _mm256_max_epi32(peak, _mm256_abs_epi32(k));
        const __m256i sq = _mm256_mullo_epi32(k, k);
        sum = _mm256_add_epi64(sum, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(sq)));
        sum = _mm256_add_epi64(sum, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sq, 1)));
    }
    alignas(32) int32_t p8[8];
    alignas(32) int64_t s4[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(p8), peak);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s4), sum);
    for (int j = 0; j < 8; ++j) ALevels.Peak = std::max(ALevels.Peak, p8[j]);
    ALevels.SumSquares += (s4[0] + s4[1]) + (s4[2] + s4[3]);
    ShortsToLaneScalar(AIn + i, 1, ACount - i, ALane + i, ALevels);
}

// The four running parts of the scalar form are the four lanes here.
__attribute__((target("avx2"))) double LaneToFloatsAvx2(const float* ALane, int64_t ACount, float* AOut, double& APeak) {
    const __m256d scale = _mm256_set1_pd(FullScale);
    // This mask clears the sign bit, which gives the absolute value.
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    __m256d peak = _mm256_set1_pd(APeak), parts = _mm256_setzero_pd();
    int64_t i = 0;
    for (; i + 4 <= ACount; i += 4) {
        const __m128 v = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm_loadu_ps(ALane + i)), scale));
        _mm_storeu_ps(AOut + i, v);
        // Widened back from the rounded float, as the scalar form does, so the levels match the
        // stored samples.
        const __m256d d = _mm256_cvtps_pd(v);
        peak = _mm256_max_pd(peak, _mm256_and_pd(d, magnitude));
        parts = _mm256_add_pd(parts, _mm256_mul_pd(d, d));
    }
    alignas(32) double p[4], s[4];
    _mm256_store_pd(p, peak);
    _mm256_store_pd(s, parts);
    APeak = std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
    // The pointers are not advanced, because i is passed as the starting index. The incoming peak
    // was already spread over the vector, so it is included in APeak.
    return LaneToFloatsScalar(ALane, ACount, AOut, APeak, i, s[0], s[1], s[2], s[3]);
}

__attribute__((target("avx2"))) double DoublesToLaneAvx2(double* AIn, int64_t ACount, float* ALane, double& APeak,
                                                         int64_t& AReplaced) {
    const __m256d scale = _mm256_set1_pd(FullScale);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m256d largest = _mm256_set1_pd(1.7976931348623157e308);
    __m256d peak = _mm256_set1_pd(APeak), parts = _mm256_setzero_pd();
    int64_t i = 0;
    for (; i + 4 <= ACount; i += 4) {
        __m256d x = _mm256_loadu_pd(AIn + i);
        // |x| <= DBL_MAX is false for infinities and NaN: those lanes become 0.
        const __m256d finite = _mm256_cmp_pd(_mm256_and_pd(x, magnitude), largest, _CMP_LE_OQ);
        // The mask has a bit set for each finite lane, so it is inverted: with only lane 2 bad,
        // 1011 becomes 0100 and one replacement is counted.
        const int bad = 0xF & ~_mm256_movemask_pd(finite);
        if (bad) {
            // The comparison gives all zero bits for a bad lane, so the AND turns it into +0.0 and
            // leaves the others unchanged. The input is rewritten only when a group needs it.
            x = _mm256_and_pd(x, finite);
            _mm256_storeu_pd(AIn + i, x);
            AReplaced += __builtin_popcount(unsigned(bad));
        }
        _mm_storeu_ps(ALane + i, _mm256_cvtpd_ps(_mm256_mul_pd(x, scale)));
        peak = _mm256_max_pd(peak, _mm256_and_pd(x, magnitude));
        parts = _mm256_add_pd(parts, _mm256_mul_pd(x, x));
    }
    alignas(32) double p[4], s[4];
    _mm256_store_pd(p, peak);
    _mm256_store_pd(s, parts);
    APeak = std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
    return DoublesToLaneScalar(AIn, ACount, ALane, APeak, AReplaced, i, s[0], s[1], s[2], s[3]);
}

#endif

// Asked on each public call, so all four conversions follow the path the engine reports at that
// moment.
bool UseAvx2() {
#ifdef SONVAR_SAMPLES_AVX2
    return GetSimdPath() == TSimdPath::AVX2;
#else
    return false;
#endif
}

}  // namespace

void LaneToShorts(const float* ALane, int64_t ACount, int16_t* AOut, size_t AStride, TShortLevels& ALevels) {
#ifdef SONVAR_SAMPLES_AVX2
    if (UseAvx2()) return LaneToShortsAvx2(ALane, ACount, AOut, AStride, ALevels);
#endif
    LaneToShortsScalar(ALane, ACount, AOut, AStride, ALevels);
}

void ShortsToLane(const int16_t* AIn, size_t AStride, int64_t ACount, float* ALane, TShortLevels& ALevels) {
#ifdef SONVAR_SAMPLES_AVX2
    if (UseAvx2()) return ShortsToLaneAvx2(AIn, AStride, ACount, ALane, ALevels);
#endif
    ShortsToLaneScalar(AIn, AStride, ACount, ALane, ALevels);
}

// The caller adds up the returned sums across blocks, while APeak accumulates by itself. A count
// of 0 returns 0 and leaves the peak as it was.
double LaneToFloats(const float* ALane, int64_t ACount, float* AOut, double& APeak) {
#ifdef SONVAR_SAMPLES_AVX2
    if (UseAvx2()) return LaneToFloatsAvx2(ALane, ACount, AOut, APeak);
#endif
    return LaneToFloatsScalar(ALane, ACount, AOut, APeak);
}

double DoublesToLane(double* AIn, int64_t ACount, float* ALane, double& APeak, int64_t& AReplaced) {
#ifdef SONVAR_SAMPLES_AVX2
    if (UseAvx2()) return DoublesToLaneAvx2(AIn, ACount, ALane, APeak, AReplaced);
#endif
    return DoublesToLaneScalar(AIn, ACount, ALane, APeak, AReplaced);
}
