// Whole-command speed of `sonvar process` against its peers, as wall-time ratios measured in the
// same run, on 10-minute mono recordings:
// - `--kernels fixed` at 16 kHz against sox running the nearest chain: a 256-tap windowed-sinc
//   band-pass at the default cutoffs and seven one-octave peaking equalizers at the engine's band
//   centres with gains of +-1 dB (a gain of 0 would let sox skip a band); with the dynamics stage
//   on, compand on top;
// - the default (scaled) kernels at 16 and 48 kHz against ffmpeg's afir with the engine's own
//   combined impulse response, the same taps;
// - 15 such files through one `--out-dir -j 15` run against one file.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "SND/Sonvaral.h"
#include "hosts/common/HostEngine.h"

namespace fs = std::filesystem;

namespace {

constexpr double Seconds = 600.0;
constexpr int BatchFiles = 15;
fs::path GDir;
// The batch again on memory-backed storage (/dev/shm), where the disk's write rate cannot bound
// it: 15 outputs of 19 MB each, synced, outrun a virtual disk before they outrun the cores.
fs::path GMemDir;

std::string Quote(const fs::path& APath) { return "'" + APath.string() + "'"; }

void Run(benchmark::State& AState, const std::string& ACommand) {
    for (auto _ : AState) {
        if (std::system(ACommand.c_str()) != 0) {
            AState.SkipWithError(("failed: " + ACommand).c_str());
            break;
        }
    }
}

std::string Sonvar(const std::string& AIn, const std::string& AArgs) {
    return Quote(fs::path(SONVAR_BUILD_DIR) / "sonvar") + " process " + Quote(GDir / AIn) + " " +
           Quote(GDir / ("out-sonvar-" + AIn)) + " " + AArgs + " >/dev/null";
}

const char* SoxFilter =
    " sinc -n 256 300-2700"
    " equalizer 75 1o +1 equalizer 150 1o -1 equalizer 300 1o +1 equalizer 600 1o -1"
    " equalizer 1200 1o +1 equalizer 2400 1o -1 equalizer 4800 1o +1";
// Roughly the engine's law: 1:1 above the gate, downward expansion below it, output near -6 dBFS.
const char* SoxCompand = " compand 0.005,0.2 -90,-120,-55,-31,-30,-6,0,-6 0 -90 0";

std::string Sox(bool ACompand) {
    return "sox -V1 " + Quote(GDir / "in16.wav") + " " + Quote(GDir / "out-sox.wav") + SoxFilter +
           (ACompand ? SoxCompand : "");
}

std::string Ffmpeg(const std::string& AIn, const std::string& AIr) {
    return "ffmpeg -hide_banner -loglevel error -y -i " + Quote(GDir / AIn) + " -i " + Quote(GDir / AIr) +
           " -lavfi '[0:a][1:a]afir=gtype=none' -c:a pcm_s16le " + Quote(GDir / ("out-ffmpeg-" + AIn));
}

std::string Batch(const fs::path& ADir, int AFiles) {
    std::string cmd = Quote(fs::path(SONVAR_BUILD_DIR) / "sonvar") + " process --no-progress --out-dir " +
                      Quote(ADir / "batch-out") + " -j " + std::to_string(AFiles);
    for (int i = 0; i < AFiles; ++i) cmd += " " + Quote(ADir / ("batch-" + std::to_string(i) + ".wav"));
    return cmd + " >/dev/null";
}

void BM_SonvarFixed16k(benchmark::State& s) { Run(s, Sonvar("in16.wav", "--kernels fixed")); }
void BM_SoxChain16k(benchmark::State& s) { Run(s, Sox(false)); }
void BM_SonvarDynamicsFixed16k(benchmark::State& s) { Run(s, Sonvar("in16.wav", "--kernels fixed --profile " + Quote(GDir / "dynamics.ini"))); }
void BM_SoxCompand16k(benchmark::State& s) { Run(s, Sox(true)); }
void BM_SonvarScaled16k(benchmark::State& s) { Run(s, Sonvar("in16.wav", "")); }
void BM_FfmpegAfir16k(benchmark::State& s) { Run(s, Ffmpeg("in16.wav", "ir16.wav")); }
void BM_SonvarScaled48k(benchmark::State& s) { Run(s, Sonvar("in48.wav", "")); }
void BM_FfmpegAfir48k(benchmark::State& s) { Run(s, Ffmpeg("in48.wav", "ir48.wav")); }
void BM_BatchOne(benchmark::State& s) { Run(s, Batch(GDir, 1)); }
void BM_BatchFifteen(benchmark::State& s) { Run(s, Batch(GDir, BatchFiles)); }
void RunInMemory(benchmark::State& s, int AFiles) {
    if (GMemDir.empty()) {
        s.SkipWithError("no /dev/shm");
        return;
    }
    Run(s, Batch(GMemDir, AFiles));
}
void BM_BatchOneInMemory(benchmark::State& s) { RunInMemory(s, 1); }
void BM_BatchFifteenInMemory(benchmark::State& s) { RunInMemory(s, BatchFiles); }

BENCHMARK(BM_SonvarFixed16k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SoxChain16k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SonvarDynamicsFixed16k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SoxCompand16k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SonvarScaled16k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegAfir16k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SonvarScaled48k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegAfir48k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BatchOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BatchFifteen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BatchOneInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BatchFifteenInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each benchmark's mean wall time per iteration for the ratios at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& AReports) override {
        for (const Run& r : AReports)
            if (!r.error_occurred && r.iterations > 0) FTimes[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(AReports);
    }
    double Time(const std::string& AName) const {
        auto it = FTimes.find(AName);
        return it == FTimes.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> FTimes;
};

// The engine's combined impulse response at ARate with the scaled kernels, as the command runs
// it: what afir convolves with.
void WriteImpulseResponse(int32_t ARate, const fs::path& APath) {
    TSonvarizer e(nullptr);
    ConfigureHostEngine(e, ARate, 512, TKernelSizing::Scaled);
    const size_t taps = size_t(e.FiltKernelLen() + e.EquKernelLen() - 1);
    std::vector<float> in(512, 0.0f), out(512), h;
    in[0] = 1.0f;
    while (h.size() < taps) {
        e.ProcessBlockInto(in.data(), out.data());
        in[0] = 0.0f;
        h.insert(h.end(), out.begin(), out.end());
    }
    h.resize(taps);
    SF_INFO info{};
    info.samplerate = ARate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(APath.c_str(), SFM_WRITE, &info);
    if (!f || sf_writef_float(f, h.data(), sf_count_t(h.size())) != sf_count_t(h.size()))
        throw std::runtime_error("cannot write " + APath.string());
    sf_close(f);
}

void Prepare() {
    GDir = fs::temp_directory_path() / ("sonvar-bench-" + std::to_string(getpid()));
    fs::create_directories(GDir / "batch-out");
    // Voice-band noise with 50 Hz hum, 10 minutes, 16-bit.
    for (int rate : {16000, 48000}) {
        std::string make = "sox -V1 -R -n -r " + std::to_string(rate) + " -c 1 -b 16 " +
                           Quote(GDir / ("in" + std::to_string(rate / 1000) + ".wav")) +
                           " synth 600 pinknoise synth 600 sine mix 50 vol 0.3";
        if (std::system(make.c_str()) != 0) throw std::runtime_error("sox could not make the recording");
        WriteImpulseResponse(rate, GDir / ("ir" + std::to_string(rate / 1000) + ".wav"));
    }
    for (int i = 0; i < BatchFiles; ++i) fs::copy_file(GDir / "in16.wav", GDir / ("batch-" + std::to_string(i) + ".wav"));
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) {
        GMemDir = fs::path("/dev/shm") / ("sonvar-bench-" + std::to_string(getpid()));
        fs::create_directories(GMemDir / "batch-out");
        for (int i = 0; i < BatchFiles; ++i)
            fs::copy_file(GDir / "in16.wav", GMemDir / ("batch-" + std::to_string(i) + ".wav"));
    }
    std::ofstream(GDir / "dynamics.ini") << "[Clipper]\nEnabled=1\n";
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Prepare();
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fs::remove_all(GDir);
    if (!GMemDir.empty()) fs::remove_all(GMemDir);
    const auto t = [&](const char* AName) { return reporter.Time(AName); };
    struct Ratio {
        const char* What;
        double Peer, Ours, Target;  // Peer / Ours must reach Target
    } ratios[] = {
        {"--kernels fixed, 16 kHz: x faster than sox's chain", t("BM_SoxChain16k"), t("BM_SonvarFixed16k"), 5.0},
        {"scaled kernels, 16 kHz: x faster than ffmpeg afir", t("BM_FfmpegAfir16k"), t("BM_SonvarScaled16k"), 2.5},
        {"scaled kernels, 48 kHz: x faster than ffmpeg afir", t("BM_FfmpegAfir48k"), t("BM_SonvarScaled48k"), 2.5},
        {"dynamics, fixed kernels: x faster than sox + compand", t("BM_SoxCompand16k"), t("BM_SonvarDynamicsFixed16k"), 3.0},
        {"batch: 15 files -j 15, x the throughput of one", BatchFiles * t("BM_BatchOne"), t("BM_BatchFifteen"), 10.0},
        {"the same batch on /dev/shm, x the throughput of one", BatchFiles * t("BM_BatchOneInMemory"),
         t("BM_BatchFifteenInMemory"), 10.0},
    };
    std::printf("\nsonvar process on 10-minute mono recordings, wall time, peers in the same run:\n");
    std::printf("%-56s %8s %8s\n", "ratio", "value", "target");
    bool complete = true;
    for (const Ratio& r : ratios) {
        if (r.Peer <= 0 || r.Ours <= 0) {
            complete = false;
            continue;
        }
        const double value = r.Peer / r.Ours;
        std::printf("%-56s %8.2f %8.2f %s\n", r.What, value, r.Target, value >= r.Target ? "met" : "MISSED");
    }
    // Times are in milliseconds (the unit set above).
    if (t("BM_SonvarScaled16k") > 0) std::printf("  scaled kernels, 16 kHz: %.0fx real time\n", Seconds * 1000.0 / t("BM_SonvarScaled16k"));
    if (!complete) std::printf("bench_hosts: a run failed or was filtered out; its ratio is missing\n");
    return 0;
}
