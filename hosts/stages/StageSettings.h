// The settings of the host-side stages, as profiles, command lines and plugin controls give
// them. Profiles carry them in two sections of their own, which the automation object ignores
// (it ignores every section it does not know) and our hosts read:
//
//   [Denoise]  Enabled    integer, 0 = off (default 0)
//              Depth      integer, dB of suppression, -90 to -1 (default -15)
//   [Hum]      Frequency  0 (off, default), 50, 60, or auto
//
// Values follow the engine's profile syntax (platform/IniFiles.h): a key that is missing or is
// not a number keeps the setting it would have had without the profile. A number outside the
// bounds is refused, since no setting near it is what the author meant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hosts/stages/Denoise.h"

struct TStageSettings {
    bool Denoise = false;
    int32_t DepthDb = TDenoiser::DefaultDepthDb;
    int32_t Hum = 0;  // 0, 50, 60 or THumStage::Auto
};

// The settings of AProfile over ADefaults. Raises Exception, naming the file and the key, for a
// value out of bounds.
TStageSettings ReadStageSettings(const std::string& AProfile, const TStageSettings& ADefaults = {});

// "0" or "off", "50", "60", "auto" (any case) to a hum mode. Raises Exception otherwise.
int32_t ParseHumMode(std::string_view AText);
// The mode as it is written: "off", "50", "60", "auto".
std::string HumModeText(int32_t AMode);

// The top of the band the mains comb covers: the engine's upper cutoff plus the skirt of its
// band-pass of AFiltKernelLen taps (the half main lobe of its window, four bins: 4 rate / L),
// or half the sample rate when the filter path is off. Hum above it the band-pass removes.
double HumTopHz(int32_t ASampleRate, int32_t ACutoffHi, bool AFilterPathOn, int32_t AFiltKernelLen);
