// Parsing, changing and writing the registry image. The rules of the text form are those of
// platform/Registry.h; this file keeps them in linear time and memory.
#include "platform/RegistryImage.h"

#include "platform/Registry.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace sonvar::registry_detail {
namespace {

// Parses REGEDIT4 text into a flat, sorted list of keys whose values are views into the loaded
// bytes, lets single keys and values be changed, and streams the canonical text back out. Load
// checks the lines and indexes them, then Normalize sorts, merges duplicates and adds parents, so
// that every later lookup can be a binary search and a key's subtree directly follows it. Set
// gives a key its own value list before changing it, and new text goes to FStrings, so the loaded
// bytes are left as they are. Key indexes come from Find and hold only until Create inserts or
// Erase removes a key.
constexpr std::string_view RootName = "HKEY_CLASSES_ROOT";
// The limit also keeps the 32-bit First and Count fields wide enough, since each parsed value
// takes more than one byte of text.
constexpr size_t MaxTextSize = 64u << 20;  // far beyond any registration; anything bigger is not ours
constexpr size_t MaxKeyNameLength = 255;   // Windows's limit for one key name
constexpr size_t MaxValueNameLength = 16383;

// Folds ASCII letters only. Bytes from 0x80 up pass unchanged, so two non-ASCII letters that
// differ in case count as different. The result is unsigned, which makes those bytes sort above
// ASCII whether or not char is signed.
unsigned char Folded(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

// Case-blind order of value names (and of one key name against another).
int CompareNames(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = Folded(a[i]), y = Folded(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // With equal common parts the shorter name comes first, so "ab" sorts before "abc".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Case-blind order of full paths with '\' below every character a name may hold: the
// depth-first order of the tree, siblings in case-blind order.
int ComparePaths(std::string_view a, std::string_view b) {
    // The backslash needs its special rank because '-' (0x2D) is below '\' (0x5C) in plain byte
    // order: "A-B" would then fall between "A" and "A\Z". With '\' taken as 0 the order is "A",
    // "A\Z", "A-B", and the subkeys of A stay directly behind it.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = a[i] == '\\' ? 0 : Folded(a[i]);
        const unsigned char y = b[i] == '\\' ? 0 : Folded(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// True for a parent at any distance, not just the direct one. The root needs its own case, as its
// path is empty and no '\' follows it. The test for '\' at position n stops "A" from passing as an
// ancestor of "AB\C", and the case-blind comparison lets "a" own "A\B".
bool IsAncestor(const TRegKey& AParent, const TRegKey& AKey) {
    if (AParent.Depth >= AKey.Depth) return false;
    if (AParent.Depth == 0) return true;
    const size_t n = AParent.Path.size();
    return AKey.Path.size() > n && AKey.Path[n] == '\\' && CompareNames(AKey.Path.substr(0, n), AParent.Path) == 0;
}

// The first ADepth components of APath.
std::string_view Prefix(std::string_view APath, uint32_t ADepth) {
    size_t end = 0;
    for (uint32_t d = 0; d < ADepth; ++d) {
        end = APath.find('\\', d == 0 ? 0 : end + 1);
        if (end == std::string_view::npos) return APath;
    }
    return APath.substr(0, end);
}

std::string_view LastName(std::string_view APath) {
    const size_t slash = APath.rfind('\\');
    return slash == std::string_view::npos ? APath : APath.substr(slash + 1);
}

// Components separated by single '\': none empty, none longer than Windows allows, no control
// characters. Sets ADepth to their number.
bool ValidPath(std::string_view APath, uint32_t& ADepth) {
    ADepth = 0;
    size_t length = 0;
    for (char c : APath) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') {
            // An empty component here means a leading '\' or two in a row; the same check after
            // the loop catches a trailing '\' and an empty path.
            if (length == 0) return false;
            ++ADepth;
            length = 0;
            continue;
        }
        // The length counts bytes, not characters, and is advanced inside the condition, so the
        // 256th byte of a component is the one refused.
        if (u < 0x20 || u == 0x7F || ++length > MaxKeyNameLength) return false;
    }
    if (length == 0) return false;
    ++ADepth;
    return true;
}

// Accepts the empty name, which stands for the default value. A caller that must refuse it has to
// test for it, as Load does for quoted names.
bool ValidValueName(std::string_view s) {
    if (s.size() > MaxValueNameLength) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Dropping '\r' here is what lets files with CRLF line ends parse, as lines are split at '\n'
// alone.
std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}
std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// A quoted string at s[0] == '"' whose escapes are "\\" and "\"": s is left after the closing
// quote, AOut (when given) gets the text, AEscaped says whether it held an escape.
bool ScanQuoted(std::string_view& s, std::string* AOut, bool* AEscaped = nullptr) {
    // The output is cleared before anything is checked and may hold part of the text after a
    // failure, while s is moved only on success.
    if (AOut) AOut->clear();
    if (AEscaped) *AEscaped = false;
    if (s.empty() || s[0] != '"') return false;
    size_t i = 1, run = 1;  // run: where the plain characters not yet copied begin
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
            if (AEscaped) *AEscaped = true;
            // Text is copied in runs. For "a\"b" the run "a" is copied at the backslash, the next
            // run begins at the escaped quote, and the loop's own increment steps over that quote
            // so it doesn't end the string. The last append adds the run "b with its leading
            // quote, giving a"b.
            if (AOut) AOut->append(s.data() + run, i - run);
            run = ++i;  // the escaped character starts the next run
        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            return false;
        }
    }
    // The loop ran off the end without meeting a closing quote.
    if (i >= s.size()) return false;
    if (AOut) AOut->append(s.data() + run, i - run);
    s.remove_prefix(i + 1);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "bb,bb,...": pairs of hex digits separated by commas; a line ending in '\' continues on the
// next line of s, and the last line of s must end the list.
bool DecodeHex(std::string_view s, std::string* AOut) {
    size_t pos = 0;
    for (;;) {
        const size_t nl = s.find('\n', pos);
        std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        line = TrimLeft(TrimRight(line));
        // Spaces after the backslash have been trimmed already, so they don't hide the
        // continuation mark.
        const bool more = !line.empty() && line.back() == '\\';
        if (more) line = TrimRight(line.substr(0, line.size() - 1));
        size_t i = 0;
        while (i < line.size()) {
            if (i + 1 >= line.size()) return false;
            const int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
            if (hi < 0 || lo < 0) return false;
            if (AOut) AOut->push_back(char(hi * 16 + lo));
            i += 2;
            while (i < line.size() && line[i] == ' ') ++i;
            if (i < line.size()) {
                if (line[i] != ',') return false;
                ++i;
                while (i < line.size() && line[i] == ' ') ++i;
                if (i >= line.size() && !more) return false;  // "aa," with nothing after it
            }
        }
        // A line without the mark must be the last one, and a line with it must not be.
        if (!more) return nl == std::string_view::npos;
        if (nl == std::string_view::npos) return false;
        pos = nl + 1;
    }
}

// The data of a value from its text form; AData, when given, receives the bytes.
bool DecodeValue(std::string_view ARaw, DWORD& AType, std::string* AData) {
    if (AData) AData->clear();
    if (!ARaw.empty() && ARaw[0] == '"') {
        std::string_view s = TrimRight(ARaw);
        // Anything left behind the closing quote makes the value malformed.
        if (!ScanQuoted(s, AData) || !s.empty()) return false;
        // The text form leaves out the terminating zero of a REG_SZ, so it is added here;
        // AppendData takes it off again when writing.
        if (AData) AData->push_back('\0');
        AType = REG_SZ;
        return true;
    }
    if (ARaw.substr(0, 6) == "dword:") {
        const std::string_view s = TrimRight(ARaw.substr(6));
        // Exactly eight digits are required, so x can't overflow its 32 bits.
        if (s.size() != 8) return false;
        uint32_t x = 0;
        for (char c : s) {
            const int d = HexDigit(c);
            if (d < 0) return false;
            x = x * 16 + uint32_t(d);
        }
        AType = REG_DWORD;
        if (AData)
            for (int i = 0; i < 4; ++i) AData->push_back(char((x >> (8 * i)) & 0xFF));
        return true;
    }
    if (ARaw.substr(0, 4) == "hex:") {
        AType = REG_BINARY;
        return DecodeHex(ARaw.substr(4), AData);
    }
    if (ARaw.substr(0, 4) == "hex(") {
        const std::string_view s = ARaw.substr(4);
        const size_t close = s.find("):");
        // One to eight hex digits are allowed for the type, which fits 32 bits. "hex(2):" yields
        // type 2, REG_EXPAND_SZ.
        if (close == std::string_view::npos || close == 0 || close > 8) return false;
        uint32_t type = 0;
        for (char c : s.substr(0, close)) {
            const int d = HexDigit(c);
            if (d < 0) return false;
            type = type * 16 + uint32_t(d);
        }
        AType = type;
        return DecodeHex(s.substr(close + 2), AData);
    }
    return false;
}

bool IsHexForm(std::string_view ARaw) { return ARaw.substr(0, 4) == "hex:" || ARaw.substr(0, 4) == "hex("; }

// A REG_SZ is written quoted when the quoted form reads back to exactly the same bytes.
bool QuotableString(DWORD AType, std::string_view AData) {
    // Data without a final zero can't be quoted, because reading it back would add one. A zero
    // before the end is caught as a control character in the loop. Such strings are written as
    // "hex(1):" instead.
    if (AType != REG_SZ || AData.empty() || AData.back() != '\0') return false;
    for (size_t i = 0; i + 1 < AData.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(AData[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

template <class Out>
void AppendQuoted(Out& AOut, std::string_view s) {
    AOut.Append("\"");
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' && s[i] != '"') continue;
        AOut.Append(s.substr(start, i - start));
        AOut.Append("\\");
        // The next run starts at the escaped character itself, so it follows the backslash just
        // written: a\b goes out as "a", "\" and then "\b".
        start = i;
    }
    AOut.Append(s.substr(start));
    AOut.Append("\"");
}

// The canonical text form of a value's data.
template <class Out>
void AppendData(Out& AOut, DWORD AType, std::string_view AData) {
    char buf[32];
    if (QuotableString(AType, AData)) {
        AppendQuoted(AOut, AData.substr(0, AData.size() - 1));
        return;
    }
    // A REG_DWORD of any other size can't be put in eight digits and falls through to the
    // "hex(4):" form, which keeps its bytes exactly.
    if (AType == REG_DWORD && AData.size() == 4) {
        uint32_t x = 0;
        // Builds the number from the last byte down, the reverse of DecodeValue, so 2A 00 00 00
        // gives 0000002a on any host.
        for (int i = 3; i >= 0; --i) x = x * 256 + static_cast<unsigned char>(AData[size_t(i)]);
        std::snprintf(buf, sizeof buf, "dword:%08x", x);
        AOut.Append(buf);
        return;
    }
    if (AType == REG_BINARY) {
        AOut.Append("hex:");
    } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", unsigned(AType));
        AOut.Append(buf);
    }
    static const char digits[] = "0123456789abcdef";
    char pair[3] = {0, 0, ','};
    for (size_t i = 0; i < AData.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(AData[i]);
        pair[0] = digits[b >> 4];
        pair[1] = digits[b & 15];
        // The comma is the third character of the pair and is left off for the last byte: 01 FF
        // becomes "01,ff". The list stays on one line however long it is.
        AOut.Append(std::string_view(pair, i + 1 < AData.size() ? 3 : 2));
    }
}

// This and the next type give AppendQuoted and AppendData the same Append call, so values made by
// Set and values written by Write are formatted by the same code. Both only refer to their target,
// which must outlive them.
struct TStringOut {
    std::string& Text;
    void Append(std::string_view APiece) { Text.append(APiece); }
};

struct TSinkOut {
    TTextSink& Sink;
    void Append(std::string_view APiece) { Sink.Append(APiece); }
};

// Sorts values by name and keeps one of each name: the first spelling with the last data.
void SortAndMerge(std::vector<TRegValue>& AValues) {
    std::stable_sort(AValues.begin(), AValues.end(),
                     [](const TRegValue& a, const TRegValue& b) { return CompareNames(a.Name, b.Name) < 0; });
    size_t out = 0;
    for (size_t i = 0; i < AValues.size(); ++i) {
        if (out > 0 && CompareNames(AValues[out - 1].Name, AValues[i].Name) == 0)
            AValues[out - 1].Raw = AValues[i].Raw;
        else
            AValues[out++] = AValues[i];
    }
    AValues.resize(out);
}

// Equal neighbours fail the test as well, so a list that passes needs neither sorting nor merging.
// Lists of zero or one value pass.
bool StrictlySorted(const TRegValue* AValues, size_t ACount) {
    for (size_t i = 1; i < ACount; ++i)
        if (CompareNames(AValues[i - 1].Name, AValues[i].Name) >= 0) return false;
    return true;
}

// The value named AName among ACount sorted values, or ACount.
size_t FindValue(const TRegValue* AValues, size_t ACount, std::string_view AName) {
    const TRegValue* end = AValues + ACount;
    const TRegValue* it = std::lower_bound(AValues, end, AName, [](const TRegValue& v, std::string_view n) {
        return CompareNames(v.Name, n) < 0;
    });
    return it != end && CompareNames(it->Name, AName) == 0 ? size_t(it - AValues) : ACount;
}

} // namespace

// FStrings is a deque because adding at its end doesn't move the strings already there; in a
// vector, growth would move short strings and leave views to them dangling. Replaced text stays
// stored until the next Load.
std::string_view TRegImage::Keep(std::string AText) {
    FStrings.push_back(std::move(AText));
    return FStrings.back();
}

// The pointer is good only until the key's value list changes.
const TRegValue* TRegImage::ValuesOf(const TRegKey& AKey, size_t& ACount) const {
    if (AKey.Own >= 0) {
        const std::vector<TRegValue>& own = FOwnValues[size_t(AKey.Own)];
        ACount = own.size();
        return own.data();
    }
    ACount = AKey.Count;
    return FValues.data() + AKey.First;
}

// Copies the key's range of FValues on its first change, so an insertion doesn't shift the ranges
// of the keys behind it. The reference may dangle once another key gets its own list, since
// FOwnValues can then reallocate.
std::vector<TRegValue>& TRegImage::OwnValuesOf(TRegKey& AKey) {
    if (AKey.Own < 0) {
        FOwnValues.emplace_back(FValues.begin() + AKey.First, FValues.begin() + AKey.First + AKey.Count);
        AKey.Own = int32_t(FOwnValues.size() - 1);
    }
    return FOwnValues[size_t(AKey.Own)];
}

LONG TRegImage::Load(std::string AText) {
    FText = std::move(AText);
    FStrings.clear();
    FKeys.clear();
    FValues.clear();
    FOwnValues.clear();
    FDirty = false;
    // Leaves an image with just the root, so a failed Load still meets the rule that the root is
    // present.
    auto fail = [this] {
        FKeys.clear();
        FValues.clear();
        FOwnValues.clear();
        FStrings.clear();
        FKeys.push_back(TRegKey{});
        return LONG(ERROR_BADDB);
    };
    std::string_view text = FText;
    if (text.size() > MaxTextSize || text.find('\0') != std::string_view::npos) return fail();
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    size_t pos = 0;
    // Hands out the text up to the next '\n', or the rest of the text when the last line has no
    // line end.
    auto nextLine = [&](std::string_view& ALine) {
        if (pos >= text.size()) return false;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        ALine = text.substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    std::string_view line;
    bool header = false;
    // An index rather than a pointer, as FKeys may reallocate while it grows.
    ptrdiff_t current = -1;
    std::string decoded;
    while (nextLine(line)) {
        const std::string_view t = TrimRight(line);
        if (TrimLeft(t).empty()) continue;
        if (!header) {
            // The header must be the first line that isn't blank; even a comment line before it is
            // refused.
            if (t != "REGEDIT4") return fail();
            header = true;
            continue;
        }
        if (t[0] == ';') continue;
        if (t[0] == '[') {
            if (t.back() != ']') return fail();
            const std::string_view full = t.substr(1, t.size() - 2);
            // The root name matches in any case. A deleting section such as
            // "[-HKEY_CLASSES_ROOT\x]" is refused here because the '-' shifts the name.
            if (full.size() < RootName.size() || CompareNames(full.substr(0, RootName.size()), RootName) != 0)
                return fail();
            std::string_view rest = full.substr(RootName.size());
            TRegKey key;
            if (!rest.empty()) {
                // Without this, a longer name that merely begins with the root's name would be
                // accepted.
                if (rest[0] != '\\') return fail();
                rest.remove_prefix(1);
                if (!ValidPath(rest, key.Depth)) return fail();
            }
            key.Path = rest;
            // The values that follow are appended until the next section begins, so they form one
            // unbroken range from here, counted in Count.
            key.First = uint32_t(FValues.size());
            FKeys.push_back(key);
            current = ptrdiff_t(FKeys.size() - 1);
            continue;
        }
        if (t[0] != '@' && t[0] != '"') return fail();
        if (current < 0) return fail();
        std::string_view s = t;
        std::string_view name;
        if (s[0] == '@') {
            s.remove_prefix(1);
        } else {
            const std::string_view quoted = s;
            bool escaped = false;
            // A name spelled "" is refused: the empty name means the default value, which is
            // spelled "@".
            if (!ScanQuoted(s, &decoded, &escaped) || decoded.empty() || !ValidValueName(decoded)) return fail();
            // Without escapes the name is byte for byte what the file holds, so a view is enough;
            // otherwise the decoded text needs storage of its own.
            name = escaped ? Keep(decoded) : quoted.substr(1, decoded.size());
        }
        if (s.empty() || s[0] != '=') return fail();
        s.remove_prefix(1);
        std::string_view raw = s;
        if (IsHexForm(s)) {
            // The value runs on while its lines end in '\'.
            std::string_view last = t;
            // Takes in continuation lines, so the main loop never sees them as lines of their own.
            // A backslash on the last line of the text is an error.
            while (!last.empty() && last.back() == '\\') {
                if (!nextLine(last)) return fail();
                last = TrimRight(last);
            }
            // The view runs from the "hex" prefix to the end of the last line, line breaks
            // included, which DecodeHex expects.
            raw = text.substr(size_t(s.data() - text.data()), size_t(last.data() + last.size() - s.data()));
        }
        DWORD type = 0;
        // Only checks the form. Write later decodes without looking at the result, which relies on
        // this check.
        if (!DecodeValue(raw, type, nullptr)) return fail();
        FValues.push_back(TRegValue{name, raw});
        ++FKeys[size_t(current)].Count;
    }
    if (!header && text.find_first_not_of(" \t\r\n") != std::string_view::npos) return fail();
    return Normalize();
}

// Brings parsed keys into the image's order: sections of one key merged, values sorted and of
// one name each, every missing parent added. A file in canonical form passes through with one
// look at each key and value.
LONG TRegImage::Normalize() {
    bool sorted = true;
    // The comparison is strict, so a key named in two sections also counts as out of order and
    // goes through the merge below.
    for (size_t i = 1; i < FKeys.size() && sorted; ++i) sorted = ComparePaths(FKeys[i - 1].Path, FKeys[i].Path) < 0;
    // Out of order, a key may be named in several spellings: the first one in the file holds.
    std::unordered_map<std::string, std::string_view> firstSpelling;
    auto folded = [](std::string_view APath) {
        std::string f(APath);
        for (char& c : f) c = char(Folded(c));
        return f;
    };
    // Records every prefix too, since a parent may first be spelled inside a subkey's path. If
    // "B\x" comes before "b", the key is kept as "B". This must happen before the sort loses the
    // file order.
    if (!sorted) {
        for (const TRegKey& key : FKeys)
            for (uint32_t d = 1; d <= key.Depth; ++d) {
                const std::string_view prefix = Prefix(key.Path, d);
                firstSpelling.try_emplace(folded(prefix), prefix);
            }
        // Stability keeps the sections of one key in file order, so that SortAndMerge lets the
        // later section's data win.
        std::stable_sort(FKeys.begin(), FKeys.end(),
                         [](const TRegKey& a, const TRegKey& b) { return ComparePaths(a.Path, b.Path) < 0; });
        size_t out = 0;
        for (size_t i = 0; i < FKeys.size();) {
            size_t j = i + 1;
            while (j < FKeys.size() && ComparePaths(FKeys[i].Path, FKeys[j].Path) == 0) ++j;
            TRegKey key = FKeys[i];
            if (j - i > 1) {
                std::vector<TRegValue> merged;
                for (size_t k = i; k < j; ++k)
                    merged.insert(merged.end(), FValues.begin() + FKeys[k].First,
                                  FValues.begin() + FKeys[k].First + FKeys[k].Count);
                SortAndMerge(merged);
                FOwnValues.push_back(std::move(merged));
                key.Own = int32_t(FOwnValues.size() - 1);
            }
            FKeys[out++] = key;
            i = j;
        }
        FKeys.resize(out);
    }
    for (TRegKey& key : FKeys) {
        // Merged keys are sorted already; the others get their own list only if their values are
        // out of order or repeated.
        if (key.Own >= 0 || StrictlySorted(FValues.data() + key.First, key.Count)) continue;
        SortAndMerge(OwnValuesOf(key));
    }

    // Every parent present, the root first.
    bool complete = !FKeys.empty() && FKeys[0].Depth == 0;
    {
        std::vector<const TRegKey*> stack;
        for (size_t i = 0; i < FKeys.size() && complete; ++i) {
            while (!stack.empty() && !IsAncestor(*stack.back(), FKeys[i])) stack.pop_back();
            complete = FKeys[i].Depth == 0 ? i == 0 : !stack.empty() && stack.back()->Depth + 1 == FKeys[i].Depth;
            stack.push_back(&FKeys[i]);
        }
    }
    if (!complete) {
        std::vector<TRegKey> keys;
        keys.reserve(FKeys.size() + 1);
        // Holds indexes, unlike the stack above, because keys grows during the loop and its
        // elements may move.
        std::vector<size_t> stack;
        for (const TRegKey& key : FKeys) {
            if (keys.empty() && key.Depth != 0) {
                keys.push_back(TRegKey{});
                stack.push_back(0);
            }
            while (!stack.empty() && !IsAncestor(keys[stack.back()], key)) stack.pop_back();
            // Adds the levels between the nearest key present and this one. With only the root
            // above "A\B\C", d runs over 1 and 2 and adds "A" and "A\B", each placed before its
            // subkeys, so the order holds without another sort.
            for (uint32_t d = stack.empty() ? 1 : keys[stack.back()].Depth + 1; d < key.Depth; ++d) {
                TRegKey parent;
                parent.Path = Prefix(key.Path, d);
                parent.Depth = d;
                keys.push_back(parent);
                stack.push_back(keys.size() - 1);
            }
            keys.push_back(key);
            stack.push_back(keys.size() - 1);
        }
        if (keys.empty()) keys.push_back(TRegKey{});
        FKeys = std::move(keys);
    }
    if (!sorted)
        for (TRegKey& key : FKeys)
            if (key.Depth > 0) key.Path = firstSpelling.at(folded(key.Path));
    return ERROR_SUCCESS;
}

ptrdiff_t TRegImage::Find(std::string_view APath) const {
    auto it = std::lower_bound(FKeys.begin(), FKeys.end(), APath,
                               [](const TRegKey& k, std::string_view p) { return ComparePaths(k.Path, p) < 0; });
    return it != FKeys.end() && ComparePaths(it->Path, APath) == 0 ? it - FKeys.begin() : -1;
}

// An empty or invalid path changes nothing and is reported only by ACreated staying false. Parents
// are inserted before their subkeys, so the rule that parents are present holds after every step.
void TRegImage::Create(std::string_view APath, bool& ACreated) {
    ACreated = false;
    uint32_t depth = 0;
    if (APath.empty() || !ValidPath(APath, depth)) return;
    std::string_view kept;
    for (uint32_t d = 1; d <= depth; ++d) {
        std::string_view prefix = Prefix(APath, d);
        if (Find(prefix) >= 0) continue;
        // The path is copied once, when the first missing level turns up, and all new keys share
        // that copy. The caller's text needn't outlive the call.
        if (kept.empty()) kept = Keep(std::string(APath));
        TRegKey key;
        key.Path = kept.substr(0, prefix.size());
        key.Depth = d;
        auto at = std::lower_bound(FKeys.begin(), FKeys.end(), key.Path,
                                   [](const TRegKey& k, std::string_view p) { return ComparePaths(k.Path, p) < 0; });
        FKeys.insert(at, key);
        ACreated = true;
        FDirty = true;
    }
}

bool TRegImage::HasChildren(size_t AIndex) const {
    // In depth-first order a first subkey stands right behind its parent, so one look at the next
    // key decides.
    return AIndex + 1 < FKeys.size() && IsAncestor(FKeys[AIndex], FKeys[AIndex + 1]);
}

void TRegImage::Erase(size_t AIndex) {
    // A value list the key owned stays in FOwnValues, because the other keys refer to their lists
    // by position.
    FKeys.erase(FKeys.begin() + ptrdiff_t(AIndex));
    FDirty = true;
}

bool TRegImage::Query(size_t AIndex, std::string_view AName, DWORD& AType, std::string& AData) const {
    size_t count = 0;
    const TRegValue* values = ValuesOf(FKeys[AIndex], count);
    const size_t at = FindValue(values, count, AName);
    return at < count && DecodeValue(values[at].Raw, AType, &AData);
}

void TRegImage::Set(size_t AIndex, std::string_view AName, DWORD AType, std::string_view AData) {
    TRegKey& key = FKeys[AIndex];
    size_t count = 0;
    const TRegValue* values = ValuesOf(key, count);
    const size_t at = FindValue(values, count, AName);
    if (at < count) {
        DWORD type = 0;
        std::string data;
        // Compares decoded bytes, not text, so a DWORD of 42 stored as "dword:0000002A" counts as
        // unchanged despite its capital digit, and the image isn't marked dirty. The same bytes
        // under another type are a change.
        if (DecodeValue(values[at].Raw, type, &data) && type == AType && data == AData) return;
    }
    std::string raw;
    TStringOut out{raw};
    AppendData(out, AType, AData);
    std::vector<TRegValue>& own = OwnValuesOf(key);
    // The position found earlier still fits, as copying the values into an own list keeps their
    // order.
    if (at < count) {
        own[at].Raw = Keep(std::move(raw));
    } else {
        const std::string_view name = Keep(std::string(AName));
        const std::string_view rawKept = Keep(std::move(raw));
        auto it = std::lower_bound(own.begin(), own.end(), name, [](const TRegValue& v, std::string_view n) {
            return CompareNames(v.Name, n) < 0;
        });
        // Inserting at the lower bound keeps the list sorted for FindValue.
        own.insert(it, TRegValue{name, rawKept});
    }
    FDirty = true;
}

void TRegImage::Write(TTextSink& ASink) const {
    TSinkOut out{ASink};
    out.Append("REGEDIT4\n\n");
    std::vector<std::string_view> names;  // the spelling of each component of the current path
    std::string data;
    for (const TRegKey& key : FKeys) {
        size_t count = 0;
        const TRegValue* values = ValuesOf(key, count);
        if (key.Depth > 0) {
            // Cuts the list back to the parent's components and adds this key's own name. Each
            // ancestor is therefore written as its own key spells it, even if this key's path
            // spells it differently. This needs every parent to come first.
            names.resize(key.Depth - 1);
            names.push_back(LastName(key.Path));
        } else if (count == 0) {
            // A root without values gets no section; any other key is written even when empty, or
            // it would be lost on reading.
            continue;
        }
        out.Append("[");
        out.Append(RootName);
        for (std::string_view name : names) {
            out.Append("\\");
            out.Append(name);
        }
        out.Append("]\n");
        for (size_t i = 0; i < count; ++i) {
            if (values[i].Name.empty())
                out.Append("@");
            else
                AppendQuoted(out, values[i].Name);
            out.Append("=");
            const std::string_view raw = values[i].Raw;
            // ScanQuoted lets 0x7F through but QuotableString doesn't, so a string holding it is
            // decoded and written as "hex(1):". Hex and dword values take that path too, which
            // brings their digits, spacing and line breaks to one form.
            if (raw[0] == '"' && raw.find('\x7F') == std::string_view::npos) {
                // A quoted string reads back to text the writer quotes the same way again.
                out.Append(raw);
            } else {
                DWORD type = 0;
                DecodeValue(raw, type, &data);  // checked when it was read or made
                AppendData(out, type, data);
            }
            out.Append("\n");
        }
        out.Append("\n");
    }
}

std::string TRegImage::Text() const {
    struct TStringSink final : TTextSink {
        std::string Text;
        void Append(std::string_view APiece) override { Text.append(APiece); }
    } sink;
    Write(sink);
    // The move is explicit because a member of a local object isn't moved from implicitly on
    // return.
    return std::move(sink.Text);
}

} // namespace sonvar::registry_detail
