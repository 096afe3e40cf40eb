// The dynamics stage's gain law over a block, once the serial level recursion has run: every
// sample's gain depends only on its smoothed level and its envelope, so the law runs as a pass
// of its own, in double lanes on the vector path.
#pragma once

#include <cstdint>

#include "SND/SndTypes.h"

struct TGainLaw {
    double Clip;      // FClipThreshold
    double Gate;      // FGateThreshold
    double Exponent;  // 1 / FCompression
    double Tg;        // the gate's output level, (Gate / Clip)^Exponent * 2^30 rounded to float
};

// x^e for a normal positive x and a finite e, as exp(e ln x) with polynomials: the same
// operations on every path, so the scalar and the vector law agree bit for bit. Its relative
// error against the exact power is below 1e-15 for |e ln x| <= 64 (and grows with |e ln x|
// as the rounding of the product does); below 2^-1074 it is 0, above the double range infinity.
double GainPow(double x, double e);

// For i < n: the target level of level[i] (compression above the gate, cubic expansion below),
// the gain target / level limited to 2^30 / env[i], halved, times a[i] into y[i]. Levels are
// positive and finite, envelopes finite.
void ApplyGainsScalar(const TGainLaw& ALaw, const float* ALevel, const float* AEnv, const TComplex* A, TComplex* Y,
                      int32_t n);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SONVAR_GAINS_AVX2 1
void ApplyGainsAvx2(const TGainLaw& ALaw, const float* ALevel, const float* AEnv, const TComplex* A, TComplex* Y,
                    int32_t n);
#endif
