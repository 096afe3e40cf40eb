/*
 * Writes short profile texts to temporary files, has ReadStageSettings parse them and compares the
 * fields, or the refusal, with table rows. Two further tests need no file: one parses hum modes
 * from typed text and back, the other works out the top frequency for the hum comb. Text that is
 * not a number falls back to a default, while a number out of bounds throws.
 */
#include "hosts/stages/StageSettings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "hosts/stages/HumStage.h"
#include "platform/SysUtils.h"

namespace {

struct TProfile {
    explicit TProfile(const std::string& AText) {
        char name[] = "/tmp/sonvar-stage-profile-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        Path = name;
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before a test reads it.
        std::ofstream(Path) << AText;
    }
    ~TProfile() { std::remove(Path.c_str()); }
    std::string Path;
};

}  // namespace

// Values follow integer syntax: "-20dB" fails as a whole and leaves -15, 0x32 gives 50, and
// $FFFFFFF6 is the 32-bit pattern of -10.
TEST(StageSettings, ReadsOurSectionsAndKeepsDefaultsForWhatIsNotANumber) {
    const struct {
        const char* Text;
        bool Denoise;
        int32_t Depth, Hum;
    } cases[] = {
        {"", false, -15, 0},
        {"[Denoise]\nEnabled=1\n", true, -15, 0},
        {"[denoise]\nenabled=2\ndepth=-24\n[HUM]\nfrequency=60\n", true, -24, 60},
        {"[Denoise]\nEnabled=yes\nDepth=-20dB\n[Hum]\nFrequency=fifty\n", false, -15, 0},
        {"[Hum]\nFrequency=auto\n", false, -15, THumStage::Auto},
        {"[Hum]\nFrequency= AUTO \n", false, -15, THumStage::Auto},
        {"[Hum]\nFrequency=0x32\n", false, -15, 50},
        {"[Hum]\nFrequency=0\n[Denoise]\nDepth=$FFFFFFF6\n", false, -10, 0},
        {"[Filter]\nCutoffLo=300\n[Equalizer]\nBand0=-12\n", false, -15, 0},
    };
    for (const auto& c : cases) {
        TProfile p(c.Text);
        const TStageSettings s = ReadStageSettings(p.Path);
        EXPECT_EQ(s.Denoise, c.Denoise) << c.Text;
        EXPECT_EQ(s.DepthDb, c.Depth) << c.Text;
        EXPECT_EQ(s.Hum, c.Hum) << c.Text;
    }
}

TEST(StageSettings, KeysLeftOutKeepTheDefaultsGiven) {
    TProfile p("[Denoise]\nDepth=-30\n");
    TStageSettings given;
    given.Denoise = true;
    given.Hum = 60;
    const TStageSettings s = ReadStageSettings(p.Path, given);
    EXPECT_TRUE(s.Denoise);
    EXPECT_EQ(s.DepthDb, -30);
    EXPECT_EQ(s.Hum, 60);
    // A profile that cannot be opened is no error: the given settings come back.
    EXPECT_EQ(ReadStageSettings("/nonexistent/profile.ini", given).Hum, 60);
}

TEST(StageSettings, RefusesNumbersOutOfBoundsNamingTheKey) {
    const struct {
        const char* Text;
        const char* Key;
    } cases[] = {
        {"[Denoise]\nDepth=0\n", "[Denoise] Depth"},
        {"[Denoise]\nDepth=15\n", "[Denoise] Depth"},
        {"[Denoise]\nDepth=-91\n", "[Denoise] Depth"},
        {"[Hum]\nFrequency=55\n", "[Hum] Frequency"},
        {"[Hum]\nFrequency=-1\n", "[Hum] Frequency"},
    };
    for (const auto& c : cases) {
        TProfile p(c.Text);
        try {
            ReadStageSettings(p.Path);
            ADD_FAILURE() << "accepted: " << c.Text;
        } catch (const Exception& e) {
            // The message must name both the key and the profile's path.
            EXPECT_NE(std::string(e.what()).find(c.Key), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(p.Path), std::string::npos) << e.what();
        }
    }
}

TEST(StageSettings, HumModesAsTyped) {
    const struct {
        const char* Text;
        int32_t Mode;
    } good[] = {{"50", 50}, {"60", 60}, {"0", 0}, {"off", 0}, {"Auto", THumStage::Auto}, {" auto", THumStage::Auto}};
    for (const auto& c : good) {
        EXPECT_EQ(ParseHumMode(c.Text), c.Mode) << c.Text;
        // The text made from a mode must parse back to it, though "0" and "off" share mode 0.
        EXPECT_EQ(ParseHumMode(HumModeText(c.Mode)), c.Mode) << c.Text;
    }
    for (const char* bad : {"", "55", "50Hz", "on", "-1", "автоматически"}) EXPECT_THROW(ParseHumMode(bad), Exception) << bad;
}

TEST(StageSettings, HumTopFollowsTheBand) {
    // Four bins of rate / size are added to the cutoff: 4 * 16000 / 256 = 250, so 3400 gives 3650.
    // With the band off, the result is half the rate.
    EXPECT_DOUBLE_EQ(HumTopHz(16000, 3400, true, 256), 3650.0);
    EXPECT_DOUBLE_EQ(HumTopHz(16000, 9000, true, 256), 8250.0);  // the engine holds the cutoff at 8000
    EXPECT_DOUBLE_EQ(HumTopHz(48000, 2700, true, 1024), 2887.5);
    EXPECT_DOUBLE_EQ(HumTopHz(48000, 2700, false, 256), 24000.0);
}
