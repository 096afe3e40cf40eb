#include "SND/DynamicsGains.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef SONVAR_GAINS_AVX2
#include <immintrin.h>
#endif

namespace {

constexpr double OutputCeiling = 1073741824.0;  // 2^30
constexpr double Sqrt2 = 1.41421356237309504880;
// ln 2 in two parts; the high part has its low 32 bits zero, so k * Ln2Hi is exact for the
// exponents here.
constexpr double Ln2Hi = 6.93147180369123816490e-01;
constexpr double Ln2Lo = 1.90821492927058770002e-10;
constexpr double InvLn2 = 1.44269504088896338700e+00;
// Past these, e^y is 0 or infinity as far as a float target on the 2^30 scale goes, and the
// scale factor 2^k stays a normal double.
constexpr double ExpHigh = 709.0, ExpLow = -708.0;

// 1 / (2j + 1): ln m = 2 s (1 + s^2/3 + s^4/5 + ...), s = (m - 1) / (m + 1), |s| <= 0.1716, so
// eleven terms leave less than 1e-18.
constexpr int LogTerms = 11;
constexpr double LogCoeff[LogTerms] = {1.0,       1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9, 1.0 / 11,
                                       1.0 / 13,  1.0 / 15, 1.0 / 17, 1.0 / 19, 1.0 / 21};
// 1 / j!: e^r for |r| <= ln2 / 2 to r^13 leaves less than 1e-17.
constexpr int ExpTerms = 14;
constexpr double ExpCoeff[ExpTerms] = {1.0,
                                       1.0,
                                       1.0 / 2,
                                       1.0 / 6,
                                       1.0 / 24,
                                       1.0 / 120,
                                       1.0 / 720,
                                       1.0 / 5040,
                                       1.0 / 40320,
                                       1.0 / 362880,
                                       1.0 / 3628800,
                                       1.0 / 39916800,
                                       1.0 / 479001600,
                                       1.0 / 6227020800};

double GainLog(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    double k = double(int64_t(bits >> 52)) - 1023.0;
    bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    double m;
    std::memcpy(&m, &bits, sizeof m);
    if (m > Sqrt2) {
        m = m * 0.5;
        k = k + 1.0;
    }
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    double p = LogCoeff[LogTerms - 1];
    for (int j = LogTerms - 2; j >= 0; --j) p = p * s2 + LogCoeff[j];
    const double lnm = 2.0 * s * p;
    return k * Ln2Hi + (lnm + k * Ln2Lo);
}

double GainExp(double y) {
    if (y > ExpHigh) return std::numeric_limits<double>::infinity();
    if (y < ExpLow) return 0.0;
    const double k = std::nearbyint(y * InvLn2);
    const double r = (y - k * Ln2Hi) - k * Ln2Lo;
    double p = ExpCoeff[ExpTerms - 1];
    for (int j = ExpTerms - 2; j >= 0; --j) p = p * r + ExpCoeff[j];
    const uint64_t bits = uint64_t(int64_t(k) + 1023) << 52;
    double scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// Half the limited gain of one sample, as a float.
float HalfGain(const TGainLaw& ALaw, float ALevel, float AEnv) {
    const double level = ALevel;
    float target;
    if (ALevel >= ALaw.Gate) {
        const double x = level / ALaw.Clip;
        target = float((ALaw.Exponent == 1.0 ? x : GainPow(x, ALaw.Exponent)) * OutputCeiling);
    } else {
        const double q = level / ALaw.Gate;
        target = float(q * q * q * ALaw.Tg);
    }
    const float g0 = float(double(target) / level);
    // The limit keeps |g * history| at or below 2^30; a gain the float range cannot hold only
    // meets an envelope so small that FLT_MAX gives the same bounded product.
    const double limit = OutputCeiling / (double(AEnv) + 1e-99);
    const double g1 = limit < double(g0) ? limit : double(g0);
    const float g = float(double(FLT_MAX) < g1 ? double(FLT_MAX) : g1);
    return float(double(g) / 2.0);
}

}  // namespace

double GainPow(double x, double e) { return GainExp(e * GainLog(x)); }

void ApplyGainsScalar(const TGainLaw& ALaw, const float* ALevel, const float* AEnv, const TComplex* A, TComplex* Y,
                      int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const float h = HalfGain(ALaw, ALevel[i], AEnv[i]);
        Y[i].Re = float(double(A[i].Re) * h);
        Y[i].Im = float(double(A[i].Im) * h);
    }
}

#ifdef SONVAR_GAINS_AVX2
namespace {

__attribute__((target("avx2"))) __m256d Splat(double v) { return _mm256_set1_pd(v); }

__attribute__((target("avx2"))) __m256d GainLogAvx2(__m256d x) {
    const __m256i bits = _mm256_castpd_si256(x);
    // The biased exponent as a double: or it into the mantissa of 2^52 and subtract 2^52.
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000ll);
    const __m256d biased =
        _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52), magic)), Splat(4503599627370496.0));
    __m256d k = _mm256_sub_pd(biased, Splat(1023.0));
    const __m256i mant = _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFll)),
                                         _mm256_set1_epi64x(0x3FF0000000000000ll));
    __m256d m = _mm256_castsi256_pd(mant);
    const __m256d high = _mm256_cmp_pd(m, Splat(Sqrt2), _CMP_GT_OQ);
    m = _mm256_blendv_pd(m, _mm256_mul_pd(m, Splat(0.5)), high);
    k = _mm256_blendv_pd(k, _mm256_add_pd(k, Splat(1.0)), high);
    const __m256d s = _mm256_div_pd(_mm256_sub_pd(m, Splat(1.0)), _mm256_add_pd(m, Splat(1.0)));
    const __m256d s2 = _mm256_mul_pd(s, s);
    __m256d p = Splat(LogCoeff[LogTerms - 1]);
    for (int j = LogTerms - 2; j >= 0; --j) p = _mm256_add_pd(_mm256_mul_pd(p, s2), Splat(LogCoeff[j]));
    const __m256d lnm = _mm256_mul_pd(_mm256_mul_pd(Splat(2.0), s), p);
    return _mm256_add_pd(_mm256_mul_pd(k, Splat(Ln2Hi)), _mm256_add_pd(lnm, _mm256_mul_pd(k, Splat(Ln2Lo))));
}

__attribute__((target("avx2"))) __m256d GainExpAvx2(__m256d y) {
    const __m256d over = _mm256_cmp_pd(y, Splat(ExpHigh), _CMP_GT_OQ);
    const __m256d under = _mm256_cmp_pd(y, Splat(ExpLow), _CMP_LT_OQ);
    // Lanes out of range compute on 0 and are replaced at the end.
    const __m256d yc = _mm256_andnot_pd(_mm256_or_pd(over, under), y);
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(yc, Splat(InvLn2)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(yc, _mm256_mul_pd(k, Splat(Ln2Hi))), _mm256_mul_pd(k, Splat(Ln2Lo)));
    __m256d p = Splat(ExpCoeff[ExpTerms - 1]);
    for (int j = ExpTerms - 2; j >= 0; --j) p = _mm256_add_pd(_mm256_mul_pd(p, r), Splat(ExpCoeff[j]));
    const __m256i k64 = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k));
    const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(k64, _mm256_set1_epi64x(1023)), 52));
    __m256d result = _mm256_mul_pd(p, scale);
    result = _mm256_blendv_pd(result, Splat(std::numeric_limits<double>::infinity()), over);
    return _mm256_blendv_pd(result, _mm256_setzero_pd(), under);
}

}  // namespace

__attribute__((target("avx2"))) void ApplyGainsAvx2(const TGainLaw& ALaw, const float* ALevel, const float* AEnv,
                                                    const TComplex* A, TComplex* Y, int32_t n) {
    const __m256d clip = Splat(ALaw.Clip), gate = Splat(ALaw.Gate), tg = Splat(ALaw.Tg), exponent = Splat(ALaw.Exponent);
    const __m256d ceiling = Splat(OutputCeiling), tiny = Splat(1e-99), fltMax = Splat(double(FLT_MAX)), two = Splat(2.0);
    const bool power = ALaw.Exponent != 1.0;
    const float* a = reinterpret_cast<const float*>(A);
    float* y = reinterpret_cast<float*>(Y);
    // Each gain once per pair of parts: lane i of the four gains goes to floats 2i and 2i + 1.
    const __m256i pairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d level = _mm256_cvtps_pd(_mm_loadu_ps(ALevel + i));
        const __m256d x = _mm256_div_pd(level, clip);
        const __m256d above = _mm256_mul_pd(power ? GainExpAvx2(_mm256_mul_pd(exponent, GainLogAvx2(x))) : x, ceiling);
        const __m256d q = _mm256_div_pd(level, gate);  // lanes at or above a gate of 0 do not use it
        const __m256d below = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(q, q), q), tg);
        const __m256d useAbove = _mm256_cmp_pd(level, gate, _CMP_GE_OQ);
        const __m256d target = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_blendv_pd(below, above, useAbove)));
        const __m256d g0 = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_div_pd(target, level)));
        const __m256d env = _mm256_cvtps_pd(_mm_loadu_ps(AEnv + i));
        const __m256d limit = _mm256_div_pd(ceiling, _mm256_add_pd(env, tiny));
        // limit < g0 ? limit : g0, and fltMax < g1 ? fltMax : g1, as the scalar law takes them.
        const __m256d g1 = _mm256_blendv_pd(g0, limit, _mm256_cmp_pd(limit, g0, _CMP_LT_OQ));
        const __m256d g = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_blendv_pd(g1, fltMax, _mm256_cmp_pd(fltMax, g1, _CMP_LT_OQ))));
        const __m128 h = _mm256_cvtpd_ps(_mm256_div_pd(g, two));
        const __m256 hh = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(h), pairs);
        const __m256 parts = _mm256_loadu_ps(a + 2 * i);
        const __m256d lo = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(parts)),
                                         _mm256_cvtps_pd(_mm256_castps256_ps128(hh)));
        const __m256d hi = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(parts, 1)),
                                         _mm256_cvtps_pd(_mm256_extractf128_ps(hh, 1)));
        _mm256_storeu_ps(y + 2 * i, _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)));
    }
    ApplyGainsScalar(ALaw, ALevel + i, AEnv + i, A + i, Y + i, n - i);
}
#endif
