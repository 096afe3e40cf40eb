#include "SND/SplitFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "platform/SysUtils.h"

namespace {

using LComplex = std::complex<long double>;
constexpr long double kPi = 3.141592653589793238462643383279502884L;

// Zero-filled work arrays as the engine allocates them; 65536 entries serve every length here.
struct Tables {
    std::vector<int32_t> ip = std::vector<int32_t>(65536, 0);
    std::vector<float> w = std::vector<float>(65536, 0.0f);
};

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

std::vector<float> RandomFloats(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Reference transform with kernel e^{sign*2*pi*i*j*k/N}: radix-2 in long double, twiddles from
// cosl/sinl of the exact angle; its own error (~1e-19 * log2 N) is far below float rounding.
void ReferenceFFT(std::vector<LComplex>& x, int sign) {
    const size_t N = x.size();
    for (size_t i = 1, j = 0; i < N; ++i) {
        size_t bit = N >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= N; len <<= 1)
        for (size_t k = 0; k < len / 2; ++k) {
            const long double ang = sign * 2 * kPi * k / len;
            const LComplex tw(cosl(ang), sinl(ang));
            for (size_t i = k; i < N; i += len) {
                const LComplex u = x[i], v = x[i + len / 2] * tw;
                x[i] = u + v;
                x[i + len / 2] = u - v;
            }
        }
}

std::vector<LComplex> NaiveDFT(const std::vector<LComplex>& x, int sign) {
    const size_t N = x.size();
    std::vector<LComplex> y(N);
    for (size_t k = 0; k < N; ++k)
        for (size_t j = 0; j < N; ++j) {
            const long double ang = sign * 2 * kPi * static_cast<long double>((j * k) % N) / N;
            y[k] += x[j] * LComplex(cosl(ang), sinl(ang));
        }
    return y;
}

// Expected output of ComplexFFT(n, dir) on a (n floats).
std::vector<long double> ComplexReference(const std::vector<float>& a, int dir) {
    std::vector<LComplex> x(a.size() / 2);
    for (size_t j = 0; j < x.size(); ++j) x[j] = LComplex(a[2 * j], a[2 * j + 1]);
    ReferenceFFT(x, dir >= 0 ? +1 : -1);
    std::vector<long double> out(a.size());
    for (size_t j = 0; j < x.size(); ++j) {
        out[2 * j] = x[j].real();
        out[2 * j + 1] = x[j].imag();
    }
    return out;
}

// Expected output of RealFFT(n, dir) on a, in the packed layout.
std::vector<long double> RealReference(const std::vector<float>& a, int dir) {
    const size_t n = a.size();
    std::vector<long double> out(n);
    if (dir >= 0) {
        std::vector<LComplex> x(n);
        for (size_t j = 0; j < n; ++j) x[j] = a[j];
        ReferenceFFT(x, +1);
        out[0] = x[0].real();
        out[1] = x[n / 2].real();
        for (size_t k = 1; k < n / 2; ++k) {
            out[2 * k] = x[k].real();
            out[2 * k + 1] = x[k].imag();
        }
    } else {
        // The Hermitian spectrum whose e^{+} transform is the inverse definition.
        std::vector<LComplex> z(n);
        z[0] = a[0] / 2.0L;
        z[n / 2] = a[1] / 2.0L;
        for (size_t k = 1; k < n / 2; ++k) {
            z[k] = LComplex(a[2 * k], -static_cast<long double>(a[2 * k + 1])) / 2.0L;
            z[n - k] = std::conj(z[k]);
        }
        ReferenceFFT(z, +1);
        for (size_t j = 0; j < n; ++j) out[j] = z[j].real();
    }
    return out;
}

double RelativeRms(const std::vector<float>& got, const std::vector<long double>& want) {
    long double err = 0, ref = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        err += (got[i] - want[i]) * (got[i] - want[i]);
        ref += want[i] * want[i];
    }
    return static_cast<double>(sqrtl(err / ref));
}

using Transform = void (*)(int32_t, int32_t, float*, int32_t*, float*);

struct Kind {
    const char* name;
    Transform fn;
    std::vector<long double> (*reference)(const std::vector<float>&, int);
};
const Kind kKinds[] = {{"RealFFT", RealFFT, RealReference}, {"ComplexFFT", ComplexFFT, ComplexReference}};

// Runs the transform on a copy with fresh tables.
std::vector<float> Transformed(Transform fn, int32_t dir, std::vector<float> a) {
    Tables t;
    fn(static_cast<int32_t>(a.size()), dir, a.data(), t.ip.data(), t.w.data());
    return a;
}

}  // namespace

TEST(SplitFFT, ReferenceMatchesNaiveDFT) {
    // The accuracy tests lean on the fast reference; check it against the definition.
    for (size_t N : {1u, 2u, 8u, 64u, 512u}) {
        std::vector<LComplex> x(N);
        auto v = RandomFloats(2 * N, 7);
        for (size_t j = 0; j < N; ++j) x[j] = LComplex(v[2 * j], v[2 * j + 1]);
        for (int sign : {+1, -1}) {
            auto fast = x;
            ReferenceFFT(fast, sign);
            auto slow = NaiveDFT(x, sign);
            for (size_t k = 0; k < N; ++k) EXPECT_LT(std::abs(fast[k] - slow[k]), 1e-15L) << N << " " << k;
        }
    }
}

TEST(SplitFFT, SmallLengthsExactly) {
    // Sums of small integers are exact in float, so these results are exact.
    struct Case {
        const char* what;
        Transform fn;
        int32_t dir;
        std::vector<float> in, out;
    } cases[] = {
        {"real 2 forward", RealFFT, +1, {3, 5}, {8, -2}},
        {"real 2 inverse", RealFFT, -1, {8, -2}, {3, 5}},
        {"real 4 forward", RealFFT, +1, {1, 2, 4, 8}, {15, -5, -3, -6}},
        {"real 4 inverse", RealFFT, -1, {15, -5, -3, -6}, {2, 4, 8, 16}},
        {"complex 2 forward", ComplexFFT, +1, {3, 5}, {3, 5}},
        {"complex 2 inverse", ComplexFFT, -1, {3, 5}, {3, 5}},
        {"complex 4 forward", ComplexFFT, +1, {1, 2, 4, 8}, {5, 10, -3, -6}},
        {"complex 4 inverse", ComplexFFT, -1, {1, 2, 4, 8}, {5, 10, -3, -6}},
        // 4 points: X1 = x0 + i*x1 - x2 - i*x3 forward, with -i inverse.
        {"complex 8 forward", ComplexFFT, +1, {1, 0, 0, 1, 0, 0, 0, 0}, {1, 1, 0, 0, 1, -1, 2, 0}},
        {"complex 8 inverse", ComplexFFT, -1, {1, 0, 0, 1, 0, 0, 0, 0}, {1, 1, 2, 0, 1, -1, 0, 0}},
    };
    for (const auto& c : cases) {
        Tables t;
        auto a = c.in;
        c.fn(static_cast<int32_t>(a.size()), c.dir, a.data(), t.ip.data(), t.w.data());
        EXPECT_EQ(a, c.out) << c.what;
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(t.w[i], 0.0f) << c.what << ": w is not written below n = 8";
    }
}

TEST(SplitFFT, SignConventionImpulseAtOne) {
    // Table values and the few roundings on the path of one impulse stay within a few float ulps.
    const double tol = 4e-7;
    for (int32_t n = 8; n <= 4096; n *= 2) {
        std::vector<float> a(n, 0.0f);
        a[1] = 1;
        auto r = Transformed(RealFFT, +1, a);
        EXPECT_EQ(r[0], 1.0f) << n;
        EXPECT_EQ(r[1], -1.0f) << n;
        for (int32_t k = 1; k < n / 2; ++k) {
            EXPECT_NEAR(r[2 * k], std::cos(2 * M_PI * k / n), tol) << n << " " << k;
            EXPECT_NEAR(r[2 * k + 1], std::sin(2 * M_PI * k / n), tol) << n << " " << k;
        }
        // Complex: impulse at point 1 gives e^{+2*pi*i*k/N} forward, e^{-...} inverse.
        a.assign(n, 0.0f);
        a[2] = 1;
        for (int32_t dir : {+1, -1}) {
            auto c = Transformed(ComplexFFT, dir, a);
            const int32_t N = n / 2;
            for (int32_t k = 0; k < N; ++k) {
                EXPECT_NEAR(c[2 * k], std::cos(2 * M_PI * k / N), tol) << n << " " << dir << " " << k;
                EXPECT_NEAR(c[2 * k + 1], dir * std::sin(2 * M_PI * k / N), tol) << n << " " << dir << " " << k;
            }
        }
    }
}

TEST(SplitFFT, InverseOfDcAndNyquist) {
    // Only one point is non-zero on every path through the core, so no product is formed and the
    // results are exact.
    for (int32_t n = 2; n <= 65536; n *= 2) {
        std::vector<float> dc(n, 0.0f), ny(n, 0.0f);
        dc[0] = 2;
        ny[1] = 2;
        const auto x = Transformed(RealFFT, -1, dc);
        const auto y = Transformed(RealFFT, -1, ny);
        for (int32_t j = 0; j < n; ++j) {
            ASSERT_EQ(x[j], 1.0f) << n << " " << j;
            ASSERT_EQ(y[j], j % 2 ? -1.0f : 1.0f) << n << " " << j;
        }
    }
}

TEST(SplitFFT, ForwardThenInverseScalesByHalfLength) {
    // Two transforms' rounding (see Accuracy) on values of order 1: 2 * 1e-7 * log2 n relative RMS.
    for (const auto& kind : kKinds)
        for (int32_t n = 2; n <= 65536; n *= 2) {
            auto a = RandomFloats(n, 11 + n);
            Tables t;
            auto b = a;
            kind.fn(n, +1, b.data(), t.ip.data(), t.w.data());
            kind.fn(n, -1, b.data(), t.ip.data(), t.w.data());
            std::vector<long double> want(a.begin(), a.end());
            for (auto& v : want) v *= n / 2;
            EXPECT_LT(RelativeRms(b, want), 2e-7 * std::log2(n)) << kind.name << " " << n;
        }
}

// Error bound: every level of the log2 n levels of butterflies rounds each value once to float
// (unit roundoff 2^-24 = 6e-8 relative) and the twiddle factors carry one such rounding each; the
// errors of the levels add at most linearly, so the relative RMS error stays below about
// 2 * 6e-8 per level. A wrong twiddle or a misplaced point gives errors of 1e-3 and more.
TEST(SplitFFT, AccuracyAgainstReferenceEverySize) {
    double worst[2][2] = {};
    for (size_t ki = 0; ki < 2; ++ki)
        for (int32_t n = 2; n <= 65536; n *= 2)
            for (int32_t dir : {+1, -1}) {
                auto a = RandomFloats(n, 1000 + n + dir);
                const double err = RelativeRms(Transformed(kKinds[ki].fn, dir, a), kKinds[ki].reference(a, dir));
                EXPECT_LT(err, 1.2e-7 * std::max(1.0, std::log2(n)))
                    << kKinds[ki].name << " n=" << n << " dir=" << dir;
                worst[ki][dir < 0] = std::max(worst[ki][dir < 0], err);
            }
    for (size_t ki = 0; ki < 2; ++ki)
        std::printf("%s worst relative RMS error: forward %.3g, inverse %.3g\n", kKinds[ki].name, worst[ki][0],
                    worst[ki][1]);
}

TEST(SplitFFT, TableSizesAfterEachKindOfCall) {
    // Each step runs on the tables left by the steps before it.
    struct Step {
        Transform fn;
        int32_t n, ip0, ip1;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"fresh real 2", {{RealFFT, 2, 0, 1}}},
        {"fresh real 4", {{RealFFT, 4, 1, 1}}},
        {"fresh real 8", {{RealFFT, 8, 2, 2}}},
        {"fresh real 1024", {{RealFFT, 1024, 256, 256}}},
        {"fresh complex 4", {{ComplexFFT, 4, 1, 1}}},
        {"fresh complex 1024", {{ComplexFFT, 1024, 256, 1}}},
        // The engine: complex 4N, then real 2N builds only the cosine part, then neither rebuilds.
        {"complex then shorter real",
         {{ComplexFFT, 4096, 1024, 1}, {RealFFT, 2048, 1024, 512}, {ComplexFFT, 4096, 1024, 512},
          {RealFFT, 2048, 1024, 512}, {RealFFT, 512, 1024, 512}}},
        // A longer complex transform rebuilds the twiddle part and drops the cosine part, which
        // the next real transform rebuilds for its own length.
        {"real then longer complex",
         {{RealFFT, 1024, 256, 256}, {ComplexFFT, 4096, 1024, 1}, {RealFFT, 1024, 1024, 256}}},
        {"real then longer real", {{RealFFT, 1024, 256, 256}, {RealFFT, 8192, 2048, 2048}, {RealFFT, 1024, 2048, 2048}}},
        {"short calls keep tables", {{RealFFT, 64, 16, 16}, {RealFFT, 2, 16, 16}, {ComplexFFT, 4, 16, 16}}},
    };
    for (const auto& c : cases) {
        Tables t;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            auto a = RandomFloats(s.n, 3 + i);
            const auto want = s.fn == RealFFT ? RealReference(a, +1) : ComplexReference(a, +1);
            s.fn(s.n, +1, a.data(), t.ip.data(), t.w.data());
            EXPECT_EQ(t.ip[0], s.ip0) << c.what << " step " << i;
            EXPECT_EQ(t.ip[1], s.ip1) << c.what << " step " << i;
            // Reused and rebuilt tables both give a correct transform (bound as in Accuracy).
            EXPECT_LT(RelativeRms(a, want), 1.2e-7 * std::max(1.0, std::log2(s.n))) << c.what << " step " << i;
        }
    }
}

TEST(SplitFFT, TableValuesBitForBit) {
    Tables t;
    std::vector<float> a(65536, 0.0f);
    ComplexFFT(65536, +1, a.data(), t.ip.data(), t.w.data());
    const int32_t nw = t.ip[0];
    ASSERT_EQ(nw, 16384);
    EXPECT_EQ(Bits(t.w[1]), 0x3F3504F3u);
    // Chain of sub-tables: size s starts at nw - s. Every one holds 1, cos(pi/4); from size 16 on,
    // the bisection factors are 0.5 over the parent's stored entries 4 and 6, and the groups are
    // copies of every second group of the parent.
    for (int32_t s = nw / 2; s >= 4; s /= 2) {
        const float* sub = &t.w[nw - s];
        const float* parent = &t.w[nw - 2 * s];
        EXPECT_EQ(sub[0], 1.0f) << s;
        EXPECT_EQ(Bits(sub[1]), 0x3F3504F3u) << s;
        if (s >= 16) {
            EXPECT_EQ(Bits(sub[2]), Bits(float(0.5 / double(parent[4])))) << s;
            EXPECT_EQ(Bits(sub[3]), Bits(float(0.5 / double(parent[6])))) << s;
            for (int32_t j = 4; j < s / 2; ++j) EXPECT_EQ(Bits(sub[j]), Bits(parent[2 * j - j % 4])) << s << " " << j;
        } else if (s == 8) {
            EXPECT_EQ(Bits(sub[2]), Bits(parent[4])) << s;
            EXPECT_EQ(Bits(sub[3]), Bits(parent[5])) << s;
        }
    }
    // Top-level entries against their definition: d rounded to float first, one rounding after.
    const float d = float(0.78539816339744830962 / (nw / 2));
    for (int32_t j : {4, 8, 1000, nw / 2 - 4}) {
        EXPECT_EQ(Bits(t.w[j]), Bits(float(std::cos(double(j) * d)))) << j;
        EXPECT_EQ(Bits(t.w[j + 1]), Bits(float(std::sin(double(j) * d)))) << j;
        EXPECT_EQ(Bits(t.w[j + 2]), Bits(float(std::cos(3.0 * d * j)))) << j;
        EXPECT_EQ(Bits(t.w[j + 3]), Bits(float(-std::sin(3.0 * d * j)))) << j;
    }
    EXPECT_EQ(Bits(t.w[2]), Bits(float(0.5 / std::cos(2.0 * d))));
    // Bit-reversal offsets of the three documented levels.
    const int32_t levels[] = {0, 16, 0, 64, 32, 96, 0, 256, 128, 384, 64, 320, 192, 448};
    for (int32_t i = 0; i < 14; ++i) EXPECT_EQ(t.ip[2 + i], levels[i]) << i;
}

TEST(SplitFFT, CosinePartReadWithStrideMatchesShorterOne) {
    // A real transform of n after one of 4n reads the cosine part with stride 4; those entries
    // equal, bit for bit, the part built for n, and so do the transform's results.
    for (int32_t n = 16; n <= 16384; n *= 4) {
        Tables longT, shortT;
        auto big = RandomFloats(4 * n, 5);
        RealFFT(4 * n, +1, big.data(), longT.ip.data(), longT.w.data());
        // Give the short tables the same twiddle part, so only the cosine part differs in size.
        std::vector<float> c(4 * n, 0.0f);
        ComplexFFT(4 * n, +1, c.data(), shortT.ip.data(), shortT.w.data());
        auto a = RandomFloats(n, 6), b = a;
        RealFFT(n, +1, a.data(), longT.ip.data(), longT.w.data());
        RealFFT(n, +1, b.data(), shortT.ip.data(), shortT.w.data());
        ASSERT_EQ(longT.ip[1], n);
        ASSERT_EQ(shortT.ip[1], n / 4);
        const int32_t nw = longT.ip[0], nc = n / 4;
        for (int32_t i = 1; i < nc; ++i)
            EXPECT_EQ(Bits(longT.w[nw + 4 * i]), Bits(shortT.w[nw + i])) << n << " " << i;
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(Bits(a[i]), Bits(b[i])) << n << " " << i;
        // And a fresh part built for n (behind the twiddle part of n) holds the same values.
        Tables fresh;
        auto f = RandomFloats(n, 6);
        RealFFT(n, +1, f.data(), fresh.ip.data(), fresh.w.data());
        for (int32_t i = 1; i < nc; ++i) EXPECT_EQ(Bits(fresh.w[n / 4 + i]), Bits(shortT.w[nw + i])) << n << " " << i;
    }
}

TEST(SplitFFT, BadLengthRaisesAndTouchesNothing) {
    for (int32_t n : {0, 1, 3, 6, 12, 1000, -2, -4, INT32_MIN, INT32_MAX}) {
        for (const auto& kind : kKinds) {
            Tables t;
            t.ip[0] = 16;
            t.ip[1] = 7;
            std::vector<float> a(64, 0.25f);
            const auto ip = t.ip;
            const auto w = t.w;
            EXPECT_THROW(kind.fn(n, +1, a.data(), t.ip.data(), t.w.data()), Exception) << kind.name << " " << n;
            EXPECT_EQ(a, std::vector<float>(64, 0.25f)) << kind.name << " " << n;
            EXPECT_EQ(t.ip, ip) << kind.name << " " << n;
            EXPECT_EQ(t.w, w) << kind.name << " " << n;
        }
    }
}

TEST(SplitFFT, EveryKernelPathIsBitIdenticalToScalar) {
    const TSplitFFTPath saved = GetSplitFFTPath();
    const TSplitFFTPath paths[] = {TSplitFFTPath::SSE2, TSplitFFTPath::AVX2};
    ASSERT_TRUE(SetSplitFFTPath(TSplitFFTPath::Scalar));
    for (const auto& kind : kKinds)
        for (int32_t n = 2; n <= 65536; n *= 2)
            for (int32_t dir : {+1, -1}) {
                // Large and tiny magnitudes as well, so that every rounding can show.
                auto a = RandomFloats(n, 77 + n);
                for (int32_t i = 0; i < n; i += 7) a[i] *= (i % 3 == 0) ? 1e30f : 1e-30f;
                ASSERT_TRUE(SetSplitFFTPath(TSplitFFTPath::Scalar));
                const auto want = Transformed(kind.fn, dir, a);
                for (auto path : paths) {
                    if (!SetSplitFFTPath(path)) continue;
                    const auto got = Transformed(kind.fn, dir, a);
                    for (int32_t i = 0; i < n; ++i)
                        ASSERT_EQ(Bits(got[i]), Bits(want[i]))
                            << kind.name << " n=" << n << " dir=" << dir << " path=" << int(path) << " i=" << i;
                }
            }
    SetSplitFFTPath(saved);
}

TEST(SplitFFT, TablesOfTheDocumentedCapacitySuffice) {
    // Work arrays exactly as large as the contract asks (w: n/2 for a real, n/4 for a complex
    // transform; ip: 2, or 2^floor(log2(nw)/2) from nw = 16 on); the sanitizer build reports any
    // access beyond them, on every kernel path.
    const TSplitFFTPath saved = GetSplitFFTPath();
    for (auto path : {TSplitFFTPath::Scalar, TSplitFFTPath::SSE2, TSplitFFTPath::AVX2}) {
        if (!SetSplitFFTPath(path)) continue;
        for (const auto& kind : kKinds)
            for (int32_t n = 2; n <= 65536; n *= 2) {
                const int32_t nw = n / 4;
                int32_t ipSize = 2;
                if (nw >= 16) ipSize = 1 << (static_cast<int32_t>(std::log2(nw)) / 2);
                std::vector<int32_t> ip(ipSize, 0);
                std::vector<float> w(kind.fn == RealFFT ? n / 2 : n / 4, 0.0f);
                auto a = RandomFloats(n, 9 + n);
                const auto want = kind.reference(a, +1);
                kind.fn(n, +1, a.data(), ip.data(), w.data());
                EXPECT_LT(RelativeRms(a, want), 1.2e-7 * std::max(1.0, std::log2(n))) << kind.name << " " << n;
                kind.fn(n, -1, a.data(), ip.data(), w.data());
            }
    }
    SetSplitFFTPath(saved);
}
