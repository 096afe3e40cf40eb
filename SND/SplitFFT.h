// Real and complex split-radix FFTs on 32-bit floats, in place, with caller-owned tables.
//
// Contract shared by both transforms:
// - n is the number of floats in a and must be a power of two, at least 2; any other length
//   raises Exception before a, ip or w is touched. Array capacity cannot be checked: the caller
//   sizes ip and w (see below).
// - dir >= 0 is the forward transform, dir < 0 the inverse one.
// - Sign: the forward kernel is e^{+2*pi*i*j*k/N}, the opposite of the common convention, so the
//   imaginary parts of a forward spectrum are the negatives of the common ones.
// - Scaling: neither direction scales; forward then inverse on the same length multiplies every
//   value by n/2, for both transforms.
// - Nothing is allocated; a is transformed where it lies.
//
// Tables. ip (int32) and w (float) belong to the caller, start zero-filled and are handed to every
// call. ip[0] = nw, the size of the twiddle part at the front of w; ip[1] = nc, the size of the
// cosine part directly behind it (1 after a twiddle rebuild); ip[2...] the bit-reversal offsets.
// - A transform of n > 4*nw floats rebuilds the whole twiddle part for nw = n/4 (and sets
//   ip[1] = 1, dropping the cosine part); smaller transforms reuse the part built for the largest.
// - RealFFT of n > 4*nc floats (re)builds the cosine part for nc = n/4 at w[nw]; shorter real
//   transforms read a longer cosine part with a stride. ComplexFFT never touches the cosine part.
// - Capacity: w needs (largest n of any transform on these tables)/4 plus (largest n of a real
//   transform since the last twiddle rebuild)/4 entries; ip needs 2 + sqrt(nw) entries.
//   Two arrays of 65536 entries each serve every length up to 65536 floats.
// Calls that share ip and w must not run at the same time.
#pragma once

#include <cstdint>

#include "SND/SimdPath.h"

// Real transform of the n floats of a.
// Forward: samples a[0..n-1] to the packed half spectrum R[k] + i*I[k] = sum_j a[j]*e^{+2*pi*i*j*k/n}:
//   a[2k] = R[k], a[2k+1] = I[k] for 0 < k < n/2; a[0] = R[0] (0 Hz), a[1] = R[n/2] (Nyquist).
// Inverse: packed spectrum to samples,
//   a[j] = (R[0] + R[n/2]*cos(pi*j))/2 + sum_{0<k<n/2} (R[k]*cos(2*pi*j*k/n) + I[k]*sin(2*pi*j*k/n)).
// May rebuild the twiddle part and the cosine part.
void RealFFT(int32_t n, int32_t dir, float* a, int32_t* ip, float* w);

// Complex transform of the n/2 points x[j] = a[2j] + i*a[2j+1].
// Forward: X[k] = sum_j x[j]*e^{+2*pi*i*j*k/N}; inverse: the same with e^{-2*pi*i*j*k/N} (N = n/2).
// May rebuild the twiddle part (which sets ip[1] = 1); never reads or builds the cosine part.
void ComplexFFT(int32_t n, int32_t dir, float* a, int32_t* ip, float* w);

// Kernel selection, for tests and benchmarks: the transforms follow the one path of every kernel
// of ours (SimdPath.h); these are its names here.
using TSplitFFTPath = TSimdPath;
inline bool SplitFFTPathAvailable(TSplitFFTPath APath) { return SimdPathAvailable(APath); }
inline bool SetSplitFFTPath(TSplitFFTPath APath) { return SetSimdPath(APath); }
inline TSplitFFTPath GetSplitFFTPath() { return GetSimdPath(); }
