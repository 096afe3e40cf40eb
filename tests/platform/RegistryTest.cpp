// The file-backed registry: key/value operations, the canonical text, failures while writing,
// concurrent writers and malformed files.
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using sonvar::registry_detail::FailNextWriteAt;
using sonvar::registry_detail::ParseRegistryText;
using sonvar::registry_detail::WriteStep;

namespace {

// Runs the registry calls against a private file, found through the SONVAR_REGISTRY variable, and
// checks both the return codes and the bytes on disk. A fixture test starts with no file at all.
// SetString and Get go through the registry calls and close their handle again, while Slurp and
// Spit go round them and touch the file directly, so a test can compare what the calls report with
// what was stored. Some tests arm a write failure or fork other processes that share the file. The
// last suite needs no file and hands text straight to the parser.
class RegistryTest : public ::testing::Test {
protected:
    fs::path Dir;
    // Lies in a folder of its own below Dir, so whatever else turns up beside it was left by the
    // registry code.
    fs::path File;

    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/sonvar-reg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        File = Dir / "sub dir" / "registry.reg"; // a folder that does not exist yet
        // Set before the first registry call of the test; processes forked later inherit it.
        setenv("SONVAR_REGISTRY", File.c_str(), 1);
    }
    void TearDown() override {
        // A failure that was armed but not reached would otherwise strike the next test.
        FailNextWriteAt(WriteStep::None);
        unsetenv("SONVAR_REGISTRY");
        // With an error code to fill, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }

    // Reads in binary mode, so CRLF and NUL bytes come back as stored. A missing file gives an
    // empty string.
    static std::string Slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Replaces the whole file. The folder is created first, because a test may call this before
    // the registry has made one. The stream is a temporary, closed at the end of its statement, so
    // the text is on file when the next call reads it.
    static void Spit(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Creates the key if it is missing, so callers need no separate create step. A null name means
    // the default value. The code returned is that of the first step that failed.
    static LONG SetString(const char* key, const char* name, const std::string& value) {
        HKEY h = nullptr;
        LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                  nullptr, &h, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        // The size counts the terminating NUL: "abc" is stored as four bytes. Sz builds the same
        // form for comparisons.
        rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            DWORD(value.size() + 1));
        // The handle is closed even if setting the value failed; rc still carries that failure.
        RegCloseKey(h);
        return rc;
    }
    // The value's bytes, or nullopt with the error in *rcOut.
    static std::optional<std::string> Get(const char* key, const char* name, LONG* rcOut = nullptr,
                                          DWORD* typeOut = nullptr) {
        HKEY h = nullptr;
        LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h);
        std::optional<std::string> out;
        if (rc == ERROR_SUCCESS) {
            DWORD size = 0, type = 0;
            // The first call passes no buffer and learns the size, the second fetches that many
            // bytes. For the string "x" the size is 2, terminator included.
            rc = RegQueryValueExA(h, name, nullptr, &type, nullptr, &size);
            if (rc == ERROR_SUCCESS) {
                std::string buf(size, '\0');
                rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
                if (rc == ERROR_SUCCESS) out = buf.substr(0, size);
                // Filled in as soon as the size query has succeeded, whatever the second query
                // returns.
                if (typeOut) *typeOut = type;
            }
            RegCloseKey(h);
        }
        if (rcOut) *rcOut = rc;
        return out;
    }
    // Adds the terminator that string values carry in the registry: Sz("x") is two bytes long.
    static std::string Sz(const std::string& s) { return s + std::string(1, '\0'); }

    // What a server's registration writes, in the order it writes it.
    static void Register() {
        const char* clsid = "CLSID\\{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}";
        std::string k = clsid;
        ASSERT_EQ(SetString(clsid, nullptr, "SonvarizerX Object"), ERROR_SUCCESS);
        ASSERT_EQ(SetString((k + "\\InprocServer32").c_str(), nullptr, "/opt/my lib/Sonvar.so"), ERROR_SUCCESS);
        ASSERT_EQ(SetString((k + "\\InprocServer32").c_str(), "ThreadingModel", "Apartment"), ERROR_SUCCESS);
        ASSERT_EQ(SetString("Sonvar.SonvarizerX", nullptr, "SonvarizerX Object"), ERROR_SUCCESS);
        ASSERT_EQ(SetString("Sonvar.SonvarizerX\\Clsid", nullptr, "{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}"),
                  ERROR_SUCCESS);
        ASSERT_EQ(SetString((k + "\\ProgID").c_str(), nullptr, "Sonvar.SonvarizerX"), ERROR_SUCCESS);
    }
    // The registry file and its lock file are expected; another name, such as that of a temporary
    // file, counts as left over. The folder must exist already, since the iterator throws
    // otherwise.
    std::vector<std::string> StrayFiles() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(File.parent_path())) {
            std::string n = e.path().filename().string();
            if (n != "registry.reg" && n != "registry.reg.lock") out.push_back(n);
        }
        return out;
    }
};

// One operation of a scripted session and the result it must give.
struct Op {
    // Create, Open and Delete use the key alone; their name and value stay null in the table.
    enum Kind { Create, Open, Set, Query, Delete } kind;
    const char* key;
    const char* name;  // value name (Set, Query)
    // A Query with a null value checks the return code and nothing else.
    const char* value; // Set: the string; Query: the expected string
    LONG rc;
};

// The rows form one session and depend on those before them. For example, Alpha\Beta can first be
// deleted after its subkey Gamma has gone, so moving a row can change the codes that later rows
// expect.
TEST_F(RegistryTest, OperationsInSequence) {
    const Op ops[] = {
        {Op::Open, "A", nullptr, nullptr, ERROR_FILE_NOT_FOUND},       // missing file: empty registry
        {Op::Query, "A", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
        {Op::Create, "Alpha\\Beta\\Gamma", nullptr, nullptr, ERROR_SUCCESS}, // parents created
        {Op::Open, "alpha\\BETA", nullptr, nullptr, ERROR_SUCCESS},    // case-blind
        {Op::Open, "Alpha\\Beta\\", nullptr, nullptr, ERROR_SUCCESS},  // trailing '\' tolerated
        {Op::Query, "Alpha", nullptr, nullptr, ERROR_FILE_NOT_FOUND},  // no default value yet
        {Op::Set, "Alpha", nullptr, "first", ERROR_SUCCESS},
        {Op::Set, "ALPHA", "", "second", ERROR_SUCCESS},              // "" is the default as well
        {Op::Query, "alpha", nullptr, "second", ERROR_SUCCESS},
        {Op::Set, "Alpha", "Name", "x", ERROR_SUCCESS},
        {Op::Query, "Alpha", "NAME", "x", ERROR_SUCCESS},
        {Op::Query, "Alpha", "Other", nullptr, ERROR_FILE_NOT_FOUND},
        {Op::Delete, "Alpha\\Beta", nullptr, nullptr, ERROR_ACCESS_DENIED}, // has a subkey
        {Op::Delete, "Alpha\\Nope", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
        {Op::Delete, "", nullptr, nullptr, ERROR_ACCESS_DENIED},            // the root itself
        {Op::Delete, "ALPHA\\beta\\GAMMA", nullptr, nullptr, ERROR_SUCCESS},
        {Op::Open, "Alpha\\Beta\\Gamma", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
        {Op::Delete, "Alpha\\Beta", nullptr, nullptr, ERROR_SUCCESS},
        {Op::Query, "Alpha", "name", "x", ERROR_SUCCESS},                  // the parent keeps its values
        {Op::Create, "\\Lead", nullptr, nullptr, ERROR_BAD_PATHNAME},
        {Op::Create, "A\\\\B", nullptr, nullptr, ERROR_BAD_PATHNAME},
        {Op::Create, "Bad\nName", nullptr, nullptr, ERROR_INVALID_PARAMETER},
        {Op::Open, "Alpha\\Beta", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
    };
    for (size_t i = 0; i < std::size(ops); ++i) {
        const Op& op = ops[i];
        SCOPED_TRACE(testing::Message() << "op " << i << " key " << op.key);
        // Reset for every row, so that a handle from an earlier row cannot satisfy the check after
        // the switch.
        HKEY h = nullptr;
        switch (op.kind) {
        case Op::Create:
            EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, op.key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), op.rc);
            break;
        case Op::Open: EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, op.key, 0, KEY_READ, &h), op.rc); break;
        case Op::Set: EXPECT_EQ(SetString(op.key, op.name, op.value), op.rc); break;
        case Op::Delete: EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, op.key), op.rc); break;
        case Op::Query: {
            LONG rc;
            auto v = Get(op.key, op.name, &rc);
            EXPECT_EQ(rc, op.rc);
            // Compares with the terminator included, since that is what SetString stored.
            if (op.value) {
                ASSERT_TRUE(v.has_value());
                EXPECT_EQ(*v, Sz(op.value));
            }
            break;
        }
        }
        // A handle must come back exactly when a Create or Open was meant to succeed. A Create
        // that ends in ERROR_BAD_PATHNAME, for instance, has to leave it null.
        EXPECT_EQ(h == nullptr, op.rc != ERROR_SUCCESS || (op.kind != Op::Create && op.kind != Op::Open));
        if (h) {
            EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
        }
    }
}

TEST_F(RegistryTest, CanonicalTextKeepsFirstSpellingAndEscapes) {
    // Zeta itself gets no value, yet the expected text has a section for it: a parent created
    // along the way is written out too.
    ASSERT_EQ(SetString("Zeta\\Sub", nullptr, "z"), ERROR_SUCCESS);
    ASSERT_EQ(SetString("alpha", "Path", "C:\\dir \"quoted\""), ERROR_SUCCESS);
    // Reaches the key first written as "alpha" and adds its default value; the section keeps the
    // first spelling.
    ASSERT_EQ(SetString("ALPHA", nullptr, "d"), ERROR_SUCCESS);
    ASSERT_EQ(SetString("Alpha", "PATH", "again \\"), ERROR_SUCCESS); // spelling stays "Path"
    ASSERT_EQ(SetString("beta", "", "b"), ERROR_SUCCESS);
    // Keys are sorted without regard to case, which puts Zeta after beta although a capital Z has
    // the smaller character code. The default value, written as @, comes before the named ones
    // even though it was set later.
    EXPECT_EQ(Slurp(File), "REGEDIT4\n"
                           "\n"
                           "[HKEY_CLASSES_ROOT\\alpha]\n"
                           "@=\"d\"\n"
                           "\"Path\"=\"again \\\\\"\n"
                           "\n"
                           "[HKEY_CLASSES_ROOT\\beta]\n"
                           "@=\"b\"\n"
                           "\n"
                           "[HKEY_CLASSES_ROOT\\Zeta]\n"
                           "\n"
                           "[HKEY_CLASSES_ROOT\\Zeta\\Sub]\n"
                           "@=\"z\"\n"
                           "\n");
}

TEST_F(RegistryTest, ValuesOfEveryKindReadBackExactly) {
    struct Case {
        const char* name;
        DWORD type;
        // A std::string with an explicit length, because some of the data contains NUL bytes or
        // lacks a terminator.
        std::string data;
        // The short form is used where it can give back the same bytes. A string with a newline or
        // without its terminator goes out as hex(1), and a REG_DWORD of two bytes as hex(4). The
        // four bytes 78 56 34 12 are little-endian and read dword:12345678.
        const char* line; // how the file carries it
    } cases[] = {
        {"sz", REG_SZ, Sz("plain \"text\" \\ with tab\t"), "\"sz\"=\"plain \\\"text\\\" \\\\ with tab\t\""},
        {"newline", REG_SZ, Sz("two\nlines"), "\"newline\"=hex(1):74,77,6f,0a,6c,69,6e,65,73,00"},
        {"unterminated", REG_SZ, "abc", "\"unterminated\"=hex(1):61,62,63"},
        {"empty", REG_SZ, "", "\"empty\"=hex(1):"},
        {"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4), "\"dword\"=dword:12345678"},
        {"short dword", REG_DWORD, "ab", "\"short dword\"=hex(4):61,62"},
        {"binary", REG_BINARY, std::string("\x00\xff\x10", 3), "\"binary\"=hex:00,ff,10"},
        {"expand", REG_EXPAND_SZ, Sz("%HOME%"), "\"expand\"=hex(2):25,48,4f,4d,45,25,00"},
    };
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Kinds", 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_SUCCESS);
    // Passes the exact size of the data and adds no terminator, unlike SetString, so the
    // unterminated and empty cases reach the registry as they are.
    for (const Case& c : cases)
        ASSERT_EQ(RegSetValueExA(h, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()), DWORD(c.data.size())),
                  ERROR_SUCCESS) << c.name;
    RegCloseKey(h);
    std::string text = Slurp(File);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The newlines on both sides make the search match a whole line, not a piece of a longer
        // one.
        EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << text;
        DWORD type = 0;
        auto v = Get("Kinds", c.name, nullptr, &type);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, c.data);
        EXPECT_EQ(type, c.type);
    }
    std::string canonical;
    // Reading the written text and writing it again must give the same bytes, so the form on disk
    // is already the canonical one.
    ASSERT_EQ(ParseRegistryText(text, &canonical), ERROR_SUCCESS);
    EXPECT_EQ(canonical, text);
}

TEST_F(RegistryTest, QueryBufferRules) {
    ASSERT_EQ(SetString("K", "v", "12345"), ERROR_SUCCESS);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "K", 0, KEY_READ, &h), ERROR_SUCCESS);
    // Three bytes are too few for "12345", which takes six with its terminator.
    DWORD type = 0, size = 3;
    BYTE buf[16] = {};
    EXPECT_EQ(RegQueryValueExA(h, "v", nullptr, &type, buf, &size), ERROR_MORE_DATA);
    // The size is passed in as the capacity and comes back as the number of bytes needed.
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(buf[0], 0); // nothing copied into a short buffer
    // The failed call has overwritten size with 6, so the capacity must be set again before the
    // next one.
    size = sizeof buf;
    EXPECT_EQ(RegQueryValueExA(h, "v", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "12345");
    // A buffer whose capacity is not given is refused.
    EXPECT_EQ(RegQueryValueExA(h, "v", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(h, "v", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS); // exists
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST_F(RegistryTest, HandlesAreChecked) {
    HKEY h = nullptr, sub = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Parent\\Child", 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // A handle names its key: subkeys are relative to it.
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(h, "Grand", 0, nullptr, 0, KEY_WRITE, nullptr, &sub, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    RegCloseKey(sub);
    // The other spelling finds the same key, so it is opened and not created a second time. This
    // handle stays open for the deletion that follows.
    ASSERT_EQ(RegCreateKeyExA(h, "GRAND", 0, nullptr, 0, KEY_WRITE, nullptr, &sub, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(RegDeleteKeyA(h, "Grand"), ERROR_SUCCESS);
    // The key behind the open handle sub is gone.
    const BYTE one[] = "1";
    EXPECT_EQ(RegSetValueExA(sub, nullptr, 0, REG_SZ, one, 2), ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryValueExA(sub, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    // A handle whose key was deleted is still a handle and must be closed once. After that the
    // same value gives ERROR_INVALID_HANDLE instead of ERROR_KEY_DELETED.
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(sub), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExA(sub, nullptr, 0, REG_SZ, one, 2), ERROR_INVALID_HANDLE);
    // The address of a local variable, which the registry did not hand out as a handle.
    HKEY bogus = reinterpret_cast<HKEY>(&disposition);
    EXPECT_EQ(RegOpenKeyExA(bogus, "Parent", 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);
    // sub still held the closed handle from above, so this shows that a failed open sets the
    // result to null.
    EXPECT_EQ(sub, nullptr);
    // Closing the predefined root is accepted and has no effect: the next call goes on using it.
    EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
    // A volatile key is refused with an error, not quietly stored as a lasting one.
    EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "V", 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &sub, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
}

TEST_F(RegistryTest, SameRegistrationTwiceGivesIdenticalBytes) {
    Register();
    std::string first = Slurp(File);
    // Equal bytes alone would not show whether the file had been written again; the time stamp
    // does.
    auto stamp = fs::last_write_time(File);
    Register();
    EXPECT_EQ(Slurp(File), first);
    EXPECT_EQ(fs::last_write_time(File), stamp); // nothing changed, nothing written
    EXPECT_TRUE(StrayFiles().empty());
}

TEST_F(RegistryTest, EntriesOthersWroteSurvive) {
    // Written by hand: CRLF, a comment, odd case, a continued hex line, an implied parent.
    Spit(File, "REGEDIT4\r\n\r\n; someone else's\r\n"
               "[hkey_classes_root\\.txt]\r\n@=\"txtfile\"\r\n"
               "[HKEY_CLASSES_ROOT\\CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32]\r\n"
               "@=\"/usr/lib/other.so\"\r\n\"Blob\"=hex:01,02,\\\r\n  03\r\n");
    // Adds its keys to the existing file, which makes the registry read the foreign entries and
    // write them out again.
    Register();
    EXPECT_EQ(Get(".txt", nullptr), Sz("txtfile"));
    EXPECT_EQ(Get("CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32", nullptr), Sz("/usr/lib/other.so"));
    // The value continued over two lines comes back as three bytes, and "blob" finds the name
    // written as "Blob".
    EXPECT_EQ(Get("CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32", "blob"), std::string("\1\2\3"));
    EXPECT_EQ(Get("Sonvar.SonvarizerX\\Clsid", nullptr), Sz("{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}"));
    // The shared parent "CLSID" kept the spelling it was found with.
    EXPECT_NE(Slurp(File).find("[HKEY_CLASSES_ROOT\\CLSID\\{D0A84CD5"), std::string::npos);
}

TEST_F(RegistryTest, FailedWriteLeavesOldOrNewFileNeverAMix) {
    Register();
    const std::string old = Slurp(File);
    // Covers the steps of replacing the file one by one; after a failure at whichever step the old
    // contents must still be in place.
    for (WriteStep step : {WriteStep::Create, WriteStep::Write, WriteStep::Sync, WriteStep::Rename}) {
        SCOPED_TRACE(int(step));
        FailNextWriteAt(step);
        EXPECT_NE(SetString("Sonvar.SonvarizerX", nullptr, "changed"), ERROR_SUCCESS);
        EXPECT_EQ(Slurp(File), old);
        // The failed change must not show through the registry calls either, not just be absent
        // from the file.
        EXPECT_EQ(Get("Sonvar.SonvarizerX", nullptr), Sz("SonvarizerX Object"));
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(StrayFiles().empty()) << StrayFiles().front();
    }
    // The hook fires once; the next change goes through whole.
    ASSERT_EQ(SetString("Sonvar.SonvarizerX", nullptr, "changed"), ERROR_SUCCESS);
    EXPECT_EQ(Get("Sonvar.SonvarizerX", nullptr), Sz("changed"));
    std::string canonical;
    // Parses the result as a whole, since reading back one value would not prove the rest of the
    // file well formed.
    EXPECT_EQ(ParseRegistryText(Slurp(File), &canonical), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    // Four processes with 25 keys each make 100 separate keys. Since no two writers share one, a
    // missing key means that one writer replaced the file with a copy that lacked another's
    // change.
    constexpr int Procs = 4, Keys = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < Procs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int k = 0; k < Keys; ++k) {
                std::string key = "P" + std::to_string(p) + "\\K" + std::to_string(k);
                // Adds 1 for a failed call and goes on, so the child still tries its remaining
                // keys.
                failures += SetString(key.c_str(), "n", std::to_string(p * 1000 + k)) != ERROR_SUCCESS;
            }
            // Leaves the child at once. A normal return would run the fixture's teardown there and
            // delete the folder that the other processes are using.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // The parent waits for its children before it reads, so the checks below see the final
        // file.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < Procs; ++p)
        for (int k = 0; k < Keys; ++k) {
            std::string key = "P" + std::to_string(p) + "\\K" + std::to_string(k);
            // The value encodes its writer and key: process 2 stores 2007 under K7. A value that
            // landed under the wrong key would therefore show as well.
            EXPECT_EQ(Get(key.c_str(), "n"), Sz(std::to_string(p * 1000 + k))) << key;
        }
}

TEST_F(RegistryTest, MalformedFileIsAnErrorAndStaysUntouched) {
    using namespace std::string_literals;
    // These are std::string objects because one text contains a NUL; as a plain C string it would
    // end there and look well formed.
    const std::string texts[] = {
        "REGEDIT5\n",
        "[HKEY_CLASSES_ROOT\\A]\n@=\"x\"\n",               // no header
        "REGEDIT4\n@=\"x\"\n",                              // a value outside any key
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n",              // another hive
        "REGEDIT4\n[HKEY_CLASSES_ROOTX]\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A\n",                // unclosed
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A\\\\B]\n",          // empty key name
        "REGEDIT4\n[-HKEY_CLASSES_ROOT\\A]\n",              // an import's deletion, not a registry
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n@=\"open\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n@=\"bad \\n escape\"\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n@=\"x\" trailing\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n@=dword:123\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n@=hex:1,02\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n@=hex:01,\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n@=hex(zz):01\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n@=hex:01,\\\n",  // continuation at the end of the file
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n\"\"=\"x\"\n",   // a quoted empty name
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\nname=\"x\"\n",
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n@=\"x\"\n\0\n"s,         // a NUL byte
        "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n@=-\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Spit(File, text);
        HKEY h = nullptr;
        // Reading fails too. A malformed file is not treated as an empty registry, in contrast to
        // a missing one.
        EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A", 0, KEY_READ, &h), ERROR_BADDB);
        EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "B", 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), ERROR_BADDB);
        EXPECT_EQ(h, nullptr);
        // A change has to be refused here: writing it would replace text the parser could not take
        // in, and lose it.
        EXPECT_EQ(SetString("A", nullptr, "y"), ERROR_BADDB);
        EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A"), ERROR_BADDB);
        EXPECT_EQ(Slurp(File), text);
        // The parser gives the same code when called directly, here with no place for the
        // canonical text.
        EXPECT_EQ(ParseRegistryText(text, nullptr), ERROR_BADDB);
    }
}

TEST_F(RegistryTest, UnreadableFileIsNeverReplaced) {
    // A folder where the file should be cannot be read, even by root.
    fs::create_directories(File);
    // Still being there at the end shows that the folder was neither emptied nor replaced.
    fs::create_directories(File / "inside");
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "A", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND); // empty to a reader
    // A writer may not treat the unreadable file as empty the way a reader does, since saving
    // would then replace it.
    EXPECT_EQ(SetString("A", nullptr, "y"), ERROR_CANTREAD);
    EXPECT_TRUE(fs::is_directory(File / "inside"));
}

// A transaction: one copy under the lock, written once at the end; nobody sees it before, a
// rollback or a failed write leaves the old file, and a writer that came meanwhile loses nothing.
TEST_F(RegistryTest, TransactionsLandWholeOrNotAtAll) {
    Register();
    const std::string before = Slurp(File);
    // Ending a transaction that was not begun is an error, even when a commit is asked for.
    EXPECT_EQ(SonvarRegEndTransaction(TRUE), ERROR_INVALID_FUNCTION);

    // Rolled back: nothing written, whatever was changed.
    ASSERT_EQ(SonvarRegBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(SetString("Added", nullptr, "1"), ERROR_SUCCESS);
    // One key added and one removed, so the rollback has to undo both kinds of change.
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Sonvar.SonvarizerX\\Clsid"), ERROR_SUCCESS);
    EXPECT_EQ(Get("Added", nullptr), Sz("1")) << "the transaction's own calls see its copy";
    // A rollback that was asked for counts as success.
    EXPECT_EQ(SonvarRegEndTransaction(FALSE), ERROR_SUCCESS);
    EXPECT_EQ(Slurp(File), before);
    EXPECT_EQ(Get("Added", nullptr), std::nullopt);

    // Committed, with a nested transaction that ended without commit: the outermost decides.
    ASSERT_EQ(SonvarRegBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(SetString("Outer", nullptr, "1"), ERROR_SUCCESS);
    ASSERT_EQ(SonvarRegBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(SetString("Inner", nullptr, "2"), ERROR_SUCCESS);
    // Ending the inner transaction with FALSE does not discard its change: "Inner" stays in the
    // shared copy and is written when the outer one commits.
    EXPECT_EQ(SonvarRegEndTransaction(FALSE), ERROR_SUCCESS);
    // Meanwhile another process reads the old file, and its change waits for the lock.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child starts with a copy of the parent's memory, the open transaction included, and
        // must still read the old file.
        const bool sawOld = !Get("Outer", nullptr).has_value();
        const bool wrote = SetString("FromChild", nullptr, "3") == ERROR_SUCCESS;
        _exit(sawOld && wrote ? 0 : 1);
    }
    // Gives the child time to reach its own write. A slower child does not break the test; the
    // check below then merely proves less.
    usleep(200 * 1000);
    EXPECT_EQ(Slurp(File), before);
    // Lets the waiting child go on. It has to start from the file just committed, or its write
    // would drop "Outer" and "Inner".
    EXPECT_EQ(SonvarRegEndTransaction(TRUE), ERROR_SUCCESS);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Get("Outer", nullptr), Sz("1"));
    EXPECT_EQ(Get("Inner", nullptr), Sz("2"));
    EXPECT_EQ(Get("FromChild", nullptr), Sz("3"));

    // A commit whose write fails keeps the old file and leaves no temporary file behind.
    const std::string committed = Slurp(File);
    ASSERT_EQ(SonvarRegBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(SetString("Lost", nullptr, "4"), ERROR_SUCCESS);
    // Armed after the change was made, so the failure strikes the write at commit; inside the
    // transaction SetString itself must succeed.
    FailNextWriteAt(WriteStep::Write);
    // The failure appears here, in the result of the commit, so a caller has to check this code to
    // know whether the changes were kept.
    EXPECT_EQ(SonvarRegEndTransaction(TRUE), ERROR_DISK_FULL);
    EXPECT_EQ(Slurp(File), committed);
    EXPECT_TRUE(StrayFiles().empty());

    // A malformed file cannot be opened for a transaction, which then holds nothing.
    Spit(File, "not a registry\n");
    EXPECT_EQ(SonvarRegBeginTransaction(), ERROR_BADDB);
    // The failed begin left no transaction open, so there is nothing to end.
    EXPECT_EQ(SonvarRegEndTransaction(TRUE), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(Slurp(File), "not a registry\n");
}

TEST(RegistryText, ParsesTheFormsItAccepts) {
    struct Case {
        // An empty text is accepted as an empty registry, whereas a text with content must start
        // with the header.
        const char* in;
        // The form can differ from the input: hex(1):41,00 is a terminated string and comes out as
        // "A", and hex digits become lower case. In a section line the last bracket closes the
        // name, so "odd]name" is a valid key.
        const char* canonical;
    } cases[] = {
        {"", "REGEDIT4\n\n"},
        {"\xEF\xBB\xBFREGEDIT4\r\n", "REGEDIT4\n\n"},
        {"REGEDIT4\n[HKEY_CLASSES_ROOT]\n@=\"root\"\n", "REGEDIT4\n\n[HKEY_CLASSES_ROOT]\n@=\"root\"\n\n"},
        {"REGEDIT4\n[HKEY_CLASSES_ROOT\\a\\b]\n\"v\"=dword:0000ABcd\n",
         "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\a]\n\n[HKEY_CLASSES_ROOT\\a\\b]\n\"v\"=dword:0000abcd\n\n"},
        {"REGEDIT4\n[HKEY_CLASSES_ROOT\\k]\n\"n\"=\"1\"\n\"N\"=\"2\"\n[HKEY_CLASSES_ROOT\\K]\n@=hex(1):41,00\n",
         "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\k]\n@=\"A\"\n\"n\"=\"2\"\n\n"}, // repeats merge, the later wins
        {"REGEDIT4\n[HKEY_CLASSES_ROOT\\k]\n@=hex: 01 , 02,\\\n   03,\\\n 04\n",
         "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\k]\n@=hex:01,02,03,04\n\n"},
        {"REGEDIT4\n[HKEY_CLASSES_ROOT\\odd]name]\n", "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\odd]name]\n\n"},
        // Out of order: sorted, sections merged, and each name keeps its first spelling in the file.
        {"REGEDIT4\n[HKEY_CLASSES_ROOT\\b]\n[HKEY_CLASSES_ROOT\\a\\C]\n@=\"1\"\n[HKEY_CLASSES_ROOT\\A]\n@=\"2\"\n"
         "[HKEY_CLASSES_ROOT\\B]\n\"x\"=\"3\"\n[HKEY_CLASSES_ROOT\\a\\c\\d]\n",
         "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\a]\n@=\"2\"\n\n[HKEY_CLASSES_ROOT\\a\\C]\n@=\"1\"\n\n"
         "[HKEY_CLASSES_ROOT\\a\\C\\d]\n\n[HKEY_CLASSES_ROOT\\b]\n\"x\"=\"3\"\n\n"},
        // In order, a parent named only through its children takes the first child's spelling.
        {"REGEDIT4\n[HKEY_CLASSES_ROOT\\P\\x]\n[HKEY_CLASSES_ROOT\\p\\y]\n",
         "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\P]\n\n[HKEY_CLASSES_ROOT\\P\\x]\n\n[HKEY_CLASSES_ROOT\\P\\y]\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        ASSERT_EQ(ParseRegistryText(c.in, &out), ERROR_SUCCESS);
        EXPECT_EQ(out, c.canonical);
        std::string again;
        ASSERT_EQ(ParseRegistryText(out, &again), ERROR_SUCCESS);
        // The canonical form must be a fixed point: parsed once more, it comes out unchanged.
        // Otherwise a file could alter each time it is rewritten.
        EXPECT_EQ(again, out);
    }
}

} // namespace
