/*
 * Runs signals made in memory through THumComb and measures what is left of them. A comb is built
 * for one sample rate, given a mains frequency and a top frequency by Tune, then fed block by
 * block through Filtered. Its notches carry state from block to block, so a test that sends a
 * second signal through the same comb calls Reset first, which clears that state but keeps the
 * tuning. Notch depth is read from the second half of a signal, once the notches have settled.
 */
#include "hosts/stages/HumComb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "StageSignals.h"
#include "platform/SysUtils.h"

using namespace stagetest;

namespace {

// AData is taken by value and filtered in place, so the caller's signal stays as it was for
// comparison. The last block is cut to what is left. ABlock must be above zero, or pos would not
// advance.
std::vector<float> Filtered(THumComb& AComb, std::vector<float> AData, int32_t ABlock) {
    for (size_t pos = 0; pos < AData.size(); pos += size_t(ABlock))
        AComb.Process(AData.data() + pos, int32_t(std::min<size_t>(size_t(ABlock), AData.size() - pos)));
    return AData;
}

}  // namespace

TEST(HumComb, HarmonicsReachTheTopHeldBelowNyquist) {
    const struct {
        int32_t Rate;
        double Mains, Top;
        // Harmonics at or below the top: 3650 / 50 = 73 counts the one exactly on it, 3650 / 60 =
        // 60.8 gives 60, and a mains of 0 gives none.
        int32_t Count;
    } cases[] = {
        {16000, 50, 3650, 73}, {16000, 60, 3650, 60}, {8000, 50, 8000, 72},  // 0.45 * 8000 = 3600
        {48000, 60, 100, 1},   {48000, 50, 49, 0},    {16000, 0, 3000, 0},
    };
    // The cases share these combs, so each Tune has to replace the earlier count: comb16 goes from
    // 73 to 60 and then to 0.
    THumComb comb16(16000), comb8(8000), comb48(48000);
    for (const auto& c : cases) {
        THumComb& comb = c.Rate == 16000 ? comb16 : c.Rate == 8000 ? comb8 : comb48;
        comb.Tune(c.Mains, c.Top);
        EXPECT_EQ(comb.HarmonicCount(), c.Count) << c.Rate << " Hz, mains " << c.Mains << ", top " << c.Top;
    }
}

// Every harmonic sinks to the rounding floor once the notches have settled; a line halfway
// between two harmonics passes as it is, and one half the width off a harmonic is at -3 dB.
TEST(HumComb, NotchesAreDeepNarrowAndWhereTheyShouldBe) {
    const struct {
        int32_t Rate;
        double Mains;
    } cases[] = {{8000, 50}, {16000, 50}, {16000, 60}, {44100, 60}, {48000, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Rate << " Hz, mains " << c.Mains);
        THumComb comb(c.Rate);
        const double top = 3400.0;
        comb.Tune(c.Mains, top);
        const int32_t k = comb.HarmonicCount();
        std::vector<float> in(size_t(4 * c.Rate));
        for (int32_t h = 1; h <= k; ++h) AddTone(in, c.Rate, c.Mains * h, FromDbfs(-40.0), 0.3 * h);
        // With 50 Hz mains, between is 225 Hz and offWidth lies half a notch width above 350 Hz.
        const double between = c.Mains * 4.5, offWidth = c.Mains * 7 + THumComb::DefaultWidthHz / 2;
        std::vector<float> probe(in.size());
        AddTone(probe, c.Rate, between, FromDbfs(-50.0));
        std::vector<float> edge(in.size());
        AddTone(edge, c.Rate, offWidth, FromDbfs(-50.0));

        const std::vector<float> out = Filtered(comb, in, 4096);
        const size_t first = size_t(2 * c.Rate), count = size_t(2 * c.Rate);  // after 20 time constants
        for (int32_t h = 1; h <= k; ++h)
            ASSERT_LT(Dbfs(ToneAmplitude(out, c.Rate, c.Mains * h, first, count)), -140.0) << "harmonic " << h;
        comb.Reset();
        const std::vector<float> passed = Filtered(comb, probe, 4096);
        EXPECT_NEAR(Dbfs(ToneAmplitude(passed, c.Rate, between, first, count)), -50.0, 0.1);
        comb.Reset();
        const std::vector<float> halved = Filtered(comb, edge, 4096);
        EXPECT_NEAR(Dbfs(ToneAmplitude(halved, c.Rate, offWidth, first, count)), -53.0, 0.5);
    }
}

// Mains frequency wanders a little; a notch a few hertz wide still takes most of it, by the
// first-order notch's law |H| = d / sqrt(d^2 + (W/2)^2) at d Hz off.
TEST(HumComb, MainsSlightlyOffSinksByTheNotchLaw) {
    const int32_t rate = 16000;
    THumComb comb(rate);
    comb.Tune(50.0, 3400.0);
    const double off[] = {50.05, 150.15, 250.5, 351.4};
    std::vector<float> in(size_t(4 * rate));
    for (double f : off) AddTone(in, rate, f, FromDbfs(-40.0));
    const std::vector<float> out = Filtered(comb, in, 1000);
    const size_t first = size_t(2 * rate), count = size_t(2 * rate);
    for (double f : off) {
        // For 351.4 Hz the nearest harmonic is 50 * round(7.028) = 350, so d is 1.4 Hz. The
        // smaller d is, the deeper the tone sinks.
        const double d = f - 50.0 * std::round(f / 50.0), half = THumComb::DefaultWidthHz / 2;
        const double expected = -40.0 + 20.0 * std::log10(std::fabs(d) / std::hypot(d, half));
        EXPECT_NEAR(Dbfs(ToneAmplitude(out, rate, f, first, count)), expected, 1.0) << f << " Hz";
    }
}

TEST(HumComb, OffPassesSamplesUntouched) {
    THumComb comb(16000);
    std::vector<float> in = Syllables(16000, 0.5, -6.0);
    // With no Tune call the comb is off, so the infinity comes out in its own place and the
    // samples after it stay exact.
    in[10] = std::numeric_limits<float>::infinity();
    const std::vector<float> out = Filtered(comb, in, 100);
    EXPECT_EQ(std::vector<float>(out.begin() + 11, out.end()), std::vector<float>(in.begin() + 11, in.end()));
    EXPECT_TRUE(std::isinf(out[10]));
}

TEST(HumComb, OutputDoesNotDependOnTheBlockSize) {
    const int32_t rate = 16000;
    std::vector<float> in = Syllables(rate, 1.0, -6.0);
    AddTone(in, rate, 60.0, FromDbfs(-30.0));
    THumComb comb(rate);
    comb.Tune(60.0, 3400.0);
    // One call over the whole signal is the reference. The match below is exact, so the state
    // handed on between calls may not depend on where the signal is split.
    const std::vector<float> expected = Filtered(comb, in, int32_t(in.size()));
    for (int32_t block : {1, 13, 4096}) {
        comb.Reset();
        EXPECT_EQ(Filtered(comb, in, block), expected) << "blocks of " << block;
    }
}

// Hundreds of notches over the whole band stay stable on noise, and take away about their
// share of it: a notch W wide at -3 dB takes pi/2 W of a white noise's bandwidth.
TEST(HumComb, ManyNotchesStayStable) {
    const int32_t rate = 48000;
    THumComb comb(rate);
    comb.Tune(50.0, rate);
    // The top is held at 0.45 * 48000 = 21600 Hz, and 21600 / 50 = 432.
    ASSERT_EQ(comb.HarmonicCount(), 432);
    std::vector<float> in(size_t(20 * rate));
    AddNoise(in, FromDbfs(-20.0), 9);
    std::vector<float> out = Filtered(comb, in, 7426);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    const double loss = Dbfs(Rms(in, 0, in.size())) - Dbfs(Rms(out, 0, out.size()));
    const double share = 432 * Pi / 2 * THumComb::DefaultWidthHz / (rate / 2.0);
    // Taking away a share s of the power costs -10 log10(1 - s) dB, so a share of 0.1 would allow
    // 0.22 to 0.97 dB here. The upper bound needs share * 2 below 1, or the logarithm has no
    // finite value.
    EXPECT_GT(loss, -10.0 * std::log10(1.0 - share / 2));
    EXPECT_LT(loss, -10.0 * std::log10(1.0 - share * 2));
}

TEST(HumComb, NonFiniteSamplesDoNotPoisonTheNotches) {
    const int32_t rate = 8000;
    THumComb comb(rate);
    comb.Tune(50.0, 3400.0);
    std::vector<float> in = Syllables(rate, 2.0, -6.0);
    // A tuned comb, unlike one that is off, has to keep these out of its output: a NaN left in a
    // notch's state would spoil the samples that follow.
    in[500] = std::numeric_limits<float>::quiet_NaN();
    in[900] = -std::numeric_limits<float>::infinity();
    const std::vector<float> out = Filtered(comb, in, 256);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(Rms(out, out.size() - 4000, 4000), 0.0);
}

TEST(HumComb, RefusesSettingsOutOfBounds) {
    EXPECT_THROW(THumComb(999), Exception);
    EXPECT_THROW(THumComb(16000, 0.5), Exception);
    EXPECT_THROW(THumComb(16000, 50.0, 0.0), Exception);
    // NaN makes ordered comparisons false, so a plain check for a width at or below zero would let
    // it in.
    EXPECT_THROW(THumComb(16000, 50.0, std::numeric_limits<double>::quiet_NaN()), Exception);
    THumComb comb(16000, 50.0);
    comb.Tune(40.0, 3400.0);  // below the room made for it: held at the lowest
    EXPECT_EQ(comb.MainsHz(), 50.0);
}
