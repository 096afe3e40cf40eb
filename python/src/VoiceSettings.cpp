/*
 * Translates Python keyword settings into changes on a TVoiceCore and reads them back. One table,
 * Rows, holds a name, a help text, a getter and a parser for each setting. A parser checks the
 * Python value at once and returns a function that holds only plain C++ values and touches the
 * core when it is run later. A bad value is therefore refused while parsing, before its change
 * exists. The order of the table is the order in which changes are applied, and some rows depend
 * on it.
 */
#include "python/src/VoiceSettings.h"

#include <array>
#include <cmath>
#include <limits>

#include "SND/Sonvaral.h"
#include "hosts/stages/HumStage.h"
#include "platform/SysUtils.h"

namespace {

std::string Repr(py::handle AValue) { return py::repr(AValue).cast<std::string>(); }

// Never returns, so callers can use the value after the check, and HumOf can end on this call. A
// typical text is "compression must be a ratio other than 0, not 0".
[[noreturn]] void Refuse(const char* AName, const std::string& AWant, py::handle AValue) {
    throw py::value_error(std::string(AName) + " must be " + AWant + ", not " + Repr(AValue));
}

bool IsBool(py::handle AValue) {
    if (PyBool_Check(AValue.ptr())) return true;
    // numpy's bool is not a subclass of Python's, so it needs its own test. The reference is
    // released on purpose: a static object would be dropped at exit, when the interpreter may be
    // gone.
    static const py::handle numpyBool = py::object(py::module_::import("numpy").attr("bool_")).release();
    return py::isinstance(AValue, numpyBool);
}

// An integer (Python's, numpy's, anything with __index__), not a bool and not a float.
int32_t AsInt32(const char* AName, py::handle AValue) {
    // Bools go first because Python's True is an integer too and would pass as 1.
    if (IsBool(AValue) || !PyIndex_Check(AValue.ptr())) Refuse(AName, "an integer", AValue);
    const py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(AValue.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Both tests are needed. 2**40 fits a long long and fails the range; 2**70 does not fit and
    // comes back as -1 with the overflow flag set, which the range alone would accept.
    if (overflow || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        Refuse(AName, "a 32-bit integer", AValue);
    return int32_t(v);
}

// A finite real number (int or float of any kind), not a bool.
double AsFinite(const char* AName, py::handle AValue) {
    if (IsBool(AValue) || PyUnicode_Check(AValue.ptr())) Refuse(AName, "a finite number", AValue);
    const double v = PyFloat_AsDouble(AValue.ptr());
    // -1.0 is also a proper value, so only a pending Python error marks a failed conversion. It
    // has to be cleared before another exception is raised in its place.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        Refuse(AName, "a finite number", AValue);
    }
    if (!std::isfinite(v)) Refuse(AName, "a finite number", AValue);
    return v;
}

float AsFiniteFloat(const char* AName, py::handle AValue) {
    const float f = float(AsFinite(AName, AValue));
    // Checked again after narrowing: 1e39 is finite as a double but becomes infinity as a float.
    if (!std::isfinite(f)) Refuse(AName, "within the 32-bit float range", AValue);
    return f;
}

bool AsBool(const char* AName, py::handle AValue) {
    // Numbers are refused as well, so 0 and 1 do not count as switches.
    if (!IsBool(AValue)) Refuse(AName, "True or False", AValue);
    return AValue.cast<bool>();
}

// Thresholds are set in dB of full scale and held as levels on the engine's 32-bit PCM scale.
float LevelOfDb(const char* AName, py::handle AValue) {
    const double db = AsFinite(AName, AValue);
    // -20 dB gives a tenth of SonvarFullScale. A very low value can round to 0 and a very high one
    // to infinity; both are refused below, so a threshold set this way is above 0.
    const float level = float(std::pow(10.0, db / 20.0) * SonvarFullScale);
    if (!std::isfinite(level) || !(level > 0.0f)) Refuse(AName, "a level in dB the engine can hold as a float", AValue);
    return level;
}

TKernelSizing AsSizing(py::handle AValue) {
    // A value that is not a string takes the same refusal as an unknown word.
    const auto sizing = PyUnicode_Check(AValue.ptr()) ? ParseKernelSizing(AValue.cast<std::string>()) : std::nullopt;
    if (!sizing) Refuse("kernels", "\"scaled\" or \"fixed\"", AValue);
    return *sizing;
}

// denoise: False (off), True (the default depth) or a depth in dB from -90 to -1.
TStageSettings WithDenoise(TStageSettings ASettings, py::handle AValue) {
    // Has to come before the integer test, or True would be read as a depth of 1.
    if (IsBool(AValue)) {
        ASettings.Denoise = AValue.cast<bool>();
        // A depth already present is kept; the default fills in only for 0.
        if (ASettings.Denoise && ASettings.DepthDb == 0) ASettings.DepthDb = TDenoiser::DefaultDepthDb;
        return ASettings;
    }
    // A float such as -15.0 has no __index__ and stops here, with the wording that lists all the
    // choices.
    if (!PyIndex_Check(AValue.ptr())) Refuse("denoise", "True, False or a depth in dB from -90 to -1", AValue);
    const int32_t depth = AsInt32("denoise", AValue);
    if (depth < TDenoiser::MinDepthDb || depth > TDenoiser::MaxDepthDb)
        Refuse("denoise", "True, False or a depth in dB from -90 to -1", AValue);
    ASettings.Denoise = true;
    ASettings.DepthDb = depth;
    return ASettings;
}

// hum: 0 (off), 50, 60 or "auto" ("off", "50" and "60" too).
int32_t HumOf(py::handle AValue) {
    // Numbers are turned into text so that one parser decides: 50 and "50" take the same way. What
    // it rejects ends in the empty catch and falls through to the refusal below, which names the
    // allowed values. Bools skip both branches and get there directly.
    try {
        if (PyUnicode_Check(AValue.ptr())) return ParseHumMode(AValue.cast<std::string>());
        if (!IsBool(AValue) && PyIndex_Check(AValue.ptr())) return ParseHumMode(std::to_string(AsInt32("hum", AValue)));
    } catch (const Exception&) {
    }
    Refuse("hum", "0, 50, 60 or \"auto\"", AValue);
}

// The inverse of LevelOfDb, for reading back. A level of 0, possible for the gate after a profile,
// reads as minus infinity.
double DbOfLevel(float ALevel) { return 20.0 * std::log10(double(ALevel) / SonvarFullScale); }

// Keep the order when adding rows: cutoff_lo before cutoff_hi, the gate before compression, and
// the two stages last.
const std::vector<TSettingRow> Rows = {
    {"kernels",
     "\"scaled\" (kernels as long in time as the 12 kHz design at every rate, as `sonvar process` "
     "uses by default) or \"fixed\" (the engine's 256 and 512 taps)",
     [](const TVoiceCore& c) -> py::object { return py::str(KernelSizingName(c.Sizing())); },
     [](py::handle v) -> TChange {
         const TKernelSizing sizing = AsSizing(v);
         return [sizing](TVoiceCore& c) { c.SetSizing(sizing); };
     }},
    {"bands",
     "seven equalizer gains in dB, for the bands centred at 75, 150, 300, 600, 1200, 2400 and 4800 Hz",
     [](const TVoiceCore& c) -> py::object {
         py::tuple t(SonvarBandCount);
         for (int32_t j = 0; j < SonvarBandCount; ++j) t[size_t(j)] = py::float_(double(c.Engine().FBands[j]));
         return t;
     },
     [](py::handle v) -> TChange {
         // A string is a sequence too, and "abcdefg" even has the right length, so strings are
         // ruled out by hand.
         if (PyUnicode_Check(v.ptr()) || !PySequence_Check(v.ptr()) || py::len(v) != size_t(SonvarBandCount))
             Refuse("bands", "a sequence of 7 gains in dB", v);
         std::array<float, SonvarBandCount> gains;
         const py::sequence seq = py::reinterpret_borrow<py::sequence>(v);
         // All gains are converted before the change is made, so a bad fifth one leaves the bands
         // untouched.
         for (int32_t j = 0; j < SonvarBandCount; ++j) gains[size_t(j)] = AsFiniteFloat("each band gain", seq[size_t(j)]);
         return [gains](TVoiceCore& c) {
             c.Change([&](TSonvarizer& e) {
                 std::copy(gains.begin(), gains.end(), e.FBands);
                 // The gains are written straight into the field, so the kernels need this rebuild
                 // to take them in; one serves all seven.
                 e.Rebuild();
             });
         };
     }},
    {"cutoff_lo", "lower band-pass cutoff in Hz; the engine holds 0 <= cutoff_lo <= cutoff_hi <= rate / 2",
     [](const TVoiceCore& c) -> py::object { return py::int_(c.Engine().CutoffLo()); },
     [](py::handle v) -> TChange {
         // Only the type and the 32-bit range are checked here; the engine's setter keeps the
         // cutoffs in order.
         const int32_t hz = AsInt32("cutoff_lo", v);
         return [hz](TVoiceCore& c) { c.Change([&](TSonvarizer& e) { e.SetCutoffLo(hz); }); };
     }},
    {"cutoff_hi", "upper band-pass cutoff in Hz, set after cutoff_lo; a value below cutoff_lo pulls it down",
     [](const TVoiceCore& c) -> py::object { return py::int_(c.Engine().CutoffHi()); },
     [](py::handle v) -> TChange {
         const int32_t hz = AsInt32("cutoff_hi", v);
         // Runs after cutoff_lo when both are given: 5000 and then 3000 here leave both at 3000,
         // since the upper cutoff pulls the lower one down.
         return [hz](TVoiceCore& c) { c.Change([&](TSonvarizer& e) { e.SetCutoffHi(hz); }); };
     }},
    {"clip_threshold_db", "level in dB of full scale that the dynamics stage maps to -6 dBFS (default -30)",
     [](const TVoiceCore& c) -> py::object { return py::float_(DbOfLevel(c.Engine().FClipThreshold)); },
     [](py::handle v) -> TChange {
         const float level = LevelOfDb("clip_threshold_db", v);
         return [level](TVoiceCore& c) { c.Change([&](TSonvarizer& e) { e.FClipThreshold = level; }); };
     }},
    {"gate_threshold_db", "level in dB of full scale below which the dynamics stage expands (default -55)",
     [](const TVoiceCore& c) -> py::object { return py::float_(DbOfLevel(c.Engine().FGateThreshold)); },
     [](py::handle v) -> TChange {
         const float level = LevelOfDb("gate_threshold_db", v);
         return [level](TVoiceCore& c) { c.Change([&](TSonvarizer& e) { e.FGateThreshold = level; }); };
     }},
    {"compression", "compression ratio of the dynamics stage above the gate (default 1.0); not 0",
     [](const TVoiceCore& c) -> py::object { return py::float_(double(c.Engine().FCompression)); },
     [](py::handle v) -> TChange {
         const float ratio = AsFiniteFloat("compression", v);
         // Tested after narrowing to float, so a tiny ratio such as 1e-60, which rounds to 0, is
         // caught too.
         if (ratio == 0.0f) Refuse("compression", "a ratio other than 0", v);
         return [ratio](TVoiceCore& c) {
             // The gate is the engine's state, so this rule can be tested only when the change
             // runs. A gate threshold given in the same call is already in place by then. Throwing
             // inside Change puts every engine back.
             c.Change([&](TSonvarizer& e) {
                 // The gain law has no value for a gate of 0 (a profile can set one) and a ratio below 0.
                 if (ratio < 0.0f && e.FGateThreshold == 0.0f)
                     throw ESettingError("compression must be positive while the gate threshold is 0");
                 e.FCompression = ratio;
             });
         };
     }},
    {"dynamics", "the dynamics stage on or off (compression, expansion, the -6 dBFS limit)",
     [](const TVoiceCore& c) -> py::object { return py::bool_(c.Engine().FClipperEnabled); },
     [](py::handle v) -> TChange {
         const bool on = AsBool("dynamics", v);
         return [on](TVoiceCore& c) { c.Change([&](TSonvarizer& e) { e.FClipperEnabled = on; }); };
     }},
    {"equalizer", "the filter path (band-pass and equalizer) on or off; with both switches off samples pass",
     [](const TVoiceCore& c) -> py::object { return py::bool_(c.Engine().FEqualizerEnabled); },
     [](py::handle v) -> TChange {
         const bool on = AsBool("equalizer", v);
         // Either switch can move the engine's delay and the top of the hum comb. Change sets the
         // comb again; a caller that keeps Delay() has to ask for it anew.
         return [on](TVoiceCore& c) { c.Change([&](TSonvarizer& e) { e.FEqualizerEnabled = on; }); };
     }},
    // Last: the comb reaches the top of the band the settings above leave.
    {"denoise",
     "False, True or a depth in dB from -90 to -1 (True: -15): speexdsp's noise suppressor in front of "
     "the engine, as `sonvar process --denoise` runs it",
     [](const TVoiceCore& c) -> py::object {
         // True is read back as the depth it stands for, not as True; that number can be passed in
         // again with the same effect.
         return c.Stages().Denoise ? py::object(py::int_(c.Stages().DepthDb)) : py::object(py::bool_(false));
     },
     [](py::handle v) -> TChange {
         const TStageSettings change = WithDenoise(TStageSettings{}, v);
         return [change](TVoiceCore& c) {
             // The core's stages are read when the change runs, not when it is parsed, so denoise
             // and hum given together do not undo each other. Switching off keeps the stored
             // depth.
             TStageSettings s = c.Stages();
             s.Denoise = change.Denoise;
             if (change.Denoise) s.DepthDb = change.DepthDb;
             c.SetStages(s);
         };
     }},
    {"hum",
     "0, 50, 60 or \"auto\": notches at the mains frequency and its harmonics up to the top of the band, "
     "as `sonvar process --hum` (auto: found in the first two seconds)",
     [](const TVoiceCore& c) -> py::object {
         // Auto is a marker, not a frequency. Once FindMains has run, this reads back what it
         // found.
         if (c.Stages().Hum == THumStage::Auto) return py::str("auto");
         return py::int_(c.Stages().Hum);
     },
     [](py::handle v) -> TChange {
         const int32_t hum = HumOf(v);
         return [hum](TVoiceCore& c) {
             TStageSettings s = c.Stages();
             s.Hum = hum;
             c.SetStages(s);
         };
     }},
};

}  // namespace

TStageOverrides StageOverridesFrom(const py::kwargs& ASettings) {
    TStageOverrides o;
    if (ASettings.contains("denoise")) {
        const TStageSettings s = WithDenoise(TStageSettings{}, ASettings["denoise"]);
        // 0 stands for off and cannot be mistaken for a depth, as depths are negative. A key that
        // is absent leaves its override as constructed.
        o.DenoiseDb = s.Denoise ? s.DepthDb : 0;
    }
    if (ASettings.contains("hum")) o.Hum = HumOf(ASettings["hum"]);
    return o;
}

const std::vector<TSettingRow>& SettingRows() { return Rows; }

// Returns a pointer into the constant table, valid while the program runs, or null for an unknown
// name.
const TSettingRow* FindSetting(const std::string& AName) {
    for (const TSettingRow& row : Rows)
        if (AName == row.Name) return &row;
    return nullptr;
}

TKernelSizing SizingFrom(const py::kwargs& ASettings) {
    return ASettings.contains("kernels") ? AsSizing(ASettings["kernels"]) : TKernelSizing::Scaled;
}

// Refuses the first unknown name, so a misspelt setting is not silently ignored. The key "profile"
// has no row, so it must be out of ASettings before this call.
void CheckSettingNames(const py::kwargs& ASettings) {
    for (const auto& item : ASettings) {
        const std::string name = py::str(item.first);
        if (FindSetting(name)) continue;
        std::string names;
        for (const TSettingRow& row : Rows) names += std::string(names.empty() ? "" : ", ") + row.Name;
        throw py::value_error("unknown setting '" + name + "'; the settings are " + names + " and profile");
    }
}

std::vector<TChange> ParseSettings(const py::kwargs& ASettings) {
    CheckSettingNames(ASettings);
    std::vector<TChange> changes;
    // Walks the table and not the keywords, so the caller's order does not matter: cutoff_hi=3000,
    // cutoff_lo=200 still sets the lower one first. The kernels are left out here; SizingFrom
    // reads them.
    for (const TSettingRow& row : Rows) {
        if (std::string(row.Name) == "kernels" || !ASettings.contains(row.Name)) continue;
        changes.push_back(row.Parse(ASettings[row.Name]));
    }
    return changes;
}

// Built from the same rows that do the parsing, so a new row shows up in the help by itself.
std::string SettingsHelp() {
    std::string text;
    for (const TSettingRow& row : Rows) text += std::string("    ") + row.Name + ": " + row.Doc + "\n";
    return text;
}
