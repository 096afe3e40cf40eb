// The README's filter-chain in a private headless PipeWire: a noisy voice played into a null
// sink, the filter's capture side on the sink's monitor, "Sonvar voice" recorded, and the
// recording compared with `sonvar process` on the same input. Once with the LADSPA node, once
// with the LV2 node.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CommandRunner.h"
#include "PipeWireSession.h"
#include "TestAudio.h"

namespace fs = std::filesystem;
using namespace testaudio;
using testcmd::Quote;

namespace {

constexpr int Rate = 48000;

std::string FilterChain(const std::string& ANode) {
    return "context.modules = [\n"
           "  { name = libpipewire-module-filter-chain\n"
           "    args = {\n"
           "      node.description = \"Sonvar voice\"\n"
           "      media.name       = \"Sonvar voice\"\n"
           "      filter.graph = { nodes = [ " + ANode + " ] }\n"
           "      audio.channels = 1\n"
           "      audio.position = [ MONO ]\n"
           "      capture.props = { node.name = \"capture.sonvar_voice\" node.passive = true\n"
           "                        target.object = \"testsink\" stream.capture.sink = true }\n"
           "      playback.props = { node.name = \"sonvar_voice_source\" media.class = Audio/Source }\n"
           "    }\n"
           "  }\n"
           "]\n";
}

// The lag of AOut against ARef in [ALo, AHi] where AWidth frames from AAt match best.
int64_t BestLag(const TSound& ARef, const TSound& AOut, int64_t AAt, int64_t AWidth, int64_t ALo, int64_t AHi) {
    int64_t best = ALo;
    double bestError = INFINITY;
    for (int64_t lag = std::max<int64_t>(ALo, 0); lag <= AHi && AAt + AWidth + lag <= AOut.Frames(); ++lag) {
        double e = 0;
        for (int64_t n = AAt; n < AAt + AWidth && e < bestError; ++n) e += std::pow(AOut.At(n + lag, 0) - ARef.At(n, 0), 2);
        if (e < bestError) bestError = e, best = lag;
    }
    return best;
}

// Where a recording starts against the input is the graph's business, and on a busy machine the
// graph may drop or repeat a cycle between two of its clients (seen with jalv as a JACK client).
// So the recording is compared in segments of 1000 frames from the second quarter second on,
// each aligned near the last one's lag; the tail is left out, which the graph need not drive
// through once the player has gone. A segment matches when its residual is below -60 dB.
struct TMatch {
    int Segments = 0, Matching = 0;
    double WorstMatchingDb = -INFINITY;  // over the matching segments
    int64_t Lag = 0;                     // of the first segment
};
TMatch MatchSegments(const TSound& AExpected, const TSound& AGot) {
    TMatch m;
    constexpr int64_t Segment = 1000;
    int64_t lag = BestLag(AExpected, AGot, Rate / 4, 600, 0, AGot.Frames() - AExpected.Frames());
    m.Lag = lag;
    for (int64_t from = Rate / 4; from + Segment <= AExpected.Frames() - 4096; from += Segment) {
        lag = BestLag(AExpected, AGot, from, 300, lag - 2048, lag + 2048);
        double err = 0, energy = 0;
        for (int64_t n = from; n < from + Segment && n + lag < AGot.Frames(); ++n) {
            err += std::pow(AGot.At(n + lag, 0) - AExpected.At(n, 0), 2);
            energy += AExpected.At(n, 0) * AExpected.At(n, 0);
        }
        const double db = 10 * std::log10(err / (energy + 1e-30) + 1e-30);
        ++m.Segments;
        if (db < -60.0) ++m.Matching, m.WorstMatchingDb = std::max(m.WorstMatchingDb, db);
    }
    return m;
}

// Nine segments in ten must match: the plugin's stream is exact, the graph may glitch.
void ExpectMatches(const TMatch& AMatch, const char* AWhat) {
    std::printf("[ pipewire ] %s: %d of %d segments match sonvar process (worst of them %.1f dB)\n", AWhat,
                AMatch.Matching, AMatch.Segments, AMatch.WorstMatchingDb);
    EXPECT_GT(AMatch.Segments, 50);
    EXPECT_GE(AMatch.Matching, AMatch.Segments * 9 / 10);
}

// Plays AIn into the null sink while pw-record takes "Sonvar voice" into ARec; the result of pw-play.
testcmd::TResult PlayThroughVoiceSource(testpw::TPipeWireSession& APw, const std::string& AIn, const std::string& ARec) {
    const pid_t recorder =
        APw.Spawn("pw-record --target sonvar_voice_source --rate 48000 --channels 1 --format f32 " + Quote(ARec), "record.log");
    APw.WaitFor([&] { return APw.Run("pw-link -l", 5).Output.find("sonvar_voice_source") != std::string::npos; },
                "the recorder's link");
    const testcmd::TResult play = APw.Run("pw-play --target testsink " + Quote(AIn), 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    testpw::TPipeWireSession::Stop(recorder);
    return play;
}

}  // namespace

class PipeWireFilterChain : public ::testing::TestWithParam<const char*> {};

TEST_P(PipeWireFilterChain, RecordsWhatSonvarProcessGives) {
    for (const char* tool : {"pipewire", "wireplumber", "dbus-daemon", "pw-cli", "pw-play", "pw-record"})
        ASSERT_EQ(testcmd::Run(std::string("command -v ") + tool).Status, 0) << tool << " is not installed";
#ifdef SONVAR_SANITIZER_PRELOAD
    GTEST_SKIP() << "pipewire would load the sanitized plugin without the sanitizer run-times";
#endif
    const bool lv2 = std::string(GetParam()) == "lv2";
    const fs::path dir = fs::path(SONVAR_BUILD_DIR) / ("pipewire-test-" + std::string(GetParam()) + "-" + std::to_string(getpid()));
    const std::string node =
        lv2 ? "{ type = lv2 name = sonvar plugin = \"urn:sonvar:voice\" }"
            : "{ type = ladspa name = sonvar plugin = \"" + std::string(SONVAR_BUILD_DIR) + "/sonvar_ladspa.so\" label = sonvar_voice }";
    const std::string env = "LV2_PATH=" + Quote(std::string(SONVAR_BUILD_DIR) + "/lv2");
    {
        testpw::TPipeWireSession pw(dir, FilterChain(node), env);
        pw.WaitFor([&] { return pw.HasNode("sonvar_voice_source"); }, "the Sonvar voice source");

        const std::string in = (dir / "in.wav").string(), rec = (dir / "rec.wav").string(), ref = (dir / "ref.wav").string();
        WriteSound(in, VoiceWithHum(Rate, 1, 3.0, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.2));
        const testcmd::TResult play = PlayThroughVoiceSource(pw, in, rec);
        ASSERT_EQ(play.Status, 0) << play.Output;

        const testcmd::TResult r = testcmd::Run(testcmd::Sonvar() + " process " + Quote(in) + " " + Quote(ref) + " --float --no-progress");
        ASSERT_EQ(r.Status, 0) << r.Output;
        const TSound input = ReadSound(in), expected = ReadSound(ref), got = ReadSound(rec);
        ASSERT_GT(got.Frames(), expected.Frames()) << "the recording is shorter than the input";

        const TMatch m = MatchSegments(expected, got);
        ExpectMatches(m, GetParam());
        // Hum gone, voice kept.
        const int64_t from = Rate / 2, to = expected.Frames() - 4096;
        TSound aligned = got;
        aligned.Samples.assign(got.Samples.begin() + m.Lag, got.Samples.end());
        EXPECT_LT(ToneAmplitude(aligned, 0, 50.0, from, to), 0.01 * ToneAmplitude(input, 0, 50.0, from, to));
        EXPECT_GT(ToneAmplitude(aligned, 0, 660.0, from, to), 0.7 * ToneAmplitude(input, 0, 660.0, from, to));
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);  // kept, logs and all, when something failed
}

INSTANTIATE_TEST_SUITE_P(Nodes, PipeWireFilterChain, ::testing::Values("ladspa", "lv2"));

// `sonvar live` against the same headless PipeWire: it lists the sources, writes the drop-in
// for the one named, the restarted PipeWire shows "Sonvar voice", what it gives is what
// `sonvar process` gives with the profile, and --remove takes the drop-in out.
TEST(SonvarLive, DropInRunsInPipeWireAndRemoves) {
#ifdef SONVAR_SANITIZER_PRELOAD
    GTEST_SKIP() << "pipewire would load the sanitized plugin without the sanitizer run-times";
#endif
    const fs::path dir = fs::path(SONVAR_BUILD_DIR) / ("pipewire-test-live-" + std::to_string(getpid()));
    const fs::path dropIn = dir / "config/pipewire/pipewire.conf.d/sonvar-voice.conf";
    const std::string profile = (dir / "voice.ini").string();
    {
        testpw::TPipeWireSession pw(dir, "");
        std::ofstream(profile) << "[Filter]\nCutoffLo=200\nCutoffHi=3400\n[Equalizer]\nBand3=4\n[Clipper]\nEnabled=1\n"
                                  "ClipThreshold=214748365\nGateThreshold=6790939\nCompression=2\n"
                                  "[Hum]\nFrequency=50\n";
        ASSERT_EQ(pw.Run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=testmic "
                         "node.description=\"Test microphone\" media.class=Audio/Source/Virtual object.linger=true "
                         "audio.position=[MONO] }'").Status, 0);
        pw.WaitFor([&] { return pw.HasNode("testmic"); }, "the test microphone");
        testcmd::TResult r = pw.Run(testcmd::Sonvar() + " live --list");
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_NE(r.Output.find("testmic"), std::string::npos) << r.Output;
        EXPECT_NE(r.Output.find("Test microphone"), std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.find("testsink"), std::string::npos) << "a sink is no source\n" << r.Output;

        struct Case {
            const char* Args;
            int Status;
            const char* Says;
        };
        const Case refused[] = {
            {" live --source nosuchmic", 3, "no node 'nosuchmic'"},
            {" live --list --remove", 2, "stand alone"},
            {" live --profile /nonexistent.ini --source testmic", 5, "nonexistent"},
        };
        for (const Case& c : refused) {
            SCOPED_TRACE(c.Args);
            r = pw.Run(testcmd::Sonvar() + c.Args);
            EXPECT_EQ(r.Status, c.Status) << r.Output;
            EXPECT_NE(r.Output.find(c.Says), std::string::npos) << r.Output;
            EXPECT_FALSE(fs::exists(dropIn));
        }

        // The sink's monitor stands in for a microphone we can play into.
        r = pw.Run(testcmd::Sonvar() + " live --profile " + Quote(profile) + " --source testsink");
        ASSERT_EQ(r.Status, 0) << r.Output;
        // The FIFO, then the kernels of 48 kHz (1024 and 2048 taps) and the second band-pass.
        EXPECT_NE(r.Output.find("latency   2304 samples at 48000 Hz"), std::string::npos) << r.Output;
        EXPECT_NE(r.Output.find("restart PipeWire"), std::string::npos) << r.Output;
        ASSERT_TRUE(fs::exists(dropIn));
        // The profile's settings as the plugin's controls, its [Hum] section among them. (The
        // noise suppressor is left out here: it adapts to what it has heard, and the live
        // stream hears silence before the voice, which sonvar process does not.)
        std::ifstream text(dropIn);
        const std::string conf((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
        for (const char* control : {"\"CutoffLo\" = 200", "\"CutoffHi\" = 3400", "\"Band3\" = 4", "\"Clipper\" = 1",
                                    "\"ClipThreshold\" = -20", "\"Compression\" = 2", "\"Hum\" = 1", "\"Denoise\" = 0",
                                    "target.object  = \"testsink\"", "stream.capture.sink = true"})
            EXPECT_NE(conf.find(control), std::string::npos) << control << "\n" << conf;
    }
    {
        // PipeWire restarted: it reads the drop-in.
        testpw::TPipeWireSession pw(dir, "", "", false);
        pw.WaitFor([&] { return pw.HasNode("sonvar_voice_source"); }, "the Sonvar voice source");
        const std::string in = (dir / "in.wav").string(), rec = (dir / "rec.wav").string(), ref = (dir / "ref.wav").string();
        WriteSound(in, VoiceWithHum(Rate, 1, 3.0, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.2));
        const testcmd::TResult play = PlayThroughVoiceSource(pw, in, rec);
        ASSERT_EQ(play.Status, 0) << play.Output;
        const testcmd::TResult r = testcmd::Run(testcmd::Sonvar() + " process " + Quote(in) + " " + Quote(ref) +
                                                " --float --no-progress --profile " + Quote(profile));
        ASSERT_EQ(r.Status, 0) << r.Output;
        const TSound expected = ReadSound(ref), got = ReadSound(rec);
        ASSERT_GT(got.Frames(), expected.Frames());
        // The controls carry the profile's levels in dB with six digits: the dynamics stage
        // sees thresholds a few millionths off, far below the -60 dB of a match.
        ExpectMatches(MatchSegments(expected, got), "sonvar live");
    }
    testcmd::TResult r = testcmd::Run("XDG_CONFIG_HOME=" + Quote((dir / "config").string()) + " " + testcmd::Sonvar() + " live --remove");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_FALSE(fs::exists(dropIn));
    r = testcmd::Run("XDG_CONFIG_HOME=" + Quote((dir / "config").string()) + " " + testcmd::Sonvar() + " live --remove");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("nothing to remove"), std::string::npos) << r.Output;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// jalv, the LV2 reference host, as a JACK client of the headless PipeWire (through pw-jack):
// the null sink's monitor into its input, its output recorded; what it gives is what
// `sonvar process` gives. jalv offers the worker extension, so its worker does the rebuilds.
TEST(Lv2InJalv, RunsAsAJackClientOfPipeWire) {
    for (const char* tool : {"jalv", "pw-jack", "pw-link"})
        ASSERT_EQ(testcmd::Run(std::string("command -v ") + tool).Status, 0) << tool << " is not installed";
#ifdef SONVAR_SANITIZER_PRELOAD
    GTEST_SKIP() << "jalv would load the sanitized plugin without the sanitizer run-times";
#endif
    const fs::path dir = fs::path(SONVAR_BUILD_DIR) / ("pipewire-test-jalv-" + std::to_string(getpid()));
    {
        testpw::TPipeWireSession pw(dir, "", "LV2_PATH=" + Quote(std::string(SONVAR_BUILD_DIR) + "/lv2"));
        // jalv reads commands from its standard input and ends at its end: keep it open.
        pw.Spawn("sh -c 'sleep 600 | pw-jack jalv -x -n sonvarjalv urn:sonvar:voice'", "jalv.log");
        pw.WaitFor([&] { return pw.HasNode("sonvarjalv"); }, "jalv's JACK client");
        const std::string in = (dir / "in.wav").string(), rec = (dir / "rec.wav").string(), ref = (dir / "ref.wav").string();
        WriteSound(in, VoiceWithHum(Rate, 1, 3.0, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.2));
        const pid_t recorder = pw.Spawn("pw-record -P '{ node.autoconnect = false node.name = sonvarrec }' --rate 48000 "
                                        "--channels 1 --format f32 " + Quote(rec), "record.log");
        pw.WaitFor([&] { return pw.Run("pw-link -io", 5).Output.find("sonvarrec:input_MONO") != std::string::npos; },
                   "the recorder");
        ASSERT_EQ(pw.Run("pw-link testsink:monitor_MONO sonvarjalv:Input", 5).Status, 0);
        ASSERT_EQ(pw.Run("pw-link sonvarjalv:Output sonvarrec:input_MONO", 5).Status, 0);
        ASSERT_EQ(pw.Run("pw-play --target testsink " + Quote(in), 30).Status, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        testpw::TPipeWireSession::Stop(recorder);

        const testcmd::TResult r = testcmd::Run(testcmd::Sonvar() + " process " + Quote(in) + " " + Quote(ref) + " --float --no-progress");
        ASSERT_EQ(r.Status, 0) << r.Output;
        const TSound expected = ReadSound(ref), got = ReadSound(rec);
        ASSERT_GT(got.Frames(), expected.Frames());
        ExpectMatches(MatchSegments(expected, got), "jalv");
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}
