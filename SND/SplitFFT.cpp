// Split-radix FFTs on 32-bit floats.
//
// Number rule: every named quantity (data, table entry, intermediate) is a float; each right-hand
// side is evaluated in double and rounded once when stored. Nothing here may be contracted into
// fused multiply-adds (the build uses -ffp-contract=off).
#include "SND/SplitFFT.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <utility>

#include "platform/SysUtils.h"

namespace {

// float(pi/4); every table angle is an exact multiple of this value divided by a power of two.
constexpr double kQuarterPi = 0.785398185253143310546875;

// ---------------------------------------------------------------------------------------------
// Scalar arithmetic on complex points. Each part is one double expression, rounded once.

struct TCpx {
    float re, im;
};

inline TCpx Load(const float* y, int32_t p) { return {y[2 * p], y[2 * p + 1]}; }
inline TCpx LoadConj(const float* y, int32_t p) { return {y[2 * p], -y[2 * p + 1]}; }
inline void Store(float* y, int32_t p, TCpx v) {
    y[2 * p] = v.re;
    y[2 * p + 1] = v.im;
}
inline TCpx Add(TCpx a, TCpx b) { return {float(double(a.re) + b.re), float(double(a.im) + b.im)}; }
inline TCpx Sub(TCpx a, TCpx b) { return {float(double(a.re) - b.re), float(double(a.im) - b.im)}; }
// a + i*b and a - i*b
inline TCpx AddI(TCpx a, TCpx b) { return {float(double(a.re) - b.im), float(double(a.im) + b.re)}; }
inline TCpx SubI(TCpx a, TCpx b) { return {float(double(a.re) + b.im), float(double(a.im) - b.re)}; }
// x*(cr + i*ci)
inline TCpx Mul(TCpx x, float cr, float ci) {
    return {float(double(cr) * x.re - double(ci) * x.im), float(double(cr) * x.im + double(ci) * x.re)};
}
// x*e^{i*pi/4} and x*e^{3i*pi/4}, with r = cos(pi/4) factored out of each part
inline TCpx MulR(TCpx x, float r) {
    return {float(double(r) * (double(x.re) - x.im)), float(double(r) * (double(x.im) + x.re))};
}
inline TCpx MulNegR(TCpx x, float r) {
    return {float(-(double(r) * (double(x.re) + x.im))), float(-(double(r) * (double(x.im) - x.re)))};
}

// A twiddle factor: F = cr + i*ci.
struct TFactor {
    float cr, ci;
};

// ---------------------------------------------------------------------------------------------
// Butterflies of the two stage kinds, over the points p, p+Q, p+2Q, p+3Q of a block.

// Plain: quarters plain, odd, plain, plain; F1 = w^p, F3 = w^3p (w = e^{2*pi*i/M}).
template <bool Conj>
inline void PlainPoint(float* y, int32_t p, int32_t Q, TFactor F1, TFactor F3) {
    TCpx a0 = Conj ? LoadConj(y, p) : Load(y, p);
    TCpx a1 = Conj ? LoadConj(y, p + Q) : Load(y, p + Q);
    TCpx a2 = Conj ? LoadConj(y, p + 2 * Q) : Load(y, p + 2 * Q);
    TCpx a3 = Conj ? LoadConj(y, p + 3 * Q) : Load(y, p + 3 * Q);
    TCpx x0 = Add(a0, a2), x1 = Sub(a0, a2), x2 = Add(a1, a3), x3 = Sub(a1, a3);
    Store(y, p, Add(x0, x2));
    Store(y, p + Q, Sub(x0, x2));
    TCpx u = AddI(x1, x3), v = SubI(x1, x3);
    Store(y, p + 2 * Q, Mul(u, F1.cr, F1.ci));
    Store(y, p + 3 * Q, Mul(v, F3.cr, F3.ci));
}

// The two points without general factors: p = 0 (none) and p = Q/2 (e^{i*pi/4}, e^{3i*pi/4}).
template <bool Conj>
inline void PlainPointZero(float* y, int32_t Q) {
    TCpx a0 = Conj ? LoadConj(y, 0) : Load(y, 0);
    TCpx a1 = Conj ? LoadConj(y, Q) : Load(y, Q);
    TCpx a2 = Conj ? LoadConj(y, 2 * Q) : Load(y, 2 * Q);
    TCpx a3 = Conj ? LoadConj(y, 3 * Q) : Load(y, 3 * Q);
    TCpx x0 = Add(a0, a2), x1 = Sub(a0, a2), x2 = Add(a1, a3), x3 = Sub(a1, a3);
    Store(y, 0, Add(x0, x2));
    Store(y, Q, Sub(x0, x2));
    Store(y, 2 * Q, AddI(x1, x3));
    Store(y, 3 * Q, SubI(x1, x3));
}

template <bool Conj>
inline void PlainPointHalf(float* y, int32_t p, int32_t Q, float r) {
    TCpx a0 = Conj ? LoadConj(y, p) : Load(y, p);
    TCpx a1 = Conj ? LoadConj(y, p + Q) : Load(y, p + Q);
    TCpx a2 = Conj ? LoadConj(y, p + 2 * Q) : Load(y, p + 2 * Q);
    TCpx a3 = Conj ? LoadConj(y, p + 3 * Q) : Load(y, p + 3 * Q);
    TCpx x0 = Add(a0, a2), x1 = Sub(a0, a2), x2 = Add(a1, a3), x3 = Sub(a1, a3);
    Store(y, p, Add(x0, x2));
    Store(y, p + Q, Sub(x0, x2));
    TCpx u = AddI(x1, x3), v = SubI(x1, x3);
    Store(y, p + 2 * Q, MulR(u, r));
    Store(y, p + 3 * Q, MulNegR(v, r));
}

// Odd-frequency: quarters plain, odd, plain, odd; F0 = w^p, F2 = w^(p+Q), F1 = w^3p,
// F3 = w^3(p+Q) (w = e^{2*pi*i/2M}).
inline void OddPoint(float* y, int32_t p, int32_t Q, TFactor F0, TFactor F2, TFactor F1, TFactor F3) {
    TCpx a0 = Load(y, p), a1 = Load(y, p + Q), a2 = Load(y, p + 2 * Q), a3 = Load(y, p + 3 * Q);
    TCpx x0 = AddI(a0, a2), x1 = SubI(a0, a2), x2 = AddI(a1, a3), x3 = SubI(a1, a3);
    TCpx g0 = Mul(x0, F0.cr, F0.ci), g2 = Mul(x2, F2.cr, F2.ci);
    TCpx h1 = Mul(x1, F1.cr, F1.ci), h3 = Mul(x3, F3.cr, F3.ci);
    Store(y, p, Add(g0, g2));
    Store(y, p + Q, Sub(g0, g2));
    Store(y, p + 2 * Q, Add(h1, h3));
    Store(y, p + 3 * Q, Sub(h1, h3));
}

inline void OddPointZero(float* y, int32_t Q, float r) {
    TCpx a0 = Load(y, 0), a1 = Load(y, Q), a2 = Load(y, 2 * Q), a3 = Load(y, 3 * Q);
    TCpx x0 = AddI(a0, a2), x1 = SubI(a0, a2), x2 = AddI(a1, a3), x3 = SubI(a1, a3);
    TCpx g2 = MulR(x2, r), t = MulR(x3, r);
    Store(y, 0, Add(x0, g2));
    Store(y, Q, Sub(x0, g2));
    Store(y, 2 * Q, AddI(x1, t));
    Store(y, 3 * Q, SubI(x1, t));
}

// Factors from a stored group (cos t, sin t, cos 3t, -sin 3t): straight gives w^p and w^3p,
// exchanged gives the factors of the angle mirrored about pi/4 (w^(Q-p), w^3(Q-p) of a plain stage).
inline TFactor Single(const float* g) { return {g[0], g[1]}; }
inline TFactor Triple(const float* g) { return {g[2], -g[3]}; }
inline TFactor SingleX(const float* g) { return {g[1], g[0]}; }
inline TFactor TripleX(const float* g) { return {g[3], -g[2]}; }

// ---------------------------------------------------------------------------------------------
// Stages

// Plain stage over the M = b/2 points of y; t is the sub-table for size M.
void PlainStage(int32_t b, float* y, const float* t) {
    const int32_t M = b >> 1, Q = M >> 2;
    const float r = t[1];
    PlainPointZero<false>(y, Q);
    for (int32_t p = 1; p < Q / 2; ++p) {
        const float* g = t + 4 * p;
        PlainPoint<false>(y, p, Q, Single(g), Triple(g));
        PlainPoint<false>(y, Q - p, Q, SingleX(g), TripleX(g));
    }
    PlainPointHalf<false>(y, Q / 2, Q, r);
}

// Odd-frequency stage over the M = b/2 points of y; t is the sub-table for size 2M.
void OddStage(int32_t b, float* y, const float* t) {
    const int32_t M = b >> 1, Q = M >> 2;
    const float r = t[1];
    OddPointZero(y, Q, r);
    for (int32_t p = 1; p < M / 8; ++p) {
        const float* g = t + 4 * p;          // angle pi*p/M
        const float* h = t + (M - 4 * p);    // angle pi/4 - pi*p/M
        OddPoint(y, p, Q, Single(g), SingleX(h), Triple(g), TripleX(h));
        OddPoint(y, Q - p, Q, Single(h), SingleX(g), Triple(h), TripleX(g));
    }
    // p = M/8: e^{i*pi/8} and its exchange e^{3i*pi/8} serve all four products.
    const float* g = t + M / 2;
    const TFactor e1 = Single(g), e3 = SingleX(g);
    OddPoint(y, M / 8, Q, e1, e3, e3, TFactor{-e1.cr, -e1.ci});
}

// First stage over all N = n/2 points. Its sub-table (size N/2) has groups for the even points
// only; an odd point's factors are bisected from its neighbours' (f1, f3 = 0.5/cos of the half
// spacing and of three times it).
template <bool Conj>
void FirstStageT(int32_t n, float* y, const float* t) {
    const int32_t N = n >> 1, Q = N >> 2, E = N >> 3;
    const float r = t[1], f1 = t[2], f3 = t[3];
    PlainPointZero<Conj>(y, Q);
    float pc = 1, ps = 0, pc3 = 1, ps3 = 0;  // previous group (point p - 1), as stored
    for (int32_t p = 1; p < E - 1; p += 2) {
        const float* g = t + 2 * (p + 1);
        const TFactor o1{float(double(f1) * (double(pc) + g[0])), float(double(f1) * (double(ps) + g[1]))};
        const float oc3 = float(double(f3) * (double(pc3) + g[2]));
        const float os3 = float(double(f3) * (double(ps3) + g[3]));
        const TFactor o3{oc3, -os3}, o3x{os3, -oc3};
        PlainPoint<Conj>(y, p, Q, o1, o3);
        PlainPoint<Conj>(y, p + 1, Q, Single(g), Triple(g));
        PlainPoint<Conj>(y, Q - p, Q, TFactor{o1.ci, o1.cr}, o3x);
        PlainPoint<Conj>(y, Q - p - 1, Q, SingleX(g), TripleX(g));
        pc = g[0];
        ps = g[1];
        pc3 = g[2];
        ps3 = g[3];
    }
    // E - 1 is bisected between the last group and the pi/4 values, E + 1 is its mirror.
    const TFactor o1{float(double(f1) * (double(pc) + r)), float(double(f1) * (double(ps) + r))};
    const float oc3 = float(double(f3) * (double(pc3) - r));
    const float os3 = float(double(f3) * (double(ps3) - r));
    PlainPoint<Conj>(y, E - 1, Q, o1, TFactor{oc3, -os3});
    PlainPointHalf<Conj>(y, E, Q, r);
    PlainPoint<Conj>(y, E + 1, Q, TFactor{o1.ci, o1.cr}, TFactor{os3, -oc3});
}

void FirstStage(int32_t n, float* y, const float* t) { FirstStageT<false>(n, y, t); }
// The same stage on the conjugated input (the inverse direction).
void FirstStageConj(int32_t n, float* y, const float* t) { FirstStageT<true>(n, y, t); }

// ---------------------------------------------------------------------------------------------
// Leaves: each finishes its block and leaves the results in bit-reversed order of its points.

// 2-point plain and odd blocks (the odd one: y0 + i*y1, y0 - i*y1)
inline void Pair(float* y) {
    const TCpx a = Load(y, 0), b = Load(y, 1);
    Store(y, 0, Add(a, b));
    Store(y, 1, Sub(a, b));
}
inline void PairOdd(float* y) {
    const TCpx a = Load(y, 0), b = Load(y, 1);
    Store(y, 0, AddI(a, b));
    Store(y, 1, SubI(a, b));
}

// 4-point plain and odd blocks: one stage with quarters of one point.
inline void Quad(float* y) { PlainPointZero<false>(y, 1); }
inline void QuadOdd(float* y, float r) { OddPointZero(y, 1, r); }

void Leaf8Plain(float* y, const float* t) {
    const float r = t[1];
    PlainPointZero<false>(y, 2);
    PlainPointHalf<false>(y, 1, 2, r);
    Pair(y);
    PairOdd(y + 4);
    Pair(y + 8);
    Pair(y + 12);
}

void Leaf8Odd(float* y, const float* t) {
    const float r = t[1];
    const TFactor e1{t[2], t[3]}, e3{t[3], t[2]};  // e^{i*pi/8}, e^{3i*pi/8}
    OddPointZero(y, 2, r);
    OddPoint(y, 1, 2, e1, e3, e3, TFactor{-e1.cr, -e1.ci});
    Pair(y);
    PairOdd(y + 4);
    Pair(y + 8);
    PairOdd(y + 12);
}

void Leaf16Plain(float* y, const float* t) {
    const float r = t[1];
    const TFactor e1{t[2], t[3]}, e3{t[3], t[2]};  // e^{i*pi/8}, e^{3i*pi/8}
    PlainPointZero<false>(y, 4);
    PlainPoint<false>(y, 1, 4, e1, e3);
    PlainPointHalf<false>(y, 2, 4, r);
    PlainPoint<false>(y, 3, 4, e3, TFactor{-e1.cr, -e1.ci});
    Quad(y);
    QuadOdd(y + 8, r);
    Quad(y + 16);
    Quad(y + 24);
}

// t is the sub-table for size 32: positions 4-9 hold cos, sin of pi/16, the stored triple pair of
// 3*pi/16 and cos, sin of pi/8.
void Leaf16Odd(float* y, const float* t) {
    const float r = t[1];
    const float c1 = t[4], s1 = t[5], c3 = t[6], s3 = -t[7], c2 = t[8], s2 = t[9];
    OddPointZero(y, 4, r);
    // p = 1: w^1, w^5, w^3, w^15 of w = e^{i*pi/16}
    OddPoint(y, 1, 4, TFactor{c1, s1}, TFactor{s3, c3}, TFactor{c3, s3}, TFactor{-c1, s1});
    // p = 2: e^{i*pi/8} and e^{3i*pi/8}
    OddPoint(y, 2, 4, TFactor{c2, s2}, TFactor{s2, c2}, TFactor{s2, c2}, TFactor{-c2, -s2});
    // p = 3: w^3, w^7, w^9, w^21
    OddPoint(y, 3, 4, TFactor{c3, s3}, TFactor{s1, c1}, TFactor{-s1, c1}, TFactor{-s3, -c3});
    Quad(y);
    QuadOdd(y + 8, r);
    Quad(y + 16);
    QuadOdd(y + 24, r);
}

// 4-point transforms in natural order, forward and inverse.
void Leaf4Forward(float* y) {
    const TCpx x0 = Load(y, 0), x1 = Load(y, 1), x2 = Load(y, 2), x3 = Load(y, 3);
    const TCpx t0 = Add(x0, x2), t1 = Sub(x0, x2), t2 = Add(x1, x3), t3 = Sub(x1, x3);
    Store(y, 0, Add(t0, t2));
    Store(y, 1, AddI(t1, t3));
    Store(y, 2, Sub(t0, t2));
    Store(y, 3, SubI(t1, t3));
}

void Leaf4Inverse(float* y) {
    const TCpx x0 = Load(y, 0), x1 = Load(y, 1), x2 = Load(y, 2), x3 = Load(y, 3);
    const TCpx t0 = Add(x0, x2), t1 = Sub(x0, x2), t2 = Add(x1, x3), t3 = Sub(x1, x3);
    Store(y, 0, Add(t0, t2));
    Store(y, 1, SubI(t1, t3));
    Store(y, 2, Sub(t0, t2));
    Store(y, 3, AddI(t1, t3));
}

void Leaf2(float* y) { Pair(y); }

// ---------------------------------------------------------------------------------------------
// Real-spectrum steps: bin j/2 is paired with bin N - j/2; c is read with stride ks.

// The steps for j = 2, 4, ... below jEnd (m = n/2 for all of them).
template <bool Inverse>
void RealSpectrumSteps(int32_t n, float* a, int32_t nc, const float* c, int32_t jEnd) {
    const int32_t m = n >> 1, ks = 2 * nc / m;
    int32_t kk = 0;
    for (int32_t j = 2; j < jEnd; j += 2) {
        const int32_t k = n - j;
        kk += ks;
        const float wkr = float(0.5 - c[nc - kk]), wki = c[kk];
        const float xr = float(double(a[j]) - a[k]), xi = float(double(a[j + 1]) + a[k + 1]);
        const float yr = Inverse ? float(double(wkr) * xr + double(wki) * xi) : float(double(wkr) * xr - double(wki) * xi);
        const float yi = Inverse ? float(double(wkr) * xi - double(wki) * xr) : float(double(wkr) * xi + double(wki) * xr);
        a[j] = float(double(a[j]) - yr);
        a[j + 1] = float(double(a[j + 1]) - yi);
        a[k] = float(double(a[k]) + yr);
        a[k + 1] = float(double(a[k + 1]) - yi);
    }
}

void RealSpectrumForward(int32_t n, float* a, int32_t nc, const float* c) { RealSpectrumSteps<false>(n, a, nc, c, n >> 1); }
void RealSpectrumInverse(int32_t n, float* a, int32_t nc, const float* c) { RealSpectrumSteps<true>(n, a, nc, c, n >> 1); }

// The stage and leaf kernels of one instruction set; the schedulers call them through this table.
struct TKernels {
    void (*FirstStage)(int32_t n, float* y, const float* t);
    void (*FirstStageConj)(int32_t n, float* y, const float* t);
    void (*PlainStage)(int32_t b, float* y, const float* t);
    void (*OddStage)(int32_t b, float* y, const float* t);
    void (*Leaf16Plain)(float* y, const float* t);
    void (*Leaf16Odd)(float* y, const float* t);
    void (*Leaf8Plain)(float* y, const float* t);
    void (*Leaf8Odd)(float* y, const float* t);
    void (*RealSpectrumForward)(int32_t n, float* a, int32_t nc, const float* c);
    void (*RealSpectrumInverse)(int32_t n, float* a, int32_t nc, const float* c);
    void (*LeafBlock)(int32_t b, int32_t kind, float* y, int32_t nw, const float* w);
    // All blocks below the first stage for n > 512; null: DepthFirstSchedule on the kernels above.
    void (*DepthFirst)(int32_t n, float* a, int32_t nw, const float* w);
};

// ---------------------------------------------------------------------------------------------
// Vector kernels: one source, compiled for the x86-64 baseline (SSE2) and for AVX2.

// The vector helpers are always inlined; no vector argument crosses a call.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#define SONVAR_FFT_INLINE inline __attribute__((always_inline))

#define SONVAR_FFT_AVX2 0
namespace sse2 {
#include "SND/SplitFFTKernels.inc"
}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#undef SONVAR_FFT_AVX2
#define SONVAR_FFT_AVX2 1
namespace avx2 {
#include "SND/SplitFFTKernels.inc"
}  // namespace avx2
#undef SONVAR_FFT_AVX2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif


// ---------------------------------------------------------------------------------------------
// Scheduling of the blocks below the first stage

// b = 512 or 256 floats, after the stage over the block itself. kind 1 = plain, 0 = odd.
void LeafBlock(int32_t b, int32_t kind, float* y, int32_t nw, const float* w) {
    const int32_t q = b >> 2, l = b >> 4;
    const float* plainTable = w + nw - q / 2;
    const float* oddTable = w + nw - q;
    const bool big = b == 512;
    auto leafPlain = [&](float* z) { big ? Leaf16Plain(z, w + nw - 8) : Leaf8Plain(z, w + nw - 8); };
    auto leafOdd = [&](float* z) { big ? Leaf16Odd(z, w + nw - 32) : Leaf8Odd(z, w + nw - 8); };
    auto plainQuarter = [&](float* z) {
        PlainStage(q, z, plainTable);
        leafPlain(z);
        leafOdd(z + l);
        leafPlain(z + 2 * l);
        leafPlain(z + 3 * l);
    };
    auto oddQuarter = [&](float* z) {
        OddStage(q, z, oddTable);
        leafPlain(z);
        leafOdd(z + l);
        leafPlain(z + 2 * l);
        leafOdd(z + 3 * l);
    };
    plainQuarter(y);
    oddQuarter(y + q);
    plainQuarter(y + 2 * q);
    if (kind == 1)
        plainQuarter(y + 3 * q);
    else
        oddQuarter(y + 3 * q);
}

void QuarterLeaves(const TKernels& K, int32_t n, float* a, int32_t nw, const float* w) {
    const int32_t q = n >> 2;
    if (n == 128) {
        K.Leaf16Plain(a, w + nw - 8);
        K.Leaf16Odd(a + q, w + nw - 32);
        K.Leaf16Plain(a + 2 * q, w + nw - 8);
        K.Leaf16Plain(a + 3 * q, w + nw - 8);
    } else {
        K.Leaf8Plain(a, w + nw - 8);
        K.Leaf8Odd(a + q, w + nw - 8);
        K.Leaf8Plain(a + 2 * q, w + nw - 8);
        K.Leaf8Plain(a + 3 * q, w + nw - 8);
    }
}

// Stages above the next leaf block, which ends at float j; k leaf blocks are finished.
// The base-4 digits of k say how far up the tree the next block's chain of last quarters starts.
int32_t TreeStages(const TKernels& K, int32_t b, int32_t j, int32_t k, float* a, int32_t nw, const float* w) {
    int32_t kind;
    if (k % 4 != 0) {
        kind = k % 2;
        if (kind == 1)
            K.PlainStage(b, a + j - b, w + nw - b / 2);
        else
            K.OddStage(b, a + j - b, w + nw - b);
    } else {
        int32_t m = b, i = k;
        while (i % 4 == 0) {
            m *= 4;
            i /= 4;
        }
        kind = i % 2;
        for (; m > 128; m >>= 2) {
            if (kind == 1)
                K.PlainStage(m, a + j - m, w + nw - m / 2);
            else
                K.OddStage(m, a + j - m, w + nw - m);
        }
    }
    return kind;
}

// Depth first from the end of the array, without recursion.
void DepthFirstSchedule(const TKernels& K, int32_t n, float* a, int32_t nw, const float* w) {
    int32_t m = n;
    while (m > 512) {
        m >>= 2;
        K.PlainStage(m, a + n - m, w + nw - m / 2);
    }
    const int32_t b = m;
    K.LeafBlock(b, 1, a + n - b, nw, w);
    int32_t k = 0;
    for (int32_t j = n - b; j > 0; j -= b) {
        ++k;
        const int32_t kind = TreeStages(K, b, j, k, a, nw, w);
        K.LeafBlock(b, kind, a + j - b, nw, w);
    }
}

// ---------------------------------------------------------------------------------------------
// Final permutations

// Point index, from the top: one bit h, t bits r, the middle s (2 bits if Wide, else 1), t bits
// j, one bit e. ip[m + k] = 8m*rev(k) gives the r field's offset without reversing bits at run
// time. The points of one pair (j, k) are moved as 16-byte chunks of the two points e = 0, 1:
// chunk (h, s) of one side receives point h of the other side's chunks (0, rev(s)) and (1, rev(s)).
// Only whole points move (and, for Conj, sign bits flip), so every bit is kept.
typedef float TChunk __attribute__((vector_size(16)));
typedef int32_t TChunkBits __attribute__((vector_size(16)));

inline TChunk LoadChunk(const float* p) {
    TChunk v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <bool Conj>
inline void StoreChunk(float* p, TChunk v) {
    if (Conj) v = (TChunk)((TChunkBits)v ^ TChunkBits{0, INT32_MIN, 0, INT32_MIN});
    std::memcpy(p, &v, sizeof v);
}

template <bool Wide, bool Conj>
void BitReverseBlocks(int32_t n, const int32_t* ip, float* a, int32_t m) {
    constexpr int32_t sCount = Wide ? 4 : 2;
    constexpr int32_t revS[4] = {0, Wide ? 2 : 1, 1, 3};
    const int32_t S = 4 * m;   // weight of the middle field, in floats
    const int32_t H = n >> 1;  // weight of the top bit, in floats
    // Unrolled at compile time, so that the chunks stay in registers.
    auto load = [&](const float* base, TChunk (&c)[2][4]) {
        [&]<int32_t... s>(std::integer_sequence<int32_t, s...>) {
            ((c[0][s] = LoadChunk(base + s * S), c[1][s] = LoadChunk(base + H + s * S)), ...);
        }(std::make_integer_sequence<int32_t, sCount>{});
    };
    auto store = [&](float* base, const TChunk (&c)[2][4]) {
        [&]<int32_t... s>(std::integer_sequence<int32_t, s...>) {
            ((StoreChunk<Conj>(base + s * S, __builtin_shufflevector(c[0][revS[s]], c[1][revS[s]], 0, 1, 4, 5)),
              StoreChunk<Conj>(base + H + s * S, __builtin_shufflevector(c[0][revS[s]], c[1][revS[s]], 2, 3, 6, 7))),
             ...);
        }(std::make_integer_sequence<int32_t, sCount>{});
    };
    for (int32_t k = 0; k < m; ++k) {
        const int32_t rk = Wide ? 2 * ip[m + k] : ip[m + k];  // rev(k) in place, in floats
        for (int32_t j = 0; j < k; ++j) {
            const int32_t rj = Wide ? 2 * ip[m + j] : ip[m + j];
            float* b1 = a + rk + 4 * j;
            float* b2 = a + rj + 4 * k;
            TChunk c1[2][4], c2[2][4];
            load(b1, c1);
            load(b2, c2);
            store(b1, c2);
            store(b2, c1);
        }
        float* b = a + rk + 4 * k;
        TChunk c[2][4];
        load(b, c);
        store(b, c);
    }
}

template <bool Conj>
void BitReverseT(int32_t n, const int32_t* ip, float* a) {
    int32_t m = 1, l = n >> 2;
    while (l > 8) {
        m <<= 1;
        l >>= 2;
    }
    if (l == 8)
        BitReverseBlocks<true, Conj>(n, ip, a, m);
    else
        BitReverseBlocks<false, Conj>(n, ip, a, m);
}

void BitReverse(int32_t n, const int32_t* ip, float* a) { BitReverseT<false>(n, ip, a); }
// The same exchanges; every point, moved or not, ends with its imaginary part negated.
void BitReverseConj(int32_t n, const int32_t* ip, float* a) { BitReverseT<true>(n, ip, a); }

// Fixed permutations of 16 and 8 points: BitReverseN puts point rev(k) at k; BitReverseNNeg puts
// point rev((N - k) mod N) at k, which turns a forward result into the inverse one.
template <int32_t Bits, bool Neg>
void SmallPermute(float* a) {
    constexpr int32_t N = 1 << Bits;
    float src[2 * N];
    for (int32_t i = 0; i < 2 * N; ++i) src[i] = a[i];
    for (int32_t k = 0; k < N; ++k) {
        int32_t from = Neg ? (N - k) & (N - 1) : k, rev = 0;
        for (int32_t bit = 0; bit < Bits; ++bit) rev |= ((from >> bit) & 1) << (Bits - 1 - bit);
        a[2 * k] = src[2 * rev];
        a[2 * k + 1] = src[2 * rev + 1];
    }
}

void BitReverse16(float* a) { SmallPermute<4, false>(a); }
void BitReverse16Neg(float* a) { SmallPermute<4, true>(a); }
void BitReverse8(float* a) { SmallPermute<3, false>(a); }
void BitReverse8Neg(float* a) { SmallPermute<3, true>(a); }

// ---------------------------------------------------------------------------------------------
// Complex core

template <bool Inverse>
void ComplexCore(const TKernels& K, int32_t n, float* a, const int32_t* ip, int32_t nw, const float* w) {
    if (n > 32) {
        if (Inverse)
            K.FirstStageConj(n, a, w + nw - n / 4);
        else
            K.FirstStage(n, a, w + nw - n / 4);
        if (n > 512)
            K.DepthFirst ? K.DepthFirst(n, a, nw, w) : DepthFirstSchedule(K, n, a, nw, w);
        else if (n > 128)
            K.LeafBlock(n, 1, a, nw, w);
        else
            QuarterLeaves(K, n, a, nw, w);
        if (Inverse)
            BitReverseConj(n, ip, a);
        else
            BitReverse(n, ip, a);
    } else if (n == 32) {
        K.Leaf16Plain(a, w + nw - 8);
        Inverse ? BitReverse16Neg(a) : BitReverse16(a);
    } else if (n > 8) {
        K.Leaf8Plain(a, w);
        Inverse ? BitReverse8Neg(a) : BitReverse8(a);
    } else if (n == 8) {
        Inverse ? Leaf4Inverse(a) : Leaf4Forward(a);
    } else if (n == 4) {
        Leaf2(a);
    }
}

void ComplexCoreForward(const TKernels& K, int32_t n, float* a, const int32_t* ip, int32_t nw, const float* w) {
    ComplexCore<false>(K, n, a, ip, nw, w);
}
void ComplexCoreInverse(const TKernels& K, int32_t n, float* a, const int32_t* ip, int32_t nw, const float* w) {
    ComplexCore<true>(K, n, a, ip, nw, w);
}

// ---------------------------------------------------------------------------------------------
// Tables

void MakeBitReversal(int32_t nw, int32_t* ip) {
    ip[2] = 0;
    ip[3] = 16;
    int32_t m = 2;
    for (int32_t l = nw; l > 32; l >>= 2) {
        const int32_t m2 = 2 * m, q = 8 * m2;
        for (int32_t j = m; j < m2; ++j) {
            const int32_t v = 4 * ip[j];
            ip[m + j] = v;
            ip[m2 + j] = v + q;
        }
        m = m2;
    }
}

void MakeTwiddles(int32_t nw, int32_t* ip, float* w) {
    ip[0] = nw;
    ip[1] = 1;
    if (nw <= 2) return;
    int32_t h = nw >> 1;
    const float d = float(kQuarterPi / h);
    const float r = float(std::cos(double(h) * d));
    w[0] = 1;
    w[1] = r;
    if (h == 4) {
        w[2] = float(std::cos(2.0 * d));
        w[3] = float(std::sin(2.0 * d));
    } else if (h > 4) {
        MakeBitReversal(nw, ip);
        w[2] = float(0.5 / std::cos(2.0 * d));
        w[3] = float(0.5 / std::cos(6.0 * d));
        for (int32_t j = 4; j < h; j += 4) {
            w[j] = float(std::cos(double(j) * d));
            w[j + 1] = float(std::sin(double(j) * d));
            w[j + 2] = float(std::cos(3.0 * d * j));
            w[j + 3] = float(-std::sin(3.0 * d * j));
        }
    }
    // Each smaller sub-table comes from its parent's stored values: every second group, and the
    // bisection factors as 0.5 over the parent's entries 4 and 6.
    int32_t p = 0;
    while (h > 2) {
        const int32_t q = p + h;
        h >>= 1;
        w[q] = 1;
        w[q + 1] = r;
        if (h == 4) {
            w[q + 2] = w[p + 4];
            w[q + 3] = w[p + 5];
        } else if (h > 4) {
            w[q + 2] = float(0.5 / double(w[p + 4]));
            w[q + 3] = float(0.5 / double(w[p + 6]));
            for (int32_t j = 4; j < h; j += 4) {
                w[q + j] = w[p + 2 * j];
                w[q + j + 1] = w[p + 2 * j + 1];
                w[q + j + 2] = w[p + 2 * j + 2];
                w[q + j + 3] = w[p + 2 * j + 3];
            }
        }
        p = q;
    }
}

void MakeCosines(int32_t nc, int32_t* ip, float* c) {
    ip[1] = nc;
    if (nc <= 1) return;
    const int32_t h = nc >> 1;
    const float d = float(kQuarterPi / h);
    c[0] = float(std::cos(double(h) * d));
    c[h] = float(0.5 * double(c[0]));
    for (int32_t j = 1; j < h; ++j) {
        c[j] = float(0.5 * std::cos(double(j) * d));
        c[nc - j] = float(0.5 * std::sin(double(j) * d));
    }
}

void CheckLength(int32_t n, const char* AWhat) {
    if (n < 2 || (n & (n - 1)) != 0)
        throw Exception(std::string(AWhat) + ": length " + std::to_string(n) +
                        " is not a power of two of at least 2");
}

// Twiddle part big enough for n floats; returns nw.
int32_t EnsureTwiddles(int32_t n, int32_t* ip, float* w) {
    int32_t nw = ip[0];
    if (n > 4 * nw) {
        nw = n >> 2;
        MakeTwiddles(nw, ip, w);
    }
    return nw;
}

constexpr TKernels kScalarKernels = {FirstStage, FirstStageConj, PlainStage, OddStage, Leaf16Plain, Leaf16Odd,
                                     Leaf8Plain, Leaf8Odd, RealSpectrumForward, RealSpectrumInverse, LeafBlock,
                                     nullptr};

const TKernels& Kernels() {
    switch (GetSimdPath()) {
        case TSplitFFTPath::AVX2: return avx2::kKernels;
        case TSplitFFTPath::SSE2: return sse2::kKernels;
        default: return kScalarKernels;
    }
}

}  // namespace

void RealFFT(int32_t n, int32_t dir, float* a, int32_t* ip, float* w) {
    CheckLength(n, "RealFFT");
    const TKernels& K = Kernels();
    const int32_t nw = EnsureTwiddles(n, ip, w);
    int32_t nc = ip[1];
    if (n > 4 * nc) {
        nc = n >> 2;
        MakeCosines(nc, ip, w + nw);
    }
    if (dir >= 0) {
        if (n > 4) {
            ComplexCoreForward(K, n, a, ip, nw, w);
            K.RealSpectrumForward(n, a, nc, w + nw);
        } else if (n == 4) {
            ComplexCoreForward(K, n, a, ip, nw, w);
        }
        const float t = float(double(a[0]) - a[1]);
        a[0] = float(double(a[0]) + a[1]);
        a[1] = t;
    } else {
        a[1] = float(0.5 * (double(a[0]) - a[1]));
        a[0] = float(double(a[0]) - a[1]);
        if (n > 4) {
            K.RealSpectrumInverse(n, a, nc, w + nw);
            ComplexCoreInverse(K, n, a, ip, nw, w);
        } else if (n == 4) {
            ComplexCoreInverse(K, n, a, ip, nw, w);
        }
    }
}

void ComplexFFT(int32_t n, int32_t dir, float* a, int32_t* ip, float* w) {
    CheckLength(n, "ComplexFFT");
    const TKernels& K = Kernels();
    const int32_t nw = EnsureTwiddles(n, ip, w);
    if (dir >= 0)
        ComplexCoreForward(K, n, a, ip, nw, w);
    else
        ComplexCoreInverse(K, n, a, ip, nw, w);
}
