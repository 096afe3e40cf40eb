// The controls both plugins (LADSPA and LV2) expose, in one table: port order, names, ranges,
// real defaults, units and properties. The LADSPA descriptor and the LV2 description are both
// derived from it, so a new control is one enum entry, one row and one line in ApplySettings.
#pragma once

#include <cstdint>

class TSonvarizer;

namespace sonvarplugin {

enum class TUnit : uint8_t { None, Hz, Db };

// LADSPA has no hint for an arbitrary default: it names one of these points of the range.
enum class TLadspaDefault : uint8_t { Minimum, Low, Middle, High, Maximum, Zero, One };

struct TControlInfo {
    const char* Symbol;  // LADSPA port name, LV2 symbol, PipeWire control name
    const char* Name;    // a human label (LV2 lv2:name)
    float Min, Max, Default;
    TUnit Unit;
    bool Integer, Toggled, Logarithmic;
    bool Rebuilds;  // a change redesigns the engine's response (off the audio thread)
    TLadspaDefault LadspaDefault;
};

enum TControlId : int {
    CtlCutoffLo,
    CtlCutoffHi,
    CtlBand0,
    CtlBand1,
    CtlBand2,
    CtlBand3,
    CtlBand4,
    CtlBand5,
    CtlBand6,
    CtlEqualizer,
    CtlClipper,
    CtlClipThreshold,
    CtlGateThreshold,
    CtlCompression,
    CtlBypass,
    // The host-side stages in front of the engine (hosts/stages); after Bypass, so that the
    // ports before them keep their places.
    CtlDenoise,
    CtlDenoiseDepth,
    CtlHum,
    ControlCount
};

// CtlHum's values.
enum THumControl : int { HumOff = 0, Hum50 = 1, Hum60 = 2, HumAuto = 3 };

// Ranges are what the plugins accept; values outside them are held at the nearest bound. The
// LADSPA default points reach the engine's defaults: the logarithmic middle of [10, 9000] is
// 300 Hz, of [90, 81000] 2700 Hz; the high quarter of [-120, 0] is -30 dB, the middle of
// [-110, 0] -55 dB. The engine holds both cutoffs at or below half the sample rate.
inline constexpr TControlInfo ControlTable[ControlCount] = {
    {"CutoffLo", "Low cutoff", 10, 9000, 300, TUnit::Hz, true, false, true, true, TLadspaDefault::Middle},
    {"CutoffHi", "High cutoff", 90, 81000, 2700, TUnit::Hz, true, false, true, true, TLadspaDefault::Middle},
    {"Band0", "75 Hz", -40, 40, 0, TUnit::Db, false, false, false, true, TLadspaDefault::Zero},
    {"Band1", "150 Hz", -40, 40, 0, TUnit::Db, false, false, false, true, TLadspaDefault::Zero},
    {"Band2", "300 Hz", -40, 40, 0, TUnit::Db, false, false, false, true, TLadspaDefault::Zero},
    {"Band3", "600 Hz", -40, 40, 0, TUnit::Db, false, false, false, true, TLadspaDefault::Zero},
    {"Band4", "1200 Hz", -40, 40, 0, TUnit::Db, false, false, false, true, TLadspaDefault::Zero},
    {"Band5", "2400 Hz", -40, 40, 0, TUnit::Db, false, false, false, true, TLadspaDefault::Zero},
    {"Band6", "4800 Hz", -40, 40, 0, TUnit::Db, false, false, false, true, TLadspaDefault::Zero},
    {"Equalizer", "Filter path", 0, 1, 1, TUnit::None, false, true, false, true, TLadspaDefault::One},
    {"Clipper", "Dynamics stage", 0, 1, 0, TUnit::None, false, true, false, true, TLadspaDefault::Zero},
    {"ClipThreshold", "Clip threshold", -120, 0, -30, TUnit::Db, false, false, false, true, TLadspaDefault::High},
    {"GateThreshold", "Gate threshold", -110, 0, -55, TUnit::Db, false, false, false, true, TLadspaDefault::Middle},
    {"Compression", "Compression ratio", 0.1f, 20, 1, TUnit::None, false, false, true, true, TLadspaDefault::One},
    {"Bypass", "Bypass", 0, 1, 0, TUnit::None, false, true, false, false, TLadspaDefault::Zero},
    // The middle of [-29, -1] is the suppressor's default depth, -15 dB.
    {"Denoise", "Noise suppressor", 0, 1, 0, TUnit::None, false, true, false, false, TLadspaDefault::Zero},
    {"DenoiseDepth", "Suppression depth", -29, -1, -15, TUnit::Db, true, false, false, false, TLadspaDefault::Middle},
    {"Hum", "Mains hum (0 off, 1 50 Hz, 2 60 Hz, 3 auto)", 0, 3, 0, TUnit::None, true, false, false, false,
     TLadspaDefault::Minimum},
};

// A host's value made usable: NaN gives the default, an infinity or any value outside the
// range the nearest bound; integers are rounded to nearest, toggles become 0 or 1.
float HoldControl(TControlId AId, float AValue) noexcept;

// One held value per control.
struct TSettings {
    float Values[ControlCount];

    static TSettings Defaults() noexcept;
    float operator[](TControlId AId) const noexcept { return Values[AId]; }
    bool On(TControlId AId) const noexcept { return Values[AId] > 0.5f; }
    bool operator==(const TSettings&) const = default;
    // True when the two differ in a control that redesigns the response.
    bool NeedsRebuildFrom(const TSettings& AOther) const noexcept;
};

// Writes every setting that shapes the response into the engine, then rebuilds once. Not
// real-time: the rebuild allocates. Raises the engine's exception when it refuses them.
void ApplySettings(TSonvarizer& AEngine, const TSettings& ASettings);

}  // namespace sonvarplugin
