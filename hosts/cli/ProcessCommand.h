// `sonvar process IN OUT`: one stream processor per channel, the delay taken off the front
// and the tail flushed so that OUT lines up with IN, written through a temporary file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hosts/cli/StagedProcessor.h"
#include "hosts/cli/StreamProcessor.h"
#include "hosts/common/HostEngine.h"

// The block size chosen from the kernels (EfficientBlockSize) when none is given.
inline constexpr int32_t AutoBlockSize = 0;

struct TProcessOptions {
    std::string Input;
    std::string Output;
    std::string Profile;
    // AutoBlockSize: each block fills one transform of at least 8192 points exactly, which
    // costs the least per sample (7426 with the fixed kernels).
    int32_t BlockSize = AutoBlockSize;
    // The kernel lengths the processors are set up with; the automation object has only the
    // engine's fixed ones.
    TKernelSizing Kernels = TKernelSizing::Scaled;
    // The format of standard output when Output is "-", by extension (wav, flac, au, raw, ...).
    std::string StreamType = "wav";
    bool KeepDelay = false;
    bool Float = false;
    bool Progress = true;  // drawn only when standard error is a terminal
    // --denoise and --hum, over the profile's [Denoise] and [Hum].
    TStageOverrides Stages;
    // SIGINT and SIGTERM stop the run, leaving no OUT; a host with handlers of its own (the
    // Python package) keeps them.
    bool HandleSignals = true;
};

// The engine's two switches as a profile leaves them (the defaults without one).
struct TProfileSwitches {
    bool Equalizer = true;
    bool Clipper = false;
};
TProfileSwitches ProfileSwitches(const std::string& AProfile);

// Samples between the input and the engine's output for a profile and kernel lengths
// (FilterDelay of the profile's switches). A profile changes no kernel length.
int32_t StreamDelay(const std::string& AProfile, TKernelLengths AKernels);

// The factor that gives the engine's output the input's polarity under a profile
// (FilterPolarity of its switches): processors apply it, so OUT is never inverted.
float ProfileOutputSign(const std::string& AProfile);

// Raises ECliError (Profile) unless AProfile names a readable regular file.
void CheckProfile(const std::string& AProfile);

// Told the frames of IN read so far and IN's frame count, after every block, on the thread that
// runs the file.
using TProgressSink = std::function<void(int64_t AFramesRead, int64_t AFramesTotal)>;

// Cleans one file: one processor per channel (each on a thread of its own when there are
// several), the delay taken off, OUT committed. Returns the one-line summary; raises ECliError.
std::string ProcessFile(const TProcessOptions& AOptions, const TStreamProcessorFactory& AFactory,
                        const TProgressSink& AProgress);

// Runs the command: ProcessFile with the progress bar, the summary on standard output.
void RunProcess(const TProcessOptions& AOptions, const TStreamProcessorFactory& AFactory);
