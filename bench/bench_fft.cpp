// Speed of RealFFT and ComplexFFT beside FFTW (single and double precision, FFTW_MEASURE plans),
// in the same run; the summary prints our time divided by FFTW's.
//
// Each iteration is a forward and an inverse transform. Neither side scales, so the data grow by
// a power of two per iteration; they are refreshed from a copy every 4 iterations, long before
// they could overflow, at the same cost for every contender.
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "SND/SplitFFT.h"

namespace {

constexpr int kRefresh = 4;

template <typename T>
std::vector<T> Input(size_t n) {
    std::mt19937 gen(1);
    std::uniform_real_distribution<T> dist(-1, 1);
    std::vector<T> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

const char* PathName(TSplitFFTPath APath) {
    switch (APath) {
        case TSplitFFTPath::Scalar: return "scalar";
        case TSplitFFTPath::SSE2: return "sse2";
        case TSplitFFTPath::AVX2: return "avx2";
    }
    return "?";
}

// Ours: n floats, real or complex, on the chosen kernel path.
void Ours(benchmark::State& AState, bool AReal, int32_t n, TSplitFFTPath APath) {
    if (!SetSplitFFTPath(APath)) {
        AState.SkipWithError("path not available on this processor");
        return;
    }
    std::vector<int32_t> ip(65536, 0);
    std::vector<float> w(65536, 0.0f);
    const auto src = Input<float>(n);
    auto a = src;
    auto fn = AReal ? RealFFT : ComplexFFT;
    fn(n, +1, a.data(), ip.data(), w.data());  // builds the tables
    int i = 0;
    for (auto _ : AState) {
        if (++i == kRefresh) {
            std::memcpy(a.data(), src.data(), sizeof(float) * n);
            i = 0;
        }
        fn(n, +1, a.data(), ip.data(), w.data());
        fn(n, -1, a.data(), ip.data(), w.data());
        benchmark::DoNotOptimize(a.data());
    }
    benchmark::ClobberMemory();
}

// FFTW in single (fftwf) or double precision: r2c + c2r on n reals, or a complex pair on n/2 points.
template <typename T>
struct Fftw;

#define SONVAR_FFTW_TRAITS(T, P)                                                                  \
    template <>                                                                                   \
    struct Fftw<T> {                                                                              \
        using Plan = P##_plan;                                                                    \
        using Cpx = P##_complex;                                                                  \
        static void* Malloc(size_t n) { return P##_malloc(n); }                                   \
        static void Free(void* p) { P##_free(p); }                                                \
        static Plan R2C(int n, T* in, Cpx* out) { return P##_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE); } \
        static Plan C2R(int n, Cpx* in, T* out) { return P##_plan_dft_c2r_1d(n, in, out, FFTW_MEASURE); } \
        static Plan C2C(int n, Cpx* io, int sign) { return P##_plan_dft_1d(n, io, io, sign, FFTW_MEASURE); } \
        static void Execute(Plan p) { P##_execute(p); }                                           \
        static void Destroy(Plan p) { P##_destroy_plan(p); }                                      \
    };
SONVAR_FFTW_TRAITS(float, fftwf)
SONVAR_FFTW_TRAITS(double, fftw)
#undef SONVAR_FFTW_TRAITS

template <typename T>
void Peer(benchmark::State& AState, bool AReal, int32_t n) {
    using F = Fftw<T>;
    const auto src = Input<T>(n);
    T* data = static_cast<T*>(F::Malloc(sizeof(T) * (n + 2)));
    auto* spectrum = static_cast<typename F::Cpx*>(F::Malloc(sizeof(typename F::Cpx) * (n / 2 + 1)));
    typename F::Plan fwd, inv;
    if (AReal) {
        fwd = F::R2C(n, data, spectrum);
        inv = F::C2R(n, spectrum, data);
    } else {
        fwd = F::C2C(n / 2, reinterpret_cast<typename F::Cpx*>(data), FFTW_FORWARD);
        inv = F::C2C(n / 2, reinterpret_cast<typename F::Cpx*>(data), FFTW_BACKWARD);
    }
    std::memcpy(data, src.data(), sizeof(T) * n);  // planning with FFTW_MEASURE overwrites the arrays
    int i = 0;
    for (auto _ : AState) {
        if (++i == kRefresh) {
            std::memcpy(data, src.data(), sizeof(T) * n);
            i = 0;
        }
        F::Execute(fwd);
        F::Execute(inv);
        benchmark::DoNotOptimize(data);
    }
    benchmark::ClobberMemory();
    F::Destroy(fwd);
    F::Destroy(inv);
    F::Free(spectrum);
    F::Free(data);
}

struct Case {
    const char* name;
    bool real;
    int32_t n;
};
const Case kCases[] = {{"RealPair/1024", true, 1024}, {"RealPair/8192", true, 8192}, {"ComplexPair/4096", false, 4096}};

// Console output as usual, plus the mean time of every run kept for the summary.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) Times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
    const TSplitFFTPath best = GetSplitFFTPath();
    const TSplitFFTPath paths[] = {TSplitFFTPath::Scalar, TSplitFFTPath::SSE2, TSplitFFTPath::AVX2};
    for (const auto& c : kCases) {
        for (auto p : paths)
            if (SplitFFTPathAvailable(p))
                benchmark::RegisterBenchmark((std::string(c.name) + "/sonvar_" + PathName(p)).c_str(), Ours, c.real, c.n, p);
        benchmark::RegisterBenchmark((std::string(c.name) + "/fftwf").c_str(), Peer<float>, c.real, c.n);
        benchmark::RegisterBenchmark((std::string(c.name) + "/fftw").c_str(), Peer<double>, c.real, c.n);
    }
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    SetSplitFFTPath(best);

    std::printf("\nSonvar time / FFTW time (default path: %s)\n", PathName(best));
    std::printf("%-18s %-8s %10s %10s\n", "case", "path", "/fftwf", "/fftw");
    for (const auto& c : kCases) {
        const auto t = [&](const std::string& who) {
            auto it = reporter.Times.find(std::string(c.name) + "/" + who);
            return it == reporter.Times.end() ? 0.0 : it->second;
        };
        const double f = t("fftwf"), d = t("fftw");
        for (auto p : paths) {
            const double ours = t(std::string("sonvar_") + PathName(p));
            if (ours > 0 && f > 0 && d > 0) std::printf("%-18s %-8s %10.2f %10.2f\n", c.name, PathName(p), ours / f, ours / d);
        }
        // The target: the default path's real pair of 1024 points within 1.3x FFTW double.
        if (std::string(c.name) == "RealPair/1024") {
            const double ours = t(std::string("sonvar_") + PathName(best));
            if (ours > 0 && d > 0)
                std::printf("%-18s %-8s %21.2f target 1.30 %s\n", c.name, "default", ours / d, ours / d <= 1.3 ? "met" : "MISSED");
        }
    }
    benchmark::Shutdown();
    return 0;
}
