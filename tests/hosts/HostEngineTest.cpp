// How our hosts set up an engine: kernel lengths for a rate, the delay those give, and the
// polarity that the host's sign restores, seen in the engine's own output.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "SND/Sonvaral.h"
#include "hosts/common/HostEngine.h"

namespace {

std::vector<float> Tone(size_t ALength, double AFreq, double ARate, double AAmplitude) {
    std::vector<float> x(ALength);
    for (size_t i = 0; i < ALength; ++i)
        x[i] = float(AAmplitude * std::sin(2 * 3.141592653589793 * AFreq * double(i) / ARate));
    return x;
}

std::vector<float> RunStream(TSonvarizer& AEngine, const std::vector<float>& AInput) {
    const size_t b = size_t(AEngine.DataBlockSize());
    std::vector<float> out(AInput.size());
    for (size_t at = 0; at + b <= AInput.size(); at += b) AEngine.ProcessBlockInto(&AInput[at], &out[at]);
    return out;
}

}  // namespace

TEST(HostEngine, KernelLengthsFollowTheRate) {
    struct Case {
        int32_t Rate, Filt, Equ;
    };
    // round(256 R / 12000) and round(512 R / 12000), never below 256 and 512.
    const Case cases[] = {{8000, 256, 512},    {12000, 256, 512},   {16000, 341, 683},    {22050, 470, 941},
                          {44100, 941, 1882},  {48000, 1024, 2048}, {96000, 2048, 4096},  {192000, 4096, 8192},
                          {384000, 8192, 16384}, {12023, 256, 513}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Rate);
        const TKernelLengths scaled = KernelLengthsFor(c.Rate, TKernelSizing::Scaled);
        EXPECT_EQ(scaled.Filt, c.Filt);
        EXPECT_EQ(scaled.Equ, c.Equ);
        const TKernelLengths fixed = KernelLengthsFor(c.Rate, TKernelSizing::Fixed);
        EXPECT_EQ(fixed.Filt, 256);
        EXPECT_EQ(fixed.Equ, 512);
    }
    EXPECT_EQ(ParseKernelSizing("scaled"), TKernelSizing::Scaled);
    EXPECT_EQ(ParseKernelSizing("fixed"), TKernelSizing::Fixed);
    EXPECT_FALSE(ParseKernelSizing("Fixed").has_value());
    EXPECT_FALSE(ParseKernelSizing("").has_value());
}

TEST(HostEngine, DelayOfTheSettings) {
    struct Case {
        int32_t Filt, Equ;
        bool Equalizer, Clipper;
        int32_t Delay;
    };
    const Case cases[] = {
        {256, 512, true, false, 384}, {256, 512, true, true, 512}, {256, 512, false, false, 0},
        {256, 512, false, true, 128}, {341, 683, true, false, 511}, {341, 683, true, true, 681},
    };
    for (const Case& c : cases) EXPECT_EQ(FilterDelay(c.Filt, c.Equ, c.Equalizer, c.Clipper), c.Delay);
    // The engine's defaults.
    TSonvarizer e(nullptr);
    EXPECT_EQ(e.FilterDelay(), 384);
    e.FClipperEnabled = true;
    EXPECT_EQ(e.FilterDelay(), 512);
}

TEST(HostEngine, BlockSizeFillsTheTransform) {
    EXPECT_EQ(EfficientBlockSize(256, 512), 7426);
    EXPECT_EQ(EfficientBlockSize(1024, 2048), 16384 - 3070);
    EXPECT_EQ(EfficientBlockSize(4096, 8192), 65536 - 12286);
    EXPECT_EQ(EfficientBlockSize(40000, 40000), 1);  // beyond the largest transform: the engine refuses
}

// A 1 kHz tone through a host-configured engine, times HostOutputSign, matches the input
// delayed by FilterDelay with a positive sign, for every combination of the switches. The
// engine alone inverts exactly where FilterPolarity says.
TEST(HostEngine, HostSignGivesTheInputsPolarityAtTheDelay) {
    struct Case {
        bool Equalizer, Clipper;
        int32_t EnginePolarity;
    };
    const Case cases[] = {{true, false, -1}, {true, true, 1}, {false, true, -1}, {false, false, 1}};
    for (int32_t rate : {16000, 48000}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, equalizer " << c.Equalizer << ", clipper " << c.Clipper);
            TSonvarizer e(nullptr);
            ConfigureHostEngine(e, rate, 512, TKernelSizing::Scaled);
            e.FEqualizerEnabled = c.Equalizer;
            e.FClipperEnabled = c.Clipper;
            EXPECT_EQ(e.FilterPolarity(), c.EnginePolarity);
            // -20 dBFS: between the gate and the clip threshold, so the dynamics stage's gain is steady.
            const std::vector<float> x = Tone(64 * 512, 1000.0, rate, 0.1 * SonvarFullScale);
            const std::vector<float> y = RunStream(e, x);
            const double sign = HostOutputSign(e);
            const size_t d = size_t(e.FilterDelay());
            double xy = 0, xx = 0, yy = 0;
            // Past the start-up of the kernels and of the dynamics stage's level.
            for (size_t n = 8192; n + d < y.size(); ++n) {
                xy += double(x[n]) * sign * y[n + d];
                xx += double(x[n]) * x[n];
                yy += double(y[n + d]) * y[n + d];
            }
            EXPECT_GT(xy / std::sqrt(xx * yy), 0.999);
        }
    }
}

namespace {

// The engine's impulse response (band-pass times equalizer), read from its output stream.
std::vector<double> ImpulseResponse(TSonvarizer& AEngine) {
    const int32_t b = AEngine.DataBlockSize();
    const size_t taps = size_t(AEngine.FiltKernelLen() + AEngine.EquKernelLen() - 1);
    std::vector<float> in(size_t(b), 0.0f), out(size_t(b), 0.0f);
    std::vector<double> h;
    in[0] = 1.0f;
    while (h.size() < taps) {
        AEngine.ProcessBlockInto(in.data(), out.data());
        in[0] = 0.0f;
        h.insert(h.end(), out.begin(), out.end());
    }
    h.resize(taps);
    return h;
}

// |H(f)| in dB, evaluated in double at the exact frequency.
double GainDb(const std::vector<double>& AH, double AFreq, double ARate) {
    double re = 0, im = 0;
    for (size_t n = 0; n < AH.size(); ++n) {
        const double w = -2 * 3.141592653589793 * AFreq * double(n) / ARate;
        re += AH[n] * std::cos(w);
        im += AH[n] * std::sin(w);
    }
    return 10 * std::log10(re * re + im * im + 1e-300);
}

}  // namespace

// The scaled kernels give the default design's response in Hz at every rate: hum at 50 Hz far
// down, 200 Hz well down, the passband as at 12 kHz. The engine's fixed kernels at 48 kHz miss
// the hum target, which is what the scaling is for.
TEST(HostEngine, ResponseInHzIsTheDesignsAtEveryRate) {
    TSonvarizer reference(nullptr);
    ConfigureHostEngine(reference, SonvarDesignRate, 512, TKernelSizing::Scaled);
    const std::vector<double> h12 = ImpulseResponse(reference);
    const double passband12 = GainDb(h12, 1000, SonvarDesignRate);
    for (int32_t rate : {8000, 16000, 44100, 48000, 96000, 192000}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        TSonvarizer e(nullptr);
        ConfigureHostEngine(e, rate, 512, TKernelSizing::Scaled);
        const std::vector<double> h = ImpulseResponse(e);
        const double at50 = GainDb(h, 50, rate), at200 = GainDb(h, 200, rate), at1k = GainDb(h, 1000, rate);
        EXPECT_LE(at50, -80.0);
        EXPECT_LE(at200, -30.0);
        EXPECT_NEAR(at1k, passband12, 0.1);
        // The band edges of the design (-6 dB at both cutoffs) stay where they are in Hz.
        EXPECT_NEAR(GainDb(h, 300, rate), GainDb(h12, 300, SonvarDesignRate), 0.5);
        EXPECT_NEAR(GainDb(h, 2700, rate), GainDb(h12, 2700, SonvarDesignRate), 0.5);
    }
    TSonvarizer fixed(nullptr);
    ConfigureHostEngine(fixed, 48000, 512, TKernelSizing::Fixed);
    EXPECT_GT(GainDb(ImpulseResponse(fixed), 50, 48000), -80.0);
}
