#include "SND/Sonvaral.h"

#include <algorithm>
#include <cfloat>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "SND/BlkSinc.h"
#include "SND/DynamicsGains.h"
#include "SND/SimdPath.h"
#include "SND/SplitFFT.h"
#include "platform/SysUtils.h"

namespace {

constexpr double OutputCeiling = 1073741824.0;  // 2^30, the dynamics stage's envelope limit
constexpr float InitialLevel = 1e-10f;

[[noreturn]] void Fail(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* AFormat, ...) {
    char text[320];
    va_list args;
    va_start(args, AFormat);
    std::vsnprintf(text, sizeof text, AFormat, args);
    va_end(args);
    throw Exception(text);
}

// ---------------------------------------------------------------------------------------------
// Per-block kernels. The vector path runs the same operations in the same order as the scalar
// one (double lanes for the complex products; a float sum of two floats is exactly the double sum
// rounded once), so both give bit-identical results.

// x - x is +0 for every finite x and NaN for an infinity or a NaN, so the OR of the bit patterns
// is zero exactly when all n values are finite.
bool AllFiniteScalar(const float* p, int32_t n) {
    uint32_t acc = 0;
    for (int32_t i = 0; i < n; ++i) {
        const float d = p[i] - p[i];
        uint32_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        acc |= bits;
    }
    return acc == 0;
}

// out[k] = ComplexMul(a[k], b[k]); out may be a.
void MulSpectraScalar(const TComplex* a, const TComplex* b, TComplex* out, int32_t n) {
    for (int32_t k = 0; k < n; ++k) out[k] = ComplexMul(a[k], b[k]);
}

// next[i] = old[i + advance] + work[i] below len - advance, 0 + work[i] above; true when finite.
bool OverlapAddScalar(const float* old, int32_t advance, const float* work, float* next, int32_t len) {
    const int32_t kept = len - advance;
    for (int32_t i = 0; i < kept; ++i) next[i] = float(double(old[i + advance]) + work[i]);
    for (int32_t i = kept; i < len; ++i) next[i] = float(0.0 + double(work[i]));
    return AllFiniteScalar(next, len);
}

// env[i] = |a[i]|, the square root of Re^2 + Im^2 formed in double.
void EnvelopeScalar(const TComplex* a, float* env, int32_t n) {
    for (int32_t i = 0; i < n; ++i) env[i] = float(std::sqrt(double(a[i].Re) * a[i].Re + double(a[i].Im) * a[i].Im));
}

// True when no value of p[0 .. n) is a NaN or exceeds PartLimit in magnitude. A complex number
// whose two parts pass has a magnitude within the float range (PartLimit * sqrt(2) < FLT_MAX).
constexpr float PartLimit = 2.4e38f;
bool PartsInRangeScalar(const float* p, int32_t n) {
    bool ok = true;
    for (int32_t i = 0; i < n; ++i) ok = ok && std::fabs(p[i]) <= PartLimit;
    return ok;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SONVAR_ENGINE_AVX2 1

__attribute__((target("avx2"))) bool AllFiniteAvx2(const float* p, int32_t n) {
    __m256 acc = _mm256_setzero_ps();
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(p + i);
        acc = _mm256_or_ps(acc, _mm256_sub_ps(v, v));
    }
    const __m256i bits = _mm256_castps_si256(acc);
    return _mm256_testz_si256(bits, bits) && AllFiniteScalar(p + i, n - i);
}

__attribute__((target("avx2"))) void MulSpectraAvx2(const TComplex* a, const TComplex* b, TComplex* out, int32_t n) {
    const float* fa = reinterpret_cast<const float*>(a);
    const float* fb = reinterpret_cast<const float*>(b);
    float* fo = reinterpret_cast<float*>(out);
    int32_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const __m256d va = _mm256_cvtps_pd(_mm_loadu_ps(fa + 2 * k));  // ar0 ai0 ar1 ai1
        const __m256d vb = _mm256_cvtps_pd(_mm_loadu_ps(fb + 2 * k));  // br0 bi0 br1 bi1
        const __m256d bre = _mm256_movedup_pd(vb);                     // br br
        const __m256d bim = _mm256_permute_pd(vb, 0xF);                // bi bi
        const __m256d p1 = _mm256_mul_pd(va, bre);                     // ar*br, ai*br
        const __m256d p2 = _mm256_mul_pd(_mm256_permute_pd(va, 0x5), bim);  // ai*bi, ar*bi
        _mm_storeu_ps(fo + 2 * k, _mm256_cvtpd_ps(_mm256_addsub_pd(p1, p2)));  // ar*br - ai*bi, ai*br + ar*bi
    }
    MulSpectraScalar(a + k, b + k, out + k, n - k);
}

__attribute__((target("avx2"))) bool OverlapAddAvx2(const float* old, int32_t advance, const float* work, float* next, int32_t len) {
    const int32_t kept = len - advance;
    int32_t i = 0;
    for (; i + 8 <= kept; i += 8)
        _mm256_storeu_ps(next + i, _mm256_add_ps(_mm256_loadu_ps(old + i + advance), _mm256_loadu_ps(work + i)));
    for (; i < kept; ++i) next[i] = float(double(old[i + advance]) + work[i]);
    const __m256 zero = _mm256_setzero_ps();
    for (; i + 8 <= len; i += 8) _mm256_storeu_ps(next + i, _mm256_add_ps(zero, _mm256_loadu_ps(work + i)));
    for (; i < len; ++i) next[i] = float(0.0 + double(work[i]));
    return AllFiniteAvx2(next, len);  // a second pass over data still in L1
}
__attribute__((target("avx2"))) void EnvelopeAvx2(const TComplex* a, float* env, int32_t n) {
    const float* f = reinterpret_cast<const float*>(a);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v0 = _mm256_cvtps_pd(_mm_loadu_ps(f + 2 * i));      // re0 im0 re1 im1
        const __m256d v1 = _mm256_cvtps_pd(_mm_loadu_ps(f + 2 * i + 4));  // re2 im2 re3 im3
        const __m256d sum = _mm256_hadd_pd(_mm256_mul_pd(v0, v0), _mm256_mul_pd(v1, v1));  // p0 p2 p1 p3
        const __m256d ordered = _mm256_permute4x64_pd(sum, 0xD8);
        _mm_storeu_ps(env + i, _mm256_cvtpd_ps(_mm256_sqrt_pd(ordered)));
    }
    EnvelopeScalar(a + i, env + i, n - i);
}

__attribute__((target("avx2"))) bool PartsInRangeAvx2(const float* p, int32_t n) {
    const __m256 limit = _mm256_set1_ps(PartLimit);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    int32_t i = 0;
    for (; i + 8 <= n; i += 8)
        ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(p + i), magnitude), limit, _CMP_LE_OQ));  // false for NaN
    return _mm256_movemask_ps(ok) == 0xFF && PartsInRangeScalar(p + i, n - i);
}
#endif

struct TKernels {
    bool (*AllFinite)(const float*, int32_t);
    void (*MulSpectra)(const TComplex*, const TComplex*, TComplex*, int32_t);
    bool (*OverlapAdd)(const float*, int32_t, const float*, float*, int32_t);
    void (*Envelope)(const TComplex*, float*, int32_t);
    bool (*PartsInRange)(const float*, int32_t);
    void (*ApplyGains)(const TGainLaw&, const float*, const float*, const TComplex*, TComplex*, int32_t);
};

constexpr TKernels ScalarKernels{AllFiniteScalar, MulSpectraScalar,   OverlapAddScalar,
                                 EnvelopeScalar,  PartsInRangeScalar, ApplyGainsScalar};

#ifdef SONVAR_ENGINE_AVX2
constexpr TKernels Avx2Kernels{AllFiniteAvx2, MulSpectraAvx2,   OverlapAddAvx2,
                               EnvelopeAvx2,  PartsInRangeAvx2, ApplyGainsAvx2};
#endif

// The kernels of the one path every kernel of ours follows; there are no SSE2 ones of the engine.
const TKernels& CurrentKernels() {
#ifdef SONVAR_ENGINE_AVX2
    if (GetSimdPath() == TSimdPath::AVX2) return Avx2Kernels;
#endif
    return ScalarKernels;
}

bool AllFinite(const float* p, int32_t n) { return CurrentKernels().AllFinite(p, n); }

}  // namespace

bool SetSonvarizerVectorPath(bool AEnabled) {
    if (!AEnabled) return SetSimdPath(TSimdPath::Scalar);
    return SimdPathAvailable(TSimdPath::AVX2) && SetSimdPath(TSimdPath::AVX2);
}

namespace {

bool IsPowerOfTwo(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

float* Floats(TComplexArray& A) { return reinterpret_cast<float*>(A.Data()); }

}  // namespace

float RaisedCosine(float x) {
    if (std::fabs(x) < 1.0f) return float(0.5 + 0.5 * std::cos(std::numbers::pi * double(x)));
    return 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Construction and stream state

TSonvarizer::TSonvarizer(TComponent* AOwner) : TComponent(AOwner) {
    FEqualizerEnabled = true;
    FFftIp.SetLength(FftTableSize);
    FFftW.SetLength(FftTableSize);
    FSamplesPerSec = 12000;
    FCutoffLo = 300;
    FCutoffHi = 2700;
    FDataBlockSize = 128;
    FFiltKernelLen = 256;
    FEquKernelLen = 512;
    FClipThreshold = float(std::pow(10.0, -1.5) * 2147483647.0);
    FGateThreshold = float(std::pow(10.0, -2.75) * 2147483647.0);
    FCompression = 1.0f;
    FLevel = InitialLevel;
    FClipperEnabled = false;
    Rebuild();
}

void TSonvarizer::Reset() {
    // SetLength(0) keeps the capacity, so the next block re-creates them without allocating.
    FOverlap.SetLength(0);
    FAnalyticOverlap.SetLength(0);
    FOverlapAdvance = FAnalyticAdvance = 0;
    FLevel = InitialLevel;
}

void TSonvarizer::Loaded() {
    TComponent::Loaded();
    Rebuild();
}

// ---------------------------------------------------------------------------------------------
// Settings

void TSonvarizer::SetSamplesPerSec(int32_t AValue) {
    FSamplesPerSec = AValue;
    Rebuild();
}

void TSonvarizer::SetDataBlockSize(int32_t AValue) {
    FDataBlockSize = AValue;
    Rebuild();
}

void TSonvarizer::SetFiltKernelLen(int32_t AValue) {
    FFiltKernelLen = AValue;
    Rebuild();
}

void TSonvarizer::SetEquKernelLen(int32_t AValue) {
    FEquKernelLen = AValue;
    Rebuild();
}

void TSonvarizer::SetCutoffHi(int32_t AValue) {
    const int32_t u = std::max<int32_t>(1, AValue);
    const int32_t l = std::min(FCutoffLo, u);
    SetCutoffs(l, u);
}

void TSonvarizer::SetCutoffLo(int32_t AValue) {
    const int32_t l = std::max<int32_t>(0, AValue);
    const int32_t u = std::max(FCutoffHi, l);
    SetCutoffs(l, u);
}

void TSonvarizer::SetCutoffs(int32_t ALo, int32_t AHi) {
    const int32_t ny = FSamplesPerSec / 2;
    FCutoffHi = std::min(ny, AHi);
    FCutoffLo = std::min(FCutoffHi, ALo);
    Rebuild();
}

TSonvarizer::TBuiltSettings TSonvarizer::CurrentSettings() const noexcept {
    return TBuiltSettings{FSamplesPerSec, FCutoffLo, FCutoffHi, FFiltKernelLen, FEquKernelLen, FDataBlockSize, FBinCount};
}

// The ranges the transforms and the designs can serve. Checked before anything is built.
void TSonvarizer::CheckSettings() const {
    if (FSamplesPerSec < 1) Fail("SamplesPerSec is %d; it must be at least 1", FSamplesPerSec);
    if (FDataBlockSize < 1) Fail("DataBlockSize is %d; it must be at least 1", FDataBlockSize);
    if (FFiltKernelLen < 1) Fail("FiltKernelLen is %d; it must be at least 1", FFiltKernelLen);
    if (FEquKernelLen < 1) Fail("EquKernelLen is %d; it must be at least 1", FEquKernelLen);
    // The equalizer reads two bins besides 0 Hz and Nyquist, so N must be at least 2; the work
    // tables serve N up to MaxBinCount.
    const int64_t sum = int64_t(FFiltKernelLen) + FEquKernelLen + FDataBlockSize - 2;
    if (sum < 3 || sum > 2 * int64_t(MaxBinCount))
        Fail("FiltKernelLen + EquKernelLen + DataBlockSize - 2 is %lld; it must lie in 3 .. %d",
             static_cast<long long>(sum), 2 * MaxBinCount);
    for (int j = 0; j < 7; ++j)
        if (!std::isfinite(FBands[j])) Fail("FBands[%d] is %g; a band gain must be a finite number of dB", j, double(FBands[j]));
}

void TSonvarizer::CheckReadyToProcess() const {
    if (!FResponsesValid || !(FBuilt == CurrentSettings()) || FFilterResponse.Length() != FBinCount ||
        FTotalResponse.Length() != FBinCount)
        throw Exception(
            "The responses do not match the current settings (the last Rebuild was refused, or was "
            "deferred while loading or designing); a block needs a successful Rebuild first");
}

void TSonvarizer::RealTransform(int32_t n, int32_t dir, float* a) {
    if (FFftIp.Length() < FftTableSize || FFftW.Length() < FftTableSize)
        throw Exception("The transform tables FFftIp and FFftW must hold 65536 entries each");
    if (n > 4 * MaxBinCount) Fail("A transform of %d floats is beyond the work tables", n);
    RealFFT(n, dir, a, FFftIp.Data(), FFftW.Data());
}

void TSonvarizer::ComplexTransform(int32_t n, int32_t dir, float* a) {
    if (FFftIp.Length() < FftTableSize || FFftW.Length() < FftTableSize)
        throw Exception("The transform tables FFftIp and FFftW must hold 65536 entries each");
    if (n > 4 * MaxBinCount) Fail("A transform of %d floats is beyond the work tables", n);
    ComplexFFT(n, dir, a, FFftIp.Data(), FFftW.Data());
}

void TSonvarizer::Rebuild() {
    const TComponentState state = ComponentState();
    if (state.Contains(csLoading) || state.Contains(csDesigning)) return;

    FResponsesValid = false;
    CheckSettings();

    // N: the smallest power of two not less than x = (sum of the lengths) / 2, held as a float.
    const int32_t sum = FFiltKernelLen + FEquKernelLen + FDataBlockSize - 2;
    const float x = float(double(sum) / 2.0);
    int32_t n = 1;
    while (double(n) < double(x)) n *= 2;
    FBinCount = n;

    const TSingleArray bandPass = BandPassKernel();
    const TComplexArray sbp = KernelToSpectrum(bandPass);
    const TSingleArray equalizer = EqualizerKernel();
    if (!AllFinite(equalizer.Data(), equalizer.Length()))
        throw Exception("The equalizer band gains FBands give a kernel beyond the float range");
    const TComplexArray seq = KernelToSpectrum(equalizer);

    FTotalResponse.SetLength(n);
    FFilterResponse.SetLength(n);
    sbp.CheckRange(0, n);
    seq.CheckRange(0, n);
    const TComplex* bp = sbp.Data();
    const TComplex* eq = seq.Data();
    TComplex* filt = FFilterResponse.Data();
    TComplex* total = FTotalResponse.Data();
    const double dn = n;
    for (int32_t k = 0; k < n; ++k) {
        filt[k].Re = float(double(bp[k].Re) / dn);
        filt[k].Im = float(double(bp[k].Im) / dn);
        if (k >= 1) {
            const TComplex p = ComplexMul(bp[k], eq[k]);
            total[k].Re = float(double(p.Re) / dn);
            total[k].Im = float(double(p.Im) / dn);
        } else {
            // Element 0 holds two real values: DC times DC, Nyquist times Nyquist.
            total[0].Re = float(double(bp[0].Re) * eq[0].Re / dn);
            total[0].Im = float(double(bp[0].Im) * eq[0].Im / dn);
        }
    }
    if (!AllFinite(Floats(FTotalResponse), 2 * n))
        throw Exception("The equalizer band gains FBands give a response beyond the float range");

    FBuilt = CurrentSettings();
    FResponsesValid = true;
    CalcResponseCurve();
}

TComplexArray TSonvarizer::KernelToSpectrum(const TSingleArray& AKernel) {
    const int32_t n = FBinCount;
    if (n < 1 || n > MaxBinCount || !IsPowerOfTwo(n)) Fail("KernelToSpectrum: N is %d, not a power of two in 1 .. %d", n, MaxBinCount);
    if (AKernel.Length() > 2 * n)
        Fail("KernelToSpectrum: a kernel of %d taps does not fit a spectrum of %d samples", AKernel.Length(), 2 * n);
    TComplexArray result(n);
    if (AKernel.Length() > 0) std::memcpy(Floats(result), AKernel.Data(), sizeof(float) * size_t(AKernel.Length()));
    RealTransform(2 * n, 1, Floats(result));
    return result;
}

void TSonvarizer::CalcResponseCurve() {
    const int32_t n = FTotalResponse.Length();
    if (n < 1 || n > MaxBinCount || !IsPowerOfTwo(n)) Fail("CalcResponseCurve: the response has %d elements, not a power of two in 1 .. %d", n, MaxBinCount);
    if (FSamplesPerSec < 1) Fail("SamplesPerSec is %d; it must be at least 1", FSamplesPerSec);
    TComplexArray s = FTotalResponse;
    RealTransform(2 * n, -1, Floats(s));
    s.SetLength(4096);
    RealTransform(8192, 1, Floats(s));

    FResponseCurve.SetLength(512);
    const float half = float(double(FSamplesPerSec) / 2.0);
    for (int32_t i = 0; i < 512; ++i) {
        const float f = ResponseCurveFrequency(i, FSamplesPerSec);
        const float pos = float(4096.0 * double(f) / double(half));
        const int32_t k = int32_t(pos);
        const float t = float(double(pos) - double(k));
        // Checked reads: at rates below 68 Hz the last points fall past the spectrum.
        const TComplex a = s[k];
        const TComplex b = s[k + 1];
        const float p0 = float(double(a.Re) * a.Re + double(a.Im) * a.Im);
        const float p1 = float(double(b.Re) * b.Re + double(b.Im) * b.Im);
        const float p = float((1.0 - double(t)) * p0 + double(t) * p1);
        FResponseCurve[i] = float(10.0 * std::log10(double(p) + 1e-99));
    }
}

// ---------------------------------------------------------------------------------------------
// Band-pass design

TSingleArray TSonvarizer::LowPassKernel(int32_t ACutoff) const {
    if (FSamplesPerSec < 1) Fail("SamplesPerSec is %d; it must be at least 1", FSamplesPerSec);
    if (FFiltKernelLen < 1) Fail("FiltKernelLen is %d; it must be at least 1", FFiltKernelLen);
    const float fc = float(double(ACutoff) / double(FSamplesPerSec));
    if (fc != 0.0f) return NormalizeKernel(WindowedSinc(FFiltKernelLen, fc));
    // At 0 Hz every sinc value is 0 and the sum cannot be normalised. As fc tends to 0 each sinc
    // factor tends to the same 2 pi fc, so the unit-sum limit is the window scaled to unit sum.
    const int32_t L = FFiltKernelLen;
    TSingleArray window(L);
    float* taps = window.Data();
    for (int32_t i = 0; i < L; ++i) taps[i] = BlackmanHarris(float(double(i) / double(L)));
    return NormalizeKernel(window);
}

TSingleArray TSonvarizer::NormalizeKernel(const TSingleArray& AKernel) const {
    const int32_t L = AKernel.Length();
    const float* src = AKernel.Data();
    float sum = 0.0f;
    for (int32_t i = 0; i < L; ++i) sum = float(double(sum) + src[i]);
    const float scale = float(1.0 / double(sum));
    if (!std::isfinite(scale) || !std::isfinite(sum))
        Fail("NormalizeKernel: the taps add up to %g, which cannot be scaled to unit sum", double(sum));
    TSingleArray result(L);
    float* dst = result.Data();
    for (int32_t i = 0; i < L; ++i) dst[i] = float(double(src[i]) * scale);
    return result;
}

TSingleArray TSonvarizer::InvertKernel(const TSingleArray& AKernel) const {
    const int32_t L = AKernel.Length();
    if (L < 1) throw Exception("InvertKernel: an empty kernel has no centre tap");
    TSingleArray result(L);
    const float* src = AKernel.Data();
    float* dst = result.Data();
    for (int32_t i = 0; i < L; ++i) dst[i] = -src[i];
    dst[L / 2] = float(double(dst[L / 2]) + 1.0);
    return result;
}

TSingleArray TSonvarizer::AddKernels(const TSingleArray& A, const TSingleArray& B) const {
    const int32_t L = A.Length();
    B.CheckRange(0, L);
    TSingleArray sum(L);
    const float* a = A.Data();
    const float* b = B.Data();
    float* dst = sum.Data();
    for (int32_t i = 0; i < L; ++i) dst[i] = float(double(a[i]) + b[i]);
    return NormalizeKernel(sum);
}

TSingleArray TSonvarizer::BandPassKernel() const {
    const TSingleArray hi = LowPassKernel(FCutoffHi);
    TSingleArray lo = LowPassKernel(FCutoffLo);
    lo = InvertKernel(lo);
    const TSingleArray k = AddKernels(lo, hi);
    return InvertKernel(k);
}

// ---------------------------------------------------------------------------------------------
// Equalizer design

TSingleArray TSonvarizer::EqualizerKernel() {
    const int32_t n = FBinCount;
    if (n < 2 || n > MaxBinCount || !IsPowerOfTwo(n)) Fail("EqualizerKernel: N is %d, not a power of two in 2 .. %d", n, MaxBinCount);
    const int32_t L = FEquKernelLen;
    // The centre M = L div 2 must lie within the 2N samples of h; Rebuild keeps L within 2N.
    if (L < 1 || L / 2 > 2 * n) Fail("EquKernelLen is %d; it must lie in 1 .. %d for N = %d", L, 4 * n + 1, n);
    if (FSamplesPerSec < 1) Fail("SamplesPerSec is %d; it must be at least 1", FSamplesPerSec);

    TComplexArray spectrum(n);
    TComplex* s = spectrum.Data();
    const double rate = FSamplesPerSec;
    for (int32_t i = 1; i < n; ++i) {
        const float f = float(double(i) / double(n) * rate / 2.0);
        const float x = float(std::log2(double(f) / 75.0));
        float re = 0.0f;
        for (int32_t j = -4; j <= 7; ++j) {
            const float w = RaisedCosine(float(double(x) - double(j)));
            re = float(double(re) + double(FBands[std::clamp(j, 0, 6)]) * w);
        }
        s[i].Re = re;
    }
    for (int32_t i = 1; i < n; ++i) s[i].Re = float(std::pow(10.0, double(s[i].Re) / 20.0));
    s[0].Re = s[1].Re;
    s[0].Im = s[n - 1].Re;

    float* h = Floats(spectrum);  // after the inverse transform: N times the zero-phase response
    RealTransform(2 * n, -1, h);

    TSingleArray result(L);
    float* taps = result.Data();
    const int32_t m = L / 2;
    const int32_t len = 2 * n;
    for (int32_t i = 0; i < L; ++i) {
        const int32_t index = (len - m + i) % len;  // m <= len, so never negative
        const float c = float(double(BlackmanHarris(float(double(i) / double(L)))) / double(n));
        taps[i] = float(double(h[index]) * c);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Block processing

void TSonvarizer::PrepareBuffers() {
    const int32_t n = FBinCount;
    FWork.SetLength(n);
    FOverlapNext.SetLength(2 * n);
    // A changed N without Reset: start the overlap afresh, as Reset and then this block would.
    if (FOverlap.Length() != 2 * n) {
        FOverlap.SetLength(2 * n);
        FOverlap.Clear();
        FOverlapAdvance = 0;
    }
}

TSingleArray TSonvarizer::ProcessBlock(const TSingleArray& AData) {
    SONVAR_ASSERT(AData.Length() == FDataBlockSize);
    CheckReadyToProcess();
    TSingleArray result(FDataBlockSize);
    FilterBlock(AData.Data(), result.Data());
    return result;
}

// Real-time safe once a block with the current settings has run: every buffer it touches keeps
// its size and capacity, and the transforms allocate nothing.
void TSonvarizer::ProcessBlockInto(const float* AInput, float* AOutput) {
    CheckReadyToProcess();
    if (!AInput || !AOutput) throw Exception("ProcessBlockInto: the input and the output buffer must be given");
    FilterBlock(AInput, AOutput);
}

void TSonvarizer::FilterBlock(const float* AInput, float* AOutput) {
    const int32_t n = FBinCount;
    const int32_t len = 2 * n;
    const int32_t b = FDataBlockSize;  // 1 .. 2N, as Rebuild checked
    if (!AllFinite(AInput, b)) {
        for (int32_t i = 0; i < b; ++i)
            if (!std::isfinite(AInput[i])) Fail("ProcessBlock: sample %d of the block is %g, not a finite number", i, double(AInput[i]));
    }
    PrepareBuffers();

    if (!FEqualizerEnabled && !FClipperEnabled) {
        // Bypass: the input as it is; the overlap is neither shifted nor added to.
        if (AOutput != AInput) std::memmove(AOutput, AInput, sizeof(float) * size_t(b));
        return;
    }

    float* work = Floats(FWork);
    std::memcpy(work, AInput, sizeof(float) * size_t(b));
    std::memset(work + b, 0, sizeof(float) * size_t(len - b));
    RealTransform(len, 1, work);

    if (FEqualizerEnabled) {
        TComplex* w = FWork.Data();
        const TComplex* r = FTotalResponse.Data();
        CurrentKernels().MulSpectra(w + 1, r + 1, w + 1, n - 1);
        w[0].Re = float(double(w[0].Re) * r[0].Re);
        w[0].Im = float(double(w[0].Im) * r[0].Im);
    } else {
        const float s = float(1.0 / double(n));
        for (int32_t i = 0; i < len; ++i) work[i] = float(double(work[i]) * s);
    }

    if (FClipperEnabled) ProcessDynamics(FWork);

    RealTransform(len, -1, work);

    // New overlap = old overlap moved down past the samples already returned, plus the whole
    // inverse transform. It is formed in the work buffer and committed only when finite, so a
    // failed block leaves the stream intact.
    const int32_t advance = FOverlapAdvance > 0 ? FOverlapAdvance : b;  // a fresh buffer is all zeros
    if (!CurrentKernels().OverlapAdd(FOverlap.Data(), advance, work, FOverlapNext.Data(), len))
        throw Exception("ProcessBlock: the filtered block lies beyond the float range");
    std::swap(FOverlap, FOverlapNext);
    FOverlapAdvance = b;
    std::memcpy(AOutput, FOverlap.Data(), sizeof(float) * size_t(b));
}

// ---------------------------------------------------------------------------------------------
// Dynamics stage

void TSonvarizer::CheckDynamicsValues() const {
    const double clip = FClipThreshold, gate = FGateThreshold, ratio = FCompression;
    if (!std::isfinite(clip) || clip <= 0.0)
        Fail("FClipThreshold is %g; it must be a finite level above 0", clip);
    if (!std::isfinite(gate) || gate < 0.0)
        Fail("FGateThreshold is %g; it must be a finite level of at least 0", gate);
    if (!std::isfinite(ratio) || ratio == 0.0)
        Fail("FCompression is %g; it must be a finite ratio other than 0", ratio);
    if (gate == 0.0 && ratio < 0.0)
        Fail("FCompression is %g; with FGateThreshold 0 it must be positive", ratio);
    if (!std::isfinite(double(FLevel)) || FLevel <= 0.0f)
        Fail("FLevel is %g; the smoothed level must be a finite level above 0", double(FLevel));
    const double tg = std::pow(gate / clip, 1.0 / ratio) * OutputCeiling;
    if (!(float(tg) <= FLT_MAX))
        Fail("FGateThreshold %g, FClipThreshold %g and FCompression %g put the gate's output level beyond the float range",
             gate, clip, ratio);
}

void TSonvarizer::ProcessDynamics(TComplexArray& Spectrum) {
    const int32_t n = FBinCount;
    const int32_t len = 2 * n;
    const int32_t b = FDataBlockSize;
    if (n < 1 || n > MaxBinCount || !IsPowerOfTwo(n)) Fail("ProcessDynamics: N is %d, not a power of two in 1 .. %d", n, MaxBinCount);
    if (b < 1 || b > len) Fail("ProcessDynamics: DataBlockSize is %d; it must lie in 1 .. %d", b, len);
    if (Spectrum.Length() != n || FFilterResponse.Length() != n)
        Fail("ProcessDynamics: the spectrum has %d and the band-pass response %d elements; both need N = %d",
             Spectrum.Length(), FFilterResponse.Length(), n);
    CheckDynamicsValues();

    // Sized afresh when N or B changed since they were made (as Reset and then this block would).
    if (FAnalyticOverlap.Length() != len) {
        FAnalyticOverlap.SetLength(len);
        FAnalyticOverlap.Clear();
        FAnalyticAdvance = 0;
    }
    if (FEnvelope.Length() != b) FEnvelope.SetLength(b);
    if (FDynLevels.Length() != b) FDynLevels.SetLength(b);
    FDynWork.SetLength(len);
    FDynGained.SetLength(len);

    // 1-2. Analytic signal: the half spectrum with the Nyquist value in its own entry, inverse
    // complex transform.
    TComplex* a = FDynWork.Data();
    std::memcpy(a, Spectrum.Data(), sizeof(TComplex) * size_t(n));
    std::memset(static_cast<void*>(a + n), 0, sizeof(TComplex) * size_t(n));
    a[n].Re = a[0].Im;
    a[0].Im = 0.0f;
    ComplexTransform(2 * len, -1, Floats(FDynWork));

    // 3. History moved down past the entries the last call completed, plus the new signal,
    // formed in the work buffer; it replaces FAnalyticOverlap only once the block has gone through.
    // ComplexAdd part by part is the float overlap-add over the 4N floats. Every entry, not only
    // the completed ones, must keep a magnitude within the float range (both parts within
    // PartLimit): an entry beyond it would refuse each later block as it reached the front, so
    // the stream could never go on.
    const int32_t advance = FAnalyticAdvance > 0 ? FAnalyticAdvance : b;
    CurrentKernels().OverlapAdd(Floats(FAnalyticOverlap), 2 * advance, Floats(FDynWork), Floats(FDynWork), 2 * len);
    if (!CurrentKernels().PartsInRange(Floats(FDynWork), 2 * len))
        throw Exception("ProcessDynamics: the block takes the analytic history beyond the float range");

    // 4. Envelope of the completed samples.
    float* env = FEnvelope.Data();
    CurrentKernels().Envelope(a, env, b);
    if (!AllFinite(env, b)) throw Exception("ProcessDynamics: the envelope of the block lies beyond the float range");

    // 5. Gain law. The level recursion alone is serial; the gains follow from each sample's
    // level and envelope in a pass of their own.
    const double clip = FClipThreshold, gate = FGateThreshold;
    const double exponent = 1.0 / double(FCompression);
    const float tg = float(std::pow(gate / clip, exponent) * OutputCeiling);
    float level = FLevel;
    float* levels = FDynLevels.Data();
    for (int32_t i = 0; i < b; ++i) {
        level = float(0.995 * double(level) + 0.005 * double(env[i]));
        levels[i] = level;
    }
    if (!AllFinite(levels, b)) throw Exception("ProcessDynamics: the smoothed level lies beyond the float range");
    TComplex* y = FDynGained.Data();
    CurrentKernels().ApplyGains(TGainLaw{clip, gate, exponent, double(tg)}, levels, env, a, y, b);
    std::memset(static_cast<void*>(y + b), 0, sizeof(TComplex) * size_t(len - b));

    // 6-7. Back to a spectrum, band-pass once more.
    ComplexTransform(2 * len, 1, Floats(FDynGained));
    TComplex* s = Spectrum.Data();
    const TComplex* r = FFilterResponse.Data();
    CurrentKernels().MulSpectra(y, r, s, n);

    FLevel = level;
    std::swap(FAnalyticOverlap, FDynWork);
    FAnalyticAdvance = b;
}
