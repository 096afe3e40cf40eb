#include "hosts/stages/Denoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "StageSignals.h"
#include "platform/SysUtils.h"

using namespace stagetest;

namespace {

std::vector<float> Filtered(TDenoiser& ADenoiser, std::vector<float> AData, int32_t ABlock) {
    for (size_t pos = 0; pos < AData.size(); pos += size_t(ABlock))
        ADenoiser.Process(AData.data() + pos, int32_t(std::min<size_t>(size_t(ABlock), AData.size() - pos)));
    return AData;
}

// The lag, within [0, AMaxLag], at which AOut is most like AIn.
int32_t BestLag(const std::vector<float>& AIn, const std::vector<float>& AOut, int32_t AMaxLag) {
    int32_t best = -1;
    double bestScore = -1.0;
    for (int32_t lag = 0; lag <= AMaxLag; ++lag) {
        double xy = 0.0, yy = 0.0;
        for (size_t n = size_t(lag); n < AOut.size(); ++n) {
            xy += double(AIn[n - size_t(lag)]) * AOut[n];
            yy += double(AIn[n - size_t(lag)]) * AIn[n - size_t(lag)];
        }
        const double score = xy / std::sqrt(yy + 1e-30);
        if (score > bestScore) bestScore = score, best = lag;
    }
    return best;
}

}  // namespace

TEST(Denoise, FrameSizeIsFiveMillisecondsRoundedToTwoThreeFive) {
    const struct {
        int32_t Rate, Frame;
    } cases[] = {{8000, 64}, {11025, 64}, {16000, 80}, {22050, 120}, {44100, 225}, {48000, 240}, {96000, 480}};
    for (const auto& c : cases) EXPECT_EQ(TDenoiser::FrameSizeFor(c.Rate), c.Frame) << c.Rate << " Hz";
}

// A loud voice over a faint floor comes out nearly untouched, so the lag of best likeness is
// the stage's delay; it must be what Latency() reports, whatever the block size.
TEST(Denoise, LatencyIsWhatTheVoiceShows) {
    for (int32_t rate : {8000, 16000, 44100}) {
        std::vector<float> in = Syllables(rate, 3.0, -10.0);
        AddNoise(in, FromDbfs(-70.0), 7);
        for (int32_t block : {1, 317, 7426}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, blocks of " << block);
            TDenoiser d(rate);
            std::vector<float> out = Filtered(d, in, block);
            EXPECT_EQ(BestLag(in, out, 4 * d.FrameSize()), d.Latency());
        }
    }
}

// The FIFO hands the preprocessor the same frames whatever the host's blocks are.
TEST(Denoise, OutputDoesNotDependOnTheBlockSize) {
    const int32_t rate = 16000;
    std::vector<float> in = Syllables(rate, 2.0, -12.0);
    AddNoise(in, FromDbfs(-40.0), 3);
    TDenoiser reference(rate);
    const std::vector<float> expected = Filtered(reference, in, reference.FrameSize());
    for (int32_t block : {1, 7, 79, 80, 81, 1000, 7426}) {
        TDenoiser d(rate);
        EXPECT_EQ(Filtered(d, in, block), expected) << "blocks of " << block;
    }
}

// Switched off, the stage is a pure delay of the same length, so a live host can switch it.
TEST(Denoise, OffIsThePureDelayOfOn) {
    const int32_t rate = 16000;
    std::vector<float> in = Syllables(rate, 1.0, -3.0);
    AddNoise(in, FromDbfs(-30.0), 5);
    in[100] = 3.0e9f;  // beyond full scale: a bypass passes it as it is
    TDenoiser d(rate);
    d.SetEnabled(false);
    const std::vector<float> out = Filtered(d, in, 441);
    const size_t lag = size_t(d.Latency());
    for (size_t n = 0; n < lag; ++n) ASSERT_EQ(out[n], 0.0f) << n;
    for (size_t n = lag; n < in.size(); ++n) ASSERT_EQ(out[n], in[n - lag]) << n;
}

// Steady noise sinks by about the depth asked for; a deeper setting takes it further down.
TEST(Denoise, SteadyNoiseSinksWithTheDepth) {
    const int32_t rate = 16000;
    std::vector<float> in(size_t(8 * rate));
    AddNoise(in, FromDbfs(-40.0), 11);
    const size_t tail = size_t(3 * rate);
    double drop[2];
    const int32_t depths[2] = {-15, -30};
    for (int i = 0; i < 2; ++i) {
        TDenoiser d(rate, depths[i]);
        const std::vector<float> out = Filtered(d, in, 1000);
        drop[i] = Dbfs(Rms(in, in.size() - tail, tail)) - Dbfs(Rms(out, out.size() - tail, tail));
    }
    EXPECT_GT(drop[0], 10.0);
    EXPECT_LT(drop[0], 25.0);
    EXPECT_GT(drop[1], drop[0] + 3.0);
}

TEST(Denoise, NonFiniteAndHugeSamplesGiveFiniteOutput) {
    const int32_t rate = 8000;
    std::vector<float> in = Syllables(rate, 1.0, -6.0);
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 3.0e38f, -3.0e38f};
    for (size_t i = 0; i < in.size(); i += 97) in[i] = bad[(i / 97) % std::size(bad)];
    for (bool on : {true, false}) {
        TDenoiser d(rate);
        d.SetEnabled(on);
        const std::vector<float> out = Filtered(d, in, 100);
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << (on ? "on" : "off");
    }
}

TEST(Denoise, RefusesRatesAndDepthsOutOfBounds) {
    const struct {
        int32_t Rate, Depth;
    } bad[] = {{999, -15}, {768001, -15}, {16000, 0}, {16000, 5}, {16000, -91}};
    for (const auto& c : bad) EXPECT_THROW(TDenoiser(c.Rate, c.Depth), Exception) << c.Rate << " Hz, " << c.Depth << " dB";
    TDenoiser d(16000, -1);
    EXPECT_EQ(d.DepthDb(), -1);
    EXPECT_THROW(d.SetDepthDb(0), Exception);
    EXPECT_EQ(d.DepthDb(), -1);
    d.SetDepthDb(-90);
    EXPECT_EQ(d.DepthDb(), -90);
}

// Reset forgets everything: the stream after it is the stream of a new stage.
TEST(Denoise, ResetStartsAfresh) {
    const int32_t rate = 16000;
    std::vector<float> in = Syllables(rate, 1.0, -12.0);
    AddNoise(in, FromDbfs(-45.0), 2);
    TDenoiser fresh(rate), used(rate);
    Filtered(used, in, 333);
    used.Reset();
    EXPECT_EQ(Filtered(used, in, 500), Filtered(fresh, in, 500));
}
