// `sonvar process --denoise[=DB] --hum MODE` and the profile's [Denoise] and [Hum]: what the
// command takes, refuses and reports, and how the stages' latency enters the alignment.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../CommandRunner.h"
#include "../TestAudio.h"

namespace fs = std::filesystem;
using testcmd::Quote;

namespace {

// Gives each test its own temporary directory with a fresh in.wav, and removes it afterwards. Runs
// made within one test share the same out.wav.
class StageCommand : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/sonvar-stage-command-XXXXXX";
        // mkdtemp writes the final name over the X's, so dir has to be a writable array. FDir is
        // set only once the directory exists, since TearDown deletes whatever it names.
        ASSERT_NE(mkdtemp(dir), nullptr);
        FDir = dir;
        // Stereo, 16 kHz, 3 s: the stages run on both channels.
        testaudio::WriteSound(Path("in.wav"),
                              testaudio::VoiceWithHum(16000, 2, 3.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.05));
    }
    void TearDown() override { fs::remove_all(FDir); }

    std::string Path(const std::string& AName) const { return (fs::path(FDir) / AName).string(); }
    std::string Profile(const std::string& AName, const std::string& AText) const {
        // The temporary stream closes at the end of this statement, so the profile is complete on
        // disk before the command reads it.
        std::ofstream(Path(AName)) << AText;
        return Path(AName);
    }
    // AOptions goes into the shell command as it is, so it can hold several options; callers quote
    // any paths in it themselves.
    testcmd::TResult Process(const std::string& AOptions) const {
        return testcmd::Run(testcmd::Sonvar() + " process " + Quote(Path("in.wav")) + " " + Quote(Path("out.wav")) +
                            " --no-progress " + AOptions);
    }

    std::string FDir;
};

}  // namespace

TEST_F(StageCommand, OptionsAndProfileKeysGiveTheStagesTheSummaryNames) {
    // The base for the override cases below, where command options win over profile keys. A bare
    // --denoise goes back to -15 dB instead of keeping the profile's -20, --denoise=0 turns the
    // stage off, and --hum 0 or off does the same for the comb, each leaving the other stage
    // alone.
    const std::string denoiseOn = Profile("denoise.ini", "[Denoise]\nEnabled=1\nDepth=-20\n[Hum]\nFrequency=60\n");
    const struct {
        std::string Options;
        const char* Expected;  // in the summary line; nullptr: no stage is named
        const char* Absent;
    } cases[] = {
        {"", nullptr, "denoised"},
        {"--denoise", "; denoised, -15 dB", "hum"},
        {"--denoise=-30", "; denoised, -30 dB", "hum"},
        {"--hum 50", "; 50 Hz hum notched", "denoised"},
        {"--hum auto", "; 50 Hz hum notched (found)", "denoised"},
        {"--profile " + Quote(denoiseOn), "; denoised, -20 dB; 60 Hz hum notched", "found"},
        {"--profile " + Quote(denoiseOn) + " --denoise=0 --hum 0", nullptr, "denoised"},
        {"--profile " + Quote(denoiseOn) + " --hum off", "; denoised, -20 dB", "hum"},
        {"--profile " + Quote(denoiseOn) + " --denoise", "; denoised, -15 dB; 60 Hz", "found"},
        // The examples that use the sections: the command reads them and warns of nothing.
        {"--profile " + Quote(std::string(SONVAR_SOURCE_DIR) + "/examples/podcast.ini"),
         "; denoised, -15 dB; 50 Hz hum notched (found)", "warning"},
        {"--profile " + Quote(std::string(SONVAR_SOURCE_DIR) + "/examples/loud-room.ini"),
         "; denoised, -20 dB; 50 Hz hum notched (found)", "warning"},
    };
    for (const auto& c : cases) {
        const testcmd::TResult r = Process(c.Options);
        EXPECT_EQ(r.Status, 0) << c.Options << "\n" << r.Output;
        if (c.Expected) EXPECT_NE(r.Output.find(c.Expected), std::string::npos) << c.Options << "\n" << r.Output;
        // Absent is looked for in the whole output, not just the summary line, which is how the
        // example profiles are checked for warnings.
        EXPECT_EQ(r.Output.find(c.Absent), std::string::npos) << c.Options << "\n" << r.Output;
        // 3 s at 16000 Hz: the stages' latency must not change the length of OUT.
        EXPECT_EQ(testaudio::ReadSound(Path("out.wav")).Frames(), 48000) << c.Options;
    }
}

TEST_F(StageCommand, BadValuesAreRefusedAndNothingIsWritten) {
    const struct {
        std::string Options;
        // A bad option ends with status 2 and a bad profile value with 5; the message has to name
        // the option, or the section and key.
        int Status;
        const char* Says;
    } cases[] = {
        {"--denoise=5", 2, "--denoise"},
        {"--denoise=-91", 2, "--denoise"},
        {"--denoise=deep", 2, "--denoise"},
        {"--hum 55", 2, "--hum"},
        {"--hum", 2, "--hum"},
        {"--profile " + Quote(Profile("depth.ini", "[Denoise]\nEnabled=1\nDepth=3\n")), 5, "[Denoise] Depth"},
        {"--profile " + Quote(Profile("hum.ini", "[Hum]\nFrequency=55\n")), 5, "[Hum] Frequency"},
    };
    for (const auto& c : cases) {
        const testcmd::TResult r = Process(c.Options);
        EXPECT_EQ(r.Status, c.Status) << c.Options << "\n" << r.Output;
        EXPECT_NE(r.Output.find(c.Says), std::string::npos) << c.Options << "\n" << r.Output;
        // The directory starts without an out.wav and no case here may create one, so this check
        // holds for each run in turn.
        EXPECT_FALSE(fs::exists(Path("out.wav"))) << c.Options;
    }
}

// The suppressor's two frames (160 samples at 16 kHz) join the filter's delay: --keep-delay
// keeps them, and without it OUT still lines up with IN (the measurement suite checks the lag).
TEST_F(StageCommand, TheSuppressorsLatencyJoinsTheDelay) {
    const testcmd::TResult plain = Process("--keep-delay");
    // This run has to come second: both write out.wav, and the length check at the end reads the
    // denoised one.
    const testcmd::TResult denoised = Process("--keep-delay --denoise");
    ASSERT_EQ(plain.Status, 0) << plain.Output;
    ASSERT_EQ(denoised.Status, 0) << denoised.Output;
    // Reads the number after "delay of ", which is 9 characters long; stoi stops at the first
    // character that is not a digit. Without the phrase it gives -1, and if both outputs lacked it
    // the comparison would still fail, as -1 is not 159.
    const auto kept = [](const std::string& AText) {
        const size_t at = AText.find("delay of ");
        return at == std::string::npos ? -1 : std::stoi(AText.substr(at + 9));
    };
    EXPECT_EQ(kept(denoised.Output), kept(plain.Output) + 160) << plain.Output << denoised.Output;
    // With --keep-delay the delay stays in OUT, which is longer than the 48000 frames of IN by
    // that amount.
    EXPECT_EQ(testaudio::ReadSound(Path("out.wav")).Frames(), 48000 + kept(denoised.Output));
}
