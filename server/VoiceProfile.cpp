#include "server/VoiceProfile.h"

#include <cmath>
#include <optional>

#include "SND/Sonvaral.h"
#include "platform/IniFiles.h"
#include "platform/SysUtils.h"

namespace {

// A float key as a 32-bit value: nullopt when the key is missing, does not convert, or does not fit
// a float (a finite double beyond the float range would be stored as an infinity).
std::optional<float> ReadSingle(const TIniFile& AIni, const char* ASection, const std::string& AKey) {
    const double kMissing = HUGE_VAL;  // never returned by a successful read: those are finite
    const double v = AIni.ReadFloat(ASection, AKey, kMissing);
    if (!std::isfinite(v)) return std::nullopt;
    const float f = float(v);
    if (!std::isfinite(f)) return std::nullopt;
    return f;
}

}  // namespace

void LoadVoiceProfile(TSonvarizer& AEngine, const std::string& AFileName, float& AOutputGain) {
    FormatSettings.DecimalSeparator = '.';
    const TIniFile ini(AFileName);

    for (int j = 0; j < 7; ++j) {
        if (const auto gain = ReadSingle(ini, "Equalizer", "Band" + std::string(1, char('0' + j))))
            AEngine.FBands[j] = *gain;
    }
    AEngine.Rebuild();

    AEngine.SetCutoffLo(ini.ReadInteger("Filter", "CutoffLo", AEngine.CutoffLo()));
    AEngine.SetCutoffHi(ini.ReadInteger("Filter", "CutoffHi", AEngine.CutoffHi()));

    // The dynamics stage's gain law needs clip > 0, gate >= 0, ratio != 0, and a positive ratio when
    // the gate is 0. Each value is checked against the settings in force when it is read, so a
    // profile can never leave the stage with a combination it cannot work with.
    if (const auto clip = ReadSingle(ini, "Clipper", "ClipThreshold"); clip && *clip > 0.0f)
        AEngine.FClipThreshold = *clip;
    if (const auto gate = ReadSingle(ini, "Clipper", "GateThreshold");
        gate && *gate >= 0.0f && (*gate > 0.0f || AEngine.FCompression > 0.0f))
        AEngine.FGateThreshold = *gate;
    if (const auto ratio = ReadSingle(ini, "Clipper", "Compression");
        ratio && *ratio != 0.0f && (*ratio > 0.0f || AEngine.FGateThreshold > 0.0f))
        AEngine.FCompression = *ratio;

    AEngine.FClipperEnabled = ini.ReadBool("Clipper", "Enabled", AEngine.FClipperEnabled);
    if (AEngine.FClipperEnabled)
        AEngine.FEqualizerEnabled = true;
    else
        AEngine.FEqualizerEnabled = ini.ReadBool("Equalizer", "Enabled", AEngine.FEqualizerEnabled);

    // Fader position: 1 is unity, each unit 80 dB. g, d and the result are each held as floats.
    float output = 1.0f;
    if (const auto g = ReadSingle(ini, "Output", "Gain")) {
        const float d = float((double(*g) - 1.0) * 80.0);
        const float linear = float(std::pow(10.0, double(d) / 20.0));
        if (std::isfinite(d) && std::isfinite(linear)) output = linear;
    }
    AOutputGain = output;
}
