// Control changes in a running stream: the plugin crossfades from the old response to the new
// over one block, once its worker has designed the new one. Through our LADSPA host; the LV2
// plugin runs the same stream (its suite checks that the two agree).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "LadspaTestHost.h"

using namespace testladspa;

namespace {

constexpr unsigned long Rate = 16000;
constexpr size_t Block = 256;

std::vector<float> Tone(size_t AFrames, double AHz, double AAmplitude) {
    std::vector<float> x(AFrames);
    for (size_t n = 0; n < AFrames; ++n) x[n] = float(AAmplitude * std::sin(2 * M_PI * AHz * double(n) / Rate));
    return x;
}

double LargestJump(const std::vector<float>& AY, size_t AFrom, size_t ATo) {
    double worst = 0;
    for (size_t n = std::max<size_t>(AFrom, 1); n < ATo; ++n) worst = std::max(worst, std::fabs(double(AY[n]) - AY[n - 1]));
    return worst;
}

// Runs AX through AInst in blocks, setting APort to AValue before frame AChangeAt; after the
// change each block waits a little, so that the worker finishes within a few blocks.
std::vector<float> RunWithChange(TInstance& AInst, const std::vector<float>& AX, size_t AChangeAt, const char* APort,
                                 float AValue) {
    std::vector<float> y;
    for (size_t at = 0; at < AX.size(); at += Block) {
        if (at == AChangeAt) AInst.Set(APort, AValue);
        std::vector<float> chunk(AX.begin() + long(at), AX.begin() + long(std::min(at + Block, AX.size())));
        std::vector<float> out = AInst.Run(chunk, [](size_t) { return Block; });
        y.insert(y.end(), out.begin(), out.end());
        if (at >= AChangeAt && at < AChangeAt + 40 * Block) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return y;
}

// First frame where A and B differ, or their size.
size_t FirstDifference(const std::vector<float>& A, const std::vector<float>& B) {
    for (size_t n = 0; n < A.size(); ++n)
        if (A[n] != B[n]) return n;
    return A.size();
}

void WriteForPlot(const char* AName, const std::vector<float>& AY) {
    std::ofstream out(std::string(SONVAR_BUILD_DIR) + "/" + AName);
    for (float v : AY) out << v << "\n";
}

}  // namespace

TEST(PluginCrossfade, BandGainStepMidToneMakesNoJumpBeyondTheSteadyTone) {
    TPluginLibrary lib;
    struct Case {
        const char* Name;
        float From, To;  // Band3 (600 Hz), dB
        bool Clipper;
    };
    const Case cases[] = {
        {"+20 dB", 0, 20, false},
        {"-20 dB", 20, 0, false},
        {"+20 dB, dynamics on", -10, 10, true},
    };
    // 600 Hz at the centre of Band3, at a level where +20 dB stays below full scale.
    const std::vector<float> x = Tone(Rate * 2, 600.0, 0.04);
    const size_t change = Rate / Block * Block;  // mid-tone, where one of the host's calls starts
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto make = [&](float ABand) {
            auto inst = std::make_unique<TInstance>(lib, Rate);
            inst->Set("Band3", ABand);
            inst->Set("Clipper", c.Clipper ? 1.0f : 0.0f);
            inst->Activate();
            return inst;
        };
        auto before = make(c.From), after = make(c.To), changed = make(c.From);
        const std::vector<float> yBefore = before->Run(x, [](size_t) { return Block; });
        const std::vector<float> yAfter = after->Run(x, [](size_t) { return Block; });
        const std::vector<float> y = RunWithChange(*changed, x, change, "Band3", c.To);
        WriteForPlot("crossfade-band-step.txt", y);

        // The old response plays up to a block boundary after the change, then one block fades.
        // (The new kernel's first taps are tiny, so the first frames of the fade may still
        // round to the old values.)
        const size_t differs = FirstDifference(y, yBefore);
        ASSERT_LT(differs, y.size()) << "the change never came through";
        const size_t fadeAt = differs / Block * Block;
        EXPECT_GE(fadeAt, change);
        EXPECT_LT(fadeAt, change + 40 * Block) << "the worker took more than 40 blocks";

        // Steady tone: its own largest step at the louder of the two settings, away from the
        // start and from the change.
        const double steady = std::max(LargestJump(yBefore, Rate / 4, change), LargestJump(yAfter, Rate / 4, y.size()));
        const double transition = LargestJump(y, fadeAt - Block, fadeAt + 8 * Block);
        std::printf("[ crossfade ] %s: largest step %.6f in the change, %.6f in the steady tone (ratio %.4f)\n", c.Name,
                    transition, steady, transition / steady);
        if (c.Clipper) {
            // The dynamics stage follows a 20 dB step of its input with its smoothed level and
            // its limiter, which overshoots on its own; bounded by the limit, never a click.
            EXPECT_LE(transition, 1.25 * steady);
        } else {
            // The largest step of a sampled tone depends on where its samples fall: 1e-3 covers
            // that (the two windows differ in the sixth digit).
            EXPECT_LE(transition, steady * (1 + 1e-3));
        }

        if (!c.Clipper) {
            // Once the old blocks' tails have left the overlap (at 16 kHz the kernels span
            // 341 + 683 taps: four blocks), the stream is the one the new settings give from
            // the start.
            for (size_t n = fadeAt + 5 * Block; n < y.size(); ++n)
                ASSERT_NEAR(y[n], yAfter[n], 1e-6f) << "frame " << n;
        }
    }
}

// A switch without the crossfade, for scale: the old stream up to a block boundary, then the
// stream of the new settings. Its step is several times the steady tone's, which is what the
// crossfade removes.
TEST(PluginCrossfade, AHardSwitchWouldJump) {
    TPluginLibrary lib;
    const std::vector<float> x = Tone(Rate, 600.0, 0.04);
    TInstance quiet(lib, Rate), loud(lib, Rate);
    loud.Set("Band3", 20);
    quiet.Activate();
    loud.Activate();
    const std::vector<float> a = quiet.Run(x, [](size_t) { return Block; });
    const std::vector<float> b = loud.Run(x, [](size_t) { return Block; });
    double worst = 0;
    for (size_t k = 16; k * Block + 1 < x.size(); ++k) {
        const size_t n = k * Block;
        worst = std::max(worst, std::fabs(double(b[n]) - a[n - 1]) / LargestJump(b, Rate / 4, x.size()));
    }
    std::printf("[ crossfade ] a hard switch: largest step %.2f times the steady tone's\n", worst);
    EXPECT_GT(worst, 1.5);
}

TEST(PluginCrossfade, BypassAndSwitchesFadeToo) {
    TPluginLibrary lib;
    const std::vector<float> x = Tone(Rate * 2, 600.0, 0.3);
    struct Case {
        const char* Port;
        float Value;
    };
    const Case cases[] = {{"Bypass", 1}, {"Equalizer", 0}, {"CutoffLo", 900}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Port);
        TInstance inst(lib, Rate);
        inst.Activate();
        const std::vector<float> y = RunWithChange(inst, x, Rate / Block * Block, c.Port, c.Value);
        for (size_t n = 0; n < y.size(); ++n) ASSERT_TRUE(std::isfinite(y[n])) << n;
        // The tone's step at 600 Hz and amplitude 0.3 is 2 * 0.3 * sin(pi 600 / 16000) = 0.0706;
        // both sides are that tone (delayed, filtered), so a mix of them steps by at most that
        // plus the fade's steepest slope (pi / 512 per frame) times their distance (0.6): 0.0743.
        // A switch without the fade would step by up to 0.6.
        EXPECT_LE(LargestJump(y, Rate / 4, y.size()), 0.0706 * 1.1);
    }
}
