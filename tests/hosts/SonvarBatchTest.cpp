// build/sonvar process --out-dir: many files at once, each exactly as a run of its own would
// clean it, and a failing file that stops nothing but itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "CommandRunner.h"
#include "TestAudio.h"

namespace fs = std::filesystem;
using namespace testaudio;
using testcmd::Quote;
using testcmd::Sonvar;

namespace {

// Runs the built command as a user would and judges it by its exit status, its printed text and
// the files it leaves. Each test gets a folder tree of its own, with inputs under in and results
// under out, which is deleted afterwards. One test compares a batch with single runs of the same
// files, sample for sample; the other changes the extension and then walks through command lines
// that must be refused.
class SonvarBatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests apart even when they run at the
        // same time.
        FDir = fs::temp_directory_path() / ("sonvar-batch-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(FDir / "in" / "other");
        // The output folder has to exist beforehand: the command refuses a missing one with status
        // 4.
        fs::create_directories(FDir / "out");
    }
    void TearDown() override { fs::remove_all(FDir); }
    std::string Path(const std::string& AName) const { return (FDir / AName).string(); }
    size_t Count(const std::string& AFolder) const {
        size_t n = 0;
        // Looks at one level only and skips folders, so in/other and its contents never count
        // towards in.
        for (auto& e : fs::directory_iterator(FDir / AFolder)) n += e.is_regular_file();
        return n;
    }
    static size_t Lines(const std::string& AText, const std::string& AWith) {
        size_t n = 0;
        // Counts occurrences, not lines: two matches on one line count twice.
        for (size_t at = AText.find(AWith); at != std::string::npos; at = AText.find(AWith, at + 1)) ++n;
        return n;
    }
    fs::path FDir;
};

}  // namespace

TEST_F(SonvarBatch, EveryFileAsOnItsOwnAndFailuresStopOnlyThemselves) {
    struct Input {
        const char* Name;
        int Rate, Channels, Format;
    };
    const Input good[] = {
        {"in/a.wav", 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"in/b.wav", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT},  // its channels in parallel
        {"in/c.flac", 44100, 3, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"in/d.wav", 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    };
    std::string args;
    for (const Input& g : good) {
        WriteSound(Path(g.Name), VoiceWithHum(g.Rate, g.Channels, 0.6, g.Format));
        args += " " + Quote(Path(g.Name));
    }
    std::ofstream(Path("in/text.wav")) << "not a sound file\n";
    // Lasts 0.2 s against the 0.6 s of in/a.wav, so if it replaced out/a.wav the sample comparison
    // at the end would show it.
    WriteSound(Path("in/other/a.wav"), VoiceWithHum(16000, 1, 0.2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // Not audio (3), missing (3), and a second a.wav whose OUT would overwrite the first's (4).
    args += " " + Quote(Path("in/text.wav")) + " " + Quote(Path("in/missing.wav")) + " " + Quote(Path("in/other/a.wav"));

    // Seven files go to three jobs, with the failing ones last on the command line.
    testcmd::TResult r = testcmd::Run(Sonvar() + " process --out-dir " + Quote(Path("out")) + " -j 3" + args);
    EXPECT_EQ(r.Status, 4) << r.Output;  // the worst of 3 and 4
    // Only the four good files print this summary; a failed file prints its error instead.
    EXPECT_EQ(Lines(r.Output, " real time; "), 4u) << r.Output;  // one summary line per file
    EXPECT_EQ(Lines(r.Output, "is not a sound file"), 1u) << r.Output;
    EXPECT_EQ(Lines(r.Output, "cannot open input"), 1u) << r.Output;
    EXPECT_EQ(Lines(r.Output, "is also the output of"), 1u) << r.Output;
    EXPECT_EQ(Count("out"), 4u);  // the four outputs, no temporary file left

    for (const Input& g : good) {
        SCOPED_TRACE(g.Name);
        const std::string name = fs::path(g.Name).filename().string();
        // The single results go beside the out folder under a prefix, so they cannot overwrite the
        // batch's. The kept extension gives both runs the same kind of output file.
        ASSERT_EQ(testcmd::Run(Sonvar() + " process " + Quote(Path(g.Name)) + " " + Quote(Path("alone-" + name))).Status, 0);
        const TSound alone = ReadSound(Path("alone-" + name)), batch = ReadSound(Path("out/" + name));
        EXPECT_EQ(batch.Format, alone.Format);
        // Exact equality: neither the number of jobs nor the files processed alongside may change
        // a sample.
        EXPECT_EQ(batch.Samples, alone.Samples);
    }
}

TEST_F(SonvarBatch, ExtensionAndRefusals) {
    WriteSound(Path("in/a.wav"), VoiceWithHum(16000, 1, 0.3, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    testcmd::TResult r =
        testcmd::Run(Sonvar() + " process --out-dir " + Quote(Path("out")) + " --ext flac " + Quote(Path("in/a.wav")));
    ASSERT_EQ(r.Status, 0) << r.Output;
    // The mask drops the sample format, so only the container is compared: WAV went in, FLAC must
    // come out.
    EXPECT_EQ(ReadSound(Path("out/a.flac")).Format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);

    struct Case {
        const char* Name;
        std::string Args;
        int Status;
        const char* Message;
    };
    // Status 2 marks a command line that makes no sense by itself, such as -j without a folder or
    // a count of 0. Status 4 marks one that is well formed but whose output cannot be used.
    const Case cases[] = {
        {"no such folder", "--out-dir " + Quote(Path("nope")) + " " + Quote(Path("in/a.wav")), 4, "is not a folder"},
        {"jobs without a folder", "-j 2 " + Quote(Path("in/a.wav")) + " " + Quote(Path("x.wav")), 2, "--out-dir"},
        {"ext without a folder", "--ext flac " + Quote(Path("in/a.wav")) + " " + Quote(Path("x.wav")), 2, "--out-dir"},
        {"a path for an extension", "--out-dir " + Quote(Path("out")) + " --ext ../x.wav " + Quote(Path("in/a.wav")), 2,
         "--ext takes an extension"},
        {"no jobs", "--out-dir " + Quote(Path("out")) + " -j 0 " + Quote(Path("in/a.wav")), 2, "-j"},
        {"three files without a folder", Quote(Path("in/a.wav")) + " " + Quote(Path("x.wav")) + " " + Quote(Path("y.wav")),
         2, "IN and OUT"},
        // OUT would be IN itself: that file fails, as any OUT that is its IN does.
        {"out is in", "--out-dir " + Quote(Path("in")) + " " + Quote(Path("in/a.wav")), 4, "is the input file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        r = testcmd::Run(Sonvar() + " process " + c.Args);
        // EXPECT rather than ASSERT, so one wrong case does not hide the ones after it.
        EXPECT_EQ(r.Status, c.Status) << r.Output;
        EXPECT_NE(r.Output.find(c.Message), std::string::npos) << r.Output;
    }
    // The one file is a.flac from the successful run above; no refused command may add to it.
    EXPECT_EQ(Count("out"), 1u);
    // Still the single a.wav: the run whose output would have been its own input left no temporary
    // file beside it.
    EXPECT_EQ(Count("in"), 1u);
    EXPECT_FALSE(fs::exists(Path("x.wav")));
}
