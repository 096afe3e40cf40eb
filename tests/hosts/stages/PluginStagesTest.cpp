// The Denoise, DenoiseDepth and Hum controls of the LADSPA plugin (the LV2 plugin runs the same
// stream): latency, and what each stage takes out, through a host of our own.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "../LadspaTestHost.h"

using namespace testladspa;

namespace {

constexpr unsigned long Rate = 16000;

double Amplitude(const std::vector<float>& AData, double AHz, size_t AFirst) {
    double re = 0, im = 0;
    for (size_t n = AFirst; n < AData.size(); ++n) {
        re += AData[n] * std::cos(2 * M_PI * AHz * double(n) / Rate);
        im += AData[n] * std::sin(2 * M_PI * AHz * double(n) / Rate);
    }
    return 2 * std::hypot(re, im) / double(AData.size() - AFirst);
}

double Rms(const std::vector<float>& AData, size_t AFirst) {
    double s = 0;
    for (size_t n = AFirst; n < AData.size(); ++n) s += double(AData[n]) * AData[n];
    return std::sqrt(s / double(AData.size() - AFirst));
}

}  // namespace

// The suppressor's two 5 ms frames (160 samples at 16 kHz) join the latency while it is on.
TEST(PluginStages, DenoiseAddsItsFramesToTheLatency) {
    TPluginLibrary lib;
    TInstance inst(lib, Rate);
    inst.Activate();
    const std::vector<float> x(4096, 0.0f);
    inst.Run(x, [](size_t) { return 512ul; });
    const float plain = inst.Get("latency");
    inst.Set("Denoise", 1);
    inst.Run(x, [](size_t) { return 512ul; });
    EXPECT_EQ(inst.Get("latency"), plain + 160);
    inst.Set("Hum", 3);  // the comb adds none
    inst.Run(x, [](size_t) { return 512ul; });
    EXPECT_EQ(inst.Get("latency"), plain + 160);
    inst.Set("Denoise", 0);
    inst.Run(x, [](size_t) { return 512ul; });
    EXPECT_EQ(inst.Get("latency"), plain);
}

// Hum at 1 (50 Hz) takes a harmonic inside the band away and leaves a tone between harmonics;
// Hum at 3 finds the mains frequency in the first two seconds.
TEST(PluginStages, HumNotchesTheHarmonicsInTheBand) {
    TPluginLibrary lib;
    std::vector<float> x(size_t(5 * Rate));
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = double(n) / Rate;
        x[n] = float(0.05 * std::sin(2 * M_PI * 50 * t) + 0.02 * std::sin(2 * M_PI * 350 * t) +
                     0.1 * std::sin(2 * M_PI * 1025 * t));
    }
    const size_t tail = size_t(4 * Rate);
    for (float mode : {0.0f, 1.0f, 3.0f}) {
        SCOPED_TRACE(mode);
        TInstance inst(lib, Rate);
        inst.Set("Hum", mode);
        inst.Activate();
        const std::vector<float> y = inst.Run(x, [](size_t i) { return 100ul + 37 * (i % 5); });
        const double hum = Amplitude(y, 350, tail), tone = Amplitude(y, 1025, tail);
        EXPECT_NEAR(tone, 0.1, 0.01);
        if (mode == 0) EXPECT_GT(hum, 0.01);
        else EXPECT_LT(hum, 1e-5);
    }
}

// Denoise takes steady noise down, deeper with a deeper DenoiseDepth.
TEST(PluginStages, DenoiseSinksSteadyNoise) {
    TPluginLibrary lib;
    std::vector<float> x(size_t(6 * Rate));
    std::mt19937 gen(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (float& v : x) v = noise(gen);
    const size_t tail = size_t(4 * Rate);
    double level[3];
    const float settings[3][2] = {{0, -15}, {1, -15}, {1, -29}};
    for (int i = 0; i < 3; ++i) {
        TInstance inst(lib, Rate);
        inst.Set("Denoise", settings[i][0]);
        inst.Set("DenoiseDepth", settings[i][1]);
        inst.Activate();
        level[i] = 20 * std::log10(Rms(inst.Run(x, [](size_t) { return 333ul; }), tail));
    }
    EXPECT_LT(level[1], level[0] - 8.0);
    EXPECT_LT(level[2], level[1] - 3.0);
}
