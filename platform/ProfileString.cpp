/*
 * Looks up one value in INI text by loading the whole file, splitting it into sections and keys,
 * and scanning the result for a match. GetPrivateProfileStringA drives the path: ReadProfileFile
 * fills a string, ParseProfileText splits it, and CopyOut puts the value found, or the default,
 * into the caller's buffer. Nothing is kept between calls, so a lookup pays for a full read and
 * parse. The parsed sections own copies of their text and do not depend on the buffer they came
 * from.
 */
#include "platform/ProfileString.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string FoldCase(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = AsciiLower(c);
    return r;
}

std::string_view Unquote(std::string_view v) {
    // The length test keeps a value of one lone quote as it is; otherwise that character would
    // match itself as both front and back.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// Copies AText into AReturned as the service's contract says; returns the count copied.
uint32_t CopyOut(std::string_view AText, char* AReturned, uint32_t ASize) {
    if (AReturned == nullptr || ASize == 0) return 0;
    // ASize - 1 cannot wrap, since zero was turned away above. With ASize 4 and the text "hello",
    // n is 3: the buffer gets "hel" and the NUL lands at index 3.
    const size_t n = AText.size() < size_t(ASize - 1) ? AText.size() : size_t(ASize - 1);
    if (n > 0) std::memcpy(AReturned, AText.data(), n);
    AReturned[n] = '\0';
    return uint32_t(n);
}

}  // namespace

std::vector<TProfileSection> ParseProfileText(std::string_view AText) {
    // The casts matter where char is signed: a raw 0xFF byte would then compare as -1 and never
    // match.
    if (AText.size() >= 2 && ((uint8_t(AText[0]) == 0xFF && uint8_t(AText[1]) == 0xFE) ||
                              (uint8_t(AText[0]) == 0xFE && uint8_t(AText[1]) == 0xFF)))
        return {};
    if (AText.size() >= 3 && uint8_t(AText[0]) == 0xEF && uint8_t(AText[1]) == 0xBB && uint8_t(AText[2]) == 0xBF)
        AText.remove_prefix(3);
    if (const size_t nul = AText.find('\0'); nul != std::string_view::npos) AText = AText.substr(0, nul);

    std::vector<TProfileSection> sections;
    std::unordered_map<std::string, size_t> sectionIndex;                 // folded name -> index
    // Runs parallel to sections: entry i maps folded key names to positions in sections[i].Keys,
    // so both vectors must grow together.
    std::vector<std::unordered_map<std::string, size_t>> keyIndex;        // per section
    ptrdiff_t current = -1;                                               // no section yet

    size_t pos = 0;
    while (pos < AText.size()) {
        size_t end = pos;
        while (end < AText.size() && AText[end] != '\n' && AText[end] != '\r') ++end;
        const std::string_view line = Trim(AText.substr(pos, end - pos));
        pos = end;
        // Stepping past the terminator is what moves the loop on at an empty line.
        if (pos < AText.size()) pos += (AText[pos] == '\r' && pos + 1 < AText.size() && AText[pos + 1] == '\n') ? 2 : 1;

        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos) {
                current = -1;
                continue;
            }
            const std::string_view name = Trim(line.substr(1, close - 1));
            std::string folded = FoldCase(name);
            // A name already present keeps its entry, so after "[A]" a later "[a]" yields the
            // first index and its keys are appended there.
            auto [it, added] = sectionIndex.emplace(std::move(folded), sections.size());
            if (added) {
                sections.push_back(TProfileSection{std::string(name), {}});
                keyIndex.emplace_back();
            }
            current = ptrdiff_t(it->second);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || current < 0) continue;
        const std::string_view key = Trim(line.substr(0, eq));
        if (key.empty()) continue;
        // Trimming comes before unquoting, so blanks inside the quotes survive.
        const std::string_view value = Unquote(Trim(line.substr(eq + 1)));
        auto& keys = keyIndex[size_t(current)];
        // The insert succeeds only for a key new to this section; a repeat is dropped here.
        if (keys.emplace(FoldCase(key), sections[size_t(current)].Keys.size()).second)
            sections[size_t(current)].Keys.push_back(TProfileKey{std::string(key), std::string(value)});
    }
    return sections;
}

bool ReadProfileFile(const char* AFileName, std::string& AText) {
    AText.clear();
    if (AFileName == nullptr || *AFileName == '\0') return false;
    // Non-blocking open, so that a FIFO or device named as a profile cannot hang the caller.
    const int fd = ::open(AFileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The size is checked before it is used to allocate the buffer.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= MaxProfileFileSize;
    if (ok) {
        AText.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < AText.size()) {
            const ssize_t r = ::read(fd, AText.data() + got, AText.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
        }
        AText.resize(got);  // a file that shrank meanwhile is read as far as it goes
    }
    ::close(fd);
    if (!ok) AText.clear();
    return ok;
}

uint32_t GetPrivateProfileStringA(const char* ASection, const char* AKey, const char* ADefault,
                                  char* AReturned, uint32_t ASize, const char* AFileName) {
    std::string_view fallback = ADefault ? std::string_view(ADefault) : std::string_view();
    while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);

    std::string text;
    if (ASection == nullptr || AKey == nullptr || !ReadProfileFile(AFileName, text))
        return CopyOut(fallback, AReturned, ASize);

    const std::string section = FoldCase(ASection);
    const std::string key = FoldCase(AKey);
    // The loop keeps the returned vector alive until it ends, so k.Value is still valid while
    // CopyOut reads it.
    for (const TProfileSection& s : ParseProfileText(text)) {
        if (FoldCase(s.Name) != section) continue;
        for (const TProfileKey& k : s.Keys)
            if (FoldCase(k.Name) == key) return CopyOut(k.Value, AReturned, ASize);
        break;  // sections of one name are merged, so there is no second one
    }
    return CopyOut(fallback, AReturned, ASize);
}
