// The dynamics stage: gain law, limit, delay, silence, refused values.
#include "SND/Sonvaral.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "tests/SND/EngineReference.h"
#include "tests/SND/EngineTestUtil.h"

using enginetest::Stream;
using enginetest::Tone;

namespace {

constexpr double T = 1073741824.0;  // 2^30
constexpr int Delay = 512;          // both band-passes and the equalizer, defaults

// Largest |y| over [AFrom, ATo).
double Peak(const std::vector<float>& y, size_t AFrom, size_t ATo) {
    double p = 0;
    for (size_t i = AFrom; i < ATo && i < y.size(); ++i) p = std::max(p, double(std::fabs(y[i])));
    return p;
}

struct TDynamicsEngine : TSonvarizer {
    TDynamicsEngine() : TSonvarizer(nullptr) { FClipperEnabled = true; }
};

}  // namespace

// A steady 1000 Hz tone settles to a constant gain; the output is the input delayed by 512
// samples times that gain (both band-passes together have gain +1).
TEST(SonvarizerDynamics, SteadyToneGains) {
    struct Case { const char* what; double amplitude; float gate; float ratio; double gain; } cases[] = {
        {"between the thresholds", 1e7, 3818826.0f, 1.0f, T / 67909392.0},
        {"below the gate: cubic", 1e6, 3818826.0f, 1.0f, 60380944.0 * std::pow(1e6 / 3818826.0, 3) / 1e6},
        {"gate 0, ratio 2", 1e7, 0.0f, 2.0f, T * std::sqrt(1e7 / 67909392.0) / 1e7},
    };
    for (const auto& c : cases) {
        TDynamicsEngine e;
        e.FGateThreshold = c.gate;
        e.FCompression = c.ratio;
        const std::vector<float> x = Tone(16384, 1000, 12000, c.amplitude);
        const std::vector<float> y = Stream(e, x);
        // The level has settled (time constant 200 samples) well before sample 8000. The envelope
        // ripple from cutting the analytic signal into blocks moves a level-dependent gain by
        // well under 0.5 %.
        double worst = 0;
        for (size_t t = 8000; t < y.size(); ++t) worst = std::max(worst, std::fabs(double(y[t]) - c.gain * x[t - Delay]));
        const double tol = c.ratio == 1.0f && c.amplitude > c.gate ? 2e-3 : 5e-3;
        EXPECT_LT(worst, tol * c.gain * c.amplitude) << c.what << ": gain " << c.gain;
        // One sample earlier or later is far off: the delay is exactly 512.
        for (int d : {Delay - 1, Delay + 1}) {
            double off = 0;
            for (size_t t = 8000; t < y.size(); ++t) off = std::max(off, std::fabs(double(y[t]) - c.gain * x[t - d]));
            EXPECT_GT(off, 0.2 * c.gain * c.amplitude) << c.what << " delay " << d;
        }
    }
    EXPECT_NEAR(T / 67909392.0, 15.811, 5e-4);
}

TEST(SonvarizerDynamics, HalvingBelowTheGateLowersTheOutputBy18dB) {
    double out[2];
    for (int k = 0; k < 2; ++k) {
        TDynamicsEngine e;
        const std::vector<float> y = Stream(e, Tone(16384, 1000, 12000, k == 0 ? 1e6 : 5e5));
        out[k] = Peak(y, 8000, y.size());
    }
    EXPECT_NEAR(20 * std::log10(out[0] / out[1]), 18.06, 0.05);  // a factor of 8 in amplitude
}

// A tone above the clip threshold comes out with its envelope at 2^30; so does a loud burst after
// a quieter stretch, while the smoothed level is still low.
TEST(SonvarizerDynamics, EnvelopeLimitedTo2Pow30) {
    {
        TDynamicsEngine e;
        const std::vector<float> y = Stream(e, Tone(16384, 1000, 12000, 2e8));
        EXPECT_NEAR(Peak(y, 8000, y.size()) / T, 1.0, 5e-3);  // envelope ripple, as above
    }
    {
        TDynamicsEngine e;
        std::vector<float> x = Tone(12000, 1000, 12000, 1e7);
        const std::vector<float> burst = Tone(4000, 1000, 12000, 1e9);
        x.insert(x.end(), burst.begin(), burst.end());
        const std::vector<float> y = Stream(e, x);
        const size_t start = 12000 + Delay;
        EXPECT_NEAR(Peak(y, 6000, 12000) / 1e7, T / 67909392.0, 0.05) << "the quiet stretch gains 15.8";
        // The burst's first samples meet a level far below the burst: without the limit they
        // would come out near 15.8e9. The limit holds the gained samples' envelope at 2^30; the
        // second band-pass then acts on a gain that steps down within a few samples, and its
        // taps (absolute sum above 1) let the first 64 samples of the onset overshoot by < 30 %.
        EXPECT_LT(Peak(y, start, start + 64), 1.3 * T);
        EXPECT_GT(Peak(y, start, start + 64), 0.9 * T);
        EXPECT_NEAR(Peak(y, start + 64, y.size()) / T, 1.0, 5e-3);
    }
}

// Exact silence after Reset: the level decays into the subnormal range and stays positive, the
// gain tends to 0, the output stays exactly 0. Gradual underflow must be on.
TEST(SonvarizerDynamics, LongSilence) {
#if defined(__SSE__)
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u) << "flush-to-zero or denormals-are-zero is set";
#endif
    TDynamicsEngine e;
    Stream(e, Tone(2048, 1000, 12000, 1e8));
    e.Reset();
    TSingleArray zeros(128);
    for (int k = 0; k < 200; ++k) {  // 25600 samples: 0.995^25600 takes 1e-10 below the float range
        const TSingleArray y = e.ProcessBlock(zeros);
        for (int i = 0; i < 128; ++i) ASSERT_EQ(y[i], 0.0f) << k << " " << i;
    }
    EXPECT_GT(e.FLevel, 0.0f);
    EXPECT_LT(e.FLevel, FLT_MIN) << "the level went on decaying through the subnormals";
    for (int i = 0; i < e.FEnvelope.Length(); ++i) EXPECT_EQ(e.FEnvelope[i], 0.0f);
    // A tone afterwards starts from the tiny level without any NaN.
    const std::vector<float> y = Stream(e, Tone(4096, 1000, 12000, 1e7));
    EXPECT_TRUE(enginetest::AllFinite(y));
#if defined(__SSE__)
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u);
#endif
}

// Values for which the gain law is undefined are refused with a message naming the value, before
// the stream state changes.
TEST(SonvarizerDynamics, RefusedValues) {
    struct Case { const char* what; float clip, gate, ratio, level; const char* mentions; } cases[] = {
        {"ratio 0", 67909392.0f, 3818826.0f, 0.0f, 1e-10f, "FCompression"},
        {"ratio NaN", 67909392.0f, 3818826.0f, NAN, 1e-10f, "FCompression"},
        {"ratio infinite", 67909392.0f, 3818826.0f, INFINITY, 1e-10f, "FCompression"},
        {"clip 0", 0.0f, 3818826.0f, 1.0f, 1e-10f, "FClipThreshold"},
        {"clip negative", -5.0f, 3818826.0f, 1.0f, 1e-10f, "FClipThreshold"},
        {"clip infinite", INFINITY, 3818826.0f, 1.0f, 1e-10f, "FClipThreshold"},
        {"gate negative", 67909392.0f, -1.0f, 1.0f, 1e-10f, "FGateThreshold"},
        {"gate NaN", 67909392.0f, NAN, 1.0f, 1e-10f, "FGateThreshold"},
        {"gate 0, ratio negative", 67909392.0f, 0.0f, -2.0f, 1e-10f, "FCompression"},
        {"level 0", 67909392.0f, 3818826.0f, 1.0f, 0.0f, "FLevel"},
        {"level NaN", 67909392.0f, 3818826.0f, 1.0f, NAN, "FLevel"},
        {"gate level overflows", 3e-30f, 3e30f, 0.01f, 1e-10f, "float range"},
    };
    for (const auto& c : cases) {
        TDynamicsEngine e;
        Stream(e, Tone(512, 1000, 12000, 1e7));
        const std::vector<float> overlap = enginetest::ToVector(e.FOverlap);
        const std::vector<TComplex> history(e.FAnalyticOverlap.Data(), e.FAnalyticOverlap.Data() + e.FAnalyticOverlap.Length());
        e.FClipThreshold = c.clip;
        e.FGateThreshold = c.gate;
        e.FCompression = c.ratio;
        e.FLevel = c.level;
        std::string msg = "<none>";
        try {
            e.ProcessBlock(TSingleArray(128));
        } catch (const Exception& x) {
            msg = x.Message();
        }
        EXPECT_NE(msg.find(c.mentions), std::string::npos) << c.what << ": " << msg;
        EXPECT_EQ(enginetest::ToVector(e.FOverlap), overlap) << c.what;
        ASSERT_EQ(e.FAnalyticOverlap.Length(), int32_t(history.size()));
        for (size_t i = 0; i < history.size(); ++i) {
            ASSERT_EQ(e.FAnalyticOverlap[int32_t(i)].Re, history[i].Re) << c.what;
            ASSERT_EQ(e.FAnalyticOverlap[int32_t(i)].Im, history[i].Im) << c.what;
        }
    }
}

// Extreme but valid laws never put NaN or infinity into the output.
TEST(SonvarizerDynamics, ExtremeLawsStayFinite) {
    struct Case { float clip, gate, ratio; } cases[] = {
        {67909392.0f, 0.0f, 100.0f},  // gate 0, steep: huge gains on tiny levels
        {67909392.0f, 3818826.0f, -0.5f},
        {1.0f, 0.5f, 0.05f},
        {3e38f, 1e-30f, 1.0f},
        {67909392.0f, 0.0f, 1e-3f},
    };
    for (const auto& c : cases) {
        TDynamicsEngine e;
        e.FClipThreshold = c.clip;
        e.FGateThreshold = c.gate;
        e.FCompression = c.ratio;
        std::vector<float> x(128 * 4);  // silence, then a tone, then silence
        const std::vector<float> tone = Tone(128 * 8, 700, 12000, 1e8);
        x.insert(x.end(), tone.begin(), tone.end());
        x.resize(x.size() + 128 * 12);
        const std::vector<float> y = Stream(e, x);
        EXPECT_TRUE(enginetest::AllFinite(y)) << c.clip << " " << c.gate << " " << c.ratio;
        EXPECT_LT(Peak(y, 0, y.size()), 1.5 * T) << c.clip << " " << c.gate << " " << c.ratio;
    }
}

// Samples near the float limit whose filtered sum overflows in the history beyond the completed
// entries: that block is refused with the history as it was, and the stream goes on afterwards.
// Committing the overflow would leave every later block refused until Reset.
TEST(SonvarizerDynamics, HistoryBeyondTheFloatRangeIsRefused) {
    // Flat equalizer: h is the band-pass kernel 256 samples later. Spikes whose signs match h
    // around its centre add up at one time to several times the float limit.
    const auto bp = ref::BandPass(256, 12000, 300, 2700);
    const int target = 600;
    for (bool vector : {true, false}) {
        if (!SetSonvarizerVectorPath(vector)) continue;  // no vector path on this processor
        TDynamicsEngine e;
        e.SetDataBlockSize(1);  // N stays 512; the history holds the future of every sample
        ASSERT_EQ(e.FBinCount, 512);
        int refused = 0;
        TSingleArray x(1);
        for (int t = 0; t < target; ++t) {
            const int tap = target - t - 256;
            x[0] = tap >= 128 - 40 && tap <= 128 + 40 ? (bp[size_t(tap)] < 0 ? -3e38f : 3e38f) : 0.0f;
            try {
                ASSERT_TRUE(std::isfinite(e.ProcessBlock(x)[0])) << t;
            } catch (const Exception& ex) {
                EXPECT_NE(std::string(ex.Message()).find("float range"), std::string::npos) << ex.Message();
                ++refused;
            }
        }
        EXPECT_GT(refused, 0) << "the sum at the target time is beyond the float range";
        for (int i = 0; i < e.FAnalyticOverlap.Length(); ++i) {
            const TComplex z = e.FAnalyticOverlap[i];
            ASSERT_LE(std::hypot(double(z.Re), double(z.Im)), double(FLT_MAX)) << "vector " << vector << ", history entry " << i;
        }
        x[0] = 0.0f;
        for (int t = 0; t < 3 * 1024; ++t) {
            const TSingleArray y = e.ProcessBlock(x);  // throws if the stream is stuck
            ASSERT_TRUE(std::isfinite(y[0])) << t;
        }
    }
    SetSonvarizerVectorPath(true);
}
