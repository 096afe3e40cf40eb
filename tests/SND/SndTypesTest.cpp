/*
 * Checks the array and complex-number primitives, each test on small values worked out by hand.
 * The array tests fix the length, bounds and copy rules: growth exposes zeros, a bad index or
 * length throws ERangeError, and copies share no storage. The complex tests fix the memory layout
 * and the rounding of the arithmetic, and they compare floats exactly because the precise bits are
 * the point.
 */
#include "SND/SndTypes.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(SndTypes, GrowZeroFillsAndShrinkKeepsFront) {
    TSingleArray a(3);
    ASSERT_EQ(a.Length(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], 0.0f);
    a[0] = 1; a[1] = 2; a[2] = 3;
    a.SetLength(2);
    a.SetLength(5);  // regrown within capacity: the dropped element must not come back
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(a[1], 2.0f);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(a[i], 0.0f) << i;
    a.SetLength(0);
    EXPECT_EQ(a.Length(), 0);
    EXPECT_THROW(a.SetLength(-1), ERangeError);
}

TEST(SndTypes, IndexOutsideIsRangeError) {
    TComplexArray c(2);
    const TComplexArray& cc = c;
    struct Case { int32_t index; bool ok; } cases[] = {{-1, false}, {0, true}, {1, true}, {2, false}, {INT32_MIN, false}};
    for (auto k : cases) {
        if (k.ok) {
            EXPECT_NO_THROW(c[k.index]) << k.index;
            EXPECT_NO_THROW(cc[k.index]) << k.index;
        } else {
            EXPECT_THROW(c[k.index], ERangeError) << k.index;
            EXPECT_THROW(cc[k.index], ERangeError) << k.index;
        }
    }
    EXPECT_NO_THROW(c.CheckRange(0, 2));
    // The second argument acts as a count: start 1 with count 2 reaches index 2, one past the end
    // of a two-element array.
    EXPECT_THROW(c.CheckRange(1, 2), ERangeError);
    EXPECT_THROW(c.CheckRange(-1, 1), ERangeError);
}

TEST(SndTypes, CopiesAreIndependent) {
    TSingleArray a{1.0f, 2.0f};
    TSingleArray b = a;
    b[0] = 9;
    EXPECT_EQ(a[0], 1.0f);
    TSingleArray m = std::move(b);
    EXPECT_EQ(m[0], 9.0f);
    EXPECT_EQ(b.Length(), 0);
}

TEST(SndTypes, ComplexLayoutIsTwoFloats) {
    TComplexArray c(2);
    c[1] = {3.0f, 4.0f};
    const float* f = reinterpret_cast<const float*>(c.Data());
    EXPECT_EQ(f[2], 3.0f);
    EXPECT_EQ(f[3], 4.0f);
}

TEST(SndTypes, ComplexMulRoundsOnceFromDouble) {
    // a*a = 1 + 2^-11 + 2^-24 is a tie in float and rounds down on its own; with b*b = 2^-26
    // added before the single rounding the real part rounds up instead.
    const float a = 1.0f + std::ldexp(1.0f, -12);
    const float b = std::ldexp(1.0f, -13);
    TComplex p = ComplexMul({a, b}, {a, -b});
    EXPECT_EQ(p.Re, 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -23));
    // The volatile stores force each product to round to float on its own, which rules out a fused
    // or wider evaluation that could hide the difference.
    volatile float aa = a * a, bb = b * b;
    EXPECT_NE(p.Re, float(aa + bb));
    // Both products are exact in double and cancel, so the imaginary part is 0.
    EXPECT_EQ(p.Im, float(double(b) * a - double(a) * b));
    TComplex q = ComplexMul({1, 2}, {3, 4});
    EXPECT_EQ(q.Re, -5.0f);
    EXPECT_EQ(q.Im, 10.0f);
    TComplex s = ComplexAdd({1, 2}, {0.5f, -4});
    EXPECT_EQ(s.Re, 1.5f);
    EXPECT_EQ(s.Im, -2.0f);
}
