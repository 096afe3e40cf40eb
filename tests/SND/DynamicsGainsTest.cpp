// The dynamics stage's gain law as a pass of its own: its power against the library's, the
// vector path against the scalar one, and the whole law against its plain form with std::pow.
#include "SND/DynamicsGains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double T = 1073741824.0;

// The law as written out, with the library's power per sample: the form the pass replaces.
float PlainHalfGain(const TGainLaw& L, float ALevel, float AEnv) {
    float target;
    if (ALevel >= L.Gate)
        target = float((L.Exponent == 1.0 ? double(ALevel) / L.Clip : std::pow(double(ALevel) / L.Clip, L.Exponent)) * T);
    else {
        const double q = double(ALevel) / L.Gate;
        target = float(q * q * q * L.Tg);
    }
    const float g0 = float(double(target) / double(ALevel));
    const double g1 = std::min(double(g0), T / (double(AEnv) + 1e-99));
    const float g = float(std::min(g1, double(FLT_MAX)));
    return float(double(g) / 2.0);
}

TGainLaw Law(double AClip, double AGate, double ACompression) {
    const double e = 1.0 / ACompression;
    return TGainLaw{AClip, AGate, e, double(float(std::pow(AGate / AClip, e) * T))};
}

struct TBlock {
    std::vector<float> Level, Env;
    std::vector<TComplex> A;
};

// Levels log-spread over 1e-30 .. 1e12 (through both laws and past the float target's range
// at the strongest compressions), envelopes around them, history parts of both signs.
TBlock RandomBlock(size_t n, unsigned ASeed) {
    std::mt19937 gen(ASeed);
    std::uniform_real_distribution<double> decade(-30, 12), spread(0.25, 4), part(-1, 1);
    TBlock b;
    for (size_t i = 0; i < n; ++i) {
        const float level = float(std::pow(10.0, decade(gen)));
        b.Level.push_back(level);
        b.Env.push_back(float(double(level) * spread(gen)));
        b.A.push_back({float(part(gen) * b.Env.back()), float(part(gen) * b.Env.back())});
    }
    return b;
}

}  // namespace

// exp(e ln x) by polynomials against the library's power, which is within an ulp of the exact
// one. The error grows with |e ln x| as the rounding of that product does: about 2^-53 |e ln x|.
TEST(GainPow, CloseToTheLibrarysPower) {
    for (double e : {1.0 / 20, 0.1, 0.25, 1.0 / 3, 0.5, 2.0 / 3, 0.9, 1.5, 2.0, 3.0, -0.5, -2.0}) {
        for (int i = 0; i <= 4000; ++i) {
            const double x = std::pow(10.0, -80.0 + 160.0 * i / 4000.0);
            const double want = std::pow(x, e);
            const double y = std::fabs(e * std::log(x));
            if (want == 0.0 || std::isinf(want) || y > 700) continue;
            const double rel = std::fabs(GainPow(x, e) - want) / want;
            ASSERT_LE(rel, 4e-16 * (1.0 + y)) << "x " << x << ", e " << e;
        }
    }
    EXPECT_EQ(GainPow(1.0, 0.37), 1.0);
    EXPECT_EQ(GainPow(1e300, 10.0), INFINITY);
    EXPECT_EQ(GainPow(1e-300, 10.0), 0.0);
}

// The bound of the pass against the plain law: the target rounds to a float from a power that
// differs by a few double ulps, so it is the plain target or one float step beside it; the gain
// and the products follow within two float steps. The linear law (compression 1) and the
// cubic one involve no power and agree bit for bit.
TEST(GainLaw, WithinTwoFloatStepsOfThePlainLaw) {
    struct Case {
        double Clip, Gate, Compression;
        bool Exact;
    };
    const Case cases[] = {{67909392.0, 3818826.0, 1.0, true},  {67909392.0, 3818826.0, 2.0, false},
                          {67909392.0, 3818826.0, 4.0, false}, {67909392.0, 0.0, 3.0, false},
                          {1e6, 1e3, 0.5, false},              {67909392.0, 3818826.0, -2.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "compression " << c.Compression << ", gate " << c.Gate);
        const TGainLaw law = Law(c.Clip, c.Gate, c.Compression);
        const TBlock b = RandomBlock(20000, 7);
        std::vector<TComplex> y(b.A.size());
        ApplyGainsScalar(law, b.Level.data(), b.Env.data(), b.A.data(), y.data(), int32_t(y.size()));
        int differing = 0;
        for (size_t i = 0; i < y.size(); ++i) {
            const float h = PlainHalfGain(law, b.Level[i], b.Env[i]);
            const float want[2] = {float(double(b.A[i].Re) * h), float(double(b.A[i].Im) * h)};
            const float got[2] = {y[i].Re, y[i].Im};
            for (int p = 0; p < 2; ++p) {
                if (c.Exact) {
                    ASSERT_EQ(got[p], want[p]) << i;
                } else {
                    // Two float steps of the larger of the two values.
                    const double step = std::ldexp(1.0, std::ilogb(std::max(std::fabs(want[p]), FLT_MIN)) - 23);
                    ASSERT_LE(std::fabs(double(got[p]) - want[p]), 2 * step) << i << ": level " << b.Level[i];
                }
                differing += got[p] != want[p];
            }
        }
        if (!c.Exact) {
            EXPECT_LT(differing, 40) << "a difference is a rare rounding, not a drift";
        }
    }
}

#ifdef SONVAR_GAINS_AVX2
// The vector pass runs the scalar one's operations in double lanes: the same bits.
TEST(GainLaw, VectorPassIsTheScalarOne) {
    if (!__builtin_cpu_supports("avx2")) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    for (double compression : {1.0, 2.5, 0.7, -3.0}) {
        for (double gate : {3818826.0, 0.0}) {
            if (gate == 0.0 && compression < 0) continue;  // a law the engine refuses
            SCOPED_TRACE(testing::Message() << "compression " << compression << ", gate " << gate);
            const TGainLaw law = Law(67909392.0, gate, compression);
            const TBlock b = RandomBlock(4099, 11);  // not a multiple of the vector width
            std::vector<TComplex> s(b.A.size()), v(b.A.size());
            ApplyGainsScalar(law, b.Level.data(), b.Env.data(), b.A.data(), s.data(), int32_t(s.size()));
            ApplyGainsAvx2(law, b.Level.data(), b.Env.data(), b.A.data(), v.data(), int32_t(v.size()));
            for (size_t i = 0; i < s.size(); ++i) {
                ASSERT_EQ(s[i].Re, v[i].Re) << i;
                ASSERT_EQ(s[i].Im, v[i].Im) << i;
            }
        }
    }
}
#endif
