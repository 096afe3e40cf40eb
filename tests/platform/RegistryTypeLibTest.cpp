// RegisterTypeLib / UnRegisterTypeLib in the file-backed registry, and the text form of GUIDs.
#include "platform/TypeLibReg.h"

#include "platform/Activation.h"
#include "platform/Registry.h"
#include "platform/TypeLib.h"
#include "platform/TypeLibDesc.h"
#include "platform/TypeLibMSFT.h"
#include "server/Sonvar_TLB.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Stands for a library that is not Sonvar: one test names it as the new owner of an interface,
// another registers a whole library under it.
constexpr GUID LibOther = {0x12345678, 0x9ABC, 0xDEF0, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}};

// Widens byte by byte, so the result is right for ASCII text only.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The text is 38 characters: 32 hex digits, 4 hyphens and 2 braces. With the terminator that makes
// 39, which is both the buffer size and the count StringFromGUID2 returns; the terminator is
// dropped from the result.
std::string Text(const GUID& g) {
    OLECHAR buf[39];
    EXPECT_EQ(StringFromGUID2(g, buf, 39), 39);
    return std::string(buf, buf + 38);
}

TEST(GuidText, FormatsAndParses) {
    EXPECT_EQ(Text(LIBID_Sonvar), "{8683D9BC-5220-44F1-A458-CBE2E4827EC2}");
    EXPECT_EQ(Text(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
    // One element too small: the 38 characters would fit but the terminator would not, and the
    // call must answer 0 instead of cutting the text.
    OLECHAR small[38];
    EXPECT_EQ(StringFromGUID2(LIBID_Sonvar, small, 38), 0);
    LPOLESTR s = nullptr;
    ASSERT_EQ(StringFromCLSID(CLSID_SonvarizerX, &s), S_OK);
    EXPECT_EQ(std::u16string(s), u"{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}");
    // StringFromCLSID allocates the string with the COM task allocator, so the caller has to free
    // it with CoTaskMemFree.
    CoTaskMemFree(s);
    EXPECT_EQ(StringFromCLSID(CLSID_SonvarizerX, nullptr), E_INVALIDARG);

    // The guid column is what the output must hold afterwards, on failure too: a rejected text
    // leaves GUID_NULL. A null text is accepted and means GUID_NULL, while an empty text is an
    // error.
    struct Case {
        const char16_t* text;
        HRESULT hr;
        GUID guid;
    } cases[] = {
        {u"{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}", S_OK, CLSID_SonvarizerX},
        {u"{d0a84cd5-74fe-4287-bdd1-32f4ce3f8e05}", S_OK, CLSID_SonvarizerX},
        {u"{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05", CO_E_CLASSSTRING, GUID_NULL},
        {u"{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}x", CO_E_CLASSSTRING, GUID_NULL},
        {u"{D0A84CD5-74FE-4287-BDD132F4CE3F8E05-}", CO_E_CLASSSTRING, GUID_NULL},
        {u"{G0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}", CO_E_CLASSSTRING, GUID_NULL},
        {u"{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E0}", CO_E_CLASSSTRING, GUID_NULL},
        {u"{", CO_E_CLASSSTRING, GUID_NULL},
        {u"", CO_E_CLASSSTRING, GUID_NULL},
        {nullptr, S_OK, GUID_NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)) : "null");
        // Starts from a GUID that no row expects, so a parser that leaves its output untouched is
        // caught.
        GUID g = IID_IDispatch;
        EXPECT_EQ(CLSIDFromString(c.text, &g), c.hr);
        EXPECT_TRUE(g == c.guid);
    }
    EXPECT_EQ(CLSIDFromString(u"{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}", nullptr), E_INVALIDARG);
}

// Gives each test its own temporary folder, registry file and loaded Sonvar library. The registry
// is found through the SONVAR_REGISTRY environment variable, which is process-wide, so these tests
// must not run in parallel threads of one process.
class TypeLibRegistration : public ::testing::Test {
protected:
    fs::path Dir, File;
    ITypeLib* Lib = nullptr;
    std::string LibId = Text(LIBID_Sonvar);
    std::string Iid = Text(IID_ISonvarizerX);

    void SetUp() override {
        // mkdtemp replaces the X's in place, which is why this is a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/sonvar-tlreg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        // Only the path is set here; the folder is new, so a test begins without a registry file.
        File = Dir / "registry.reg";
        setenv("SONVAR_REGISTRY", File.c_str(), 1);
        // The space in the folder name makes the tests show that such a path is stored and read
        // back whole.
        fs::create_directories(Dir / "with space");
        fs::copy_file(SONVAR_TLB_FILE, Dir / "with space" / "Sonvar.tlb");
        ASSERT_EQ(LoadTypeLib(Path().c_str(), &Lib), S_OK);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when Lib may still be null.
        if (Lib) Lib->Release();
        unsetenv("SONVAR_REGISTRY");
        fs::remove_all(Dir);
    }
    std::u16string Path() const { return U16((Dir / "with space" / "Sonvar.tlb").string()); }
    std::u16string HelpDir() const { return U16((Dir / "with space").string() + "/"); }
    HRESULT Register() { return RegisterTypeLib(Lib, Path().c_str(), HelpDir().c_str()); }
    // LCID 0 and SYS_WIN32 select the 1.0\0\win32 key that Register writes for this library.
    static HRESULT Unregister() { return UnRegisterTypeLib(LIBID_Sonvar, 1, 0, 0, SYS_WIN32); }

    // Has three outcomes: nullopt when the key is missing, "<no value>" when the key exists
    // without that value, otherwise the text. A null name reads the key's default value.
    static std::optional<std::string> Get(const std::string& key, const char* name = nullptr) {
        HKEY h = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
        char buf[1024];
        // On input size is the capacity of buf; on output it is the number of bytes stored.
        DWORD size = sizeof buf, type = 0;
        LONG rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(h);
        if (rc != ERROR_SUCCESS) return std::string("<no value>");
        EXPECT_EQ(type, DWORD(REG_SZ));
        EXPECT_EQ(buf[size - 1], '\0') << "the length includes the terminating zero";
        return std::string(buf);
    }
    // A key without a default value still counts, because Get answers "<no value>" for it and not
    // nullopt.
    static bool Exists(const std::string& key) { return Get(key).has_value(); }
    static void Set(const std::string& key, const char* name, const std::string& value) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        // The extra byte stores the terminating zero, which Get expects to find as the last byte
        // of the data.
        ASSERT_EQ(RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(h);
    }
    std::string Slurp() const {
        std::ifstream in(File, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    struct Entry {
        std::string key;
        const char* name;
        std::string value;
    };
    // The values that registering Sonvar 1.0 must leave behind, as full key, value name and text.
    // The GUID in oa is the system's automation marshaler, expected under both proxy keys of the
    // interface.
    std::vector<Entry> Expected() const {
        const std::string v = "TypeLib\\" + LibId + "\\1.0";
        const std::string i = "Interface\\" + Iid;
        const std::string oa = "{00020424-0000-0000-C000-000000000046}";
        return {
            {v, nullptr, "Sonvar Library"},
            {v + "\\0\\win32", nullptr, (Dir / "with space" / "Sonvar.tlb").string()},
            {v + "\\FLAGS", nullptr, "0"},
            {v + "\\HELPDIR", nullptr, (Dir / "with space").string() + "/"},
            {i, nullptr, "ISonvarizerX"},
            {i + "\\ProxyStubClsid", nullptr, oa},
            {i + "\\ProxyStubClsid32", nullptr, oa},
            {i + "\\TypeLib", nullptr, LibId},
            {i + "\\TypeLib", "Version", "1.0"},
        };
    }
};

TEST_F(TypeLibRegistration, WritesTheSystemServicesEntries) {
    ASSERT_EQ(Register(), S_OK);
    for (const Entry& e : Expected()) EXPECT_EQ(Get(e.key, e.name), e.value) << e.key << " " << (e.name ? e.name : "@");
    // The coclass is the module's to register, not the library's.
    EXPECT_FALSE(Exists("CLSID\\" + Text(CLSID_SonvarizerX)));
    // Keeps the whole file, so the comparison after the second registration also notices reordered
    // or duplicated entries.
    std::string first = Slurp();
    ASSERT_EQ(Register(), S_OK);
    EXPECT_EQ(Slurp(), first) << "registering twice changes nothing";
}

TEST_F(TypeLibRegistration, UnregisterRemovesOnlyWhatItWrote) {
    Set(".txt", nullptr, "txtfile");
    Set("TypeLib\\" + LibId + "\\2.0", nullptr, "a later version"); // another version of the same library
    Set("TypeLib\\" + LibId + "\\1.0\\409\\win32", nullptr, "/elsewhere/Sonvar.tlb"); // another LCID
    ASSERT_EQ(Register(), S_OK);
    ASSERT_EQ(Unregister(), S_OK);
    for (const Entry& e : Expected()) {
        // "\0\" matches only the LCID 0 path 1.0\0\win32; the second test means "starts with
        // Interface". FLAGS and HELPDIR are left out because the version key survives as long as
        // LCID 409 is under it.
        if (e.key.find("\\0\\") != std::string::npos || e.key.rfind("Interface", 0) == 0) {
            EXPECT_FALSE(Exists(e.key)) << e.key;
        }
    }
    EXPECT_EQ(Get(".txt"), "txtfile");
    EXPECT_EQ(Get("TypeLib\\" + LibId + "\\2.0"), "a later version");
    EXPECT_EQ(Get("TypeLib\\" + LibId + "\\1.0\\409\\win32"), "/elsewhere/Sonvar.tlb");
    EXPECT_EQ(Get("TypeLib\\" + LibId + "\\1.0\\FLAGS"), "0") << "the version still has an LCID";

    // Once the last LCID and version go, the library's key goes with them.
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ("TypeLib\\" + LibId + "\\2.0").c_str()), ERROR_SUCCESS);
    // Removes the 409 entry that was planted by hand. Version 1.0 then has no LCID left and 2.0 is
    // already deleted, so the library key must disappear as well.
    ASSERT_EQ(UnRegisterTypeLib(LIBID_Sonvar, 1, 0, 0x409, SYS_WIN32), S_OK);
    EXPECT_FALSE(Exists("TypeLib\\" + LibId));
    EXPECT_EQ(Unregister(), TYPE_E_REGISTRYACCESS) << "nothing is registered any more";
    EXPECT_EQ(Get(".txt"), "txtfile");
}

TEST_F(TypeLibRegistration, AnInterfaceTakenOverByAnotherLibraryStays) {
    ASSERT_EQ(Register(), S_OK);
    // The interface's TypeLib value now names LibOther, so unregistering Sonvar must leave the
    // interface key alone yet still remove its own library key.
    Set("Interface\\" + Iid + "\\TypeLib", nullptr, Text(LibOther));
    ASSERT_EQ(Unregister(), S_OK);
    EXPECT_EQ(Get("Interface\\" + Iid), "ISonvarizerX");
    EXPECT_FALSE(Exists("TypeLib\\" + LibId));
}

TEST_F(TypeLibRegistration, MarshalerDependsOnTheKindOfInterface) {
    // A vtable-only interface is not registered; a pure dispinterface gets the dispatch marshaler.
    TypeLibDesc d;
    d.Name = "Kinds";
    d.Guid = LibOther;
    // Ten shows that version numbers are written in hexadecimal: 10.2 becomes "a.2". The LCID is
    // hexadecimal too, 0x409 becoming "409".
    d.MajorVer = 10;
    d.MinorVer = 2;
    d.Lcid = 0x409;
    d.LibFlags = LIBFLAG_FHIDDEN;
    d.Imports = {{"stdole2.tlb", LIBID_stdole, 2, 0, 0}};
    TypeInfoDesc plain;
    plain.Kind = TKIND_INTERFACE;
    plain.Name = "IPlain";
    plain.Guid = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    plain.ImplTypes = {{TypeRefDesc::Imported(0, IID_IUnknown), 0}};
    // The other two types start as copies of plain, so they differ only in what decides the
    // registration: events by its kind and base, automation by its TYPEFLAG_FOLEAUTOMATION flag.
    TypeInfoDesc events = plain;
    events.Kind = TKIND_DISPATCH;
    events.Name = "DEvents";
    events.Guid = {2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
    events.ImplTypes = {{TypeRefDesc::Imported(0, IID_IDispatch), 0}};
    TypeInfoDesc automation = plain;
    automation.Name = "IAuto";
    automation.Guid = {3, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
    automation.TypeFlags = TYPEFLAG_FOLEAUTOMATION;
    d.Types = {plain, events, automation};
    ITypeLib* lib = nullptr;
    ASSERT_EQ(CreateTypeLibFromDesc(&d, &lib), S_OK);
    ASSERT_EQ(RegisterTypeLib(lib, u"/x/kinds.tlb", nullptr), S_OK);
    lib->Release();
    const std::string v = "TypeLib\\" + Text(LibOther) + "\\a.2";
    EXPECT_EQ(Get(v), "Kinds") << "no help string: the name";
    EXPECT_EQ(Get(v + "\\409\\win32"), "/x/kinds.tlb");
    EXPECT_EQ(Get(v + "\\FLAGS"), "4");
    EXPECT_FALSE(Exists(v + "\\HELPDIR")) << "no help folder given";
    EXPECT_FALSE(Exists("Interface\\" + Text(plain.Guid)));
    EXPECT_EQ(Get("Interface\\" + Text(events.Guid) + "\\ProxyStubClsid32"), "{00020420-0000-0000-C000-000000000046}");
    EXPECT_EQ(Get("Interface\\" + Text(automation.Guid) + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(Get("Interface\\" + Text(automation.Guid) + "\\TypeLib", "Version"), "a.2");
}

TEST_F(TypeLibRegistration, FailuresAreReported) {
    EXPECT_EQ(RegisterTypeLib(nullptr, Path().c_str(), nullptr), E_INVALIDARG);
    EXPECT_EQ(RegisterTypeLib(Lib, nullptr, nullptr), E_INVALIDARG);
    // The key line lacks its closing bracket, which makes the file malformed.
    const std::string broken = "REGEDIT4\n[HKEY_CLASSES_ROOT\\x\n";
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // Register reads it.
    std::ofstream(File, std::ios::binary) << broken;
    EXPECT_EQ(Register(), TYPE_E_REGISTRYACCESS);
    EXPECT_EQ(Unregister(), TYPE_E_REGISTRYACCESS);
    EXPECT_EQ(Slurp(), broken) << "a malformed registry is never replaced";
    // The registry file is still malformed here, so getting E_INVALIDARG shows that the system
    // kind is checked before the registry is read.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_Sonvar, 1, 0, 0, SYSKIND(9)), E_INVALIDARG);
}

} // namespace
