// Whole-process speed of `sonvar process` against sox running the nearest equivalent chain,
// on a 10-minute 16 kHz mono recording, as ratios measured in the same run.
//
// sox's chain: a 256-tap windowed-sinc band-pass at the default cutoffs and seven one-octave
// peaking equalizers at the engine's band centres with gains of +-1 dB (a gain of 0 would let
// sox skip a band); for the dynamics stage, compand on top.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr double Seconds = 600.0;
fs::path GDir;

std::string Quote(const fs::path& APath) { return "'" + APath.string() + "'"; }

void Run(benchmark::State& AState, const std::string& ACommand) {
    for (auto _ : AState) {
        if (std::system(ACommand.c_str()) != 0) {
            AState.SkipWithError(("failed: " + ACommand).c_str());
            break;
        }
    }
}

std::string Sonvar(const char* AProfile) {
    std::string cmd = Quote(fs::path(SONVAR_BUILD_DIR) / "sonvar") + " process " + Quote(GDir / "in.wav") + " " +
                      Quote(GDir / "out-sonvar.wav");
    if (AProfile) cmd += std::string(" --profile ") + Quote(GDir / AProfile);
    return cmd + " >/dev/null";
}

const char* SoxFilter =
    " sinc -n 256 300-2700"
    " equalizer 75 1o +1 equalizer 150 1o -1 equalizer 300 1o +1 equalizer 600 1o -1"
    " equalizer 1200 1o +1 equalizer 2400 1o -1 equalizer 4800 1o +1";
// Roughly the engine's law: 1:1 above the gate, downward expansion below it, output near -6 dBFS.
const char* SoxCompand = " compand 0.005,0.2 -90,-120,-55,-31,-30,-6,0,-6 0 -90 0";

std::string Sox(bool ACompand) {
    return "sox -V1 " + Quote(GDir / "in.wav") + " " + Quote(GDir / "out-sox.wav") + SoxFilter +
           (ACompand ? SoxCompand : "");
}

void BM_SonvarDefaults(benchmark::State& s) { Run(s, Sonvar(nullptr)); }
void BM_SoxChain(benchmark::State& s) { Run(s, Sox(false)); }
void BM_SonvarDynamics(benchmark::State& s) { Run(s, Sonvar("dynamics.ini")); }
void BM_SoxChainCompand(benchmark::State& s) { Run(s, Sox(true)); }

BENCHMARK(BM_SonvarDefaults)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SoxChain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SonvarDynamics)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SoxChainCompand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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

void Prepare() {
    GDir = fs::temp_directory_path() / ("sonvar-bench-" + std::to_string(getpid()));
    fs::create_directories(GDir);
    // Voice-band noise with 50 Hz hum, 10 minutes, 16-bit.
    std::string make = "sox -V1 -R -n -r 16000 -c 1 -b 16 " + Quote(GDir / "in.wav") +
                       " synth 600 pinknoise synth 600 sine mix 50 vol 0.3";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("sox could not make the recording");
    std::ofstream(GDir / "dynamics.ini") << "[Clipper]\nEnabled=1\n";
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Prepare();
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double sonvar = reporter.Time("BM_SonvarDefaults"), sox = reporter.Time("BM_SoxChain");
    const double sonvarDyn = reporter.Time("BM_SonvarDynamics"), soxDyn = reporter.Time("BM_SoxChainCompand");
    fs::remove_all(GDir);
    if (sonvar <= 0 || sox <= 0 || sonvarDyn <= 0 || soxDyn <= 0) {
        std::printf("bench_hosts: a run failed; no ratios\n");
        return 1;
    }
    // Times are in milliseconds (the unit set above).
    const double realtime = Seconds * 1000.0 / sonvar;
    std::printf("\nsonvar process on 10 min of 16 kHz mono, against sox in the same run:\n");
    std::printf("  defaults:  %.2fx faster than sox's chain (target >= 3x): %s\n", sox / sonvar,
                sox / sonvar >= 3.0 ? "met" : "MISSED");
    std::printf("  defaults:  %.0fx real time (target >= 1000x): %s\n", realtime, realtime >= 1000 ? "met" : "MISSED");
    std::printf("  dynamics:  %.0fx real time\n", Seconds * 1000.0 / sonvarDyn);
    std::printf("  dynamics:  %.2fx faster than sox's chain with compand (target > 1x): %s\n", soxDyn / sonvarDyn,
                soxDyn / sonvarDyn > 1.0 ? "met" : "MISSED");
    return 0;
}
