// The plugin through a host of our own: descriptor, block partition, latency, bypass, life cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "LadspaTestHost.h"

using namespace testladspa;

namespace {

constexpr unsigned long Rate = 16000;

std::vector<float> Voice(size_t AFrames, unsigned long ARate = Rate) {
    std::vector<float> x(AFrames);
    const double pi = 3.14159265358979323846;
    for (size_t n = 0; n < AFrames; ++n) {
        const double t = double(n) / ARate;
        double v = 0;
        for (int h = 2; h < 11; ++h) v += std::sin(2 * pi * 220.0 * h * t) / h;
        x[n] = float(0.3 * (0.5 - 0.5 * std::cos(2 * pi * 3 * t)) * v + 0.1 * std::sin(2 * pi * 50 * t));
    }
    return x;
}

auto Fixed(unsigned long AN) {
    return [AN](size_t) { return AN; };
}

class LadspaPlugin : public ::testing::Test {
protected:
    TPluginLibrary FLib;
};

}  // namespace

TEST_F(LadspaPlugin, DescriptorPortsAndDefaults) {
    const LADSPA_Descriptor* d = FLib.Descriptor();
    EXPECT_STREQ(d->Label, "sonvar_voice");
    EXPECT_FALSE(LADSPA_IS_INPLACE_BROKEN(d->Properties));
    struct Case {
        const char* Name;
        LADSPA_PortDescriptor Kind;
        float Default;
    };
    const LADSPA_PortDescriptor in = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
    const Case cases[] = {
        {"Input", LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO, 0},    {"Output", LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO, 0},
        {"CutoffLo", in, 300},      {"CutoffHi", in, 2700},     {"Band0", in, 0},          {"Band1", in, 0},
        {"Band2", in, 0},           {"Band3", in, 0},           {"Band4", in, 0},          {"Band5", in, 0},
        {"Band6", in, 0},           {"Equalizer", in, 1},       {"Clipper", in, 0},        {"ClipThreshold", in, -30},
        {"GateThreshold", in, -55}, {"Compression", in, 1},     {"Bypass", in, 0},
        {"Denoise", in, 0},         {"DenoiseDepth", in, -15},  {"Hum", in, 0},
        {"latency", LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL, 0},
    };
    ASSERT_EQ(d->PortCount, std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        unsigned long p = FLib.Port(c.Name);
        EXPECT_EQ(d->PortDescriptors[p], c.Kind);
        if (c.Kind == in) {
            // The host's default, derived from the hints, is the engine's; within the float
            // rounding of a host's exp/log of the bound pair.
            EXPECT_NEAR(FLib.DefaultOf(p), c.Default, 1e-3f * std::max(1.0f, std::fabs(c.Default)));
            const int h = d->PortRangeHints[p].HintDescriptor;
            if (!LADSPA_IS_HINT_TOGGLED(h)) {
                EXPECT_TRUE(LADSPA_IS_HINT_BOUNDED_BELOW(h) && LADSPA_IS_HINT_BOUNDED_ABOVE(h));
                EXPECT_LE(d->PortRangeHints[p].LowerBound, c.Default);
                EXPECT_GE(d->PortRangeHints[p].UpperBound, c.Default);
            }
        }
    }
}

TEST_F(LadspaPlugin, OutputDoesNotDependOnHowTheHostCutsTheStream) {
    const std::vector<float> x = Voice(Rate * 3 / 2);
    for (bool clipper : {false, true}) {
        SCOPED_TRACE(clipper ? "dynamics on" : "dynamics off");
        TInstance ref(FLib, Rate);
        ref.Set("Clipper", clipper ? 1.0f : 0.0f);
        ref.Activate();
        const std::vector<float> expected = ref.Run(x, Fixed(4096));
        double energy = 0;
        for (float v : expected) energy += double(v) * v;
        ASSERT_GT(energy, 1.0);  // the voice comes through

        struct Case {
            const char* Name;
            std::function<unsigned long(size_t)> Chunk;
            bool InPlace;
        };
        const unsigned long odd[] = {7, 1, 13, 255, 257, 1001, 3};
        const Case cases[] = {
            {"1-frame", Fixed(1), false},
            {"odd sizes", [&](size_t i) { return odd[i % std::size(odd)]; }, false},
            {"2048 in place", Fixed(2048), true},
            {"one call", Fixed(x.size()), false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            TInstance inst(FLib, Rate);
            inst.Set("Clipper", clipper ? 1.0f : 0.0f);
            inst.Activate();
            const std::vector<float> y = inst.Run(x, c.Chunk, c.InPlace);
            ASSERT_EQ(y.size(), expected.size());
            for (size_t n = 0; n < y.size(); ++n) ASSERT_EQ(y[n], expected[n]) << "frame " << n;
        }
    }
}

TEST_F(LadspaPlugin, LatencyPortAndBypassLineUp) {
    struct Case {
        float Equalizer, Clipper;
        float Latency;  // the FIFO's 256 plus the engine's filter delay
    };
    // The kernels at 16 kHz have 341 and 683 taps: 170 + 341, and 170 for the second band-pass.
    const Case cases[] = {{1, 0, 256 + 511}, {1, 1, 256 + 681}, {0, 0, 256}, {0, 1, 256 + 170}};
    const std::vector<float> x = Voice(Rate);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Equalizer " << c.Equalizer << " Clipper " << c.Clipper);
        TInstance inst(FLib, Rate);
        inst.Set("Equalizer", c.Equalizer);
        inst.Set("Clipper", c.Clipper);
        inst.Set("Bypass", 1);
        inst.Activate();
        const std::vector<float> y = inst.Run(x, Fixed(333));
        EXPECT_EQ(inst.Get("latency"), c.Latency);
        const size_t lat = size_t(c.Latency);
        for (size_t n = 0; n < y.size(); ++n) ASSERT_EQ(y[n], n < lat ? 0.0f : x[n - lat]) << "frame " << n;
    }

    // Switching bypass in the middle of a stream does not shift the signal: the processed part
    // equals the stream that was never bypassed, the bypassed part the delayed input, and the
    // block between them fades from one to the other. The switch is seen by the run() at frame
    // 8000 and played from the next block boundary, 8192.
    TInstance plain(FLib, Rate);
    plain.Activate();
    const std::vector<float> processed = plain.Run(x, Fixed(500));
    TInstance toggled(FLib, Rate);
    toggled.Activate();
    const size_t half = x.size() / 2, fadeFrom = 8192, fadeTo = fadeFrom + 256;
    std::vector<float> first(x.begin(), x.begin() + long(half)), second(x.begin() + long(half), x.end());
    std::vector<float> y = toggled.Run(first, Fixed(500));
    toggled.Set("Bypass", 1);
    const std::vector<float> y2 = toggled.Run(second, Fixed(500));
    y.insert(y.end(), y2.begin(), y2.end());
    for (size_t n = 0; n < fadeFrom; ++n) ASSERT_EQ(y[n], processed[n]) << n;
    for (size_t n = fadeFrom; n < fadeTo; ++n) {
        const float lo = std::min(processed[n], x[n - 767]), hi = std::max(processed[n], x[n - 767]);
        ASSERT_TRUE(y[n] >= lo - 1e-7f && y[n] <= hi + 1e-7f) << n << ": " << y[n] << " outside " << lo << " .. " << hi;
    }
    for (size_t n = fadeTo; n < y.size(); ++n) ASSERT_EQ(y[n], x[n - 767]) << n;
}

TEST_F(LadspaPlugin, LifeCycleAndControlChanges) {
    const std::vector<float> x = Voice(Rate / 2);
    TInstance inst(FLib, Rate);
    inst.Activate();
    const std::vector<float> first = inst.Run(x, Fixed(100));
    // Each activation starts a fresh stream, so a second pass gives the same output.
    for (int cycle = 0; cycle < 3; ++cycle) {
        inst.Deactivate();
        inst.Activate();
        EXPECT_EQ(inst.Run(x, Fixed(64)), first) << "cycle " << cycle;
    }

    // An instance that never ran, and one that was activated only, clean up.
    { TInstance idle(FLib, Rate); }
    {
        TInstance activated(FLib, 48000);
        activated.Activate();
        activated.Deactivate();
    }
    // Rates the engine cannot work with are refused at instantiation.
    EXPECT_EQ(FLib.Descriptor()->instantiate(FLib.Descriptor(), 0), nullptr);
    EXPECT_EQ(FLib.Descriptor()->instantiate(FLib.Descriptor(), 50), nullptr);
}

TEST_F(LadspaPlugin, NonFiniteInputAndOutOfRangeControlsAreHeld) {
    // NaN takes the default, an infinity the nearest bound: the same output as those values.
    struct Case {
        const char* Port;
        float Given, Held;
    };
    const Case cases[] = {
        {"Band3", INFINITY, 40},           {"Band3", -INFINITY, -40}, {"Band3", NAN, 0},
        {"CutoffHi", INFINITY, 81000},     {"CutoffHi", NAN, 2700},   {"CutoffLo", -INFINITY, 10},
        {"Compression", INFINITY, 20},     {"GateThreshold", NAN, -55}, {"Equalizer", NAN, 1},
        {"ClipThreshold", -INFINITY, -120},
    };
    const std::vector<float> v = Voice(Rate / 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Port << " = " << c.Given);
        TInstance given(FLib, Rate), held(FLib, Rate);
        for (TInstance* i : {&given, &held}) i->Set("Clipper", 1);
        given.Set(c.Port, c.Given);
        held.Set(c.Port, c.Held);
        given.Activate();
        held.Activate();
        EXPECT_EQ(given.Run(v, Fixed(256)), held.Run(v, Fixed(256)));
    }


    std::vector<float> x = Voice(Rate / 2);
    x[1000] = std::nanf("");
    x[2000] = INFINITY;
    TInstance inst(FLib, Rate);
    inst.Set("CutoffHi", 1e9f);
    inst.Set("Compression", 0.0f);
    inst.Set("ClipThreshold", NAN);
    inst.Set("Clipper", 1);
    inst.Activate();
    const std::vector<float> y = inst.Run(x, Fixed(128));
    for (size_t n = 0; n < y.size(); ++n) ASSERT_TRUE(std::isfinite(y[n])) << n;

    // A finite input beyond the engine's range (1e30 is 2e39 on its scale) makes it refuse that
    // block: the block is played as silence, every sample still written, and the stream fades
    // back in with the next one.
    std::vector<float> big = Voice(Rate / 2);
    big[3000] = 1e30f;
    TInstance failing(FLib, Rate);
    failing.Activate();
    const std::vector<float> out = failing.Run(big, Fixed(100));
    // Frame 3000 is in the FIFO block 2816 .. 3071, whose result plays from frame 3072.
    const size_t silentFrom = 3072, silentTo = silentFrom + 256;
    for (size_t n = 0; n < out.size(); ++n) ASSERT_TRUE(std::isfinite(out[n])) << n;
    for (size_t n = silentFrom; n < silentTo; ++n) ASSERT_EQ(out[n], 0.0f) << n;
    double after = 0;
    for (size_t n = silentTo + 256; n < out.size(); ++n) after += std::fabs(out[n]);
    EXPECT_GT(after / double(out.size() - silentTo - 256), 1e-3) << "the stream came back";
    EXPECT_LT(std::fabs(out[silentTo]), 1e-3f) << "and faded in";
}
