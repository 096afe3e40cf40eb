// TSonvarizer: construction, settings and rebuild, the designs, block processing.
#include "SND/Sonvaral.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "SND/BlkSinc.h"
#include "tests/SND/EngineReference.h"
#include "tests/SND/EngineTestUtil.h"

using enginetest::Stream;

namespace {

std::vector<float> RandomSignal(size_t n, uint32_t seed, double amplitude = 1e6) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-amplitude, amplitude);
    std::vector<float> x(n);
    for (float& v : x) v = float(d(gen));
    return x;
}

std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "<no exception>";
}

// The filter path's impulse response h, computed independently in double.
std::vector<double> ReferenceImpulse(const TSonvarizer& e) {
    const auto bp = ref::BandPass(e.FiltKernelLen(), e.SamplesPerSec(), e.CutoffLo(), e.CutoffHi());
    const auto eq = ref::Equalizer(e.EquKernelLen(), e.FBinCount, e.SamplesPerSec(), e.FBands);
    return ref::Convolve(bp, eq);
}

}  // namespace

TEST(SonvarizerCreate, DefaultsAndFirstRebuild) {
    TSonvarizer e(nullptr);
    EXPECT_EQ(e.SamplesPerSec(), 12000);
    EXPECT_EQ(e.DataBlockSize(), 128);
    EXPECT_EQ(e.CutoffLo(), 300);
    EXPECT_EQ(e.CutoffHi(), 2700);
    EXPECT_EQ(e.FiltKernelLen(), 256);
    EXPECT_EQ(e.EquKernelLen(), 512);
    EXPECT_EQ(e.FBinCount, 512);
    EXPECT_EQ(e.FFilterResponse.Length(), 512);
    EXPECT_EQ(e.FTotalResponse.Length(), 512);
    EXPECT_EQ(e.FResponseCurve.Length(), 512);
    EXPECT_EQ(e.FFftIp.Length(), 65536);
    EXPECT_EQ(e.FFftW.Length(), 65536);
    EXPECT_EQ(e.FClipThreshold, 67909392.0f);
    EXPECT_EQ(e.FGateThreshold, 3818826.0f);
    EXPECT_EQ(e.FCompression, 1.0f);
    EXPECT_EQ(e.FLevel, 1e-10f);
    EXPECT_TRUE(e.FEqualizerEnabled);
    EXPECT_FALSE(e.FClipperEnabled);
    EXPECT_TRUE(e.FOverlap.Empty());
    EXPECT_TRUE(e.FAnalyticOverlap.Empty());
    EXPECT_TRUE(e.FEnvelope.Empty());
    for (float g : e.FBands) EXPECT_EQ(g, 0.0f);
    // A flat passband reads about 0 dB (the band-pass's -1 does not show in a power curve).
    EXPECT_NEAR(e.FResponseCurve[400], 0.0, 0.01);

    e.ProcessBlock(TSingleArray(128));
    EXPECT_EQ(e.FOverlap.Length(), 1024);
}

TEST(SonvarizerCreate, OwnerFreesTheEngine) {
    auto* owner = new TComponent(nullptr);
    auto* e = new TSonvarizer(owner);
    EXPECT_EQ(e->Owner(), owner);
    EXPECT_EQ(owner->ComponentCount(), 1);
    delete owner;  // frees the engine too; the sanitizer build sees any leak or double free
}

TEST(SonvarizerSettings, BlockSizeSetsN) {
    struct Case { int32_t b; int32_t n; } cases[] = {{1, 512}, {128, 512}, {257, 512}, {258, 512}, {259, 1024}, {1000, 1024}};
    TSonvarizer e(nullptr);
    for (auto c : cases) {
        e.SetDataBlockSize(c.b);
        EXPECT_EQ(e.FBinCount, c.n) << "B " << c.b;
        EXPECT_EQ(e.FTotalResponse.Length(), c.n);
        EXPECT_EQ(e.FFilterResponse.Length(), c.n);
    }
}

TEST(SonvarizerSettings, CutoffClamping) {
    struct Case { const char* what; int32_t rate, lo0, hi0; bool setLo; int32_t v; int32_t lo, hi; } cases[] = {
        {"hi below lo pulls lo", 12000, 300, 2700, false, 100, 100, 100},
        {"lo above hi pushes hi", 12000, 300, 2700, true, 5000, 5000, 5000},
        {"lo beyond ny", 12000, 300, 2700, true, 7000, 6000, 6000},
        {"hi beyond ny", 12000, 300, 2700, false, 9000, 300, 6000},
        {"hi 0 becomes 1", 12000, 300, 2700, false, 0, 1, 1},
        {"lo negative becomes 0", 12000, 300, 2700, true, -50, 0, 2700},
        {"ny at 11025", 11025, 300, 2700, false, 6000, 300, 5512},
        {"lower rate leaves hi until a cutoff setter", 4000, 300, 2700, true, 2000, 2000, 2000},
        {"lower rate, small lo", 4000, 300, 2700, true, 100, 100, 2000},
    };
    for (const auto& c : cases) {
        TSonvarizer e(nullptr);
        e.SetSamplesPerSec(c.rate);
        EXPECT_EQ(e.CutoffHi(), 2700) << c.what << ": the rate setter does not clamp";
        if (c.setLo)
            e.SetCutoffLo(c.v);
        else
            e.SetCutoffHi(c.v);
        EXPECT_EQ(e.CutoffLo(), c.lo) << c.what;
        EXPECT_EQ(e.CutoffHi(), c.hi) << c.what;
    }
}

TEST(SonvarizerSettings, BandsTakeEffectOnlyAtRebuild) {
    TSonvarizer e(nullptr);
    const TComplexArray before = e.FTotalResponse;
    e.FBands[3] = 6.0f;
    EXPECT_EQ(std::memcmp(before.Data(), e.FTotalResponse.Data(), sizeof(TComplex) * 512), 0);
    e.Rebuild();
    EXPECT_NE(std::memcmp(before.Data(), e.FTotalResponse.Data(), sizeof(TComplex) * 512), 0);
}

TEST(SonvarizerSettings, LoadingAndDesigningDeferRebuild) {
    TSonvarizer e(nullptr);
    e.BeginLoading();
    e.SetFiltKernelLen(1000);
    EXPECT_EQ(e.FiltKernelLen(), 1000);
    EXPECT_EQ(e.FBinCount, 512) << "no rebuild while loading";
    EXPECT_THROW(e.ProcessBlock(TSingleArray(128)), Exception) << "responses are stale while loading";
    e.EndLoading();
    EXPECT_FALSE(e.ComponentState().Contains(csLoading));
    EXPECT_EQ(e.FBinCount, 1024);  // 1000 + 512 + 128 - 2 = 1638, x = 819
    EXPECT_NO_THROW(e.ProcessBlock(TSingleArray(128)));

    e.SetDesigning(true);
    e.SetEquKernelLen(100);
    EXPECT_EQ(e.FBinCount, 1024);
    e.Rebuild();
    EXPECT_EQ(e.FBinCount, 1024) << "Rebuild never runs in design mode";
    e.SetDesigning(false);
    e.Rebuild();
    EXPECT_EQ(e.FBinCount, 1024);  // 1000 + 100 + 126 = 1226, x = 613
    e.SetFiltKernelLen(256);
    EXPECT_EQ(e.FBinCount, 256);  // 256 + 100 + 126 = 482, x = 241

    // Created under a designing owner, the engine is designing before its closing Rebuild: no
    // N, no responses, no curve, and blocks are refused until a Rebuild outside design mode.
    TComponent form(nullptr);
    form.SetDesigning(true);
    auto* designed = new TSonvarizer(&form);
    EXPECT_TRUE(designed->ComponentState().Contains(csDesigning));
    EXPECT_EQ(designed->FBinCount, 0);
    EXPECT_TRUE(designed->FTotalResponse.Empty());
    EXPECT_TRUE(designed->FFilterResponse.Empty());
    EXPECT_TRUE(designed->FResponseCurve.Empty());
    EXPECT_THROW(designed->ProcessBlock(TSingleArray(128)), Exception);
    form.SetDesigning(false);
    designed->Rebuild();
    EXPECT_EQ(designed->FBinCount, 512);
    EXPECT_NO_THROW(designed->ProcessBlock(TSingleArray(128)));
}

// Settings the transforms cannot serve are refused before anything is built; the value stays
// stored and blocks are refused until a Rebuild succeeds.
TEST(SonvarizerSettings, RefusedSettings) {
    struct Case { const char* name; void (TSonvarizer::*set)(int32_t); int32_t value; const char* mentions; } cases[] = {
        {"rate 0", &TSonvarizer::SetSamplesPerSec, 0, "SamplesPerSec"},
        {"rate negative", &TSonvarizer::SetSamplesPerSec, -12000, "SamplesPerSec"},
        {"block 0", &TSonvarizer::SetDataBlockSize, 0, "DataBlockSize"},
        {"block negative", &TSonvarizer::SetDataBlockSize, -5, "DataBlockSize"},
        {"filter kernel 0", &TSonvarizer::SetFiltKernelLen, 0, "FiltKernelLen"},
        {"equalizer kernel -1", &TSonvarizer::SetEquKernelLen, -1, "EquKernelLen"},
        {"N above 32768", &TSonvarizer::SetEquKernelLen, 65155, "65536"},
        {"huge length does not overflow", &TSonvarizer::SetFiltKernelLen, INT32_MAX, "65536"},
    };
    for (const auto& c : cases) {
        TSonvarizer e(nullptr);
        const std::string msg = MessageOf([&] { (e.*c.set)(c.value); });
        EXPECT_NE(msg.find(c.mentions), std::string::npos) << c.name << ": " << msg;
        EXPECT_EQ(e.FBinCount, 512) << c.name << ": nothing was built";
        float out[128] = {};
        const std::string block = MessageOf([&] { e.ProcessBlockInto(out, out); });
        EXPECT_NE(block.find("Rebuild"), std::string::npos) << c.name << ": " << block;
        if (e.DataBlockSize() >= 0) {
            EXPECT_THROW(e.ProcessBlock(TSingleArray(e.DataBlockSize())), Exception) << c.name;
        }
        (e.*c.set)(c.name[0] == 'r' ? 12000 : c.set == &TSonvarizer::SetDataBlockSize ? 128 : 256);
        EXPECT_NO_THROW(e.ProcessBlock(TSingleArray(e.DataBlockSize()))) << c.name << ": a good value heals";
    }

    // The smallest sums: 1 and 2 leave the equalizer without bins, 3 is the least it serves.
    TSonvarizer e(nullptr);
    e.SetFiltKernelLen(1);
    e.SetEquKernelLen(1);
    EXPECT_NE(MessageOf([&] { e.SetDataBlockSize(1); }).find("3 .. 65536"), std::string::npos);
    EXPECT_THROW(e.SetDataBlockSize(2), Exception);
    e.SetDataBlockSize(3);
    EXPECT_EQ(e.FBinCount, 2);
    EXPECT_TRUE(enginetest::AllFinite(enginetest::ToVector(e.ProcessBlock(TSingleArray(3)))));
    // B = 2N: each block fills the whole transform and nothing overlaps.
    e.SetDataBlockSize(4);
    EXPECT_EQ(e.FBinCount, 2);
    e.FClipperEnabled = true;
    const std::vector<float> x = RandomSignal(4 * 30, 14, 1e7);
    const std::vector<float> y = Stream(e, x);
    EXPECT_TRUE(enginetest::AllFinite(y));
}

TEST(SonvarizerSettings, LargestSpectrum) {
    TSonvarizer e(nullptr);
    e.SetEquKernelLen(65536 - 256 - 128 + 2);  // the sum is exactly 65536
    EXPECT_EQ(e.FBinCount, 32768);
    e.FClipperEnabled = true;  // the complex transform of 2N points is the largest table demand
    TSingleArray x(128);
    x[0] = 1e6f;
    const TSingleArray y = e.ProcessBlock(x);
    EXPECT_TRUE(enginetest::AllFinite(enginetest::ToVector(y)));
}

TEST(SonvarizerCurve, PositionsAndValues) {
    TSonvarizer e(nullptr);
    const float bands[7] = {-6, 3, 0, 9, -3, 6, -12};
    std::copy(bands, bands + 7, e.FBands);
    e.Rebuild();
    const auto h = ReferenceImpulse(e);
    // Power of h at element k of an 8192-point transform.
    auto power = [&](int k) { return std::norm(ref::Response(h, double(k) * 12000 / 8192, 12000, 0)); };
    struct Case { int i; double f; double pos; } cases[] = {{0, 30.0, 20.48}, {256, 424.26, 289.63}, {511, 5938.23, 4053.83}};
    for (auto c : cases) {
        const double f = 30 * std::exp(std::log(6000.0 / 30) * c.i / 512);
        const double pos = 4096 * f / 6000;
        EXPECT_NEAR(f, c.f, 0.005) << c.i;
        EXPECT_NEAR(pos, c.pos, 0.005) << c.i;
        const int k = int(pos);
        const double t = pos - k;
        const double p = (1 - t) * power(k) + t * power(k + 1);
        // Float rounding of the responses and of two transforms: about 1e-6 of the peak power (1).
        EXPECT_NEAR(std::pow(10.0, e.FResponseCurve[c.i] / 10.0), p, 1e-6 + 1e-4 * p) << c.i;
    }
}

TEST(SonvarizerCurve, LowestRate) {
    TSonvarizer e(nullptr);
    e.SetSamplesPerSec(68);
    EXPECT_EQ(e.FResponseCurve.Length(), 512);
    EXPECT_TRUE(enginetest::AllFinite(enginetest::ToVector(e.FResponseCurve)));

    EXPECT_THROW(e.SetSamplesPerSec(67), ERangeError);
    EXPECT_EQ(e.SamplesPerSec(), 67);
    // The responses were complete before the curve ran past its spectrum: blocks still run.
    EXPECT_EQ(e.FTotalResponse.Length(), 512);
    EXPECT_TRUE(enginetest::AllFinite(enginetest::ToVector(e.ProcessBlock(TSingleArray(128)))));
}

// ---------------------------------------------------------------------------------------------
// Designs

TEST(SonvarizerDesign, BandPassFigures) {
    TSonvarizer e(nullptr);
    const TSingleArray k = e.BandPassKernel();
    ASSERT_EQ(k.Length(), 256);
    for (int m = 1; m < 128; ++m) EXPECT_EQ(k[128 - m], k[128 + m]) << m;
    const std::vector<float> taps = enginetest::ToVector(k);
    auto at = [&](double f) { return ref::Response(taps, f, 12000, 128); };
    // Passband and cutoffs: the window's ripple is far below 1e-4.
    EXPECT_NEAR(at(1000).real(), -1.0, 1e-4);
    EXPECT_NEAR(at(300).real(), -0.5, 1e-3);
    EXPECT_NEAR(at(2700).real(), -0.5, 1e-3);
    for (double f : {1000.0, 300.0, 2700.0}) EXPECT_NEAR(at(f).imag(), 0.0, 1e-5) << f;  // symmetric taps
    for (double f : {200.0, 2800.0}) {
        const double db = 20 * std::log10(std::abs(at(f)));
        EXPECT_NEAR(db, -33.0, 1.0) << f;
        EXPECT_NEAR(at(f).real(), -0.022, 0.003) << f;
    }
    for (double f : {0.0, 6000.0}) EXPECT_LT(20 * std::log10(std::abs(at(f)) + 1e-300), -100.0) << f;

    // Tap for tap against the double design.
    const auto r = ref::BandPass(256, 12000, 300, 2700);
    // The unit-sum scales come from float sums of 256 taps, each add rounding at up to 6e-8 of a
    // running sum near 1; that error reaches the centre tap (0.4) several times over.
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(k[i], r[i], 4e-6) << i;
}

TEST(SonvarizerDesign, KernelSteps) {
    TSonvarizer e(nullptr);
    // Unit sum, spectral inversion, and the sum of a high-pass and a low-pass.
    const TSingleArray lp = e.LowPassKernel(1000);
    double sum = 0;
    for (int i = 0; i < lp.Length(); ++i) sum += lp[i];
    EXPECT_NEAR(sum, 1.0, 1e-6);
    const TSingleArray inv = e.InvertKernel(lp);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(inv[i], i == 128 ? float(1.0 - double(lp[i])) : -lp[i]) << i;
    const TSingleArray both = e.AddKernels(inv, lp);
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(both[i], i == 128 ? 1.0 : 0.0, 1e-7) << i;
    EXPECT_THROW(e.AddKernels(lp, TSingleArray(10)), ERangeError);
    EXPECT_THROW(e.InvertKernel(TSingleArray()), Exception);
    EXPECT_THROW(e.NormalizeKernel(TSingleArray(5)), Exception) << "a zero sum cannot be scaled";

    // Equal cutoffs: the band-pass passes nothing.
    e.SetCutoffHi(300);
    const TSingleArray none = e.BandPassKernel();
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(none[i], 0.0, 1e-7) << i;

    // Upper cutoff at Nyquist: a high-pass with gain -1 right up to it.
    e.SetCutoffHi(6000);
    const std::vector<float> hp = enginetest::ToVector(e.BandPassKernel());
    EXPECT_NEAR(ref::Response(hp, 6000, 12000, 128).real(), -1.0, 1e-4);
    EXPECT_NEAR(ref::Response(hp, 3000, 12000, 128).real(), -1.0, 1e-4);

    // Odd length: -0.5 at the cutoffs, with a small imaginary part from the half-tap offset.
    e.SetCutoffHi(2700);
    e.SetFiltKernelLen(255);
    const std::vector<float> odd = enginetest::ToVector(e.BandPassKernel());
    EXPECT_NEAR(ref::Response(odd, 300, 12000, 127).real(), -0.5, 2e-3);
    EXPECT_NEAR(ref::Response(odd, 1000, 12000, 127).real(), -1.0, 1e-3);
    EXPECT_NEAR(ref::Response(odd, 300, 12000, 127).imag(), 0.0, 0.05);
}

// A lower cutoff of 0 takes the limit of the low-pass: the window at unit sum. The filter then
// behaves as with a cutoff just above 0: DC removed, the band up to CutoffHi at gain -1.
TEST(SonvarizerDesign, ZeroLowerCutoff) {
    TSonvarizer e(nullptr);
    e.SetCutoffLo(0);
    const TSingleArray lp0 = e.LowPassKernel(0);
    double wsum = 0;
    for (int i = 0; i < 256; ++i) wsum += BlackmanHarris(float(double(i) / 256));
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(lp0[i], BlackmanHarris(float(double(i) / 256)) / wsum, 1e-8) << i;

    const std::vector<float> k0 = enginetest::ToVector(e.BandPassKernel());
    // 1 Hz is close to the limit: its sinc factors differ from the centre's by below 1e-3.
    const TSingleArray lp1 = e.LowPassKernel(1);
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(lp0[i], lp1[i], 1e-3 * lp0[128]) << i;
    EXPECT_LT(std::abs(ref::Response(k0, 0, 12000, 128)), 1e-5) << "DC removed";
    EXPECT_NEAR(ref::Response(k0, 1000, 12000, 128).real(), -1.0, 1e-3);

    // No pair of cutoffs puts a NaN or an infinity into a response.
    struct Pair { int32_t lo, hi; } pairs[] = {{0, 0}, {0, 1}, {0, 6000}, {6000, 6000}, {1, 1}, {0, 2700}, {5999, 6000}};
    for (auto p : pairs) {
        e.SetCutoffs(p.lo, p.hi);
        ASSERT_EQ(e.CutoffLo(), p.lo);
        ASSERT_EQ(e.CutoffHi(), p.hi);
        const float* t = reinterpret_cast<const float*>(e.FTotalResponse.Data());
        const float* f = reinterpret_cast<const float*>(e.FFilterResponse.Data());
        for (int i = 0; i < 1024; ++i) {
            ASSERT_TRUE(std::isfinite(t[i])) << p.lo << "/" << p.hi << " at " << i;
            ASSERT_TRUE(std::isfinite(f[i])) << p.lo << "/" << p.hi << " at " << i;
        }
        EXPECT_TRUE(enginetest::AllFinite(enginetest::ToVector(e.FResponseCurve)));
    }
}

TEST(SonvarizerDesign, EqualizerKernel) {
    EXPECT_EQ(RaisedCosine(0), 1.0f);
    EXPECT_EQ(RaisedCosine(0.5f), 0.5f);
    EXPECT_EQ(RaisedCosine(-0.5f), 0.5f);
    EXPECT_EQ(RaisedCosine(1), 0.0f);
    EXPECT_EQ(RaisedCosine(-1), 0.0f);

    TSonvarizer e(nullptr);
    // Flat gains: a unit impulse at tap 256, every other tap zero within rounding.
    const TSingleArray flat = e.EqualizerKernel();
    ASSERT_EQ(flat.Length(), 512);
    for (int i = 0; i < 512; ++i) EXPECT_NEAR(flat[i], i == 256 ? 1.0 : 0.0, 1e-6) << i;  // a 1024-point transform of ones

    // Shaped gains against the double design, tap for tap.
    const float bands[7] = {-6, 3, 0, 9, -3, 6, -12};
    std::copy(bands, bands + 7, e.FBands);
    const TSingleArray k = e.EqualizerKernel();
    const auto r = ref::Equalizer(512, 512, 12000, bands);
    double peak = 0;
    for (double v : r) peak = std::max(peak, std::fabs(v));
    // Float rounding of 512 sampled gains and one 1024-point transform: a few 1e-7 of the peak.
    for (int i = 0; i < 512; ++i) EXPECT_NEAR(k[i], r[i], 1e-6 * peak) << i;

    // The design itself serves any length whose centre M = L div 2 lies within the 2N samples of
    // h (here up to 4N + 1 = 2049 taps); only Rebuild needs the kernel to fit a spectrum.
    struct Len { int32_t L; bool served; } lens[] = {{1500, true}, {2049, true}, {2050, false}};
    for (auto c : lens) {
        e.FEquKernelLen = c.L;
        if (!c.served) {
            EXPECT_THROW(e.EqualizerKernel(), Exception) << c.L;
            continue;
        }
        const TSingleArray kl = e.EqualizerKernel();
        ASSERT_EQ(kl.Length(), c.L);
        const auto rl = ref::Equalizer(c.L, 512, 12000, bands);
        for (int i = 0; i < c.L; ++i) EXPECT_NEAR(kl[i], rl[size_t(i)], 1e-6 * peak) << c.L << " tap " << i;
    }
    e.FEquKernelLen = 512;

    // Band 3 at +6 dB: +6 at 600 Hz, +3 half an octave off, 0 an octave off.
    std::fill(e.FBands, e.FBands + 7, 0.0f);
    e.FBands[3] = 6;
    e.SetEquKernelLen(2048);  // long enough to resolve the curve at these frequencies
    const std::vector<float> k6 = enginetest::ToVector(e.EqualizerKernel());
    struct Point { double f, db; } points[] = {{600, 6}, {600 / std::sqrt(2.0), 3}, {600 * std::sqrt(2.0), 3}, {300, 0}, {1200, 0}, {100, 0}};
    for (auto p : points) {
        const double db = 20 * std::log10(std::abs(ref::Response(k6, p.f, 12000, 1024)));
        EXPECT_NEAR(db, p.db, 0.05) << p.f;  // the window smooths the curve by a few hundredths of a dB
    }
}

// ---------------------------------------------------------------------------------------------
// Block processing

TEST(SonvarizerBlock, WrongLengthIsAssertionFailure) {
    TSonvarizer e(nullptr);
    for (int32_t len : {0, 127, 129}) {
        try {
            e.ProcessBlock(TSingleArray(len));
            ADD_FAILURE() << len;
        } catch (const EAssertionFailed& x) {
            const std::string m = x.Message();
            EXPECT_EQ(m.rfind("Assertion failure (Sonvaral.cpp, line ", 0), 0u) << m;
            EXPECT_EQ(m.back(), ')') << m;
        }
        EXPECT_TRUE(e.FOverlap.Empty()) << "nothing changed";
    }
}

TEST(SonvarizerBlock, ImpulseResponseOfTheFilterPath) {
    struct Case { const char* what; float bands[7]; int32_t b; } cases[] = {
        {"flat", {0, 0, 0, 0, 0, 0, 0}, 128},
        {"shaped", {-6, 3, 0, 9, -3, 6, -12}, 128},
        {"shaped, odd block", {4, -2, 6, 0, 3, -8, 2}, 77},
    };
    for (const auto& c : cases) {
        TSonvarizer e(nullptr);
        std::copy(c.bands, c.bands + 7, e.FBands);
        e.SetDataBlockSize(c.b);
        std::vector<float> x(2048);
        x[0] = 1.0f;
        const std::vector<float> y = Stream(e, x);
        const auto h = ReferenceImpulse(e);
        ASSERT_EQ(h.size(), 767u);
        double peak = 0;
        for (double v : h) peak = std::max(peak, std::fabs(v));
        // The band-pass's float tap sums (see BandPassFigures, up to 4e-6), then float responses and
        // two 1024-point float transforms (a few 1e-7 of the peak).
        for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], i < h.size() ? h[i] : 0.0, 5e-6 * peak) << c.what << " " << i;
        if (c.what[0] == 'f') {
            size_t at = 0;
            for (size_t i = 0; i < y.size(); ++i)
                if (std::fabs(y[i]) > std::fabs(y[at])) at = i;
            EXPECT_EQ(at, 384u) << "delay";
            EXPECT_NEAR(ref::Response(y, 1000, 12000, 384).real(), -1.0, 1e-3) << "passband gain";
        }
    }
}

TEST(SonvarizerBlock, BypassIsExact) {
    TSonvarizer e(nullptr);
    Stream(e, RandomSignal(512, 1));
    const std::vector<float> overlap = enginetest::ToVector(e.FOverlap);
    e.FEqualizerEnabled = false;
    const std::vector<float> x = RandomSignal(128 * 4, 2);
    EXPECT_EQ(Stream(e, x), x);
    EXPECT_EQ(enginetest::ToVector(e.FOverlap), overlap) << "bypass leaves the overlap alone";
    std::vector<float> inplace(x.begin(), x.begin() + 128);
    e.ProcessBlockInto(inplace.data(), inplace.data());
    EXPECT_EQ(inplace, std::vector<float>(x.begin(), x.begin() + 128));
}

// Equalizer off, clipper on: the dynamics stage gets the unfiltered spectrum times 1/N. The real
// part of its first history is then the block itself, with the 0 Hz and Nyquist parts counted twice.
TEST(SonvarizerBlock, EqualizerOffFeedsTheRawBlock) {
    TSonvarizer e(nullptr);
    e.FEqualizerEnabled = false;
    e.FClipperEnabled = true;
    const std::vector<float> x = RandomSignal(128, 11, 1e7);
    TSingleArray block(128);
    for (int i = 0; i < 128; ++i) block[i] = x[size_t(i)];
    e.ProcessBlock(block);
    double x0 = 0, xn = 0;
    for (int i = 0; i < 128; ++i) {
        x0 += x[size_t(i)];
        xn += (i % 2 ? -1 : 1) * x[size_t(i)];
    }
    ASSERT_EQ(e.FAnalyticOverlap.Length(), 1024);
    for (int i = 0; i < 1024; ++i) {
        const double want = (i < 128 ? x[size_t(i)] : 0.0) + (x0 + (i % 2 ? -1 : 1) * xn) / 1024;
        // Two 1024-point float transforms of values up to 1e7: errors of a few ulp of 1e7.
        EXPECT_NEAR(e.FAnalyticOverlap[i].Re, want, 20.0) << i;
    }
}

TEST(SonvarizerBlock, TailEndsExactly) {
    for (int32_t b : {128, 100, 258, 31}) {
        TSonvarizer e(nullptr);
        e.SetDataBlockSize(b);
        Stream(e, RandomSignal(size_t(b) * 5, 3));
        const int32_t last = (2 * e.FBinCount + b - 1) / b;  // ceil(2N / B)
        TSingleArray zeros(b);
        bool tailSeen = false;
        for (int32_t k = 1; k <= last + 2; ++k) {
            const TSingleArray y = e.ProcessBlock(zeros);
            bool allZero = true;
            for (int32_t i = 0; i < b; ++i) allZero = allZero && y[i] == 0.0f;
            if (k < last) tailSeen = tailSeen || !allZero;
            if (k >= last) {
                EXPECT_TRUE(allZero) << "B " << b << " zero block " << k;
            }
        }
        EXPECT_TRUE(tailSeen) << "B " << b;
        if (b == 128) {
            EXPECT_EQ(last, 8);
        }
    }
}

TEST(SonvarizerBlock, ResetIsolates) {
    for (bool clipper : {false, true}) {
        TSonvarizer used(nullptr), fresh(nullptr);
        used.FClipperEnabled = fresh.FClipperEnabled = clipper;
        Stream(used, RandomSignal(128 * 6, 4, 1e8));
        used.Reset();
        EXPECT_TRUE(used.FOverlap.Empty());
        EXPECT_TRUE(used.FAnalyticOverlap.Empty());
        EXPECT_EQ(used.FLevel, 1e-10f);
        const std::vector<float> x = RandomSignal(128 * 10, 5, 1e7);
        EXPECT_EQ(Stream(used, x), Stream(fresh, x)) << "clipper " << clipper;
    }
}

TEST(SonvarizerBlock, RealTimeEntryMatchesProcessBlock) {
    TSonvarizer a(nullptr), b(nullptr);
    for (TSonvarizer* e : {&a, &b}) {
        e->FClipperEnabled = true;
        e->FBands[2] = 4;
        e->Rebuild();
    }
    const std::vector<float> x = RandomSignal(128 * 12, 6, 3e7);
    const std::vector<float> viaBlock = Stream(a, x);
    std::vector<float> viaInto(x);
    for (size_t k = 0; k < 12; ++k) b.ProcessBlockInto(viaInto.data() + 128 * k, viaInto.data() + 128 * k);  // in place
    EXPECT_EQ(viaInto, viaBlock);
    EXPECT_THROW(b.ProcessBlockInto(nullptr, viaInto.data()), Exception);
}

// Changing B within the range that keeps N continues the stream seamlessly.
TEST(SonvarizerBlock, BlockSizeChangeKeepingN) {
    TSonvarizer e(nullptr);
    TSingleArray first(128);
    first[0] = 1.0f;
    std::vector<float> y = enginetest::ToVector(e.ProcessBlock(first));
    e.SetDataBlockSize(200);
    ASSERT_EQ(e.FBinCount, 512);
    for (int k = 0; k < 5; ++k) {
        const TSingleArray z = e.ProcessBlock(TSingleArray(200));
        for (int i = 0; i < 200; ++i) y.push_back(z[i]);
    }
    const auto h = ReferenceImpulse(e);
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], i < h.size() ? h[i] : 0.0, 2e-6) << i;  // as in the impulse test
}

// N changed without Reset: the buffers start afresh at the new size, as Reset and then the block
// would; the smoothed level runs on.
TEST(SonvarizerBlock, NChangeWithoutReset) {
    struct Case { int32_t from, to; } cases[] = {{128, 300}, {300, 64}, {300, 2000}};
    for (auto c : cases) {
        TSonvarizer a(nullptr), b(nullptr);
        for (TSonvarizer* e : {&a, &b}) {
            e->FClipperEnabled = true;
            e->SetDataBlockSize(c.from);
            Stream(*e, RandomSignal(size_t(c.from) * 6, 7, 2e7));
            e->SetDataBlockSize(c.to);
        }
        const float level = b.FLevel;
        b.Reset();
        b.FLevel = level;
        const std::vector<float> x = RandomSignal(size_t(c.to) * 4, 8, 2e7);
        const std::vector<float> ya = Stream(a, x);
        EXPECT_EQ(ya, Stream(b, x)) << c.from << " -> " << c.to;
        EXPECT_EQ(a.FOverlap.Length(), 2 * a.FBinCount);
        EXPECT_EQ(a.FAnalyticOverlap.Length(), 2 * a.FBinCount);
        EXPECT_EQ(a.FEnvelope.Length(), c.to);
    }
    // B alone shrinks (N stays 512): the envelope follows B, the histories carry on.
    TSonvarizer e(nullptr);
    e.FClipperEnabled = true;
    Stream(e, RandomSignal(128 * 3, 10, 2e7));
    e.SetDataBlockSize(1);
    ASSERT_EQ(e.FBinCount, 512);
    const std::vector<float> y = Stream(e, RandomSignal(40, 12, 2e7));
    EXPECT_TRUE(enginetest::AllFinite(y));
    EXPECT_EQ(e.FEnvelope.Length(), 1);
    EXPECT_EQ(e.FAnalyticOverlap.Length(), 1024);
}

TEST(SonvarizerBlock, NonFiniteInputIsRefused) {
    TSonvarizer e(nullptr);
    Stream(e, RandomSignal(256, 9));
    const std::vector<float> overlap = enginetest::ToVector(e.FOverlap);
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        TSingleArray x(128);
        x[17] = bad;
        EXPECT_NE(MessageOf([&] { e.ProcessBlock(x); }).find("sample 17"), std::string::npos);
        EXPECT_EQ(enginetest::ToVector(e.FOverlap), overlap) << "the stream is intact";
    }
    // Finite samples whose filtered block overflows the float range are refused too.
    TSingleArray huge(128);
    for (int i = 0; i < 128; ++i) huge[i] = 3e38f;
    EXPECT_THROW(e.ProcessBlock(huge), Exception);
    EXPECT_EQ(enginetest::ToVector(e.FOverlap), overlap);
}

// The vector and the scalar per-block loops give the same bits.
TEST(SonvarizerBlock, VectorAndScalarPathsAgree) {
    struct Case { bool clipper, equalizer; int32_t b; } cases[] = {{false, true, 128}, {true, true, 128}, {true, false, 77}, {true, true, 13}};
    for (auto c : cases) {
        std::vector<float> out[2];
        for (int path = 0; path < 2; ++path) {
            if (!SetSonvarizerVectorPath(path == 1)) GTEST_SKIP() << "no vector path on this processor";
            TSonvarizer e(nullptr);
            e.FClipperEnabled = c.clipper;
            e.FEqualizerEnabled = c.equalizer;
            e.FBands[4] = 5;
            e.SetDataBlockSize(c.b);
            out[path] = Stream(e, RandomSignal(size_t(c.b) * 20, 13, 5e7));
        }
        SetSonvarizerVectorPath(true);
        EXPECT_EQ(out[0], out[1]) << c.clipper << " " << c.equalizer << " " << c.b;
    }
}
