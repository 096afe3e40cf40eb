// The command's warnings about a profile: one per key the object ignores or that makes the
// output silent or inverted, with its line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hosts/cli/ProfileLint.h"

namespace fs = std::filesystem;

namespace {

// Writes a profile text to a temporary file, lints it and compares the warnings one by one, in the
// order they come back, with a table of line, key and part of the reason. ExpectWarnings does this
// for the tests that bring their own text; the test of the example profiles calls LintProfile
// directly and expects an empty list. The reason is matched as a substring, so its wording may
// grow around the quoted part.
struct TExpected {
    int Line;
    const char* Key;
    const char* Why;  // a part of the reason
};

void ExpectWarnings(const std::string& AText, int32_t ARate, std::vector<TExpected> AExpected) {
    const fs::path path = fs::temp_directory_path() / ("sonvar-lint-" + std::to_string(getpid()) + ".ini");
    // Binary mode keeps each \r\n as written. The unnamed stream closes at the end of this
    // statement, so the whole text is on disk before LintProfile opens it.
    std::ofstream(path, std::ios::binary) << AText;
    const std::vector<TProfileWarning> got = LintProfile(path.string(), ARate);
    // Removed before the first assertion, because a failing ASSERT_EQ returns from here at once
    // and would leave the file behind.
    fs::remove(path);
    std::string all;
    for (const TProfileWarning& w : got) all += FormatProfileWarning("p.ini", w) + "\n";
    // The loop indexes both lists with one counter, so the sizes must agree first. A failure
    // leaves only this helper; the caller goes on with its next case.
    ASSERT_EQ(got.size(), AExpected.size()) << all;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Line, AExpected[i].Line) << all;
        EXPECT_EQ(got[i].Key, AExpected[i].Key) << all;
        EXPECT_NE(got[i].Why.find(AExpected[i].Why), std::string::npos) << all;
    }
}

}  // namespace

TEST(ProfileLint, EveryIgnoredOrSuspiciousKeyOnItsLine) {
    ExpectWarnings("; every fault at once\r\n"
                   "Band0=1\r\n"
                   "[equalizer]\r\n"
                   "Band0=nan\r\n"
                   "Band1=3\r\n"
                   "BAND1=4\r\n"
                   "Band7=2\r\n"
                   "Enabled=0\r\n"
                   "[Filter]\r\n"
                   "CutoffLo=300Hz\r\n"
                   "[Clipper]\r\n"
                   "ClipThreshold=0\r\n"
                   "Compression=-1\r\n"
                   "Enabled=true\r\n"
                   "Enabled=1\r\n"
                   "[Output]\r\n"
                   "Gain=0.5\r\n"
                   "[Extra]\r\n"
                   "Foo=bar\r\n",
                   0,
                   {{2, "Band0", "belongs to no section"},
                    {4, "Band0", "is not a number"},
                    {6, "BAND1", "the value on line 5 is used"},
                    {7, "Band7", "is not a key of [equalizer]"},
                    {10, "CutoffLo", "is not a whole number"},
                    {12, "ClipThreshold", "must be a level above 0"},
                    {13, "Compression", "louder input comes out quieter"},
                    {14, "Enabled", "is not 0 or 1"},
                    {15, "Enabled", "the value on line 14 is used"},
                    {17, "Gain", "changes no sample"},
                    {19, "Foo", "a section that is not read"}});
}

TEST(ProfileLint, SettingsThatSilenceTheOutput) {
    struct Case {
        const char* Text;
        int32_t Rate;
        std::vector<TExpected> Expected;
    };
    // A pass band whose edges meet is the common fault of the Filter cases. At 8000 Hz a CutoffLo
    // of 5000 is held to 4000, half the rate, and CutoffHi ends there too. The hexadecimal pair
    // reads as 500 and 3000 Hz, an ordinary band, so nothing is expected.
    const Case cases[] = {
        {"[Filter]\nCutoffHi=0\n", 0, {{2, "CutoffHi", "from 1 to 1 Hz, which passes nothing"}}},
        {"[Filter]\nCutoffLo=3000\nCutoffHi=2000\n", 0, {{3, "CutoffHi", "from 2000 to 2000 Hz"}}},
        // CutoffLo above CutoffHi raises CutoffHi to it: no width either.
        {"[Filter]\nCutoffLo=3000\n", 0, {{2, "CutoffLo", "from 3000 to 3000 Hz"}}},
        {"[Filter]\nCutoffLo=5000\n", 8000, {{2, "CutoffLo", "from 4000 to 4000 Hz"}}},
        {"[Filter]\nCutoffLo=0x1F4\nCutoffHi=$BB8\n", 16000, {}},
        {"[Clipper]\nEnabled=1\n[Equalizer]\nEnabled=0\n", 0, {{4, "Enabled", "the filter path is always on"}}},
        {"[Clipper]\nEnabled=0\n[Equalizer]\nEnabled=0\n", 0, {}},
        {"[Clipper]\nGateThreshold=0\nCompression=-2\n", 0, {{3, "Compression", "must be positive with GateThreshold 0"}}},
        {"[Clipper]\nCompression=0\n", 0, {{2, "Compression", "other than 0"}}},
        {"[Output]\nGain=1\n", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        ExpectWarnings(c.Text, c.Rate, c.Expected);
    }
}

TEST(ProfileLint, ShippedProfilesAreClean) {
    // The path climbs two folders from the test data to reach the examples.
    for (const char* name : {"telephone.ini", "podcast.ini", "loud-room.ini"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(LintProfile(std::string(SONVAR_TEST_DATA) + "/../../examples/" + name, 16000).empty());
    }
}
