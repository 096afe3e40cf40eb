/*
 * Checks the window, the sinc and their product, mostly by exact float equality, so even a change
 * in rounding or evaluation order can fail here.
 */
#include "SND/BlkSinc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

TEST(BlkSinc, WindowValues) {
    EXPECT_EQ(BlackmanHarris(0.5f), 1.0f);  // the four coefficients add up to exactly 1
    EXPECT_NEAR(BlackmanHarris(0.0f), 0.00006, 1e-9);  // float rounding of a small difference
    EXPECT_NEAR(BlackmanHarris(1.0f), 0.00006, 1e-9);
    EXPECT_FLOAT_EQ(BlackmanHarris(0.25f), BlackmanHarris(0.75f));
}

TEST(BlkSinc, SincValues) {
    const double pi = std::numbers::pi;
    // At tap 0 the quotient sin(2 pi fc i) / i is 0/0, so its limit 2 pi fc is expected.
    for (float fc : {0.0f, 0.025f, 0.25f, 0.5f}) EXPECT_EQ(Sinc(0, fc), float(2 * pi * double(fc))) << fc;
    for (int i : {-7, -1, 1, 3, 100}) EXPECT_EQ(Sinc(i, 0.0f), 0.0f) << i;
    EXPECT_EQ(Sinc(3, 0.1f), float(std::sin(2 * pi * double(0.1f) * 3) / 3));
    EXPECT_EQ(Sinc(-3, 0.1f), Sinc(3, 0.1f));
}

TEST(BlkSinc, WindowedSincShape) {
    struct Case { int32_t L; float fc; } cases[] = {{256, 0.025f}, {255, 0.2f}, {1, 0.1f}, {2, 0.1f}};
    for (auto c : cases) {
        const TSingleArray k = WindowedSinc(c.L, c.fc);
        ASSERT_EQ(k.Length(), c.L);
        const int32_t m = c.L / 2;
        for (int32_t i = 0; i < c.L; ++i) {
            // Dividing by L rather than L - 1 puts the window's peak on tap L / 2 for even
            // lengths: 128 / 256 is 0.5.
            const float w = BlackmanHarris(float(double(i) / c.L));
            EXPECT_EQ(k[i], float(double(w) * Sinc(i - m, c.fc))) << c.L << " tap " << i;
        }
        if (c.L % 2 == 0) {
            // Tap 0 has no mirror, as k[L] is past the end, so d stops at m - 1.
            for (int32_t d = 1; d < m; ++d) EXPECT_EQ(k[m - d], k[m + d]) << c.L << " " << d;
        }
    }
    EXPECT_EQ(WindowedSinc(256, 0.1f)[128], float(2 * std::numbers::pi * double(0.1f)));
    EXPECT_EQ(WindowedSinc(0, 0.1f).Length(), 0);
    EXPECT_EQ(WindowedSinc(-4, 0.1f).Length(), 0);
}
