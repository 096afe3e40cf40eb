// `sonvar process IN OUT`: one stream processor per channel, the delay taken off the front
// and the tail flushed so that OUT lines up with IN, written through a temporary file.
#pragma once

#include <cstdint>
#include <string>

#include "hosts/cli/StreamProcessor.h"

struct TProcessOptions {
    std::string Input;
    std::string Output;
    std::string Profile;
    // 7426 + 256 + 512 - 2 = 8192: each block fills one 8192-point transform exactly, which costs
    // the least per sample.
    int32_t BlockSize = 7426;
    bool KeepDelay = false;
    bool Float = false;
    bool Progress = true;  // drawn only when standard error is a terminal
};

// Samples between the input and the engine's output for a profile: both kernels are centred
// (128 + 256 samples with their fixed lengths), and the dynamics stage adds its second
// band-pass (128). Neither the automation interface nor a profile changes a kernel length.
int32_t StreamDelay(const std::string& AProfile);

// Raises ECliError (Profile) unless AProfile names a readable regular file.
void CheckProfile(const std::string& AProfile);

// Runs the command; prints the one-line summary on standard output. Raises ECliError.
void RunProcess(const TProcessOptions& AOptions, const TStreamProcessorFactory& AFactory);
