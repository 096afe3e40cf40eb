/*
 * Shares the inputs out to worker threads through one atomic index, while the calling thread
 * redraws a single bar until each file is marked finished. Output paths and name clashes are
 * settled before the first thread starts, so the workers read them without a lock. A worker stores
 * its progress in the slot of its file, and the bar and the printed lines share one mutex so that
 * they do not mix. A file's failure is caught in its worker and folded into the highest exit
 * status, which is returned after the join.
 */
#include "hosts/cli/BatchCommand.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "hosts/cli/AudioFile.h"
#include "hosts/cli/CliError.h"
#include "hosts/cli/ProgressBar.h"

namespace fs = std::filesystem;

namespace {

// What each file has done, for the bar: frames read of the frames it holds.
struct TFileProgress {
    std::atomic<int64_t> Read{0};
    std::atomic<int64_t> Total{0};
    std::atomic<bool> Finished{false};
};

}  // namespace

// Keeps only the last component of AInput: in/a.wav with Ext "flac" and OutDir "out" gives
// out/a.flac. Just the last extension is replaced, so a.b.wav becomes a.b.flac.
std::string BatchOutputPath(const std::string& AInput, const TBatchOptions& ABatch) {
    fs::path name = fs::path(AInput).filename();
    if (!ABatch.Ext.empty()) name.replace_extension(ABatch.Ext.front() == '.' ? ABatch.Ext : "." + ABatch.Ext);
    return (fs::path(ABatch.OutDir) / name).string();
}

int RunBatch(const TProcessOptions& ATemplate, const std::vector<std::string>& AInputs, const TBatchOptions& ABatch,
             const TStreamProcessorFactory& AFactory) {
    if (AInputs.empty()) throw ECliError(TCliFailure::Usage, "--out-dir needs at least one input file");
    // An extension names a format; a path in it would put OUT outside DIR.
    if (ABatch.Ext.find('/') != std::string::npos || ABatch.Ext == "." || ABatch.Ext == "..")
        throw ECliError(TCliFailure::Usage, "--ext takes an extension such as flac or .flac, not '" + ABatch.Ext + "'");
    std::error_code ec;
    if (!fs::is_directory(ABatch.OutDir, ec))
        throw ECliError(TCliFailure::Output, "the output folder '" + ABatch.OutDir + "' does not exist or is not a folder");
    InstallInterruptHandlers();

    const size_t count = AInputs.size();
    std::vector<std::string> outputs(count);
    std::vector<std::string> clash(count);  // the earlier input whose OUT this one would overwrite
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < count; ++i) {
        outputs[i] = BatchOutputPath(AInputs[i], ABatch);
        // Resolving links and dots gives two spellings of one file the same key. When that fails,
        // the plain path is the key.
        const std::string key = fs::weakly_canonical(outputs[i], ec).string();
        auto [at, fresh] = seen.emplace(ec ? outputs[i] : key, i);
        // emplace keeps the entry already there, so a third input with the same output is also
        // reported against the first.
        if (!fresh) clash[i] = AInputs[at->second];
    }

    // Sized once: atomics cannot be moved, so this vector cannot grow, and the workers hold
    // references into it.
    std::vector<TFileProgress> progress(count);
    std::mutex printing;
    TProgressBar bar(ATemplate.Progress);
    std::atomic<size_t> next{0};
    std::atomic<int> worst{0};
    auto report = [&](FILE* AStream, const std::string& ALine) {
        std::lock_guard<std::mutex> lock(printing);
        bar.Clear();
        std::fprintf(AStream, "%s\n", ALine.c_str());
        std::fflush(AStream);
    };
    auto fail = [&](int AStatus, const std::string& AMessage) {
        // Raises worst without a lock: a failed exchange reloads old, so when 3 and 130 arrive
        // together 130 stays.
        int old = worst.load();
        while (AStatus > old && !worst.compare_exchange_weak(old, AStatus)) {
        }
        report(stderr, "sonvar: " + AMessage);
    };

    auto work = [&] {
        // After an interrupt the remaining indexes are still taken, so that each file is reported
        // and marked finished.
        for (size_t i = next++; i < count; i = next++) {
            TFileProgress& p = progress[i];
            if (Interrupted()) {
                fail(FailureInfo(TCliFailure::Interrupted).ExitStatus, AInputs[i] + ": interrupted; not started");
            } else if (!clash[i].empty()) {
                fail(FailureInfo(TCliFailure::Output).ExitStatus,
                     AInputs[i] + ": its output '" + outputs[i] + "' is also the output of '" + clash[i] + "'");
            } else {
                TProcessOptions o = ATemplate;
                o.Input = AInputs[i];
                o.Output = outputs[i];
                o.Progress = false;
                try {
                    const std::string line = ProcessFile(o, AFactory, [&p](int64_t ARead, int64_t ATotal) {
                        // Relaxed order is enough because these counts feed only the bar.
                        p.Read.store(ARead, std::memory_order_relaxed);
                        p.Total.store(ATotal, std::memory_order_relaxed);
                    });
                    report(stdout, line);
                } catch (const ECliError& e) {
                    fail(e.ExitStatus(), AInputs[i] + ": " + e.what());
                } catch (const std::exception& e) {
                    fail(1, AInputs[i] + ": unexpected failure: " + e.what());
                }
            }
            // Reached on success and on failure alike; the drawing loop would otherwise wait for
            // ever.
            p.Finished.store(true);
        }
    };

    // hardware_concurrency may return 0, hence the floor of 1; 3 files on 8 cores start 3 threads.
    const size_t jobs = std::min<size_t>(
        count, ABatch.Jobs > 0 ? size_t(ABatch.Jobs) : std::max<size_t>(1, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (size_t j = 0; j < jobs; ++j) threads.emplace_back(work);

    // This thread draws the bar until every file is done.
    for (;;) {
        double done = 0;
        size_t finished = 0;
        for (const TFileProgress& p : progress) {
            if (p.Finished.load()) {
                done += 1.0;
                ++finished;
            } else if (const int64_t total = p.Total.load(std::memory_order_relaxed); total > 0) {
                // Two of four files finished and a third half read give 2.5 / 4, a bar at 0.625.
                done += std::min(1.0, double(p.Read.load(std::memory_order_relaxed)) / double(total));
            }
        }
        if (finished == count) break;
        {
            std::lock_guard<std::mutex> lock(printing);
            bar.Show(done / double(count));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread& t : threads) t.join();
    bar.Clear();
    return worst.load();
}
