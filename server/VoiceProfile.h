// The voice profile loader behind ISonvarizerX::LoadProfile.
#pragma once

#include <string>

class TSonvarizer;

// Reads the voice profile AFileName (an INI file; a missing file, section or key is no error) into
// AEngine and sets AOutputGain from its fader position. Each key is read at most once, in this order:
//   [Equalizer] Band0..Band6 (dB) -> FBands, then Rebuild;
//   [Filter] CutoffLo -> SetCutoffLo, then CutoffHi -> SetCutoffHi (each rebuilds);
//   [Clipper] ClipThreshold, GateThreshold, Compression, Enabled -> the dynamics fields;
//   [Equalizer] Enabled -> FEqualizerEnabled, read only when the clipper is off (on forces it true);
//   [Output] Gain g -> AOutputGain = 10^((g - 1) * 80 / 20), with 1.0 when the key is missing.
// A value that does not convert keeps the current setting. So does a value the engine could not use:
// one beyond the float range, a clip threshold not above 0, a negative gate threshold, a ratio of 0,
// and a gate of 0 together with a ratio that is not positive (the dynamics stage's gain law has no
// value there). An output gain whose result is beyond the float range counts as missing (1.0).
// Sets FormatSettings.DecimalSeparator to "." first, for the whole module, and leaves it so.
// A failing Rebuild or setter raises its Exception: what was applied before stays, later keys are not
// read and AOutputGain is left as it was.
void LoadVoiceProfile(TSonvarizer& AEngine, const std::string& AFileName, float& AOutputGain);
