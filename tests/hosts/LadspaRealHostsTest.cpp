// The plugin in the LADSPA hosts Debian ships (ladspa-sdk, sox, ffmpeg), each compared with
// `sonvar process` once the latency the plugin reports is taken off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "CommandRunner.h"
#include "TestAudio.h"

namespace fs = std::filesystem;
using namespace testaudio;
using testcmd::Quote;

namespace {

// The FIFO's block plus the filter delay of the defaults.
// The kernels scale with the rate: 341 and 683 taps at 16 kHz, 170 + 341 samples.
constexpr int64_t Latency = 256 + 511;

class LadspaRealHosts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"analyseplugin", "applyplugin", "sox", "ffmpeg"})
            if (testcmd::Run(std::string("command -v ") + tool).Status != 0) FMissing = tool;
    }
    void SetUp() override {
        if (FMissing) GTEST_SKIP() << FMissing << " is not installed (scripts/install-deps.sh installs it)";
#ifdef SONVAR_SANITIZER_PRELOAD
        if (std::string(SONVAR_SANITIZER_PRELOAD).empty())
            GTEST_SKIP() << "the sanitized plugin needs the sanitizer run-times, which were not found";
#endif
        FDir = fs::temp_directory_path() / ("sonvar-hosts-" + std::to_string(getpid()));
        fs::create_directories(FDir);
        // 16-bit for applyplugin, which reads nothing else; float for sox and ffmpeg.
        WriteSound(Path("in16.wav"), VoiceWithHum(16000, 1, 1.5, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
        WriteSound(Path("inf.wav"), VoiceWithHum(16000, 1, 1.5, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    }
    void TearDown() override {
        if (!FDir.empty()) fs::remove_all(FDir);
    }
    std::string Path(const std::string& AName) const { return (FDir / AName).string(); }
    static std::string Env() {
        std::string env = "LADSPA_PATH=" + Quote(SONVAR_BUILD_DIR) + " ";
#ifdef SONVAR_SANITIZER_PRELOAD
        // The hosts are not built with the sanitizers; their own leaks are not ours to report.
        env += "LD_PRELOAD=" + Quote(SONVAR_SANITIZER_PRELOAD) +
               " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
#endif
        return env;
    }

    // The plugin's FIFO block, so that both run the engine on the same blocks.
    TSound Reference(const std::string& AIn) {
        testcmd::TResult r = testcmd::Run(testcmd::Sonvar() + " process " + Quote(Path(AIn)) + " " +
                                          Quote(Path("ref.wav")) + " --block 256 --float");
        EXPECT_EQ(r.Status, 0) << r.Output;
        return ReadSound(Path("ref.wav"));
    }

    // Largest difference between AOut shifted back by AShift and the reference, over the frames
    // both hold; ACompared receives how many that is.
    static double Deviation(const TSound& ARef, const TSound& AOut, int64_t AShift, int64_t& ACompared) {
        double worst = 0;
        ACompared = std::min(ARef.Frames(), AOut.Frames() - AShift);
        for (int64_t n = 0; n < ACompared; ++n) worst = std::max(worst, std::fabs(AOut.At(n + AShift, 0) - ARef.At(n, 0)));
        return worst;
    }

    static inline const char* FMissing = nullptr;
    fs::path FDir;
};

}  // namespace

TEST_F(LadspaRealHosts, AnalysepluginListsThePorts) {
    testcmd::TResult r = testcmd::Run(Env() + "analyseplugin sonvar_ladspa.so");
    ASSERT_EQ(r.Status, 0) << r.Output;
    for (const char* port : {"\"Input\" input, audio", "\"Output\" output, audio", "\"CutoffLo\" input, control",
                             "\"Band6\" input, control", "\"Bypass\" input, control, toggled",
                             "\"latency\" output, control", "Plugin Label: \"sonvar_voice\""})
        EXPECT_NE(r.Output.find(port), std::string::npos) << port << "\n" << r.Output;
}

TEST_F(LadspaRealHosts, ApplypluginMatchesSonvarProcess) {
    const TSound ref = Reference("in16.wav");
    // Every control, in port order, at the engine's defaults; one second of silence flushes the tail.
    testcmd::TResult r = testcmd::Run(Env() + "applyplugin -s 1 " + Quote(Path("in16.wav")) + " " +
                                      Quote(Path("ap.wav")) +
                                      " sonvar_ladspa.so sonvar_voice 300 2700 0 0 0 0 0 0 0 1 0 -30 -55 1 0 0 -15 0");
    ASSERT_EQ(r.Status, 0) << r.Output;
    int64_t compared = 0;
    // applyplugin writes 16-bit: one step of 2^-15, plus rounding either side of it.
    EXPECT_LE(Deviation(ref, ReadSound(Path("ap.wav")), Latency, compared), 1.01 / 32768);
    EXPECT_EQ(compared, ref.Frames());
}

TEST_F(LadspaRealHosts, SoxWithLatencyCompensationMatchesSonvarProcess) {
    struct Case {
        const char* Name;
        const char* Profile;   // for sonvar process
        const char* Controls;  // the same settings as plugin controls, in port order
    };
    const Case cases[] = {
        {"defaults", nullptr, ""},
        {"dynamics stage on", "[Clipper]\nEnabled=1\n", " 300 2700 0 0 0 0 0 0 0 1 1 -30 -55 1 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string profile;
        if (c.Profile) {
            std::ofstream(Path("p.ini")) << c.Profile;
            profile = " --profile " + Quote(Path("p.ini"));
        }
        testcmd::TResult r = testcmd::Run(testcmd::Sonvar() + " process " + Quote(Path("inf.wav")) + " " +
                                          Quote(Path("ref.wav")) + " --block 256 --float" + profile);
        ASSERT_EQ(r.Status, 0) << r.Output;
        const TSound ref = ReadSound(Path("ref.wav"));
        r = testcmd::Run(Env() + "sox -V1 " + Quote(Path("inf.wav")) + " -e floating-point " + Quote(Path("sx.wav")) +
                         " ladspa -l sonvar_ladspa.so sonvar_voice" + c.Controls);
        ASSERT_EQ(r.Status, 0) << r.Output;
        const TSound out = ReadSound(Path("sx.wav"));
        // sox takes the reported latency off and flushes the tail itself.
        ASSERT_EQ(out.Frames(), ref.Frames());
        int64_t compared = 0;
        // sox carries samples as 32-bit integers between effects: 2^-31 per conversion, far below this.
        EXPECT_LE(Deviation(ref, out, 0, compared), 1e-6);
    }
}

TEST_F(LadspaRealHosts, FfmpegMatchesSonvarProcess) {
    const TSound ref = Reference("inf.wav");
    for (bool compensate : {false, true}) {
        SCOPED_TRACE(compensate ? "latency=1" : "no compensation");
        testcmd::TResult r = testcmd::Run(Env() + "ffmpeg -hide_banner -loglevel error -y -i " + Quote(Path("inf.wav")) +
                                          " -af ladspa=file=sonvar_ladspa:plugin=sonvar_voice" +
                                          (compensate ? ":latency=1" : "") + " -c:a pcm_f32le " + Quote(Path("ff.wav")));
        ASSERT_EQ(r.Status, 0) << r.Output;
        const TSound out = ReadSound(Path("ff.wav"));
        int64_t compared = 0;
        // Float in, float out, the same engine blocks: only the sample scaling can round.
        EXPECT_LE(Deviation(ref, out, compensate ? 0 : Latency, compared), 1e-6);
        EXPECT_EQ(compared, compensate ? ref.Frames() : ref.Frames() - Latency);
    }
}

// More than one channel: sox's -r runs one instance per channel, and each channel is the stream
// sonvar process gives it. Without -r sox refuses the file.
TEST_F(LadspaRealHosts, SoxRunsOneInstancePerChannelWithR) {
    WriteSound(Path("st.wav"), VoiceWithHum(16000, 2, 1.5, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    testcmd::TResult r = testcmd::Run(testcmd::Sonvar() + " process " + Quote(Path("st.wav")) + " " + Quote(Path("ref.wav")) +
                                      " --block 256 --float --no-progress");
    ASSERT_EQ(r.Status, 0) << r.Output;
    const TSound ref = ReadSound(Path("ref.wav"));
    r = testcmd::Run(Env() + "sox -V1 " + Quote(Path("st.wav")) + " -e floating-point " + Quote(Path("sx.wav")) +
                     " ladspa -l sonvar_ladspa.so sonvar_voice");
    EXPECT_NE(r.Status, 0);
    EXPECT_NE(r.Output.find("consider using -r"), std::string::npos) << r.Output;
    r = testcmd::Run(Env() + "sox -V1 " + Quote(Path("st.wav")) + " -e floating-point " + Quote(Path("sx.wav")) +
                     " ladspa -l -r sonvar_ladspa.so sonvar_voice");
    ASSERT_EQ(r.Status, 0) << r.Output;
    const TSound out = ReadSound(Path("sx.wav"));
    ASSERT_EQ(out.Channels, 2);
    ASSERT_EQ(out.Frames(), ref.Frames());
    double worst = 0;
    for (size_t i = 0; i < ref.Samples.size(); ++i) worst = std::max(worst, std::fabs(out.Samples[i] - ref.Samples[i]));
    EXPECT_LE(worst, 1e-6);  // as in the mono case: sox's 32-bit integers between effects
}

// Without -l sox counts the output port `latency` among the controls: fifteen values are too
// few, a sixteenth for it works, and the output is then late by the latency, its tail cut.
TEST_F(LadspaRealHosts, SoxWithoutLNeedsAValueForTheLatencyPort) {
    const TSound ref = Reference("inf.wav");
    const std::string controls = " 300 2700 0 0 0 0 0 0 0 1 0 -30 -55 1 0 0 -15 0";
    const std::string sox = Env() + "sox -V1 " + Quote(Path("inf.wav")) + " -e floating-point " + Quote(Path("sx.wav")) +
                            " ladspa sonvar_ladspa.so sonvar_voice";
    testcmd::TResult r = testcmd::Run(sox + controls);
    EXPECT_NE(r.Status, 0);
    EXPECT_NE(r.Output.find("not enough arguments for control ports"), std::string::npos) << r.Output;
    r = testcmd::Run(sox + controls + " 0");
    ASSERT_EQ(r.Status, 0) << r.Output;
    const TSound out = ReadSound(Path("sx.wav"));
    ASSERT_EQ(out.Frames(), ref.Frames());
    int64_t compared = 0;
    EXPECT_LE(Deviation(ref, out, Latency, compared), 1e-6);
    EXPECT_EQ(compared, ref.Frames() - Latency);
}
