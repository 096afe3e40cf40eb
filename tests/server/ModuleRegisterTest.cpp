// DllRegisterServer and DllUnregisterServer against a registry file of the test's own.
#include <gtest/gtest.h>

#include "platform/Activation.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "server/Sonvar_TLB.h"
#include "tests/server/ModuleTestSupport.h"

using namespace moduletest;

namespace {

const std::string kClsidKey = "CLSID\\" + GuidText(CLSID_SonvarizerX);
const std::string kLibID = GuidText(LIBID_Sonvar);

class ModuleRegister : public ::testing::Test {
protected:
    TTempRegistry Registry;
    TModule Module;
    void SetUp() override { ASSERT_TRUE(Module.Complete()); }
};

// Every key the class's registration writes (the type library's own entries aside).
const std::vector<std::string> kClassKeys = {
    kClsidKey + "\\TypeLib", kClsidKey + "\\Version", kClsidKey + "\\ProgID", "Sonvar.SonvarizerX\\Clsid",
    "Sonvar.SonvarizerX", kClsidKey + "\\InprocServer32", kClsidKey,
};

}  // namespace

TEST_F(ModuleRegister, WritesTheClassEntries) {
    ASSERT_EQ(Module.DllRegisterServer(), S_OK);
    const std::string path = RealPath(ModulePath());
    struct Case {
        std::string Key;
        std::string Name;  // empty: the default value
        std::string Value;
    };
    const Case cases[] = {
        {kClsidKey, "", "SonvarizerX Object"},
        {kClsidKey + "\\InprocServer32", "", path},
        {kClsidKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {"Sonvar.SonvarizerX", "", "SonvarizerX Object"},
        {"Sonvar.SonvarizerX\\Clsid", "", GuidText(CLSID_SonvarizerX)},
        {kClsidKey + "\\ProgID", "", "Sonvar.SonvarizerX"},
        {kClsidKey + "\\Version", "", "1.0"},
        {kClsidKey + "\\TypeLib", "", kLibID},
        // What RegisterTypeLib adds for the library, where the module is its file.
        {"TypeLib\\" + kLibID + "\\1.0", "", "Sonvar Library"},
        {"TypeLib\\" + kLibID + "\\1.0\\0\\win32", "", path},
        {"TypeLib\\" + kLibID + "\\1.0\\HELPDIR", "", path.substr(0, path.rfind('/') + 1)},
        {"Interface\\" + GuidText(IID_ISonvarizerX), "", "ISonvarizerX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Key + " " + c.Name);
        EXPECT_EQ(RegString(c.Key, c.Name), std::optional<std::string>(c.Value));
    }
    // Nothing beyond the listed entries for the class.
    for (const char* extra : {"\\Programmable", "\\LocalServer32", "\\Implemented Categories"})
        EXPECT_FALSE(RegKeyExists(kClsidKey + extra)) << extra;

    // ProgID and CLSID resolve into each other; keys are case-blind.
    for (const char16_t* progID : {u"Sonvar.SonvarizerX", u"sonvar.SONVARIZERX"}) {
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(CLSIDFromProgID(progID, &clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_SonvarizerX);
    }
    LPOLESTR progID = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_SonvarizerX, &progID), S_OK);
    EXPECT_EQ(std::u16string(progID), u"Sonvar.SonvarizerX");
    CoTaskMemFree(progID);
}

TEST_F(ModuleRegister, TwiceLeavesTheSameBytesAndUnregisteringTwiceSucceeds) {
    ASSERT_EQ(Module.DllRegisterServer(), S_OK);
    const std::string once = Registry.Bytes();
    ASSERT_FALSE(once.empty());
    ASSERT_EQ(Module.DllRegisterServer(), S_OK);
    EXPECT_EQ(Registry.Bytes(), once);

    EXPECT_EQ(Module.DllUnregisterServer(), S_OK);
    for (const std::string& key : kClassKeys) EXPECT_FALSE(RegKeyExists(key)) << key;
    EXPECT_FALSE(RegKeyExists("TypeLib\\" + kLibID + "\\1.0"));
    EXPECT_FALSE(RegKeyExists("Interface\\" + GuidText(IID_ISonvarizerX)));
    const std::string after = Registry.Bytes();
    EXPECT_EQ(Module.DllUnregisterServer(), S_OK);
    EXPECT_EQ(Registry.Bytes(), after);

    CLSID clsid = CLSID_SonvarizerX;
    EXPECT_EQ(CLSIDFromProgID(u"Sonvar.SonvarizerX", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(clsid, GUID_NULL);
    LPOLESTR progID = nullptr;
    EXPECT_EQ(ProgIDFromCLSID(CLSID_SonvarizerX, &progID), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(progID, nullptr);

    // A fresh registration after removal is the first one again.
    ASSERT_EQ(Module.DllRegisterServer(), S_OK);
    EXPECT_EQ(Registry.Bytes(), once);
}

TEST_F(ModuleRegister, EntriesOthersWroteSurvive) {
    const std::string otherClass = "CLSID\\{0F0F0F0F-1111-2222-3333-444455556666}";
    RegPutString(otherClass, "", "Other Object");
    RegPutString(otherClass + "\\InprocServer32", "", "/opt/other/Other.so");
    RegPutString("Other.Thing\\Clsid", "", "{0F0F0F0F-1111-2222-3333-444455556666}");
    RegPutString("TypeLib\\{0F0F0F0F-AAAA-BBBB-CCCC-DDDDEEEEFFFF}\\2.1", "", "Other Library");
    RegPutString("Sonvar.Other", "", "a neighbour whose name starts like ours");

    ASSERT_EQ(Module.DllRegisterServer(), S_OK);
    // Someone adds a key of their own below the class's key while it is registered.
    RegPutString(kClsidKey + "\\Implemented Categories\\{40FC6ED5-2438-11CF-A3DB-080036F12502}", "", "");
    ASSERT_EQ(Module.DllUnregisterServer(), S_OK);

    EXPECT_EQ(RegString(otherClass), std::optional<std::string>("Other Object"));
    EXPECT_EQ(RegString(otherClass + "\\InprocServer32"), std::optional<std::string>("/opt/other/Other.so"));
    EXPECT_EQ(RegString("Other.Thing\\Clsid"), std::optional<std::string>("{0F0F0F0F-1111-2222-3333-444455556666}"));
    EXPECT_EQ(RegString("TypeLib\\{0F0F0F0F-AAAA-BBBB-CCCC-DDDDEEEEFFFF}\\2.1"), std::optional<std::string>("Other Library"));
    EXPECT_TRUE(RegKeyExists("Sonvar.Other"));
    // The class's key keeps the other's subkey (a key with subkeys is not deleted); ours are gone.
    EXPECT_TRUE(RegKeyExists(kClsidKey + "\\Implemented Categories"));
    for (size_t i = 0; i + 1 < kClassKeys.size(); ++i) EXPECT_FALSE(RegKeyExists(kClassKeys[i])) << kClassKeys[i];
}

// A registry the module cannot read safely is never replaced; registration says it failed.
TEST_F(ModuleRegister, MalformedRegistryFileFailsAndStaysAsItWas) {
    const std::string bad = "this is not a registry file\n[unterminated\n";
    WriteFileBytes(Registry.File(), bad);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(Module.DllRegisterServer(), E_FAIL);
    EXPECT_EQ(Registry.Bytes(), bad);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK) << "the reason is left as error information";
    BSTR text = nullptr;
    info->GetDescription(&text);
    EXPECT_GT(SysStringLen(text), 0u);
    SysFreeString(text);
    info->Release();
    EXPECT_EQ(Module.DllUnregisterServer(), E_FAIL) << "nothing could be removed";
    EXPECT_EQ(Registry.Bytes(), bad);
}
