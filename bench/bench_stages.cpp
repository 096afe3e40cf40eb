// Cost of the host-side stages (mains comb, noise suppressor) beside the engine they run in
// front of, in the same run: 16 kHz, the telephone profile, the engine set up as the command
// line sets it up (scaled kernels, the block that fills its transform), a voice-like signal
// with hiss and 50 Hz hum. The summary prints each stage's cost as a multiple
// of the engine's, against the target for both stages together (1.5).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SND/Sonvaral.h"
#include "hosts/common/HostEngine.h"
#include "hosts/stages/VoiceStages.h"
#include "server/VoiceProfile.h"

namespace {

// Runs one shared synthetic signal through five mixes of engine and stages, then compares their
// costs per sample. Each benchmark goes through Pass, which builds its own engine and stages,
// feeds them whole blocks and reports how many samples it handled. TRatioReporter turns that rate
// into nanoseconds under the benchmark's name, and main looks the names up after the run to print
// ratios, so the engine-only benchmark must have run for a summary to appear.
constexpr int32_t Rate = 16000;
constexpr double Seconds = 10.0;
const TKernelLengths Kernels = KernelLengthsFor(Rate, TKernelSizing::Scaled);
// Needs Kernels initialised first, which holds because globals of one source file are initialised
// in the order they are written.
const int32_t Block = EfficientBlockSize(Kernels.Filt, Kernels.Equ);

// Built on the first call and then shared; the fixed seed gives every benchmark the same 160000
// samples.
const std::vector<float>& Signal() {
    static const std::vector<float> v = [] {
        std::vector<float> x(size_t(Seconds * Rate));
        std::mt19937 gen(5);
        std::normal_distribution<double> hiss(0.0, 2147483647.0 * 0.01);
        double phase = 0.0;
        for (size_t n = 0; n < x.size(); ++n) {
            const double t = double(n) / Rate;
            // The pitch swings between 126 and 154 Hz, so the phase is summed step by step;
            // computing it as frequency times t would distort the glide.
            phase += 2.0 * M_PI * 140.0 * (1.0 + 0.1 * std::sin(2.0 * M_PI * 0.7 * t)) / Rate;
            // Four cycles a second: the voice swells and fades over the first 150 ms of each 250
            // ms, then leaves 100 ms of hiss and hum alone.
            const double cycle = std::fmod(t * 4.0, 1.0);
            double voice = 0.0;
            for (int h = 1; h <= 19; ++h) voice += std::sin(h * phase) / h;
            voice *= cycle < 0.6 ? std::sin(M_PI * cycle / 0.6) : 0.0;
            const double hum = 0.01 * std::sin(2.0 * M_PI * 50.0 * t) + 0.005 * std::sin(2.0 * M_PI * 250.0 * t);
            x[n] = float(2147483647.0 * (0.1 * voice + hum) + hiss(gen));
        }
        return x;
    }();
    return v;
}

std::unique_ptr<TSonvarizer> Engine() {
    auto e = std::make_unique<TSonvarizer>(nullptr);
    ConfigureHostEngine(*e, Rate, Block, TKernelSizing::Scaled);
    float gain = 1.0f;
    LoadVoiceProfile(*e, SONVAR_SOURCE_DIR "/examples/telephone.ini", gain);
    return e;
}

std::unique_ptr<TVoiceStages> Stages(bool AHum, bool ADenoise) {
    auto s = std::make_unique<TVoiceStages>(Rate, ADenoise);
    TStageSettings settings;
    settings.Hum = AHum ? 50 : 0;
    settings.Denoise = ADenoise;
    s->Apply(settings, HumTopHz(Rate, 3400, true, Kernels.Filt));
    return s;
}

// One pass over the signal in blocks of Block samples, through whatever is switched on.
void Pass(benchmark::State& AState, bool AEngine, bool AHum, bool ADenoise) {
    // Set-up and the first call of Signal() stay ahead of the timed loop, so their cost is not
    // measured. Engine and stages keep their state from one iteration to the next.
    auto engine = Engine();
    auto stages = Stages(AHum, ADenoise);
    const std::vector<float>& x = Signal();
    std::vector<float> block(size_t(Block), 0.0f);
    for (auto _ : AState) {
        for (size_t at = 0; at + size_t(Block) <= x.size(); at += size_t(Block)) {
            // The stages and the engine overwrite the block, so each works on a copy and Signal()
            // stays intact; every benchmark's time includes this copy.
            std::copy(x.begin() + long(at), x.begin() + long(at) + Block, block.begin());
            if (AHum || ADenoise) stages->Process(block.data(), Block);
            if (AEngine) engine->ProcessBlockInto(block.data(), block.data());
            benchmark::DoNotOptimize(block.data());
        }
    }
    // Counts only what the loop processes, since a tail shorter than a block is dropped: a Block
    // of 4096, say, would give 39 blocks, or 159744 samples.
    AState.SetItemsProcessed(int64_t(AState.iterations()) * int64_t(x.size() / size_t(Block) * size_t(Block)));
}

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& ARuns) override {
        for (const auto& r : ARuns)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
                const auto items = r.counters.find("items_per_second");
                // A rate of 20 million samples per second becomes 50 ns. A name reported again
                // keeps its latest run.
                if (items != r.counters.end() && items->second.value > 0) Times[r.benchmark_name()] = 1e9 / items->second.value;
            }
        ConsoleReporter::ReportRuns(ARuns);
    }
    std::map<std::string, double> Times;  // ns per sample
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Stages/engine", Pass, true, false, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Stages/hum", Pass, false, true, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Stages/denoise", Pass, false, false, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Stages/hum+denoise", Pass, false, true, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Stages/hum+denoise+engine", Pass, true, true, true)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Gives 0 for a benchmark that did not run, for instance one filtered out on the command line;
    // the names must match those registered above.
    const auto t = [&](const char* AName) {
        auto it = reporter.Times.find(AName);
        return it == reporter.Times.end() ? 0.0 : it->second;
    };
    const double engine = t("Stages/engine");
    // Every ratio below divides by this cost.
    if (engine <= 0) return 0;
    std::printf("\nns per sample: engine %.2f, hum %.2f, denoise %.2f, both %.2f, all three %.2f\n", engine,
                t("Stages/hum"), t("Stages/denoise"), t("Stages/hum+denoise"), t("Stages/hum+denoise+engine"));
    // At 16 kHz a sample lasts 62500 ns, so a cost of 625 ns prints as 100x.
    std::printf("real time: engine %.0fx, all three %.0fx\n", 1e9 / Rate / engine,
                t("Stages/hum+denoise+engine") > 0 ? 1e9 / Rate / t("Stages/hum+denoise+engine") : 0.0);
    struct {
        const char* What;
        // A Target of 0 means none is set, and the row shows "-".
        double Value, Target;
    } ratios[] = {
        {"mains comb / engine", t("Stages/hum") / engine, 0},
        {"noise suppressor / engine", t("Stages/denoise") / engine, 0},
        {"both stages / engine", t("Stages/hum+denoise") / engine, 1.5},
        {"engine with both stages / engine", t("Stages/hum+denoise+engine") / engine, 0},
    };
    std::printf("%-36s %8s %8s\n", "ratio", "value", "target");
    for (const auto& r : ratios) {
        if (r.Value <= 0) continue;
        // A missed target is only printed; the exit status stays 0.
        if (r.Target > 0)
            std::printf("%-36s %8.2f %8.2f %s\n", r.What, r.Value, r.Target, r.Value <= r.Target ? "met" : "MISSED");
        else
            std::printf("%-36s %8.2f %8s\n", r.What, r.Value, "-");
    }
    return 0;
}
