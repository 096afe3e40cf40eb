// `sonvar process --denoise[=DB] --hum 50|60|auto`: the host-side stages (hosts/stages) in
// front of each channel's processor, with their settings from the profile and the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hosts/cli/StreamProcessor.h"
#include "hosts/stages/StageSettings.h"

// What the command line says of the stages; nothing leaves the profile's word standing.
struct TStageOverrides {
    std::optional<int32_t> DenoiseDb;  // 0: off; else the suppression depth
    std::optional<int32_t> Hum;        // 0, 50, 60 or THumStage::Auto
};

// --denoise's value: "" (the default depth), 0 (off) or a depth from -90 to -1. --hum's value:
// 0 or off, 50, 60, auto. Raise ECliError (Usage) naming the option.
int32_t ParseDenoiseOption(const std::string& AText);
int32_t ParseHumOption(const std::string& AText);

// The profile's [Denoise] and [Hum] under the overrides. Raises ECliError (Profile) for a value
// out of bounds in the profile.
TStageSettings CommandStageSettings(const std::string& AProfile, const TStageOverrides& AOverrides);

// The profile's upper cutoff as the engine leaves it after loading the profile (before it is
// held at half the rate): the lower cutoff pushes it up, the default is 2700 Hz.
int32_t ProfileCutoffHi(const std::string& AProfile);

// Processors from AInner with the stages in front. Delay() is the inner processor's delay (or
// AInnerDelay where it knows none) plus the stages' latency. AHumTopHz: HumTopHz of the engine.
TStreamProcessorFactory StagedProcessorFactory(const TStreamProcessorFactory& AInner, const TStageSettings& ASettings,
                                               double AHumTopHz, int32_t AInnerDelay);
