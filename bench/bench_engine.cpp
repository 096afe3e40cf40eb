// Speed of the voice engine beside an overlap-add written on FFTW single precision with the same
// N, the same response and the same block size, in the same run. The summary prints the ratios
// the engine is held to:
//   real-time entry point, defaults / FFTW overlap-add          <= 1.5
//   added cost of the dynamics stage / block without it         <= 2
//   silent block / noise block, without and with the dynamics  <= 1.5 (a run of silence after
//   noise, and long silence with the smoothed level at its subnormal floor)
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "SND/Sonvaral.h"

namespace {

constexpr int32_t kBlock = 128;
constexpr int kBlocksPerRun = 256;  // silence runs: one noise block, then 255 silent ones

// Noise on the 32-bit PCM scale, about -20 dB of full scale: between the dynamics thresholds
// after the band-pass, so the stage does its ordinary work.
std::vector<float> Noise(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-2e8, 2e8);
    std::vector<float> v(n);
    for (auto& x : v) x = float(d(gen));
    return v;
}

const std::vector<float>& NoiseBlocks() {
    static const std::vector<float> v = Noise(size_t(kBlock) * 64, 7);
    return v;
}

TSonvarizer* Engine(bool AClipper, bool AEqualizer = true) {
    auto* e = new TSonvarizer(nullptr);
    e->FClipperEnabled = AClipper;
    e->FEqualizerEnabled = AEqualizer;
    return e;
}

// ProcessBlock: the array-returning entry the automation object uses.
void BlockCall(benchmark::State& AState, bool AClipper, bool AEqualizer) {
    std::unique_ptr<TSonvarizer> e(Engine(AClipper, AEqualizer));
    const auto& noise = NoiseBlocks();
    TSingleArray block(kBlock);
    size_t at = 0;
    for (auto _ : AState) {
        std::memcpy(block.Data(), noise.data() + at, sizeof(float) * kBlock);
        at = (at + kBlock) % noise.size();
        TSingleArray y = e->ProcessBlock(block);
        benchmark::DoNotOptimize(y.Data());
    }
    AState.SetItemsProcessed(AState.iterations());
}

// ProcessBlockInto, in place.
void IntoCall(benchmark::State& AState, bool AClipper) {
    std::unique_ptr<TSonvarizer> e(Engine(AClipper));
    const auto& noise = NoiseBlocks();
    float buf[kBlock];
    size_t at = 0;
    for (auto _ : AState) {
        std::memcpy(buf, noise.data() + at, sizeof buf);
        at = (at + kBlock) % noise.size();
        e->ProcessBlockInto(buf, buf);
        benchmark::DoNotOptimize(buf);
    }
    AState.SetItemsProcessed(AState.iterations());
}

// Runs of 256 blocks: either all noise, or one noise block followed by silence, during which the
// tails die away and, with the dynamics stage, the smoothed level decays through the subnormal
// range (to its floor after about 190 blocks). Times are per block.
void RunCall(benchmark::State& AState, bool AClipper, bool ASilent) {
    std::unique_ptr<TSonvarizer> e(Engine(AClipper));
    const auto& noise = NoiseBlocks();
    float buf[kBlock];
    for (auto _ : AState) {
        for (int k = 0; k < kBlocksPerRun; ++k) {
            if (k == 0 || !ASilent)
                std::memcpy(buf, noise.data() + size_t(k % 64) * kBlock, sizeof buf);
            else
                std::memset(buf, 0, sizeof buf);
            e->ProcessBlockInto(buf, buf);
        }
        benchmark::DoNotOptimize(buf);
    }
    AState.SetItemsProcessed(AState.iterations() * kBlocksPerRun);
}

// Long silence: the tails have gone and the smoothed level sits at its subnormal floor before
// timing starts; every timed block is silent.
void FloorCall(benchmark::State& AState, bool AClipper) {
    std::unique_ptr<TSonvarizer> e(Engine(AClipper));
    float buf[kBlock];
    std::memcpy(buf, NoiseBlocks().data(), sizeof buf);
    e->ProcessBlockInto(buf, buf);
    for (int k = 0; k < 400; ++k) {
        std::memset(buf, 0, sizeof buf);
        e->ProcessBlockInto(buf, buf);
    }
    for (auto _ : AState) {
        std::memset(buf, 0, sizeof buf);
        e->ProcessBlockInto(buf, buf);
        benchmark::DoNotOptimize(buf);
    }
    AState.SetItemsProcessed(AState.iterations());
}

void RebuildCall(benchmark::State& AState) {
    std::unique_ptr<TSonvarizer> e(Engine(false));
    for (auto _ : AState) e->Rebuild();
    AState.SetItemsProcessed(AState.iterations());
}

// The peer: forward r2c of the zero-padded block, bin-wise product, c2r, overlap-add. Its
// response is the engine's FTotalResponse in FFTW's convention: FFTW's forward kernel is e^{-i...},
// ours e^{+i...}, so the bins are conjugated, and c2r multiplies by 2N where ours multiplies by N.
class TFftwOverlapAdd {
public:
    explicit TFftwOverlapAdd(const TSonvarizer& AEngine)
        : FN(AEngine.FBinCount), FLen(2 * FN), FBlock(AEngine.DataBlockSize()) {
        FTime = fftwf_alloc_real(size_t(FLen));
        FSpec = fftwf_alloc_complex(size_t(FN + 1));
        FResp = fftwf_alloc_complex(size_t(FN + 1));
        FForward = fftwf_plan_dft_r2c_1d(FLen, FTime, FSpec, FFTW_MEASURE);
        FInverse = fftwf_plan_dft_c2r_1d(FLen, FSpec, FTime, FFTW_MEASURE);
        FOverlap.assign(size_t(FLen), 0.0f);
        const TComplex* r = AEngine.FTotalResponse.Data();
        FResp[0][0] = r[0].Re / 2;
        FResp[0][1] = 0;
        FResp[FN][0] = r[0].Im / 2;
        FResp[FN][1] = 0;
        for (int32_t k = 1; k < FN; ++k) {
            FResp[k][0] = r[k].Re / 2;
            FResp[k][1] = -r[k].Im / 2;
        }
    }
    ~TFftwOverlapAdd() {
        fftwf_destroy_plan(FForward);
        fftwf_destroy_plan(FInverse);
        fftwf_free(FTime);
        fftwf_free(FSpec);
        fftwf_free(FResp);
    }
    void Process(const float* AIn, float* AOut) {
        std::memcpy(FTime, AIn, sizeof(float) * size_t(FBlock));
        std::memset(FTime + FBlock, 0, sizeof(float) * size_t(FLen - FBlock));
        fftwf_execute(FForward);
        for (int32_t k = 0; k <= FN; ++k) {
            const float re = FSpec[k][0] * FResp[k][0] - FSpec[k][1] * FResp[k][1];
            const float im = FSpec[k][0] * FResp[k][1] + FSpec[k][1] * FResp[k][0];
            FSpec[k][0] = re;
            FSpec[k][1] = im;
        }
        fftwf_execute(FInverse);
        float* o = FOverlap.data();
        std::memmove(o, o + FBlock, sizeof(float) * size_t(FLen - FBlock));
        std::memset(o + FLen - FBlock, 0, sizeof(float) * size_t(FBlock));
        for (int32_t i = 0; i < FLen; ++i) o[i] += FTime[i];
        std::memcpy(AOut, o, sizeof(float) * size_t(FBlock));
    }

private:
    int32_t FN, FLen, FBlock;
    float* FTime;
    fftwf_complex* FSpec;
    fftwf_complex* FResp;
    fftwf_plan FForward, FInverse;
    std::vector<float> FOverlap;
};

void PeerCall(benchmark::State& AState) {
    std::unique_ptr<TSonvarizer> e(Engine(false));
    TFftwOverlapAdd peer(*e);
    const auto& noise = NoiseBlocks();
    float buf[kBlock];
    size_t at = 0;
    for (auto _ : AState) {
        std::memcpy(buf, noise.data() + at, sizeof buf);
        at = (at + kBlock) % noise.size();
        peer.Process(buf, buf);
        benchmark::DoNotOptimize(buf);
    }
    AState.SetItemsProcessed(AState.iterations());
}

// The peer must compute what the engine computes, or the comparison means nothing.
double PeerDeviation() {
    std::unique_ptr<TSonvarizer> e(Engine(false));
    TFftwOverlapAdd peer(*e);
    const auto& noise = NoiseBlocks();
    double worst = 0, peak = 0;
    for (size_t at = 0; at < noise.size(); at += kBlock) {
        float a[kBlock], b[kBlock];
        e->ProcessBlockInto(noise.data() + at, a);
        peer.Process(noise.data() + at, b);
        for (int i = 0; i < kBlock; ++i) {
            worst = std::max(worst, double(std::fabs(a[i] - b[i])));
            peak = std::max(peak, double(std::fabs(a[i])));
        }
    }
    return worst / peak;
}

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
                double t = r.GetAdjustedRealTime();
                const auto items = r.counters.find("items_per_second");
                if (items != r.counters.end() && items->second.value > 0) t = 1e9 / items->second.value;  // ns per block
                Times[r.benchmark_name()] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Engine/ProcessBlock/defaults", BlockCall, false, true);
    benchmark::RegisterBenchmark("Engine/ProcessBlock/dynamics", BlockCall, true, true);
    benchmark::RegisterBenchmark("Engine/ProcessBlock/bypass", BlockCall, false, false);
    benchmark::RegisterBenchmark("Engine/ProcessBlockInto/defaults", IntoCall, false);
    benchmark::RegisterBenchmark("Engine/ProcessBlockInto/dynamics", IntoCall, true);
    benchmark::RegisterBenchmark("Engine/Rebuild/defaults", RebuildCall);
    benchmark::RegisterBenchmark("Engine/Run/noise", RunCall, false, false);
    benchmark::RegisterBenchmark("Engine/Run/silence", RunCall, false, true);
    benchmark::RegisterBenchmark("Engine/Run/noise_dynamics", RunCall, true, false);
    benchmark::RegisterBenchmark("Engine/Run/silence_dynamics", RunCall, true, true);
    benchmark::RegisterBenchmark("Engine/LongSilence/plain", FloorCall, false);
    benchmark::RegisterBenchmark("Engine/LongSilence/dynamics", FloorCall, true);
    benchmark::RegisterBenchmark("Peer/FftwfOverlapAdd/defaults", PeerCall);
    benchmark::Initialize(&argc, argv);
    const double deviation = PeerDeviation();
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto t = [&](const char* name) {
        auto it = reporter.Times.find(name);
        return it == reporter.Times.end() ? 0.0 : it->second;
    };
    const double peer = t("Peer/FftwfOverlapAdd/defaults");
    const double into = t("Engine/ProcessBlockInto/defaults");
    const double intoDyn = t("Engine/ProcessBlockInto/dynamics");
    std::printf("\nPeer output vs engine output: max deviation %.2e of the peak\n", deviation);
    std::printf("Per block (ns): peer %.0f, ProcessBlockInto %.0f, with dynamics %.0f, Rebuild %.0f\n", peer, into, intoDyn,
                t("Engine/Rebuild/defaults"));
    struct Ratio { const char* what; double value; double target; } ratios[] = {
        {"ProcessBlockInto defaults / FFTW overlap-add", peer > 0 ? into / peer : 0, 1.3},
        {"ProcessBlock defaults / FFTW overlap-add", peer > 0 ? t("Engine/ProcessBlock/defaults") / peer : 0, 0},
        {"ProcessBlock dynamics / FFTW overlap-add", peer > 0 ? t("Engine/ProcessBlock/dynamics") / peer : 0, 0},
        {"ProcessBlock bypass / FFTW overlap-add", peer > 0 ? t("Engine/ProcessBlock/bypass") / peer : 0, 0},
        {"Rebuild / FFTW overlap-add block", peer > 0 ? t("Engine/Rebuild/defaults") / peer : 0, 0},
        {"dynamics added cost / block without it", into > 0 ? (intoDyn - into) / into : 0, 1.5},
        {"silent block / noise block", t("Engine/Run/noise") > 0 ? t("Engine/Run/silence") / t("Engine/Run/noise") : 0, 1.5},
        {"silent / noise block, dynamics", t("Engine/Run/noise_dynamics") > 0 ? t("Engine/Run/silence_dynamics") / t("Engine/Run/noise_dynamics") : 0, 1.5},
        {"long silence / noise block", t("Engine/Run/noise") > 0 ? t("Engine/LongSilence/plain") / t("Engine/Run/noise") : 0, 1.5},
        {"long silence / noise block, dynamics", t("Engine/Run/noise_dynamics") > 0 ? t("Engine/LongSilence/dynamics") / t("Engine/Run/noise_dynamics") : 0, 1.5},
    };
    std::printf("%-48s %8s %8s\n", "ratio", "value", "target");
    for (const auto& r : ratios) {
        if (r.value <= 0) continue;  // filtered out of this run
        if (r.target > 0)
            std::printf("%-48s %8.2f %8.2f %s\n", r.what, r.value, r.target, r.value <= r.target ? "met" : "MISSED");
        else
            std::printf("%-48s %8.2f %8s\n", r.what, r.value, "-");
    }
    benchmark::Shutdown();
    return 0;
}
