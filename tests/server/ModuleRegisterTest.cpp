// DllRegisterServer and DllUnregisterServer against a registry file of the test's own.
#include <gtest/gtest.h>

#include <cerrno>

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

// mkstemp of this process fails on request, as it does in a folder the user cannot write: the
// registry's temporary file cannot be made, so no change can be written.
namespace {
bool GRefuseTemporaryFiles = false;
}  // namespace

extern "C" __attribute__((visibility("default"))) int mkstemp(char* ATemplate) {
    if (GRefuseTemporaryFiles) {
        errno = EACCES;
        return -1;
    }
    using TMkstemp = int (*)(char*);
    static const auto real = reinterpret_cast<TMkstemp>(dlsym(RTLD_NEXT, "mkstemp"));
    return real ? real(ATemplate) : -1;
}

namespace {

std::string TakeErrorDescription() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return std::string();
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::string out;
    for (UINT i = 0; i < SysStringLen(text); ++i) out.push_back(char(text[i]));
    SysFreeString(text);
    info->Release();
    return out;
}

// Every entry of a registration, the type library's included: all present, or none.
enum class TState { Registered, Unregistered, Half };

TState RegistrationState() {
    const std::vector<std::string> keys = {kClsidKey + "\\InprocServer32", "Sonvar.SonvarizerX\\Clsid",
                                           kClsidKey + "\\TypeLib", "TypeLib\\" + kLibID + "\\1.0\\0\\win32",
                                           "TypeLib\\" + kLibID + "\\1.0\\FLAGS",
                                           "Interface\\" + GuidText(IID_ISonvarizerX) + "\\TypeLib"};
    size_t present = 0;
    for (const std::string& key : keys) present += RegString(key).has_value();
    if (RegString(kClsidKey + "\\InprocServer32", "ThreadingModel").has_value()) ++present;
    return present == 0 ? TState::Unregistered : present == keys.size() + 1 ? TState::Registered : TState::Half;
}

}  // namespace

// A failure at the last step (the file cannot be written) leaves the registry as it was, with
// a reason that names the registry file; nothing is reported as done.
TEST_F(ModuleRegister, RegistrationThatCannotBeWrittenChangesNothing) {
    RegPutString("Other.Thing\\Clsid", "", "{0F0F0F0F-1111-2222-3333-444455556666}");
    ASSERT_EQ(Module.DllRegisterServer(), S_OK);
    const std::string registered = Registry.Bytes();
    GRefuseTemporaryFiles = true;
    EXPECT_EQ(Module.DllUnregisterServer(), E_FAIL) << "an unregistration that is not written";
    std::string reason = TakeErrorDescription();
    EXPECT_EQ(Registry.Bytes(), registered);
    EXPECT_NE(reason.find(Registry.File()), std::string::npos) << reason;
    GRefuseTemporaryFiles = false;

    ASSERT_EQ(Module.DllUnregisterServer(), S_OK);
    const std::string unregistered = Registry.Bytes();
    GRefuseTemporaryFiles = true;
    EXPECT_EQ(Module.DllRegisterServer(), E_FAIL);
    reason = TakeErrorDescription();
    GRefuseTemporaryFiles = false;
    EXPECT_EQ(Registry.Bytes(), unregistered);
    EXPECT_EQ(RegistrationState(), TState::Unregistered);
    EXPECT_NE(reason.find(Registry.File()), std::string::npos) << reason;
    EXPECT_NE(reason.find("access is denied"), std::string::npos) << reason;
    EXPECT_TRUE(RegKeyExists("Other.Thing\\Clsid"));
}

// Fifteen registrations and fifteen unregistrations at once, in processes of their own: every
// call succeeds, and the registry is never seen half registered, neither meanwhile nor after.
TEST_F(ModuleRegister, ConcurrentRegistrationsAreEachWhole) {
    constexpr int Each = 15;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2 * Each; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1);  // all start together when the parent closes the gate
            const HRESULT hr = i % 2 ? Module.DllUnregisterServer() : Module.DllRegisterServer();
            _exit(hr == S_OK ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);

    // Meanwhile: snapshots of the file, each read as a registry of its own.
    const std::string snapshot = Registry.Dir() + "/snapshot.reg";
    int halfSeen = 0, snapshots = 0;
    int failures = 0;
    std::vector<pid_t> waiting = children;
    while (!waiting.empty()) {
        WriteFileBytes(snapshot, Registry.Bytes());
        setenv("SONVAR_REGISTRY", snapshot.c_str(), 1);
        halfSeen += RegistrationState() == TState::Half;
        ++snapshots;
        setenv("SONVAR_REGISTRY", Registry.File().c_str(), 1);
        for (auto it = waiting.begin(); it != waiting.end();) {
            int status = 0;
            if (waitpid(*it, &status, WNOHANG) == *it) {
                failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(halfSeen, 0) << "in " << snapshots << " snapshots";
    EXPECT_NE(RegistrationState(), TState::Half);
}
