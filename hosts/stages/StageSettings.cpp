/*
 * Turns profile text into checked stage settings and works out how high the hum notches must
 * reach. ReadStageSettings overlays a profile on the defaults and wraps each refusal with the file
 * and key; ParseHumMode and HumModeText convert the mode in both directions.
 */
#include "hosts/stages/StageSettings.h"

#include <algorithm>
#include <cctype>

#include "hosts/stages/HumStage.h"
#include "platform/IniFiles.h"
#include "platform/SysUtils.h"

namespace {

std::string Lower(std::string_view AText) {
    std::string s(AText);
    // Taking unsigned char matters: std::tolower is undefined for negative char values other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string Trimmed(std::string_view AText) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!AText.empty() && blank(AText.front())) AText.remove_prefix(1);
    while (!AText.empty() && blank(AText.back())) AText.remove_suffix(1);
    return std::string(AText);
}

}  // namespace

int32_t ParseHumMode(std::string_view AText) {
    const std::string text = Lower(Trimmed(AText));
    if (text == "auto") return THumStage::Auto;
    if (text == "off") return 0;
    int32_t hz = 0;
    if (TryStrToInt(text, hz) && (hz == 0 || hz == 50 || hz == 60)) return hz;
    throw Exception("the mains frequency must be 0 (off), 50, 60 or auto, not '" + std::string(AText) + "'");
}

std::string HumModeText(int32_t AMode) {
    if (AMode == THumStage::Auto) return "auto";
    if (AMode == 0) return "off";
    return std::to_string(AMode);
}

TStageSettings ReadStageSettings(const std::string& AProfile, const TStageSettings& ADefaults) {
    TStageSettings s = ADefaults;
    TIniFile ini(AProfile);
    s.Denoise = ini.ReadBool("Denoise", "Enabled", s.Denoise);
    s.DepthDb = ini.ReadInteger("Denoise", "Depth", s.DepthDb);
    try {
        TDenoiser::CheckDepth(s.DepthDb);
    } catch (const Exception& e) {
        throw Exception("profile '" + AProfile + "', [Denoise] Depth: " + e.what());
    }
    const std::string hum = Trimmed(ini.ReadString("Hum", "Frequency", ""));
    int32_t number = 0;
    // Only a number or "auto" goes on to be checked; other text keeps the inherited mode. So 55 is
    // refused, while a missing key changes nothing.
    if (Lower(hum) == "auto" || TryStrToInt(hum, number)) {
        try {
            s.Hum = ParseHumMode(hum);
        } catch (const Exception& e) {
            throw Exception("profile '" + AProfile + "', [Hum] Frequency: " + e.what());
        }
    }
    return s;
}

double HumTopHz(int32_t ASampleRate, int32_t ACutoffHi, bool AFilterPathOn, int32_t AFiltKernelLen) {
    const double half = 0.5 * ASampleRate;
    // A kernel length below 1 ends here too, which keeps the division below away from zero.
    if (!AFilterPathOn || AFiltKernelLen < 1) return half;
    // At 16000 Hz with a cutoff of 3400 and 256 taps the skirt is 250 Hz, giving 3650. The limit
    // applies to the cutoff before the skirt is added.
    return std::min(double(ACutoffHi), half) + 4.0 * ASampleRate / AFiltKernelLen;
}
