// `sonvar process --out-dir DIR [-j N] [--ext EXT] IN...`: many files at once, each OUT named
// after its IN in DIR. A failing file does not stop the others.
#pragma once

#include <string>
#include <vector>

#include "hosts/cli/ProcessCommand.h"

struct TBatchOptions {
    std::string OutDir;
    int Jobs = 0;     // files at once; 0: one per processor core
    std::string Ext;  // OUT's extension, with or without the dot; empty: IN's
};

// OUT for AInput: DIR / IN's name, its extension replaced when AExt is given.
std::string BatchOutputPath(const std::string& AInput, const TBatchOptions& ABatch);

// Runs ATemplate (its Input and Output replaced) on every input, ABatch.Jobs at a time, with one
// progress bar for the whole batch. Prints each file's summary line on standard output as it
// finishes and each failure on standard error; returns the worst (highest) exit status, 0 when
// every file went through. Raises ECliError only for what stops the whole batch (no inputs, DIR
// not a folder).
int RunBatch(const TProcessOptions& ATemplate, const std::vector<std::string>& AInputs, const TBatchOptions& ABatch,
             const TStreamProcessorFactory& AFactory);
