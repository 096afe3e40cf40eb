// The settings a Python caller names: one table, read by the keyword arguments of every entry
// point, by the attributes of Voice and by the docstrings. A new setting is one more row.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "hosts/cli/StagedProcessor.h"
#include "python/src/VoiceCore.h"

namespace py = pybind11;

// A checked value, ready to be applied to the engines; it needs no GIL, so the engines' rebuilds
// run while other Python threads go on.
using TChange = std::function<void(TVoiceCore&)>;

struct TSettingRow {
    const char* Name;
    const char* Doc;
    py::object (*Get)(const TVoiceCore& ACore);
    // Under the GIL: raises ValueError for a value of the wrong type or range. The change it
    // returns raises ESettingError when the engine refuses it.
    TChange (*Parse)(py::handle AValue);
};

// In the order they are applied: after the profile, so that a keyword overrides it, and the
// lower cutoff before the upper one, as the profile loader sets them.
const std::vector<TSettingRow>& SettingRows();
const TSettingRow* FindSetting(const std::string& AName);

// "kernels" from the keywords (the default when absent), needed before the engines are made.
TKernelSizing SizingFrom(const py::kwargs& ASettings);

// Raises ValueError for a keyword that is no setting (a "profile" keyword is no setting here:
// it is the entry points' own argument).
void CheckSettingNames(const py::kwargs& ASettings);

// The changes for every keyword but "kernels", in the table's order.
std::vector<TChange> ParseSettings(const py::kwargs& ASettings);

// "denoise" and "hum" from the keywords, for `sonvar process`'s own run (process_file).
TStageOverrides StageOverridesFrom(const py::kwargs& ASettings);

// "name: doc" lines of every row, for the docstrings.
std::string SettingsHelp();
