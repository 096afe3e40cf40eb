/*
 * Checks the profile parser and GetPrivateProfileStringA against fixture files and against small
 * profiles written on the spot. The golden test parses each fixture, compares a text dump with the
 * .dump file beside it, then asks the service for each parsed value, so parser and service have to
 * agree. Lookup is the usual way to the service: it puts a guard byte behind the buffer and checks
 * it on each call. Tests that need files of their own use ProfileStringFile, which creates a
 * directory per test and removes it afterwards.
 */
#include "platform/ProfileString.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const fs::path kIniDir = fs::path(SONVAR_TEST_DATA) / "ini";

// Binary mode keeps line ends and zero bytes as they are on disk, so the parser sees the exact
// bytes. A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One "[name]" line per section, one "key=value" line per key; control bytes, bytes above 126 and
// the backslash are written as \xNN so that the dumps stay plain text.
std::string Escape(const std::string& s) {
    std::string r;
    // The unsigned type matters for bytes above 127: a negative char would be widened and printed
    // as FFFFFFE9 instead of E9.
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            r += hex;
        } else {
            r += char(c);
        }
    }
    return r;
}

std::string Dump(const std::vector<TProfileSection>& sections) {
    std::string r;
    for (const auto& s : sections) {
        r += "[" + Escape(s.Name) + "]\n";
        for (const auto& k : s.Keys) r += Escape(k.Name) + "=" + Escape(k.Value) + "\n";
    }
    return r;
}

// Only ASCII letters change case: "Band4" becomes "bAND4", while bytes above 127 stay as they are
// and so have to match exactly in a lookup.
std::string Flip(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
}

std::string Lookup(const char* section, const char* key, const char* def, const std::string& file,
                   uint32_t size = 2048, uint32_t* count = nullptr) {
    std::string buffer(size + 1, '#');  // one spare byte shows a write past ASize
    const uint32_t n = GetPrivateProfileStringA(section, key, def, buffer.data(), size, file.c_str());
    if (count) *count = n;
    EXPECT_EQ(buffer[size], '#') << "wrote past the buffer";
    // With size 0 there is no room even for a terminator; the guard then sits at index 0 and was
    // checked just above.
    if (size == 0) return {};
    // The returned count leaves out the terminator, so the terminator has to stand exactly at
    // index n.
    EXPECT_EQ(buffer[n], '\0');
    return buffer.substr(0, n);
}

class ProfileStringFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, the test name keeps tests of one run apart.
        FDir = fs::temp_directory_path() / ("sonvar_ps_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(FDir);
    }
    void TearDown() override { fs::remove_all(FDir); }
    std::string Write(const std::string& name, const std::string& text) {
        const fs::path p = FDir / name;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the caller gets the path.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    fs::path FDir;
};

}  // namespace

// Every fixture under tests/data/ini: the parsed view matches the dump beside it, and the service
// returns each dumped value for the section and key in flipped case, truncated to the buffer.
TEST(ProfileStringGolden, FixturesMatchTheirDumps) {
    std::vector<fs::path> inputs;
    for (const auto& e : fs::directory_iterator(kIniDir))
        if (e.path().extension() == ".ini") inputs.push_back(e.path());
    // Directory order is unspecified; sorting keeps the order of failure messages stable.
    std::sort(inputs.begin(), inputs.end());
    // Without this check a nearly empty directory would let the loop pass with little or nothing
    // compared.
    ASSERT_GE(inputs.size(), 9u) << "fixtures missing in " << kIniDir;

    for (const fs::path& in : inputs) {
        SCOPED_TRACE(in.filename().string());
        fs::path expected = in;
        expected.replace_extension(".dump");
        ASSERT_TRUE(fs::exists(expected));
        const auto sections = ParseProfileText(ReadAll(in));
        EXPECT_EQ(Dump(sections), ReadAll(expected));

        for (const auto& s : sections) {
            for (const auto& k : s.Keys) {
                // Lookup offers 2048 bytes by default, one of which goes to the terminator, so at
                // most 2047 characters come back.
                const std::string want = k.Value.substr(0, 2047);
                // One name can return only one value, so a section and key that were parsed twice
                // with different values would fail here.
                EXPECT_EQ(Lookup(Flip(s.Name).c_str(), Flip(k.Name).c_str(), "dflt", in.string()), want)
                    << "[" << s.Name << "] " << k.Name;
            }
        }
    }
}

TEST(ProfileStringGolden, LookupsThatTheDumpsCannotShow) {
    const std::string basic = (kIniDir / "basic.ini").string();
    const std::string malformed = (kIniDir / "malformed.ini").string();
    const std::string longIni = (kIniDir / "long.ini").string();
    struct Case {
        // A reference is enough even for the paths built inside the table: brace initialization
        // extends the life of those temporaries to that of the array.
        const std::string& file;
        const char* section;
        const char* key;
        const char* want;
    } cases[] = {
        {basic, "Equalizer", "orphan", "D"},        // keys before the first section belong to none
        {basic, "", "orphan", "D"},
        {basic, "Equalizer", "just some words", "D"},
        {basic, "Equalizer", "Band4", ""},          // present but empty is not missing
        {basic, "Filter", "Band0", "D"},            // keys do not leak between sections
        {malformed, "Broken", "Lost", "D"},         // a header without ']' opens nothing
        {malformed, "", "EmptyName", "3"},
        {malformed, "Good", "Kept", "2"},
        {(kIniDir / "nul.ini").string(), "A", "After", "D"},
        {(kIniDir / "utf16.ini").string(), "A", "Key", "D"},
        {longIni, "L", "Next", "1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Lookup(c.section, c.key, "D", c.file), c.want) << c.file << " [" << c.section << "] " << c.key;

    uint32_t n = 0;
    const std::string value = Lookup("L", "Value", "", longIni, 2048, &n);
    EXPECT_EQ(n, 2047u);
    EXPECT_EQ(value.size(), 2047u);
    EXPECT_EQ(value.substr(0, 3), "abc");
}

TEST_F(ProfileStringFile, DefaultsWhenFileSectionOrKeyIsMissing) {
    const std::string file = Write("p.ini", "[S]\nK=v\n");
    const std::string missing = (FDir / "nope.ini").string();
    struct Case {
        const char* section;
        const char* key;
        const char* def;
        const std::string& file;
        const char* want;
    } cases[] = {
        {"S", "K", "d", file, "v"},
        {"s", "k", "d", file, "v"},
        {"S", "K", "d", missing, "d"},
        {"T", "K", "d", file, "d"},
        {"S", "L", "d", file, "d"},
        {"S", "L", "d  ", file, "d"},    // trailing spaces of the default go
        {"S", "L", "  d", file, "  d"},  // leading ones stay
        {"S", "L", nullptr, file, ""},
        {nullptr, "K", "d", file, "d"},
        {"S", nullptr, "d", file, "d"},
        {"S", "K", "d", FDir.string(), "d"},  // a directory is no profile
        {"S", "K", "d", "", "d"},
    };
    // Streaming a null char pointer is undefined, so the failure message replaces null names with
    // a text.
    for (const Case& c : cases)
        EXPECT_EQ(Lookup(c.section, c.key, c.def, c.file), c.want)
            << (c.section ? c.section : "(null)") << "/" << (c.key ? c.key : "(null)") << " in " << c.file;
}

TEST_F(ProfileStringFile, BufferSizesAndNullBuffer) {
    const std::string file = Write("p.ini", "[S]\nK=abcdef\n");
    struct Case {
        uint32_t size;
        const char* want;
        uint32_t count;
    } cases[] = {{7, "abcdef", 6}, {6, "abcde", 5}, {2, "a", 1}, {1, "", 0}, {0, "", 0}};
    // Size 7 just holds six characters and the terminator, 6 cuts the value to five, 1 leaves room
    // for the terminator alone, and 0 stores nothing.
    for (const Case& c : cases) {
        uint32_t n = 99;
        EXPECT_EQ(Lookup("S", "K", "", file, c.size, &n), c.want) << c.size;
        EXPECT_EQ(n, c.count) << c.size;
    }
    // Called directly because Lookup supplies a real buffer; a null one gives 0 although the size
    // is 10.
    EXPECT_EQ(GetPrivateProfileStringA("S", "K", "", nullptr, 10, file.c_str()), 0u);
    // The default is truncated the same way.
    uint32_t n = 0;
    EXPECT_EQ(Lookup("S", "X", "defaults", file, 4, &n), "def");
    EXPECT_EQ(n, 3u);
}

TEST_F(ProfileStringFile, FifoAndOversizedFileAreNotRead) {
    const std::string fifo = (FDir / "fifo.ini").string();
    // The test stops if the FIFO cannot be made, since a missing file would also give the default
    // and prove nothing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Lookup("S", "K", "d", fifo), "d");  // returns at once: nobody will ever write to it

    const std::string big = Write("big.ini", "[S]\nK=v\n");
    fs::resize_file(big, MaxProfileFileSize + 1);  // sparse, so cheap
    EXPECT_EQ(Lookup("S", "K", "d", big), "d");
    // The limit itself is still accepted, one byte more is not. The added part reads as zero
    // bytes, which must not disturb the key in front of them.
    fs::resize_file(big, MaxProfileFileSize);
    EXPECT_EQ(Lookup("S", "K", "d", big), "v");
}
