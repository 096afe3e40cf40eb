/*
 * Checks how mains hum is recognised, first by THumDetector alone and then by THumStage, which
 * acts on the answer. A detector is built for a sample rate and a number of frames, takes samples
 * through Add until Done, and reports 50, 60 or 0 for no hum. Detectors of separate channels can
 * be merged into one verdict. In Auto the stage passes samples through while it listens, then
 * notches the mains it found; with a fixed mode it has its mains at once.
 */
#include "hosts/stages/HumDetector.h"
#include "hosts/stages/HumStage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../TestAudio.h"
#include "StageSignals.h"
#include "platform/SysUtils.h"

using namespace stagetest;

namespace {

// Feeds blocks until the detector has its DefaultSeconds of sound or the data runs out, so
// anything later in AData has no say in the result.
int32_t Detect(const std::vector<float>& AData, int32_t ARate, int32_t ABlock = 512) {
    THumDetector d(ARate, int64_t(THumDetector::DefaultSeconds * ARate));
    for (size_t pos = 0; pos < AData.size() && !d.Done(); pos += size_t(ABlock))
        d.Add(AData.data() + pos, int32_t(std::min<size_t>(size_t(ABlock), AData.size() - pos)));
    return d.MainsHz();
}

// Only channel 0 is read.
std::vector<float> Lane(const testaudio::TSound& ASound) {
    std::vector<float> out(size_t(ASound.Frames()));
    for (int64_t n = 0; n < ASound.Frames(); ++n) out[size_t(n)] = float(ASound.At(n, 0) * FullScale);
    return out;
}

}  // namespace

TEST(HumDetector, TellsFiftyFromSixtyFromNone) {
    const int32_t rate = 16000;
    const struct {
        const char* Name;
        double Mains;     // 0: no hum
        double HumDbfs;   // level of each of its first harmonics
        int32_t Expected;
    } cases[] = {
        {"50 Hz under a voice", 50.0, -45.0, 50},
        {"60 Hz under a voice", 60.0, -45.0, 60},
        {"50 Hz running a little fast", 50.08, -45.0, 50},
        {"60 Hz running a little slow", 59.93, -45.0, 60},
        {"faint 60 Hz", 60.0, -65.0, 60},
        {"a voice and hiss only", 0.0, 0.0, 0},
    };
    for (const auto& c : cases) {
        std::vector<float> x = Syllables(rate, 3.0, -8.0);
        AddNoise(x, FromDbfs(-50.0), 4);
        // The level drops 3 dB with each harmonic: -45 gives -48, -51, -54 and -57 dBFS, while the
        // faint case starts at -68, well under the noise added at -50.
        if (c.Mains > 0)
            for (int h = 1; h <= 4; ++h) AddTone(x, rate, c.Mains * h, FromDbfs(c.HumDbfs - 3.0 * h), h);
        EXPECT_EQ(Detect(x, rate), c.Expected) << c.Name;
    }
    // All zeros give no power to compare, and that has to count as no hum.
    EXPECT_EQ(Detect(std::vector<float>(size_t(3 * rate)), rate), 0) << "digital silence";
}

TEST(HumDetector, FindsTheHumOfTheRecordedFixtures) {
    const std::string files[] = {std::string(SONVAR_TEST_DATA) + "/voice.wav",
                                 std::string(SONVAR_TEST_DATA) + "/../../examples/demo-voice.wav"};
    for (const std::string& f : files) {
        const testaudio::TSound s = testaudio::ReadSound(f);
        EXPECT_EQ(Detect(Lane(s), s.SampleRate), 50) << f;
    }
}

// Channels are merged by their powers: hum plain in one channel decides for both.
TEST(HumDetector, MergedChannelsDecideTogether) {
    const int32_t rate = 8000;
    const int64_t frames = int64_t(THumDetector::DefaultSeconds * rate);
    // humming starts as a copy of quiet, so the 60 Hz tone is the only difference between the two
    // channels.
    std::vector<float> quiet = Syllables(rate, 2.0, -8.0), humming = quiet;
    AddTone(humming, rate, 60.0, FromDbfs(-40.0));
    THumDetector a(rate, frames), b(rate, frames);
    EXPECT_EQ(a.Add(quiet.data(), int32_t(quiet.size()) + 100), frames);  // takes only what it wants
    b.Add(humming.data(), int32_t(humming.size()));
    EXPECT_TRUE(a.Done());
    EXPECT_EQ(a.MainsHz(), 0);
    // a is already done and has answered 0; merging still adds b's powers and changes the verdict.
    a.Merge(b);
    EXPECT_EQ(a.MainsHz(), 60);
}

// Auto listens through the first seconds, passing the samples as they are, then notches what
// it found.
TEST(HumStage, AutoListensThenNotches) {
    const int32_t rate = 16000;
    std::vector<float> in(size_t(5.5 * rate));
    AddNoise(in, FromDbfs(-90.0), 8);  // a floor for the detector, under what is read below
    AddTone(in, rate, 60.0, FromDbfs(-40.0));
    AddTone(in, rate, 180.0, FromDbfs(-45.0));
    THumStage stage(rate);
    stage.Configure(THumStage::Auto, 3400.0);
    EXPECT_TRUE(stage.Listening());
    std::vector<float> out = in;
    // 999 does not divide a second of 16000 samples, so a listening span of a few whole seconds
    // ends inside a block. The samples up to that point must still come out exactly as they went
    // in.
    for (size_t pos = 0; pos < out.size(); pos += 999)
        stage.Process(out.data() + pos, int32_t(std::min<size_t>(999, out.size() - pos)));
    EXPECT_FALSE(stage.Listening());
    EXPECT_EQ(stage.MainsHz(), 60);
    const size_t listened = size_t(THumDetector::DefaultSeconds * rate);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + long(listened)),
              std::vector<float>(in.begin(), in.begin() + long(listened)));
    const size_t first = size_t(3.5 * rate), count = size_t(2 * rate);
    EXPECT_LT(Dbfs(ToneAmplitude(out, rate, 60.0, first, count)), -120.0);
    EXPECT_LT(Dbfs(ToneAmplitude(out, rate, 180.0, first, count)), -120.0);
    // 90 Hz lies halfway between two harmonics and holds only the noise floor, which should pass
    // nearly unchanged.
    EXPECT_NEAR(Dbfs(ToneAmplitude(out, rate, 90.0, first, count)), Dbfs(ToneAmplitude(in, rate, 90.0, first, count)), 3.0);

    // Reset forgets the mains found and listens again, unlike the comb's own Reset, which keeps
    // its tuning.
    stage.Reset();
    EXPECT_TRUE(stage.Listening());
    EXPECT_EQ(stage.MainsHz(), 0);
}

TEST(HumStage, FixedModesAndRefusals) {
    THumStage stage(16000);
    stage.Configure(50, 1000.0);
    EXPECT_EQ(stage.MainsHz(), 50);
    EXPECT_FALSE(stage.Listening());
    stage.Configure(0, 1000.0);
    EXPECT_EQ(stage.MainsHz(), 0);
    // Neither a harmonic such as 100 nor a value between the two mains frequencies is rounded to a
    // valid mode.
    for (int32_t bad : {1, 55, -2, 100}) EXPECT_THROW(stage.Configure(bad, 1000.0), Exception) << bad;
}
