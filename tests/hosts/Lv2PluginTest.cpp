// The LV2 bundle: its description checked by lv2_validate, found by lv2ls and lv2info, run by
// lv2apply and by GStreamer's lv2 element against `sonvar process`, and through a host of our
// own against the LADSPA plugin, which runs the same stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "CommandRunner.h"
#include "LadspaTestHost.h"
#include "Lv2TestHost.h"
#include "TestAudio.h"

namespace fs = std::filesystem;
using namespace testaudio;
using testcmd::Quote;

namespace {

// The FIFO's block plus the filter delay of the defaults with the kernels of 16 kHz.
constexpr int64_t Latency = 256 + 511;

class Lv2Hosts : public ::testing::Test {
protected:
    void SetUp() override {
        // scripts/install-deps.sh installs every one of them: a missing tool is a failure.
        for (const char* tool : {"lv2_validate", "sord_validate", "lv2ls", "lv2info", "lv2apply", "gst-launch-1.0"})
            ASSERT_EQ(testcmd::Run(std::string("command -v ") + tool).Status, 0) << tool << " is not installed";
#ifdef SONVAR_SANITIZER_PRELOAD
        if (std::string(SONVAR_SANITIZER_PRELOAD).empty())
            GTEST_SKIP() << "the sanitized plugin needs the sanitizer run-times, which were not found";
#endif
        FDir = fs::temp_directory_path() / ("sonvar-lv2-" + std::to_string(getpid()));
        fs::create_directories(FDir);
        WriteSound(Path("in.wav"), VoiceWithHum(16000, 1, 1.5, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    }
    void TearDown() override {
        if (!FDir.empty()) fs::remove_all(FDir);
    }
    std::string Path(const std::string& AName) const { return (FDir / AName).string(); }
    // LV2_PATH names only our bundle's folder (and Debian's specifications, for the validator);
    // GStreamer gets a registry of its own, so it scans the bundle afresh.
    std::string Env() const {
        std::string env = "LV2_PATH=" + Quote(std::string(SONVAR_BUILD_DIR) + "/lv2") + " LADSPA_PATH=" +
                          Quote(SONVAR_BUILD_DIR) + " GST_REGISTRY=" +
                          Quote(Path("gst-registry.bin")) + " ";
#ifdef SONVAR_SANITIZER_PRELOAD
        env += "LD_PRELOAD=" + Quote(SONVAR_SANITIZER_PRELOAD) + " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
#endif
        return env;
    }
    TSound Reference(const std::string& AProfile = "") {
        std::string profile;
        if (!AProfile.empty()) {
            std::ofstream(Path("p.ini")) << AProfile;
            profile = " --profile " + Quote(Path("p.ini"));
        }
        testcmd::TResult r = testcmd::Run(testcmd::Sonvar() + " process " + Quote(Path("in.wav")) + " " +
                                          Quote(Path("ref.wav")) + " --block 256 --float --no-progress" + profile);
        EXPECT_EQ(r.Status, 0) << r.Output;
        return ReadSound(Path("ref.wav"));
    }
    // Largest difference between AOut shifted back by AShift and the reference, over the
    // frames both hold; ACompared receives how many that is.
    static double Deviation(const TSound& ARef, const TSound& AOut, int64_t AShift, int64_t& ACompared) {
        double worst = 0;
        ACompared = std::min(ARef.Frames(), AOut.Frames() - AShift);
        for (int64_t n = 0; n < ACompared; ++n) worst = std::max(worst, std::fabs(AOut.At(n + AShift, 0) - ARef.At(n, 0)));
        return worst;
    }

    fs::path FDir;
};

}  // namespace

TEST_F(Lv2Hosts, ValidatedListedAndDescribed) {
    const std::string bundle = std::string(SONVAR_BUILD_DIR) + "/lv2/sonvar.lv2";
    testcmd::TResult r = testcmd::Run("lv2_validate " + Quote(bundle + "/manifest.ttl") + " " + Quote(bundle + "/sonvar.ttl"));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("Found 0 errors"), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("warning"), std::string::npos) << r.Output;

    r = testcmd::Run(Env() + "lv2ls");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("urn:sonvar:voice"), std::string::npos) << r.Output;

    r = testcmd::Run(Env() + "lv2info urn:sonvar:voice");
    ASSERT_EQ(r.Status, 0) << r.Output;
    for (const char* line : {"Has latency:       yes, reported by port 20", "lv2core#hardRTCapable", "worker#schedule",
                             "Symbol:      CutoffLo", "Default:     300.000000", "Symbol:      enabled",
                             "Symbol:      latency", "port-props#logarithmic", "lv2core#toggled"})
        EXPECT_NE(r.Output.find(line), std::string::npos) << line << "\n" << r.Output;
}

TEST_F(Lv2Hosts, Lv2applyMatchesSonvarProcess) {
    struct Case {
        const char* Name;
        const char* Profile;   // for sonvar process
        const char* Controls;  // the same settings as lv2apply options
    };
    const Case cases[] = {
        {"defaults", "", ""},
        {"telephone band, dynamics on", "[Filter]\nCutoffLo=300\nCutoffHi=3400\n[Equalizer]\nBand3=6\n[Clipper]\nEnabled=1\n",
         " -c CutoffHi 3400 -c Band3 6 -c Clipper 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSound ref = Reference(c.Profile);
        testcmd::TResult r = testcmd::Run(Env() + "lv2apply -i " + Quote(Path("in.wav")) + " -o " + Quote(Path("out.wav")) +
                                          c.Controls + " urn:sonvar:voice");
        ASSERT_EQ(r.Status, 0) << r.Output;
        const TSound out = ReadSound(Path("out.wav"));
        // lv2apply does not take the latency off: the output is the input's length, late by it.
        const int64_t latency = Latency + (c.Profile[0] ? 170 : 0);
        ASSERT_EQ(out.Frames(), ref.Frames());
        int64_t compared = 0;
        // Float in and out (lv2apply writes the input's format), the same engine blocks.
        EXPECT_LE(Deviation(ref, out, latency, compared), 1e-6);
        EXPECT_EQ(compared, ref.Frames() - latency);
    }
}

TEST_F(Lv2Hosts, GstreamerElementWithNoPropertiesCleansAsTheDefaults) {
    const TSound ref = Reference();
    testcmd::TResult r = testcmd::Run(
        Env() + "timeout 60 gst-launch-1.0 -q filesrc location=" + Quote(Path("in.wav")) +
        " ! wavparse ! audioconvert ! audio/x-raw,format=F32LE ! urn-sonvar-voice ! audioconvert ! audio/x-raw,format=F32LE"
        " ! wavenc ! filesink location=" + Quote(Path("gst.wav")));
    ASSERT_EQ(r.Status, 0) << r.Output;
    const TSound out = ReadSound(Path("gst.wav"));
    // The element does not compensate the latency either: late by it, the tail cut.
    ASSERT_EQ(out.Frames(), ref.Frames());
    int64_t compared = 0;
    EXPECT_LE(Deviation(ref, out, Latency, compared), 1e-6);
    EXPECT_EQ(compared, ref.Frames() - Latency);
    // And it did clean: the hum is gone.
    EXPECT_LT(ToneAmplitude(out, 0, 50.0, 4000, out.Frames()), 0.01 * ToneAmplitude(ReadSound(Path("in.wav")), 0, 50.0, 4000, out.Frames()));
}

// GStreamer's LADSPA element gives every toggled port the default false: with no properties
// its filter path is off and it only delays. With equalizer=true it cleans as the defaults do,
// late by the latency as the lv2 element is; the cutoffs it shows are the engine's.
TEST_F(Lv2Hosts, GstreamerLadspaElementNeedsItsFilterPathSwitchedOn) {
    const TSound ref = Reference(), input = ReadSound(Path("in.wav"));
    testcmd::TResult r = testcmd::Run(Env() + "gst-inspect-1.0 ladspa-sonvar-ladspa-so-sonvar-voice");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("Range: 10 - 9000 Default: 300"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("Default: 2700"), std::string::npos) << r.Output;
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "equalizer=true" : "no properties");
        r = testcmd::Run(Env() + "timeout 60 gst-launch-1.0 -q filesrc location=" + Quote(Path("in.wav")) +
                         " ! wavparse ! audioconvert ! audio/x-raw,format=F32LE ! ladspa-sonvar-ladspa-so-sonvar-voice" +
                         (on ? " equalizer=true" : "") + " ! audioconvert ! audio/x-raw,format=F32LE ! wavenc ! filesink location=" +
                         Quote(Path("gst.wav")));
        ASSERT_EQ(r.Status, 0) << r.Output;
        const TSound out = ReadSound(Path("gst.wav"));
        ASSERT_EQ(out.Frames(), ref.Frames());
        int64_t compared = 0;
        if (on) {
            EXPECT_LE(Deviation(ref, out, Latency, compared), 1e-6);
        } else {
            // Both switches off: the input, late by the FIFO's block alone.
            EXPECT_LE(Deviation(input, out, 256, compared), 1e-6);
        }
    }
}

// The two plugins run one stream: bit for bit the same output, with the host's worker or
// without; "enabled" off is the LADSPA plugin's Bypass.
TEST(Lv2Plugin, SameStreamAsTheLadspaPlugin) {
    testlv2::TLv2Library lv2;
    testladspa::TPluginLibrary ladspa;
    const TSound voice = VoiceWithHum(48000, 1, 0.5, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::vector<float> x(voice.Samples.begin(), voice.Samples.end());
    for (bool enabled : {true, false}) {
        testladspa::TInstance ref(ladspa, 48000);
        ref.Set("Clipper", 1);
        ref.Set("Bypass", enabled ? 0.0f : 1.0f);
        ref.Activate();
        const std::vector<float> expected = ref.Run(x, [](size_t) { return 480ul; });
        for (bool worker : {true, false}) {
            SCOPED_TRACE(testing::Message() << (enabled ? "enabled" : "bypassed") << (worker ? ", host worker" : ", own thread"));
            testlv2::TLv2Instance inst(lv2, 48000, worker);
            EXPECT_TRUE(inst.HasWorkerInterface());
            inst.Control(testlv2::Clipper) = 1;
            inst.Control(testlv2::Enabled) = enabled ? 1.0f : 0.0f;
            inst.Activate();
            EXPECT_EQ(inst.Run(x, 480), expected);
            EXPECT_EQ(inst.Control(testlv2::Latency), ref.Get("latency"));
        }
    }
    // Rates the engine cannot take, and ones that are not whole hertz, are refused.
    const LV2_Feature* none[] = {nullptr};
    for (double rate : {0.0, 50.0, 44100.5, -1.0, 1e12})
        EXPECT_EQ(lv2.Descriptor()->instantiate(lv2.Descriptor(), rate, "", none), nullptr) << rate;
}
