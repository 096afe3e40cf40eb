// The command's one-pass conversions: every path gives what the plain per-sample formulas give,
// levels included, on the values where rounding, clipping and non-finite input matter.
#include "hosts/cli/SampleKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "SND/SimdPath.h"

namespace {

// Recomputes every conversion with a plain formula in double and demands exact equality from the
// kernels, for the samples as well as for the peak and the sum of squares. The fixture selects the
// scalar or the AVX2 path before each test and puts the previous one back afterwards. Since the
// sums of floating-point squares must match to the last bit, the order of their additions is part
// of what is tested. This constant is the lane value of full scale.
constexpr double FS = 2147483647.0;

// Lane values around every rounding tie and both clipping edges, and a spread of ordinary ones.
std::vector<float> AwkwardLanes() {
    // Gives 60 + 7 + 1000 = 1067 values. That is no multiple of 4 or 8, so three values are left
    // over after the last full group and the scalar tail is tested too.
    std::vector<float> v;
    // The outer steps pass the 16-bit range: 32767 + 0.75 rounds to 32768 and must clip to 32767,
    // and -32769 must clip to -32768.
    for (int k : {-32769, -32768, -32767, -1, 0, 1, 2, 32766, 32767, 32768})
        for (double off : {-0.5, -0.25, 0.0, 0.25, 0.5, 0.75})
            v.push_back(float((k + off) / 32768.0 * FS));
    for (float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 3e38f, -3e38f, std::numeric_limits<float>::denorm_min()}) v.push_back(x);
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> d(-1.2, 1.2);
    // The range of 1.2 puts about one value in six beyond full scale.
    for (int i = 0; i < 1000; ++i) v.push_back(float(d(gen) * FS));
    return v;
}

class SampleKernels : public ::testing::TestWithParam<TSimdPath> {
protected:
    void SetUp() override {
        FSaved = GetSimdPath();
        // The old path is saved before this call. TearDown runs after a skip as well, so the
        // setting is restored either way.
        if (!SetSimdPath(GetParam())) GTEST_SKIP() << "path not available on this processor";
    }
    void TearDown() override { SetSimdPath(FSaved); }
    TSimdPath FSaved{};
};

}  // namespace

TEST_P(SampleKernels, LanesToShortsRoundToEvenAndClip) {
    const std::vector<float> lane = AwkwardLanes();
    for (size_t stride : {size_t(1), size_t(3)}) {
        SCOPED_TRACE(stride);
        // The filler 7 shows whether a kernel with stride 3 touches the slots between its own
        // samples.
        std::vector<int16_t> out(lane.size() * stride, 7);
        TShortLevels levels;
        LaneToShorts(lane.data(), int64_t(lane.size()), out.data(), stride, levels);
        int32_t peak = 0;
        int64_t sum = 0;
        for (size_t i = 0; i < lane.size(); ++i) {
            const double k = std::nearbyint(double(lane[i]) / FS * 32768.0);  // ties to even
            // Clamped while still a double: 3e38 does not fit an int32_t, and converting it first
            // would be undefined.
            const int32_t want = int32_t(std::clamp(k, -32768.0, 32767.0));
            ASSERT_EQ(out[i * stride], want) << i << ": " << lane[i];
            if (stride > 1) {
                ASSERT_EQ(out[i * stride + 1], 7) << "wrote between the strides";
            }
            peak = std::max(peak, std::abs(want));
            // One full-scale square is 2^30, so a 32-bit sum would overflow after two of them.
            sum += int64_t(want) * want;
        }
        EXPECT_EQ(levels.Peak, peak);
        EXPECT_EQ(levels.SumSquares, sum);
    }
}

TEST_P(SampleKernels, ShortsToLanes) {
    std::vector<int16_t> in;
    for (int k = -32768; k <= 32767; k += 7) in.push_back(int16_t(k));
    // Steps of 7 from -32768 end at 32766, so the top value has to be added by hand.
    in.push_back(32767);
    for (size_t stride : {size_t(1), size_t(2)}) {
        std::vector<int16_t> strided(in.size() * stride);
        for (size_t i = 0; i < in.size(); ++i) strided[i * stride] = in[i];
        std::vector<float> lane(in.size());
        TShortLevels levels;
        ShortsToLane(strided.data(), stride, int64_t(in.size()), lane.data(), levels);
        int64_t sum = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(lane[i], float(double(in[i]) / 32768.0 * FS)) << i;
            sum += int64_t(in[i]) * in[i];
        }
        // The peak comes from -32768, whose magnitude does not fit an int16_t.
        EXPECT_EQ(levels.Peak, 32768);
        EXPECT_EQ(levels.SumSquares, sum);
    }
}

TEST_P(SampleKernels, FloatsBothWaysWithTheirLevels) {
    const std::vector<float> lane = AwkwardLanes();
    std::vector<float> out(lane.size());
    double peak = 0.125;  // carried in from earlier blocks
    const double sum = LaneToFloats(lane.data(), int64_t(lane.size()), out.data(), peak);
    double part[4] = {0, 0, 0, 0}, wantPeak = 0.125;
    for (size_t i = 0; i < lane.size(); ++i) {
        const float v = float(double(lane[i]) / FS);
        ASSERT_EQ(out[i], v) << i;
        wantPeak = std::max(wantPeak, std::fabs(double(v)));
        // Mirrors the kernel's four running sums: value i goes to sum i % 4 as long as full groups
        // of four last, and the rest goes to sum 0. With 1067 values, indices 1064 to 1066 are
        // that rest. Another grouping could round differently and fail the exact comparison below.
        part[i < lane.size() / 4 * 4 ? i % 4 : 0] += double(v) * v;
    }
    EXPECT_EQ(peak, wantPeak);
    EXPECT_EQ(sum, (part[0] + part[1]) + (part[2] + part[3]));

    // Read side: non-finite values become 0 and are counted.
    std::vector<double> in;
    for (float v : out) in.push_back(v);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    in[5] = nan;
    in[17] = inf;
    // Indices 17 and 18 share one group of four, so two neighbours must be replaced and counted
    // separately.
    in[18] = -inf;
    in.back() = nan;  // in the scalar tail
    std::vector<double> original = in;
    std::vector<float> back(in.size());
    double readPeak = 0;
    int64_t replaced = 0;
    const double readSum = DoublesToLane(in.data(), int64_t(in.size()), back.data(), readPeak, replaced);
    EXPECT_EQ(replaced, 4);
    double rpart[4] = {0, 0, 0, 0}, rpeak = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        // A replaced value counts as 0 in the levels too; a single NaN would otherwise spoil the
        // whole sum.
        const double x = std::isfinite(original[i]) ? original[i] : 0.0;
        ASSERT_EQ(back[i], float(x * FS)) << i;
        rpeak = std::max(rpeak, std::fabs(x));
        rpart[i < in.size() / 4 * 4 ? i % 4 : 0] += x * x;
    }
    EXPECT_EQ(readPeak, rpeak);
    EXPECT_EQ(readSum, (rpart[0] + rpart[1]) + (rpart[2] + rpart[3]));
}

INSTANTIATE_TEST_SUITE_P(Paths, SampleKernels, ::testing::Values(TSimdPath::Scalar, TSimdPath::AVX2),
                         [](const auto& AInfo) { return AInfo.param == TSimdPath::Scalar ? "scalar" : "avx2"; });
