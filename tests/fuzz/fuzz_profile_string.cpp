// The profile-string service on arbitrary file bytes: the parse keeps its invariants, and every
// lookup answers within the caller's buffer with what the parse saw.
#include "platform/ProfileString.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_profile_string: %s\n", what);
    std::abort();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool SameFolded(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

void CheckName(const std::string& s, bool mayBeEmpty) {
    if (!mayBeEmpty && s.empty()) Fail("empty key");
    if (!s.empty() && (IsBlank(s.front()) || IsBlank(s.back()))) Fail("name not trimmed");
    if (s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) Fail("line break or NUL in a name");
}

// The scratch file the service reads; removed when the fuzzer exits.
struct TScratchFile {
    std::string Path;
    TScratchFile() {
        const char* dir = std::getenv("TMPDIR");
        Path = std::string(dir && *dir ? dir : "/tmp") + "/sonvar_fuzz_ps_" + std::to_string(::getpid()) + ".ini";
    }
    ~TScratchFile() { std::remove(Path.c_str()); }
};

const std::string& FilePath() {
    static const TScratchFile file;
    return file.Path;
}

// One lookup through a heap buffer of exactly ASize bytes, so ASan sees any write past it.
std::string Lookup(const char* ASection, const char* AKey, uint32_t ASize) {
    std::unique_ptr<char[]> buffer(new char[ASize ? ASize : 1]);
    const uint32_t n = GetPrivateProfileStringA(ASection, AKey, "<none>", buffer.get(), ASize, FilePath().c_str());
    if (ASize == 0) {
        if (n != 0) Fail("count for a zero-size buffer");
        return {};
    }
    if (n > ASize - 1) Fail("count beyond the buffer");
    if (buffer[n] != '\0') Fail("result not terminated");
    return std::string(buffer.get(), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto sections = ParseProfileText(text);

    size_t keyCount = 0;
    for (size_t i = 0; i < sections.size(); ++i) {
        CheckName(sections[i].Name, true);
        for (size_t j = 0; j < i; ++j)
            if (SameFolded(sections[i].Name, sections[j].Name)) Fail("section listed twice");
        for (size_t k = 0; k < sections[i].Keys.size(); ++k) {
            const TProfileKey& key = sections[i].Keys[k];
            CheckName(key.Name, false);
            if (key.Value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) Fail("line break in a value");
            for (size_t m = 0; m < k; ++m)
                if (SameFolded(key.Name, sections[i].Keys[m].Name)) Fail("key listed twice");
            ++keyCount;
        }
    }
    if (keyCount > size) Fail("more keys than bytes");

    FILE* f = std::fopen(FilePath().c_str(), "wb");
    if (!f) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written) return 0;

    // The service agrees with the parse for the first keys, with a buffer size taken from the input.
    const uint32_t bufferSize = size ? uint32_t(data[0]) * 9u : 2048u;
    int budget = 8;
    for (const auto& s : sections) {
        for (const auto& k : s.Keys) {
            if (--budget < 0) break;
            const std::string want = bufferSize ? k.Value.substr(0, bufferSize - 1) : std::string();
            if (Lookup(s.Name.c_str(), k.Name.c_str(), bufferSize) != want) Fail("service disagrees with the parse");
        }
    }
    // Names a voice profile asks for, present or not.
    (void)Lookup("Equalizer", "Band0", 2048);
    (void)Lookup("Clipper", "Enabled", 2048);
    return 0;
}
