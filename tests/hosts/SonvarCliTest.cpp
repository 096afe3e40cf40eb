// build/sonvar end to end, through the module, on generated recordings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "CommandRunner.h"
#include "TestAudio.h"

namespace fs = std::filesystem;
using namespace testaudio;
using testcmd::Quote;
using testcmd::Sonvar;

namespace {

// Gives each test a folder of its own and runs the built command there through a shell. A test
// writes its generated sounds and profiles under that folder first, starts the command with
// Process or testcmd::Run, then judges the run by its exit status, its printed text and the files
// it left. Nothing but the folder is shared between the helpers, so a test that loops over cases
// reuses the same file names and overwrites them.
class SonvarCli : public ::testing::Test {
protected:
    // The process id and the test's name make the folder unique, so tests running at the same time
    // in separate processes cannot meet in one folder.
    void SetUp() override {
        FDir = fs::temp_directory_path() / ("sonvar-cli-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(FDir);
    }
    // Runs after a failed ASSERT too, since that only returns from the test body. remove_all
    // removes a symbolic link itself, not what it points to.
    void TearDown() override { fs::remove_all(FDir); }
    // The result is a plain path, not quoted: it serves the file functions as it is and needs
    // Quote before it goes into a shell command.
    std::string Path(const std::string& AName) const { return (FDir / AName).string(); }
    // Counts regular files directly in the folder, including names that start with a dot, which is
    // how a leftover temporary shows up. Subfolders and FIFOs do not count, and files inside
    // subfolders are not looked at.
    size_t FileCount() const {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(FDir)) n += e.is_regular_file();
        return n;
    }
    // AArgs goes into the command line as written, so one string can carry several options. A
    // caller must therefore quote the paths in it, while AIn and AOut are quoted here.
    testcmd::TResult Process(const std::string& AIn, const std::string& AOut, const std::string& AArgs = "") {
        return testcmd::Run(Sonvar() + " process " + Quote(AIn) + " " + Quote(AOut) + " " + AArgs);
    }
    fs::path FDir;
};

// Lag (in samples, within +-AMaxLag) at which AOut matches AIn best, by |correlation|.
int BestLag(const TSound& AIn, const TSound& AOut, int AChannel, int AMaxLag) {
    int best = 0;
    // Below any absolute sum, so the first lag is always taken. With silence, or sounds too short
    // to compare, the result is therefore -AMaxLag and not 0.
    double bestValue = -1;
    const int64_t n = std::min(AIn.Frames(), AOut.Frames());
    for (int lag = -AMaxLag; lag <= AMaxLag; ++lag) {
        double sum = 0;
        // The margins keep i + lag inside both sounds for each lag: with AMaxLag = 4, i runs from
        // 4 to n - 5 and i + lag from 0 to n - 1. Each lag also sums the same number of products,
        // so the sums can be compared.
        for (int64_t i = AMaxLag; i + AMaxLag < n; ++i) sum += AIn.At(i, AChannel) * AOut.At(i + lag, AChannel);
        // The absolute value lets a polarity-inverted copy match as well. On a tie the strict
        // comparison keeps the earlier, more negative lag.
        if (std::fabs(sum) > bestValue) bestValue = std::fabs(sum), best = lag;
    }
    return best;
}

}  // namespace

// Runs mono and stereo recordings at four rates through the defaults and checks four things:
// format and length are kept, the output is not delayed, the 50 Hz hum drops, and the voice stays.
TEST_F(SonvarCli, CleansGeneratedRecordings) {
    struct Case {
        int Rate, Channels, Format;
    };
    const int pcm16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16, flt = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const Case cases[] = {{8000, 1, pcm16}, {12000, 2, flt}, {16000, 1, flt},
                          {16000, 2, pcm16}, {48000, 1, pcm16}, {48000, 2, flt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Rate << " Hz, " << c.Channels << " ch, "
                                        << (c.Format == pcm16 ? "16-bit" : "float"));
        const TSound in = VoiceWithHum(c.Rate, c.Channels, 1.3, c.Format);
        WriteSound(Path("in.wav"), in);
        testcmd::TResult r = Process(Path("in.wav"), Path("out.wav"));
        // An ASSERT, because the rest of the round reads out.wav, and a file from the round before
        // could stand in for one that was not written.
        ASSERT_EQ(r.Status, 0) << r.Output;
        EXPECT_NE(r.Output.find("real time; peak"), std::string::npos) << r.Output;
        const TSound out = ReadSound(Path("out.wav"));
        EXPECT_EQ(out.Format, c.Format);
        ASSERT_EQ(out.Channels, c.Channels);
        ASSERT_EQ(out.Frames(), in.Frames());
        // A tenth of a second, for example 800 frames at 8 kHz and 4800 at 48 kHz. It is left out
        // at both ends of the tone measurements.
        const int64_t edge = c.Rate / 10;  // the filter's start and end
        for (int ch = 0; ch < c.Channels; ++ch) {
            // One sample either way is allowed. A filter delay left in the output would move the
            // best match away from 0.
            EXPECT_LE(std::abs(BestLag(in, out, ch, 4)), 1) << "channel " << ch;
            // Input and output are measured over the same window, so their ratio is the filter's
            // effect alone. Bounding the window by the input's length is valid because the lengths
            // were asserted equal.
            const double humIn = ToneAmplitude(in, ch, 50.0, edge, in.Frames() - edge);
            const double humOut = ToneAmplitude(out, ch, 50.0, edge, in.Frames() - edge);
            // The default 256-tap band-pass spans fewer milliseconds the higher the rate: at
            // 48 kHz its response at 50 Hz is -37 dB (see `sonvar response --rate 48000`).
            const double humLimit = c.Rate <= 16000 ? -40.0 : -35.0;
            // The ratio in decibels: -40 dB means that at most a hundredth of the hum's amplitude
            // is left, -35 dB a little under a fiftieth.
            EXPECT_LT(20 * std::log10(humOut / humIn), humLimit) << "channel " << ch << ": hum " << humIn << " -> " << humOut;
            // The voice itself comes through (its 660 Hz harmonic is inside the band).
            const double f = 660.0 * (1.0 + 0.1 * ch);
            // The second channel's voice is tuned 10% higher, so it is looked for at 726 Hz and
            // channels that were mixed up would not pass. The factor 0.5 allows a loss of about 6
            // dB.
            EXPECT_GT(ToneAmplitude(out, ch, f, edge, in.Frames() - edge),
                      0.5 * ToneAmplitude(in, ch, f, edge, in.Frames() - edge));
        }
    }
}

// The encodings a container cannot carry become the nearest PCM; the WAVE headers are the
// forms sox reads without a warning.
TEST_F(SonvarCli, OutputEncodingAndHeaderFollowTheContainer) {
    struct Case {
        const char* In;
        int InFormat, Channels;
        const char* Out;
        int OutFormat;
    };
    // The last three rows fix when a WAVE output gets the extensible header: with three or four
    // channels, PCM takes WAVEX while float stays plain WAV. The test above shows that mono and
    // stereo 16-bit files stay plain WAV too.
    const Case cases[] = {
        {"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, "out.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, "out.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {"in.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 1, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, "out.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 3, "out.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 4, "out.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.In) + " -> " + c.Out + ", " + std::to_string(c.Channels) + " ch");
        // 48 kHz is among the few rates Opus can carry, so one rate serves each row of the table.
        WriteSound(Path(c.In), VoiceWithHum(48000, c.Channels, 0.5, c.InFormat));
        testcmd::TResult r = Process(Path(c.In), Path(c.Out));
        ASSERT_EQ(r.Status, 0) << r.Output;
        const TSound out = ReadSound(Path(c.Out));
        EXPECT_EQ(out.Format, c.OutFormat);
        EXPECT_EQ(out.Channels, c.Channels);
        // An MP3 output is held only to its format and channel count. MP3 codes sound in blocks of
        // fixed size, so its decoded length need not equal the input's.
        if ((c.OutFormat & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG) {
            // The input is read back instead of trusting the generated length, so samples that a
            // lossy encoder added to the input count on both sides.
            EXPECT_EQ(out.Frames(), ReadSound(Path(c.In)).Frames());
            // With -n as its output, sox reads the file and writes no sound. Any text it prints is
            // then a complaint about the header or the data, hence the comparison with an empty
            // string.
            r = testcmd::Run("sox " + Quote(Path(c.Out)) + " -n");
            EXPECT_EQ(r.Output, "");
        }
    }
}

// A recording cut off after its header was written is processed as far as it goes, with a
// warning that gives the frames promised and held.
TEST_F(SonvarCli, CutOffInputIsProcessedWithAWarning) {
    struct Case {
        const char* Name;
        int Format;
        int64_t Held;  // frames left after the cut
    };
    const Case cases[] = {
        {"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 10000},
        {"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 10000},
        {"cut.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, 10000},
        {"cut.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteSound(Path(c.Name), VoiceWithHum(16000, 1, 1.0, c.Format));
        // Bytes per sample, which is also bytes per frame because these recordings are mono.
        const int bytes = (c.Format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ? 4 : 2;
        const uintmax_t full = fs::file_size(Path(c.Name));
        // Cuts the bytes of the frames that are to go: (16000 - 10000) * 2 = 12000 for 16-bit,
        // 24000 for the float W64. The header is left alone and still promises 16000 frames.
        fs::resize_file(Path(c.Name), full - uintmax_t((16000 - c.Held) * bytes));
        // The length the reader finds, not c.Held, goes into the expected message. Where chunks
        // follow the samples, part of the cut falls on them and more than 10000 frames remain.
        const int64_t held = ReadSound(Path(c.Name)).Frames();
        ASSERT_GE(held, c.Held - 100);  // trailing chunks (AIFF's) are cut first
        testcmd::TResult r = Process(Path(c.Name), Path("out.wav"));
        ASSERT_EQ(r.Status, 0) << r.Output;
        EXPECT_NE(r.Output.find("is cut short: its header promises 16000 frames (1.00 s), it holds " +
                                std::to_string(held)),
                  std::string::npos)
            << r.Output;
        EXPECT_EQ(ReadSound(Path("out.wav")).Frames(), held);
    }
    // A whole file says nothing of the kind.
    WriteSound(Path("whole.wav"), VoiceWithHum(16000, 1, 1.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // The same sound uncut is the counter-check: without it, a command that warned about any input
    // would pass the loop above.
    testcmd::TResult r = Process(Path("whole.wav"), Path("out.wav"));
    EXPECT_EQ(r.Output.find("warning"), std::string::npos) << r.Output;
}

// The object ignores some profile values without a word; the command says which, and why.
TEST_F(SonvarCli, ProfileWarningsNameFileLineKeyAndValue) {
    WriteSound(Path("in.wav"), VoiceWithHum(16000, 1, 0.3, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    std::ofstream(Path("p.ini")) << "[Clipper]\nCompression=nan\n[Filter]\nCutoffHi=0\n";
    testcmd::TResult r = Process(Path("in.wav"), Path("out.wav"), "--profile " + Quote(Path("p.ini")));
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("sonvar: warning: " + Path("p.ini") + ":2: [Clipper] Compression=nan is not a number"),
              std::string::npos)
        << r.Output;
    EXPECT_NE(r.Output.find(Path("p.ini") + ":4: [Filter] CutoffHi=0 leaves the band-pass from 1 to 1 Hz"),
              std::string::npos)
        << r.Output;
    r = testcmd::Run(Sonvar() + " response --profile " + Quote(Path("p.ini")) + " -o " + Quote(Path("r.csv")));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find(":2: [Clipper] Compression=nan"), std::string::npos) << r.Output;
}

// A float file can hold values no recording has (1e30) and NaN: the first are held at 2^16 times
// full scale, the second taken as 0; both are counted, with the place of the first of each.
TEST_F(SonvarCli, SamplesBeyondTheEngineRangeAreHeldAndCounted) {
    // An empty profile leaves the defaults and the other one switches the clipper on, so the
    // limits are tested with and without that stage.
    for (const char* profile : {"", "[Clipper]\nEnabled=1\n"}) {
        SCOPED_TRACE(profile);
        TSound in = VoiceWithHum(16000, 2, 1.0, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        // Samples are interleaved, so the index is frame * channels + channel: 5000 * 2 + 1 is
        // frame 5000 on channel 1.
        in.Samples[size_t(5000 * 2 + 1)] = 1e30;
        // Large negative values count too. This one comes later, at frame 9000, so it raises the
        // count to 2 but is not the one reported as first.
        in.Samples[size_t(9000 * 2)] = -1e30;
        in.Samples[size_t(7000 * 2)] = std::nan("");
        WriteSound(Path("in.wav"), in);
        std::ofstream(Path("p.ini")) << profile;
        testcmd::TResult r = Process(Path("in.wav"), Path("out.wav"), "--profile " + Quote(Path("p.ini")));
        ASSERT_EQ(r.Status, 0) << r.Output;
        // Frame 7000 at 16 kHz lies at 7000 / 16000 = 0.4375 s, printed as .438.
        EXPECT_NE(r.Output.find("; 1 non-finite input samples taken as 0 (the first at frame 7000, channel 0, at "
                                "00:00:00.438)"),
                  std::string::npos)
            << r.Output;
        // The place is 5000 / 16000 = 0.3125 s, printed as .313. The limit of 65536 is 2^16.
        EXPECT_NE(r.Output.find("; 2 input samples beyond 65536 times full scale held there (the first, 1e+30, at "
                                "frame 5000, channel 1, at 00:00:00.313)"),
                  std::string::npos)
            << r.Output;
        const TSound out = ReadSound(Path("out.wav"));
        ASSERT_EQ(out.Frames(), in.Frames());
        // One NaN or infinity kept in a filter's history could spread to later output, so the
        // whole output is checked. The ASSERT stops at the first bad sample instead of reporting
        // thousands.
        for (double v : out.Samples) ASSERT_TRUE(std::isfinite(v));
    }
}

// "-" reads standard input and writes standard output (WAV unless --type says otherwise), so the
// command fits in a pipeline; the summary then goes to standard error.
TEST_F(SonvarCli, PipesInAndOut) {
    WriteSound(Path("in.wav"), VoiceWithHum(16000, 2, 1.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // The file-to-file run is the reference, and the piped runs must reproduce it.
    ASSERT_EQ(Process(Path("in.wav"), Path("ref.wav")).Status, 0);
    const TSound ref = ReadSound(Path("ref.wav"));
    const std::string in = Quote(Path("in.wav"));
    struct Case {
        const char* Name;
        std::string Command;  // leaves its result in the file Result
        const char* Result;
    };
    // Raw output has no header, so sox is told the rate, the encoding and the channel count. The
    // bit-for-bit comparison below then shows that the raw samples are signed 16-bit stereo, like
    // the input.
    const Case cases[] = {
        {"stdin", "cat " + in + " | " + Sonvar() + " process - " + Quote(Path("a.wav")), "a.wav"},
        {"stdout to a file", Sonvar() + " process " + in + " - > " + Quote(Path("b.wav")), "b.wav"},
        {"stdout to sox", Sonvar() + " process " + in + " - | sox -t wav - " + Quote(Path("c.wav")), "c.wav"},
        {"stdout to stdin", Sonvar() + " process " + in + " - | " + Sonvar() + " process - " + Quote(Path("d.wav")),
         "d.wav"},
        {"raw to sox", Sonvar() + " process " + in + " - --type raw | sox -t raw -r 16000 -e signed -b 16 -c 2 - " +
                           Quote(Path("e.wav")),
         "e.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A pipeline's status is normally that of its last command. With pipefail, a sonvar that
        // fails ahead of sox fails the whole line. Quote wraps the complete script, including the
        // paths already quoted inside it.
        testcmd::TResult r = testcmd::Run("bash -c " + Quote("set -o pipefail; " + c.Command));
        ASSERT_EQ(r.Status, 0) << r.Output;
        EXPECT_EQ(r.Output.find("WARN"), std::string::npos) << r.Output;  // sox reads every stream cleanly
        EXPECT_EQ(r.Output.find("warning"), std::string::npos) << r.Output;
        EXPECT_NE(r.Output.find("sonvar: "), std::string::npos) << r.Output;  // the summary, on standard error
        const TSound out = ReadSound(Path(c.Result));
        ASSERT_EQ(out.Frames(), ref.Frames());
        // Twice through the engine for "stdout to stdin"; once, and bit for bit, otherwise.
        if (std::string(c.Name) != "stdout to stdin") EXPECT_EQ(out.Samples, ref.Samples);
    }
    // A format that libsndfile must seek back into (FLAC, AU) needs a file, and says so; a reader that
    // goes away is a failed write.
    testcmd::TResult r =
        testcmd::Run("bash -c " + Quote(Sonvar() + " process " + in + " - --type flac | cat > /dev/null; exit ${PIPESTATUS[0]}"));
    // PIPESTATUS[0] in the script hands on the status of sonvar, the first command of the
    // pipeline, since cat succeeds whatever happens before it.
    EXPECT_EQ(r.Status, 4) << r.Output;
    EXPECT_NE(r.Output.find("needs a file, not a pipe"), std::string::npos) << r.Output;
    // 30 s of 16-bit stereo is about 1.9 MB, far more than a pipe buffers. The command is thus
    // still writing when head leaves after 1000 bytes, and meets the closed pipe.
    WriteSound(Path("long.wav"), VoiceWithHum(16000, 2, 30.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    r = testcmd::Run("bash -c " + Quote(Sonvar() + " process " + Quote(Path("long.wav")) +
                                        " - | head -c 1000 > /dev/null; exit ${PIPESTATUS[0]}"));
    EXPECT_EQ(r.Status, 4) << r.Output;
    EXPECT_NE(r.Output.find("Broken pipe"), std::string::npos) << r.Output;
    r = testcmd::Run("echo not a sound | " + Sonvar() + " process - " + Quote(Path("f.wav")));
    // Unreadable input on a pipe gives the same status 3 as an unreadable file, and no output file
    // may appear.
    EXPECT_EQ(r.Status, 3) << r.Output;
    EXPECT_FALSE(fs::exists(Path("f.wav")));
}

// Compares the default output with the --keep-delay output of the same input. The raw one must be
// longer by exactly the delay and otherwise hold the same samples, for both kernel choices and
// with the clipper on and off.
TEST_F(SonvarCli, KeepDelayGivesTheRawStream) {
    const TSound in = VoiceWithHum(16000, 1, 0.8, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    WriteSound(Path("in.wav"), in);
    struct Case {
        const char* Profile;
        int64_t Delay;
        const char* Args = "";
    };
    // With the clipper on, the expected delay grows. The numbers are half of each tap count,
    // rounded down: 341 and 683 give 170 + 341 = 511, and 256 and 512 give 128 + 256 = 384. With
    // dyn.ini half of the shorter kernel counts once more, giving 681 and 512.
    std::ofstream(Path("dyn.ini")) << "[Clipper]\nEnabled=1\n";
    // 16 kHz: the scaled kernels have 341 and 683 taps, the fixed ones 256 and 512.
    for (const Case& c : {Case{nullptr, 511}, Case{"dyn.ini", 681}, Case{nullptr, 384, " --kernels fixed"},
                          Case{"dyn.ini", 512, " --kernels fixed"}}) {
        SCOPED_TRACE(std::string(c.Profile ? c.Profile : "defaults") + c.Args);
        // Args starts with a space of its own, so it can be appended to a profile option or to
        // nothing.
        const std::string profile = (c.Profile ? " --profile " + Quote(Path(c.Profile)) : "") + c.Args;
        // Both runs use the same block size, because the rounding depends on it and the samples
        // are compared for exact equality below.
        ASSERT_EQ(Process(Path("in.wav"), Path("aligned.wav"), "--block 300" + profile).Status, 0);
        testcmd::TResult r = Process(Path("in.wav"), Path("raw.wav"), "--block 300 --keep-delay" + profile);
        ASSERT_EQ(r.Status, 0) << r.Output;
        const TSound aligned = ReadSound(Path("aligned.wav")), raw = ReadSound(Path("raw.wav"));
        // Must hold before the loop below, which reads raw up to Delay frames past the end of
        // aligned.
        ASSERT_EQ(raw.Frames(), in.Frames() + c.Delay);
        // The same stream, only shifted: nothing but the delay differs.
        for (int64_t n = 0; n < aligned.Frames(); ++n) ASSERT_EQ(raw.At(n + c.Delay, 0), aligned.At(n, 0)) << n;
    }
}

// Each row is one refusal: its exit status, a part of its message, and the demand that the folder
// looks afterwards as it did before. In the table, 2 stands for bad options, 3 for input, 4 for
// output, 5 for the profile, 6 for a rate the engine refuses and 7 for the module.
TEST_F(SonvarCli, BadInputIsRefusedAndLeavesNothing) {
    WriteSound(Path("in.wav"), VoiceWithHum(16000, 1, 0.2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // Four seconds at 50 Hz are 200 frames, so this file is refused for its rate and not for being
    // empty.
    WriteSound(Path("rate50.wav"), VoiceWithHum(50, 1, 4.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // A well-formed header with no samples behind it, which takes another path than a file that is
    // no sound at all.
    TSound empty;
    empty.SampleRate = 16000;
    empty.Channels = 1;
    empty.Format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    WriteSound(Path("empty.wav"), empty);
    std::ofstream(Path("text.wav")) << "this is not a sound file\n";

    struct Case {
        const char* Name;
        std::string In, Out, Args;
        int Status;
        const char* Message;
    };
    // Limits are tried just past the edge where one is known: --block 64771 is one more than the
    // 64770 that the message names. The '' in an option is removed by the shell, so the command
    // receives an empty argument.
    const Case cases[] = {
        {"missing input", Path("nope.wav"), Path("out.wav"), "", 3, "cannot open input"},
        {"input is a folder", FDir.string(), Path("out.wav"), "", 3, "is a folder"},
        {"not audio", Path("text.wav"), Path("out.wav"), "", 3, "is not a sound file"},
        {"zero frames", Path("empty.wav"), Path("out.wav"), "", 3, "has no audio frames"},
        {"missing profile", Path("in.wav"), Path("out.wav"), "--profile " + Quote(Path("nope.ini")), 5,
         "cannot read profile"},
        {"rate refused", Path("rate50.wav"), Path("out.wav"), "", 6,
         "the engine refused the sample rate of 50 Hz (IN): it needs at least 68 Hz"},
        {"block too large", Path("in.wav"), Path("out.wav"), "--kernels fixed --block 64771", 2,
         "with kernels of 256 and 512 taps the largest block is 64770"},
        {"block too large, scaled kernels", Path("in.wav"), Path("out.wav"), "--block 70000", 2,
         "--block 70000 is too large: with kernels of "},
        {"block zero", Path("in.wav"), Path("out.wav"), "--block 0", 2, "--block"},
        // The automation interface has no kernel properties.
        {"scaled kernels by module", Path("in.wav"), Path("out.wav"),
         "--kernels scaled --module " + Quote(std::string(SONVAR_BUILD_DIR) + "/Sonvar.so"), 2, "--kernels scaled"},
        {"scaled kernels by ProgID", Path("in.wav"), Path("out.wav"), "--progid --kernels scaled", 2, "--kernels scaled"},
        {"unknown kernels", Path("in.wav"), Path("out.wav"), "--kernels long", 2, "--kernels"},
        {"block text", Path("in.wav"), Path("out.wav"), "--block abc", 2, "--block 'abc' is not a whole number"},
        {"block empty", Path("in.wav"), Path("out.wav"), "--block ''", 2, "--block '' is not a number"},
        {"block hex", Path("in.wav"), Path("out.wav"), "--block 0x10", 2, "--block '0x10' is not a whole number"},
        {"block 22 digits", Path("in.wav"), Path("out.wav"), "--block 1234567890123456789012", 2, "is out of range"},
        {"block dashes", Path("in.wav"), Path("out.wav"), "--block --", 2, "--block"},
        {"jobs text", Path("in.wav"), Path("out.wav"), "--out-dir " + Quote(FDir.string()) + " -j 0x2", 2,
         "--jobs '0x2' is not a whole number"},
        {"module and progid", Path("in.wav"), Path("out.wav"), "--progid --module " + Quote(Path("x.so")), 2,
         "--module and --progid exclude each other"},
        {"missing folder", Path("in.wav"), Path("no/such/folder/out.wav"), "", 4, "cannot write to folder"},
        {"out is in", Path("in.wav"), Path("in.wav"), "", 4, "is the input file"},
        {"out is a fifo", Path("in.wav"), Path("fifo.wav"), "", 4, "is not a regular file"},
        {"unknown format", Path("in.wav"), Path("out.xyz"), "", 4, "no sound format is known"},
        {"no module", Path("in.wav"), Path("out.wav"), "--module " + Quote(Path("nope.so")), 7, "does not exist"},
        {"not a module", Path("in.wav"), Path("out.wav"), "--module " + Quote(Path("text.wav")), 7,
         "cannot load the module"},
    };
    // Copied into a vector because the rows below depend on files made here or on the user running
    // the test.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // A name the automation object would receive as another name (bytes that are not UTF-8).
    const std::string latin1 = Path("voix-\xe9t\xe9.ini");
    std::ofstream(latin1) << "[Clipper]\nEnabled=1\n";
    all.push_back({"profile name not UTF-8", Path("in.wav"), Path("out.wav"),
                   "--profile " + Quote(latin1) + " --module " + Quote(std::string(SONVAR_BUILD_DIR) + "/Sonvar.so"),
                   5, "is not valid UTF-8"});
    if (geteuid() != 0) {  // root reads every file, so only others can see this refusal
        WriteSound(Path("locked.wav"), VoiceWithHum(16000, 1, 0.1, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
        // Removing a file needs rights on its folder, not on the file, so TearDown can still
        // delete this one.
        fs::permissions(Path("locked.wav"), fs::perms::none);
        all.push_back({"unreadable input", Path("locked.wav"), Path("out.wav"), "", 3, "Permission denied"});
    }
    // Opening a FIFO for writing normally waits for a reader, and none comes here. The command has
    // to look at the kind of file before it opens it, or this case would hang.
    ASSERT_EQ(mkfifo(Path("fifo.wav").c_str(), 0600), 0);
    // Taken after the last input has been created. A file added to the folder later than this
    // would make the count fail in each case below.
    const size_t present = FileCount();
    for (const Case& c : all) {
        SCOPED_TRACE(c.Name);
        testcmd::TResult r = Process(c.In, c.Out, c.Args);
        EXPECT_EQ(r.Status, c.Status) << r.Output;
        EXPECT_NE(r.Output.find(c.Message), std::string::npos) << r.Output;
        // One line, and nothing left behind: no OUT and no temporary file.
        EXPECT_EQ(std::count(r.Output.begin(), r.Output.end(), '\n'), 1) << r.Output;
        EXPECT_EQ(FileCount(), present);
        EXPECT_FALSE(fs::exists(Path("out.wav")));
    }
}

TEST_F(SonvarCli, ResponseCsvAndSvg) {
    testcmd::TResult r = testcmd::Run(Sonvar() + " response -o " + Quote(Path("r.csv")));
    ASSERT_EQ(r.Status, 0) << r.Output;
    std::ifstream csv(Path("r.csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "frequency_hz,gain_db");
    int rows = 0;
    // The table need not contain exactly 1000 Hz, so the gain is taken from the row nearest to it.
    // With previous starting at 0, the first frequency must be above 0 and each later one above
    // its predecessor.
    double nearest = 1e9, at1000 = 0, previous = 0;
    while (std::getline(csv, line)) {
        double f = 0, db = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf", &f, &db), 2) << line;
        EXPECT_GT(f, previous);
        previous = f;
        if (std::fabs(f - 1000) < nearest) nearest = std::fabs(f - 1000), at1000 = db;
        ++rows;
    }
    EXPECT_EQ(rows, 512);
    // Half of the default rate of 12000 Hz, the highest frequency that rate can represent. The
    // last row must stay below it.
    EXPECT_LT(previous, 6000.0);
    // The flat passband of the defaults: the band-pass ripple stays well inside 0.5 dB.
    EXPECT_NEAR(at1000, 0.0, 0.5);

    r = testcmd::Run(Sonvar() + " response --rate 16000 --profile " +
                     Quote(std::string(SONVAR_TEST_DATA) + "/../../examples/telephone.ini") + " -o " +
                     Quote(Path("r.svg")));
    ASSERT_EQ(r.Status, 0) << r.Output;
    // Parsing with an XML reader proves the file well-formed. ElementTree puts the namespace in
    // braces before each tag name, hence ns. The curve must have 512 points, as many as the CSV
    // has rows.
    testcmd::TResult parse = testcmd::Run(
        "python3 -c \"import sys, xml.etree.ElementTree as E; t = E.parse(sys.argv[1]); "
        "ns = '{http://www.w3.org/2000/svg}'; "
        "assert t.getroot().tag == ns + 'svg'; "
        "p = t.getroot().find(ns + 'polyline'); assert len(p.get('points').split()) == 512; "
        "print('ok')\" " + Quote(Path("r.svg")));
    EXPECT_EQ(parse.Status, 0) << parse.Output;
    EXPECT_EQ(parse.Output, "ok\n");

    struct Case {
        std::string Args;
        int Status;
        const char* Message;
    };
    const Case refusals[] = {
        {"-o " + Quote(Path("r.txt")), 2, "a .svg or a .csv file"},
        {"--rate 67 -o " + Quote(Path("r67.svg")), 6, "the engine refused the sample rate of 67 Hz (--rate): it needs at least 68 Hz"},
        {"--rate '' -o " + Quote(Path("r0.svg")), 2, "--rate '' is not a number"},
        {"--rate 0x10 -o " + Quote(Path("r0.svg")), 2, "--rate '0x10' is not a whole number"},
        {"--profile " + Quote(Path("nope.ini")) + " -o " + Quote(Path("r2.svg")), 5, "cannot read profile"},
    };
    for (const Case& c : refusals) {
        r = testcmd::Run(Sonvar() + " response " + c.Args);
        EXPECT_EQ(r.Status, c.Status) << r.Output;
        EXPECT_NE(r.Output.find(c.Message), std::string::npos) << r.Output;
    }
    // Has to come before the next command, which adds r68.csv. A refused run that left a partial
    // file would raise the count.
    EXPECT_EQ(FileCount(), 2u);  // r.csv and r.svg only
    // The lowest rate the engine serves works (a rate one lower fails above).
    r = testcmd::Run(Sonvar() + " response --rate 68 -o " + Quote(Path("r68.csv")));
    EXPECT_EQ(r.Status, 0) << r.Output;
}

TEST_F(SonvarCli, HelpVersionAndUsage) {
    for (const char* cmd : {"--help", "process --help", "response --help", "register --help", "info --help"}) {
        testcmd::TResult r = testcmd::Run(Sonvar() + " " + cmd);
        EXPECT_EQ(r.Status, 0) << cmd;
        EXPECT_NE(r.Output.find("Usage:"), std::string::npos) << cmd;
    }
    // The exit statuses are listed, and defaults read as words, not as CLI11's type codes.
    for (const char* cmd : {"--help", "process --help", "response --help"}) {
        testcmd::TResult r = testcmd::Run(Sonvar() + " " + cmd);
        for (const char* text : {"Exit status:", "  2    usage:", "  4    output:", "  130  interrupted:"})
            EXPECT_NE(r.Output.find(text), std::string::npos) << cmd << ": " << text << "\n" << r.Output;
        for (const char* code : {"INT:", "=7426", "=12000"})
            EXPECT_EQ(r.Output.find(code), std::string::npos) << cmd << ": " << code << "\n" << r.Output;
    }
    // Matches the column spacing as well as the words, so a change to the layout of the help text
    // needs a change here.
    EXPECT_NE(testcmd::Run(Sonvar() + " process --help").Output.find("--block N                   samples per engine block (default: the size that fills one transform"),
              std::string::npos);
    EXPECT_NE(testcmd::Run(Sonvar() + " response --help").Output.find("(default: 12000)"), std::string::npos);
    testcmd::TResult r = testcmd::Run(Sonvar() + " --version");
    EXPECT_EQ(r.Status, 0);
    // rfind with position 0 can only match at the start, which makes this a test for a prefix.
    EXPECT_EQ(r.Output.rfind("sonvar ", 0), 0u) << r.Output;
    // No subcommand, a missing OUT and an unknown subcommand must each fail. Only a nonzero status
    // is asked for, not a particular one.
    EXPECT_NE(testcmd::Run(Sonvar()).Status, 0);
    EXPECT_NE(testcmd::Run(Sonvar() + " process onlyone.wav").Status, 0);
    EXPECT_NE(testcmd::Run(Sonvar() + " frobnicate").Status, 0);
}

// Follows one registration from start to end: activation by ProgID fails before it, works after it
// with the same result as loading the module directly, and fails again once it is removed. The
// order of the steps is the test.
TEST_F(SonvarCli, RegisterActivateByProgIdInfoUnregister) {
    // A registry of this test's own, so nothing outside the test is touched.
    const std::string env = "SONVAR_REGISTRY=" + Quote(Path("registry.reg")) + " ";
    WriteSound(Path("in.wav"), VoiceWithHum(16000, 2, 0.5, SF_FORMAT_WAV | SF_FORMAT_FLOAT));

    testcmd::TResult r = testcmd::Run(env + Sonvar() + " process " + Quote(Path("in.wav")) + " " +
                                      Quote(Path("out.wav")) + " --progid");
    // 7 is also the status for a module that is missing or cannot be loaded. The message tells the
    // causes apart.
    EXPECT_EQ(r.Status, 7) << r.Output;
    EXPECT_NE(r.Output.find("is not registered"), std::string::npos) << r.Output;
    EXPECT_FALSE(fs::exists(Path("out.wav")));

    r = testcmd::Run(env + Sonvar() + " info");
    ASSERT_EQ(r.Status, 0) << r.Output;
    for (const char* text : {"library Sonvar", "uuid(8683D9BC-5220-44F1-A458-CBE2E4827EC2)",
                             "interface ISonvarizerX : IDispatch", "uuid(392DA2A7-A9BD-42C9-9531-806ACF1D1B6E)",
                             "dual", "propget", "id(0x00000005)", "Process(", "coclass SonvarizerX",
                             "[default] interface ISonvarizerX", "uuid(D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05)",
                             "class {D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}: not registered"})
        EXPECT_NE(r.Output.find(text), std::string::npos) << text << "\n" << r.Output;

    r = testcmd::Run(env + Sonvar() + " register");
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = testcmd::Run(env + Sonvar() + " info");
    EXPECT_NE(r.Output.find("registered to this module"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("ProgID \"Sonvar.SonvarizerX\": -> {D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}"),
              std::string::npos)
        << r.Output;

    // By ProgID the same objects do the same work as through the module's exports.
    r = testcmd::Run(env + Sonvar() + " process " + Quote(Path("in.wav")) + " " + Quote(Path("byprogid.wav")) +
                     " --progid");
    ASSERT_EQ(r.Status, 0) << r.Output;
    // Process does not pass the registry variable on. This run names the module by its path and so
    // does not rely on the registration.
    ASSERT_EQ(Process(Path("in.wav"), Path("direct.wav"), "--module " + Quote(std::string(SONVAR_BUILD_DIR) + "/Sonvar.so"))
                  .Status,
              0);
    EXPECT_EQ(ReadSound(Path("byprogid.wav")).Samples, ReadSound(Path("direct.wav")).Samples);

    // The README's minimal host activates by ProgID too: a 1 kHz tone at half of full scale
    // passes the default filter at its -9.03 dBFS RMS (the passband ripple is far below 0.2 dB).
    r = testcmd::Run(env + Quote(std::string(SONVAR_BUILD_DIR) + "/sonvar_minimal_host"));
    ASSERT_EQ(r.Status, 0) << r.Output;
    double db = 0;
    ASSERT_EQ(std::sscanf(r.Output.c_str(), "1 kHz tone out of the filter: %lf dBFS RMS", &db), 1) << r.Output;
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2) = 0.3536, and 20 * log10(0.3536) = -9.03
    // dB.
    EXPECT_NEAR(db, -9.03, 0.2);

    r = testcmd::Run(env + Sonvar() + " unregister");
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = testcmd::Run(env + Sonvar() + " info");
    EXPECT_NE(r.Output.find("class {D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}: not registered"), std::string::npos)
        << r.Output;
    EXPECT_NE(testcmd::Run(env + Sonvar() + " process " + Quote(Path("in.wav")) + " " + Quote(Path("x.wav")) +
                           " --progid")
                  .Status,
              0);

    // A sound file is not a module, so registering it must fail with the module status.
    r = testcmd::Run(env + Sonvar() + " register " + Quote(Path("in.wav")));
    EXPECT_EQ(r.Status, 7) << r.Output;
}

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string, so a
// comparison with the old contents also fails when the file has vanished.
std::string Contents(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Interrupts a run in progress with four signals in turn. Each time the command must end by
// itself, report it, and leave the earlier output file as it was.
TEST_F(SonvarCli, InterruptLeavesNothingBehind) {
    // One-sample blocks make a long file slow enough to interrupt half way.
    WriteSound(Path("in.wav"), VoiceWithHum(16000, 1, 120.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // A closed terminal (HUP) and Ctrl-\ (QUIT) are interruptions like Ctrl-C.
    for (const char* signal : {"INT", "TERM", "HUP", "QUIT"}) {
        SCOPED_TRACE(signal);
        // Written afresh for each signal, so damage done in one round cannot hide or cause a
        // failure in the next.
        std::ofstream(Path("out.wav")) << "previous contents";
        // The subshell takes its status from wait, which is that of the background job. A shell
        // without job control starts such jobs with INT and QUIT ignored, so those two rounds need
        // the command to install its own handlers.
        testcmd::TResult r =
            testcmd::Run("( " + Sonvar() + " process " + Quote(Path("in.wav")) + " " + Quote(Path("out.wav")) +
                         " --block 1 & pid=$!; sleep 0.5; kill -" + signal + " $pid; wait $pid )");
        // The same status for each signal. A process killed by TERM would show 128 + 15 = 143, so
        // 130 means the command caught the signal and chose its exit code.
        EXPECT_EQ(r.Status, 130) << r.Output;
        EXPECT_NE(r.Output.find("interrupted"), std::string::npos) << r.Output;
        EXPECT_EQ(Contents(Path("out.wav")), "previous contents");
        EXPECT_EQ(FileCount(), 2u);  // in.wav and the old out.wav: no temporary file
    }
}

// KILL cannot be caught, so the interrupted run has no chance to tidy up. The next run to the same
// output must remove what it left, and only that.
TEST_F(SonvarCli, TemporaryOfAKilledRunIsRemovedByTheNext) {
    WriteSound(Path("in.wav"), VoiceWithHum(16000, 1, 120.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    testcmd::TResult r = testcmd::Run("( " + Sonvar() + " process " + Quote(Path("in.wav")) + " " +
                                      Quote(Path("out.wav")) + " --block 1 & pid=$!; sleep 0.5; kill -KILL $pid; "
                                      "wait $pid )");
    // The shell reports 128 + 9, the number of KILL. Any other status would mean that the run
    // ended before the signal reached it.
    EXPECT_EQ(r.Status, 137) << r.Output;
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(FDir))
        if (e.path().filename() != "in.wav") left.push_back(e.path().filename().string());
    // Exactly one entry besides the input: the temporary is there, and out.wav itself has not been
    // created yet.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".out.wav.sonvar-", 0), 0u) << left[0];

    // A temporary of a live writer (this test's own pid) and one of another target stay.
    const std::string live = Path(".out.wav.sonvar-" + std::to_string(getpid()) + "-live00");
    const std::string other = Path(".other.wav.sonvar-1-abcdef");
    std::ofstream(live) << "being written";
    std::ofstream(other) << "not ours";
    WriteSound(Path("short.wav"), VoiceWithHum(16000, 1, 0.2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    r = Process(Path("short.wav"), Path("out.wav"));
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_FALSE(fs::exists(Path(left[0])));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    // 0.2 s at 16 kHz is 3200 frames, so out.wav holds the short recording and nothing of the
    // killed run.
    EXPECT_EQ(ReadSound(Path("out.wav")).Frames(), 3200);
}

// Replaces existing outputs, directly and through links, and checks that the result lands in the
// final target with its permissions and, when run as root, its owner. Links must remain links.
TEST_F(SonvarCli, OutKeepsItsModeOwnerAndLinks) {
    WriteSound(Path("in.wav"), VoiceWithHum(16000, 1, 0.2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    fs::create_directories(Path("real"));
    struct Case {
        const char* Name;
        const char* Out;      // what the command is given
        const char* File;     // the file that must hold the result
        const char* Link;     // a link that must stay a link (nullptr: none)
        // perms::none marks a target that does not exist before the run, whose mode must come from
        // the umask instead of an old file.
        fs::perms Mode;
    };
    const Case cases[] = {
        {"private file", "private.wav", "private.wav", nullptr, fs::perms::owner_read | fs::perms::owner_write},
        {"group-readable", "shared.wav", "shared.wav", nullptr,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        {"link", "link.wav", "real/target.wav", "link.wav", fs::perms::owner_read | fs::perms::owner_write},
        {"chain of links", "chain.wav", "real/target.wav", "chain.wav", fs::perms::owner_read | fs::perms::owner_write},
        {"dangling link", "ahead.wav", "real/later.wav", "ahead.wav", fs::perms::none},
    };
    std::ofstream(Path("private.wav")) << "old";
    std::ofstream(Path("shared.wav")) << "old";
    std::ofstream(Path("real/target.wav")) << "old";
    // A relative link target is resolved from the folder of the link. chain.wav leads to link.wav
    // and on to real/target.wav, while ahead.wav points to a file that no one has created yet.
    fs::create_symlink("real/target.wav", Path("link.wav"));
    fs::create_symlink("link.wav", Path("chain.wav"));
    fs::create_symlink(Path("real/later.wav"), Path("ahead.wav"));
    const bool root = geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = Path(c.File);
        if (c.Mode != fs::perms::none) {
            fs::permissions(file, c.Mode);
            // Only root may give a file to another user, so the owner is set, and checked below,
            // only then. The ids differ from root's own, so a file newly created by the command
            // would show.
            if (root) ASSERT_EQ(chown(file.c_str(), 4321, 8765), 0);
        }
        testcmd::TResult r = Process(Path("in.wav"), Path(c.Out));
        ASSERT_EQ(r.Status, 0) << r.Output;
        // Read under the target's own name, not through the link, to show that the data reached
        // the file behind it.
        EXPECT_EQ(ReadSound(file).Frames(), 3200);
        if (c.Link) EXPECT_TRUE(fs::is_symlink(Path(c.Link)));
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        if (c.Mode != fs::perms::none) {
            // st_mode also holds the file type; the mask 07777 keeps just the permission and
            // special bits.
            EXPECT_EQ(fs::perms(st.st_mode & 07777), c.Mode);
            if (root) {
                EXPECT_EQ(st.st_uid, 4321u);
                EXPECT_EQ(st.st_gid, 8765u);
            }
        } else {
            // The umask can only be read by setting it, so it is set to 0 and put back at once.
            // With a umask of 022 a new file gets 0666 & ~022 = 0644.
            const mode_t mask = umask(0);
            umask(mask);
            EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        }
    }
    // A loop of links is refused and nothing is written.
    fs::create_symlink("loop-b.wav", Path("loop-a.wav"));
    fs::create_symlink("loop-a.wav", Path("loop-b.wav"));
    testcmd::TResult r = Process(Path("in.wav"), Path("loop-a.wav"));
    EXPECT_EQ(r.Status, 4) << r.Output;
    EXPECT_NE(r.Output.find("loop of symbolic links"), std::string::npos) << r.Output;
}

// Every format the command writes, on a file system too small for it: a failed write, flush
// or close is an output failure (exit 4), the old OUT stays and no temporary is left.
TEST_F(SonvarCli, FullDiskFailsEveryFormatAndKeepsTheOldOut) {
    ASSERT_EQ(geteuid(), 0u) << "this test mounts a tiny tmpfs and needs root";
    const std::string disk = Path("disk");
    fs::create_directories(disk);
    ASSERT_EQ(testcmd::Run("mount -t tmpfs -o size=64k sonvar-full " + Quote(disk)).Status, 0);
    // Unmounts when the test body ends, also by a failed ASSERT, and so before TearDown. With the
    // file system still mounted, the folder could not be removed. The -l detaches it even while
    // something is using it.
    struct TUnmount {
        std::string Dir;
        ~TUnmount() { testcmd::Run("umount -l " + Quote(Dir)); }
    } unmount{disk};

    // Noise compresses badly, so every encoder produces far more than 64 KiB from 30 s.
    TSound in;
    in.SampleRate = 16000;
    in.Channels = 1;
    in.Format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // A fixed seed gives the same noise on each run. The unsigned arithmetic wraps at 2^32, which
    // the generator relies on.
    uint32_t seed = 1;
    for (int i = 0; i < 30 * 16000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // seed >> 8 is below 2^24 and so not negative as an int32_t. The remainder is 0 to 16383,
        // which makes the samples run from 0 to just under 0.5.
        in.Samples.push_back(double(int32_t(seed >> 8) % 16384) / 32768.0);
    }
    WriteSound(Path("in.wav"), in);

    // These endings are tried whatever libsndfile lists. The others are added from its own list
    // below, and the search there keeps an ending from being added twice.
    std::vector<std::string> extensions = {"ogg", "opus", "mp3", "aif"};
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        // The format field works both ways: it carries the index into the call, and the library
        // replaces it with the format's code while filling in the extension.
        info.format = i;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
        if (std::find(extensions.begin(), extensions.end(), info.extension) == extensions.end())
            extensions.push_back(info.extension);
    }
    std::vector<std::string> tested;
    for (const std::string& ext : extensions) {
        SCOPED_TRACE(ext);
        // Only what the command writes at all counts; it is written fine where there is room.
        if (Process(Path("in.wav"), Path("roomy." + ext)).Status != 0) continue;
        tested.push_back(ext);
        const std::string out = disk + "/out." + ext;
        // The old file takes little of the 64 KiB, and it must still be there, unchanged, after
        // the failed run.
        std::ofstream(out) << "previous contents";
        testcmd::TResult r = Process(Path("in.wav"), out);
        EXPECT_EQ(r.Status, 4) << r.Output;
        EXPECT_NE(r.Output.find("No space left on device"), std::string::npos) << r.Output;
        EXPECT_EQ(Contents(out), "previous contents");
        size_t entries = 0;
        // Counts each entry in the folder, whatever its kind or name, so hidden temporaries are
        // included. The old output is the one that may remain.
        for (auto& e : fs::directory_iterator(disk)) entries += !e.path().empty();
        EXPECT_EQ(entries, 1u) << "a temporary file was left";
        // Gives the space back and empties the folder, so the next format starts with the same
        // room and the count of 1 holds again.
        fs::remove(out);
    }
    // The formats of the issue at least, and most of libsndfile's.
    for (const char* ext : {"wav", "flac", "ogg", "opus", "mp3", "aiff", "caf", "w64", "au"})
        EXPECT_TRUE(std::find(tested.begin(), tested.end(), ext) != tested.end()) << ext << " was not written";
    // Guards against a test that passes by skipping: formats the command cannot write are passed
    // over above, so a broken writer would otherwise go unnoticed.
    EXPECT_GE(tested.size(), 15u);
    std::string names;
    for (const std::string& ext : tested) names += " " + ext;
    std::printf("formats written on the full disk:%s\n", names.c_str());
}

TEST_F(SonvarCli, FilterPathDoesNotDependOnTheBlockSize) {
    WriteSound(Path("in.wav"), VoiceWithHum(16000, 1, 0.4, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    ASSERT_EQ(Process(Path("in.wav"), Path("ref.wav")).Status, 0);
    const TSound ref = ReadSound(Path("ref.wav"));
    // 0.4 s is 6400 frames: a block of 1 makes 6400 engine calls, 1000 leaves a part block at the
    // end, and 20000 is longer than the whole recording.
    for (const char* block : {"1", "256", "1000", "20000"}) {
        SCOPED_TRACE(block);
        ASSERT_EQ(Process(Path("in.wav"), Path("out.wav"), std::string("--block ") + block).Status, 0);
        const TSound out = ReadSound(Path("out.wav"));
        ASSERT_EQ(out.Frames(), ref.Frames());
        // Other block sizes change the transform length and so the rounding, nothing else: the
        // outputs (about 0.3 at most) agree to a few float steps.
        for (int64_t n = 0; n < ref.Frames(); ++n) ASSERT_NEAR(out.At(n, 0), ref.At(n, 0), 1e-6) << n;
    }
}
