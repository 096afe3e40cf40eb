#include "hosts/plugin/PluginControls.h"

#include <algorithm>
#include <cmath>

#include "SND/Sonvaral.h"

namespace sonvarplugin {

namespace {

// The engine's thresholds are levels on its sample scale: dB of full scale to level.
float LevelOfDb(float ADb) { return float(std::pow(10.0, double(ADb) / 20.0) * SonvarFullScale); }

}  // namespace

float HoldControl(TControlId AId, float AValue) noexcept {
    const TControlInfo& c = ControlTable[AId];
    if (std::isnan(AValue)) return c.Default;
    float v = std::clamp(AValue, c.Min, c.Max);  // infinities included
    if (c.Toggled) return v > 0.0f ? 1.0f : 0.0f;
    if (c.Integer) v = std::round(v);
    return v;
}

TSettings TSettings::Defaults() noexcept {
    TSettings s;
    for (int i = 0; i < ControlCount; ++i) s.Values[i] = ControlTable[i].Default;
    return s;
}

bool TSettings::NeedsRebuildFrom(const TSettings& AOther) const noexcept {
    for (int i = 0; i < ControlCount; ++i)
        if (ControlTable[i].Rebuilds && Values[i] != AOther.Values[i]) return true;
    return false;
}

void ApplySettings(TSonvarizer& AEngine, const TSettings& ASettings) {
    for (int j = 0; j < 7; ++j) AEngine.FBands[j] = ASettings[TControlId(CtlBand0 + j)];
    AEngine.FEqualizerEnabled = ASettings.On(CtlEqualizer);
    AEngine.FClipperEnabled = ASettings.On(CtlClipper);
    AEngine.FClipThreshold = LevelOfDb(ASettings[CtlClipThreshold]);
    AEngine.FGateThreshold = LevelOfDb(ASettings[CtlGateThreshold]);
    AEngine.FCompression = ASettings[CtlCompression];
    // The cutoff setter clamps the pair and rebuilds once, which takes the fields above along.
    const int32_t lo = int32_t(ASettings[CtlCutoffLo]);
    const int32_t hi = int32_t(ASettings[CtlCutoffHi]);
    AEngine.SetCutoffs(lo, std::max(lo, hi));
}

}  // namespace sonvarplugin
