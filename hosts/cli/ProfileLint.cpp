/*
 * Checks a settings profile without running the engine and turns lines that are ignored, or that
 * change the sound in a surprising way, into warnings. The text is first split into key lines. One
 * pass over them reports keys outside a section, unknown or repeated keys and unreadable values,
 * and stores the accepted numbers in a map. The range and cross-key checks then read that map, so
 * a key whose value could not be read counts as absent there. Warnings are sorted by line before
 * they are returned.
 */
#include "hosts/cli/ProfileLint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "platform/ProfileString.h"
#include "platform/SysUtils.h"

namespace {

// Selects both the parser that Number uses and the wording of the warning when parsing fails.
enum class TKind { Float, Integer, Switch, HumMode };

struct TKnownKey {
    const char* Section;
    const char* Key;
    TKind Kind;
};

// Both lookups scan this table, so a key missing here is reported as ignored. A new key needs its
// row here before any check below can see it.
constexpr TKnownKey KnownKeys[] = {
    {"Equalizer", "Band0", TKind::Float},        {"Equalizer", "Band1", TKind::Float},
    {"Equalizer", "Band2", TKind::Float},        {"Equalizer", "Band3", TKind::Float},
    {"Equalizer", "Band4", TKind::Float},        {"Equalizer", "Band5", TKind::Float},
    {"Equalizer", "Band6", TKind::Float},        {"Equalizer", "Enabled", TKind::Switch},
    {"Filter", "CutoffLo", TKind::Integer},      {"Filter", "CutoffHi", TKind::Integer},
    {"Clipper", "ClipThreshold", TKind::Float},  {"Clipper", "GateThreshold", TKind::Float},
    {"Clipper", "Compression", TKind::Float},    {"Clipper", "Enabled", TKind::Switch},
    {"Output", "Gain", TKind::Float},
    // Our hosts' own sections (hosts/stages/StageSettings.h); the automation object ignores them.
    {"Denoise", "Enabled", TKind::Switch},       {"Denoise", "Depth", TKind::Integer},
    {"Hum", "Frequency", TKind::HumMode},
};

// Folds ASCII letters only, independent of the locale, so the bytes of UTF-8 characters pass
// through unchanged.
std::string Lower(std::string AText) {
    for (char& c : AText)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return AText;
}

// The result is a view into AText and must not outlive it. Blank text gives an empty view, so the
// last search below is sure to find a character.
std::string_view Trim(std::string_view AText) {
    const size_t first = AText.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return AText.substr(first, AText.find_last_not_of(" \t") - first + 1);
}

// One key line as the profile-string service sees it.
struct TKeyLine {
    int Line;
    std::string Section;  // as written; empty: no section
    // Kept apart from Section because "[]" is a well-formed section with an empty name, which gets
    // a different warning from a key outside any section.
    bool InSection;
    std::string Key, Value;
};

// The key lines of AText, by the rules of platform/ProfileString.h: the text ends at its first
// NUL, a UTF-8 BOM is skipped, lines end at LF, CR LF or CR, ';' and '#' start comment lines, a
// section line without ']' leaves the keys after it in no section, one pair of matching quotes
// around a value is removed.
std::vector<TKeyLine> KeyLines(std::string_view AText) {
    AText = AText.substr(0, AText.find('\0'));
    // Left in place, the mark would hide a '[' at the start of the first line, and the keys below
    // it would belong to no section.
    if (AText.substr(0, 3) == "\xEF\xBB\xBF") AText.remove_prefix(3);
    std::vector<TKeyLine> lines;
    std::string section;
    bool inSection = false;
    int number = 0;
    size_t at = 0;
    while (at < AText.size()) {
        size_t end = AText.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = AText.size();
        const std::string_view line = Trim(AText.substr(at, end - at));
        // Counted before blank and comment lines are skipped, so the numbers match those an editor
        // shows, starting at 1.
        ++number;
        // CR LF is stepped over as one line end; taken as two, it would double the line numbers.
        // On the last line this moves past the end, which stops the loop.
        at = end + (end < AText.size() && AText[end] == '\r' && end + 1 < AText.size() && AText[end + 1] == '\n' ? 2 : 1);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            inSection = close != std::string_view::npos;
            // "[ Filter ]" gives "Filter", and text after the ']' is dropped.
            section = inSection ? std::string(Trim(line.substr(1, close - 1))) : std::string();
            continue;
        }
        // The first '=' splits the line, so "A=b=c" has the value "b=c". Lines without '=' or with
        // an empty key are dropped without a warning.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        if (key.empty()) continue;
        std::string_view value = Trim(line.substr(eq + 1));
        // At least two characters are needed, or a lone quote would count as its own partner.
        // Blanks inside the quotes survive, because trimming came first.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        lines.push_back({number, section, inSection, std::string(key), std::string(value)});
    }
    return lines;
}

// Matches section and key without regard to case. The pointer leads into the static table, so it
// stays valid; nullptr means the pair is not listed.
const TKnownKey* Known(const std::string& ASection, const std::string& AKey) {
    for (const TKnownKey& k : KnownKeys)
        if (Lower(k.Section) == Lower(ASection) && Lower(k.Key) == Lower(AKey)) return &k;
    return nullptr;
}

// Lets the caller tell a misspelt key in a section that is read from a section that is not read at
// all.
bool KnownSection(const std::string& ASection) {
    for (const TKnownKey& k : KnownKeys)
        if (Lower(k.Section) == Lower(ASection)) return true;
    return false;
}

// The value as the loader takes it, or nullopt when it gives the default.
std::optional<double> Number(const TKnownKey& AKey, const std::string& AValue) {
    if (AKey.Kind == TKind::Float) {
        double v = 0;
        // The check is made on the float, not the double: 1e39 is finite as a double but too large
        // for a float, so it is refused.
        if (!TryStrToFloat(AValue, v, '.') || !std::isfinite(float(v))) return std::nullopt;
        // The narrowed value is what the later checks see. 1e-50 becomes 0 here, so as a
        // ClipThreshold it is reported as not above 0.
        return double(float(v));
    }
    // Trimmed again because a quoted value such as " auto " still carries its inner blanks.
    if (AKey.Kind == TKind::HumMode && Lower(std::string(Trim(AValue))) == "auto") return -1.0;
    int32_t i = 0;
    if (!TryStrToInt(AValue, i)) return std::nullopt;
    return double(i);
}

}  // namespace

// A profile that cannot be read gives an empty list, the same as one with nothing to report, so
// the caller has to test readability separately.
std::vector<TProfileWarning> LintProfile(const std::string& APath, int32_t ASampleRate) {
    std::string text;
    if (!ReadProfileFile(APath.c_str(), text)) return {};
    return LintProfileText(text, ASampleRate);
}

std::vector<TProfileWarning> LintProfileText(std::string_view AText, int32_t ASampleRate) {
    const std::string_view text = AText;
    std::vector<TProfileWarning> out;
    auto warn = [&](const TKeyLine& ALine, const std::string& AWhy) {
        out.push_back({ALine.Line, ALine.Section, ALine.Key, ALine.Value, AWhy});
    };

    // The first line of each known key is the one that counts; later ones are ignored.
    std::map<std::string, const TKeyLine*> first;
    std::map<std::string, double> value;  // "section/key" -> the value the loader takes
    // The map of first lines points into this vector, so it must stay unchanged until the checks
    // are done.
    const std::vector<TKeyLine> lines = KeyLines(text);
    for (const TKeyLine& l : lines) {
        if (!l.InSection) {
            warn(l, "belongs to no section (it comes before any well-formed [section] line); it is ignored");
            continue;
        }
        const TKnownKey* k = Known(l.Section, l.Key);
        if (!k) {
            warn(l, KnownSection(l.Section) ? "is not a key of [" + l.Section + "]; it is ignored"
                                            : "is in [" + l.Section + "], a section that is not read; it is ignored");
            continue;
        }
        const std::string id = Lower(l.Section) + "/" + Lower(l.Key);
        if (first.count(id)) {
            warn(l, "is given again; the value on line " + std::to_string(first[id]->Line) + " is used");
            continue;
        }
        // Recorded before the value is parsed, so an unreadable first line still shadows later
        // ones. With Gain=abc and then Gain=2, both lines are warned about and no gain is stored.
        first[id] = &l;
        const std::optional<double> v = Number(*k, l.Value);
        if (!v) {
            warn(l, k->Kind == TKind::Float     ? "is not a number (digits, '.', an optional exponent); the setting keeps its current value"
                    : k->Kind == TKind::Integer ? "is not a whole number (decimal, or hexadecimal after 0x or $); the setting keeps its current value"
                    : k->Kind == TKind::HumMode ? "is not 0, 50, 60 or auto; the mains comb stays off"
                                                : "is not 0 or 1 (words such as true are not read); the switch keeps its current value");
            continue;
        }
        value[id] = *v;
    }

    auto has = [&](const char* AId) { return value.count(AId) > 0; };
    // Call it only after has() is true for the same id: operator[] would add a null pointer for an
    // unknown id, and this dereferences it.
    auto line = [&](const char* AId) -> const TKeyLine& { return *first[AId]; };

    // The dynamics values, checked as the loader checks them against the settings before them.
    const double defaultGate = 3818826.0, defaultRatio = 1.0;
    if (has("clipper/clipthreshold") && value["clipper/clipthreshold"] <= 0)
        warn(line("clipper/clipthreshold"), "must be a level above 0; it is ignored");
    double gate = defaultGate;
    if (has("clipper/gatethreshold")) {
        const double g = value["clipper/gatethreshold"];
        if (g < 0) warn(line("clipper/gatethreshold"), "must be a level of at least 0; it is ignored");
        else if (g == 0 && defaultRatio <= 0) warn(line("clipper/gatethreshold"), "cannot be 0 with a negative ratio; it is ignored");
        else gate = g;
    }
    // Runs after the gate is settled, since a negative ratio is judged against it. GateThreshold=0
    // with Compression=-2 is reported as ignored; with the default gate the same ratio is reported
    // as inverting.
    if (has("clipper/compression")) {
        const double r = value["clipper/compression"];
        if (r == 0) warn(line("clipper/compression"), "must be a ratio other than 0; it is ignored");
        else if (r < 0 && gate == 0) warn(line("clipper/compression"), "must be positive with GateThreshold 0; it is ignored");
        else if (r < 0) warn(line("clipper/compression"), "is negative: the dynamics stage is inverted, louder input comes out quieter");
    }
    const bool clipper = has("clipper/enabled") && value["clipper/enabled"] != 0;
    if (clipper && has("equalizer/enabled") && value["equalizer/enabled"] == 0)
        warn(line("equalizer/enabled"), "is ignored: with [Clipper] Enabled on, the filter path is always on");
    if (has("output/gain") && value["output/gain"] != 1.0)
        warn(line("output/gain"), "is read by the automation object but changes no sample: the output is not scaled");

    // The cutoffs, through the engine's setters from its defaults (300 and 2700 Hz).
    if (has("filter/cutofflo") || has("filter/cutoffhi")) {
        // Half the rate is the upper limit, 4000 for 8000 Hz. An unknown rate gives a limit no
        // 32-bit cutoff can exceed.
        const int64_t ny = ASampleRate > 0 ? ASampleRate / 2 : INT32_MAX;
        int64_t lo = 300, hi = 2700;
        // The upper edge is limited first, because the lower one is then held to the result; this
        // keeps lo at or below hi.
        auto hold = [&](int64_t ALo, int64_t AHi) {
            hi = std::min(ny, AHi);
            lo = std::min(hi, ALo);
        };
        // The low cutoff is applied first and may push the high one up; the high one may then pull
        // it down. CutoffLo=500 with CutoffHi=400 ends as 400 to 400, while the reverse order
        // would end as 500 to 500.
        if (has("filter/cutofflo")) {
            const int64_t l = std::max<int64_t>(0, int64_t(value["filter/cutofflo"]));
            hold(l, std::max(hi, l));
        }
        if (has("filter/cutoffhi")) {
            const int64_t u = std::max<int64_t>(1, int64_t(value["filter/cutoffhi"]));
            hold(std::min(lo, u), u);
        }
        // At 8000 Hz, CutoffLo=5000 alone raises hi to 5000, then both are held to 4000, so the
        // band is empty and this warns.
        if (lo >= hi) {
            // The high cutoff is named when given, since it was applied last and settled the final
            // band.
            const TKeyLine& at = has("filter/cutoffhi") ? line("filter/cutoffhi") : line("filter/cutofflo");
            warn(at, "leaves the band-pass from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         " Hz, which passes nothing: the output is silent");
        }
    }
    // The value checks add their warnings after the whole key pass, so the list is not yet in line
    // order.
    std::stable_sort(out.begin(), out.end(), [](const TProfileWarning& a, const TProfileWarning& b) { return a.Line < b.Line; });
    return out;
}

// Why is written as a phrase that continues from "Key=Value", so a new warning text should start
// with a verb. The brackets are left out when the section name is empty.
std::string FormatProfileWarning(const std::string& APath, const TProfileWarning& AWarning) {
    return "sonvar: warning: " + APath + ":" + std::to_string(AWarning.Line) + ": " +
           (AWarning.Section.empty() ? std::string() : "[" + AWarning.Section + "] ") + AWarning.Key + "=" +
           AWarning.Value + " " + AWarning.Why;
}

void WarnAboutProfile(const std::string& APath, int32_t ASampleRate) {
    for (const TProfileWarning& w : LintProfile(APath, ASampleRate))
        std::fprintf(stderr, "%s\n", FormatProfileWarning(APath, w).c_str());
}
