// Window and windowed-sinc building blocks of the engine's kernel designs. Free functions, no
// state. Every stored value is a float; the arithmetic behind each one is done in double.
#pragma once

#include <cstdint>

#include "SND/SndTypes.h"

// Four-term Blackman-Harris window at position x (i/L for tap i of an L-tap kernel: the periodic
// form, whose peak of exactly 1 lies at x = 0.5).
float BlackmanHarris(float x);

// sin(2 pi fc i) / i, and its limit 2 pi fc at i = 0. Not divided by pi: kernels are normalised
// afterwards.
float Sinc(int32_t i, float fc);

// L taps: BlackmanHarris(i/L) * Sinc(i - L div 2, fc), with i/L rounded to a float first.
// L below 1 gives an empty array.
TSingleArray WindowedSinc(int32_t L, float fc);
