#include "hosts/stages/VoiceStages.h"

#include <gtest/gtest.h>

#include <vector>

#include "StageSignals.h"
#include "platform/SysUtils.h"

using namespace stagetest;

namespace {
std::vector<float> Filtered(TVoiceStages& AStages, std::vector<float> AData, int32_t ABlock) {
    for (size_t pos = 0; pos < AData.size(); pos += size_t(ABlock))
        AStages.Process(AData.data() + pos, int32_t(std::min<size_t>(size_t(ABlock), AData.size() - pos)));
    return AData;
}
}  // namespace

// A live host keeps the suppressor's latency whether it is on or not; a file host without it
// adds none.
TEST(VoiceStages, LatencyIsTheSuppressorsWheneverItIsPresent) {
    TVoiceStages live(16000, true), file(16000, false);
    EXPECT_EQ(live.Latency(), 160);
    EXPECT_FALSE(live.Denoising());
    EXPECT_EQ(file.Latency(), 0);
    TStageSettings s;
    s.Denoise = true;
    live.Apply(s, 3650.0);
    EXPECT_TRUE(live.Denoising());
    EXPECT_EQ(live.Latency(), 160);
    EXPECT_THROW(file.Apply(s, 3650.0), Exception);
    s.Denoise = false;
    s.Hum = 55;
    EXPECT_THROW(live.Apply(s, 3650.0), Exception);
    s.Hum = 0;
    s.DepthDb = 0;
    EXPECT_THROW(live.Apply(s, 3650.0), Exception);
}

// Everything off, the stages are a pure delay; the comb runs first, on the samples as given.
TEST(VoiceStages, CombThenSuppressor) {
    const int32_t rate = 16000;
    std::vector<float> in = Syllables(rate, 3.0, -8.0);
    AddTone(in, rate, 250.0, FromDbfs(-40.0));
    TVoiceStages off(rate, true);
    const std::vector<float> delayed = Filtered(off, in, 1000);
    const size_t lag = size_t(off.Latency());
    for (size_t n = lag; n < in.size(); ++n) ASSERT_EQ(delayed[n], in[n - lag]) << n;

    TStageSettings s;
    s.Hum = 50;
    TVoiceStages combOnly(rate, false);
    combOnly.Apply(s, 3650.0);
    const std::vector<float> combed = Filtered(combOnly, in, 1000);
    TVoiceStages both(rate, true);
    both.Apply(s, 3650.0);
    const std::vector<float> out = Filtered(both, in, 1000);
    for (size_t n = lag; n < in.size(); ++n) ASSERT_EQ(out[n], combed[n - lag]) << n;
}
