// Host-side activation: ProgID -> CLSID -> InprocServer32 -> dlopen -> DllGetClassObject ->
// CreateInstance, its readable failures, unloading, and the module-path services.
#include <gtest/gtest.h>

#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "server/Sonvar_TLB.h"
#include "tests/server/ModuleTestSupport.h"

using namespace moduletest;

namespace {

// Drives the host's activation and path calls against real shared objects and checks result codes,
// out-pointers, error text and whether a file is still mapped. The ModuleCopy tests register a
// private copy of the module, activate it by class and then remove the registration through that
// same copy. The activation failure test writes broken entries into a temporary registry by hand
// instead. Error information belongs to the thread and is used up by reading it, so the failure
// loop clears it before each call and takes it once afterwards.
std::string TakeErrorDescription() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return "";
    BSTR text = nullptr;
    info->GetDescription(&text);
    info->Release();
    std::string out;
    for (UINT i = 0; i < SysStringLen(text); ++i) out.push_back(char(text[i]));  // ASCII paths here
    SysFreeString(text);
    return out;
}

// RTLD_NOLOAD gives a handle only when the file is already mapped, so asking does not load it. A
// hit still adds a reference, which dlclose drops again; without that, the probe itself would keep
// the module mapped and the later unload checks would fail.
bool IsLoaded(const std::string& APath) {
    void* h = dlopen(APath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// The module copied into a fresh folder whose name has a space, so that only this test loads
// that file, and registered there.
class ModuleCopy : public ::testing::Test {
protected:
    TTempRegistry Registry{" with space"};
    std::string Copy;
    void SetUp() override {
        // The resolved path, because the tests compare Copy literally with the registered path and
        // with the host's output.
        Copy = RealPath(Registry.Dir()) + "/Sonvar.so";
        fs::copy_file(ModulePath(), Copy);
        // Open only until SetUp returns, so that the tests start with the file registered but not
        // mapped.
        TModule module(Copy);
        ASSERT_TRUE(module.Complete());
        ASSERT_EQ(module.DllRegisterServer(), S_OK);
    }
    // Opens the copy anew and closes it on return, so it also works after the module was unloaded.
    // The ASSERT leaves only this helper, not the test that called it.
    void Unregister() {
        TModule module(Copy);
        ASSERT_TRUE(module.Complete());
        EXPECT_EQ(module.DllUnregisterServer(), S_OK);
    }
};

}  // namespace

TEST_F(ModuleCopy, ActivatesByProgIDInAnotherProcessFromAFolderWithASpace) {
    ASSERT_NE(Copy.find(' '), std::string::npos);
    // Linux keeps no short names: the registered path is the long one, space and all.
    EXPECT_EQ(RegString("CLSID\\" + GuidText(CLSID_SonvarizerX) + "\\InprocServer32"), std::optional<std::string>(Copy));
    EXPECT_FALSE(IsLoaded(Copy)) << "the registering module was unloaded again";

    const std::string out = Registry.Dir() + "/host.txt";
    // Both output streams go to one file, so that a failed run can show what the host printed. The
    // quoting keeps a path with a space one word for the shell.
    const std::string command = ShellQuote(ACTIVATION_HOST) + " >" + ShellQuote(out) + " 2>&1";
    ASSERT_EQ(RunCommand(command), 0) << ReadFileBytes(out);
    EXPECT_NE(ReadFileBytes(out).find("processed 12 blocks through " + Copy), std::string::npos) << ReadFileBytes(out);

    Unregister();
    // The same command as before: its failure now shows that the first run found the module
    // through the registry entries.
    EXPECT_EQ(RunCommand(command), 2) << "activation after unregistering: " << ReadFileBytes(out);
}

TEST_F(ModuleCopy, CoFreeUnusedLibrariesUnloadsOnlyAnIdleServer) {
    ISonvarizerX* obj = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SonvarizerX, nullptr, CLSCTX_ALL, IID_ISonvarizerX, reinterpret_cast<void**>(&obj)),
              S_OK);
    ASSERT_NE(obj, nullptr);
    EXPECT_TRUE(IsLoaded(Copy));
    // 128 samples match the block size that a new object reports; Process gets a pointer and no
    // length.
    std::vector<float> block(128, 1000.0f);
    EXPECT_EQ(obj->Process(block.data()), S_OK);

    // Taken while the object is alive, so that the two references can be dropped one at a time
    // with an unload attempt after each.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_SonvarizerX, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    obj->Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(Copy)) << "a factory reference keeps the module";
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(Copy));

    // And it loads again on the next activation.
    IUnknown* unk = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SonvarizerX, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              S_OK);
    unk->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(Copy));
    // Comes last because it maps the copy again for its own call.
    Unregister();
}

TEST(Activation, FailuresAreReadable) {
    TTempRegistry registry;
    // Made-up class ids, one for each state of the registry: three get entries below,
    // notRegistered gets none.
    const GUID missingFile = {0x0A0A0A0A, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
    const GUID noExport = {0x0A0A0A0A, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
    const GUID notRegistered = {0x0A0A0A0A, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};
    const GUID noPath = {0x0A0A0A0A, 4, 4, {4, 4, 4, 4, 4, 4, 4, 4}};
    const std::string missingPath = registry.Dir() + "/Nowhere.so";
    // A real shared object without the entry points: the OLE services library itself.
    const std::string olePath = RealPath(std::string(SONVAR_BUILD_DIR) + "/libsonvar_ole.so");
    ASSERT_FALSE(olePath.empty());
    RegPutString("CLSID\\" + GuidText(missingFile) + "\\InprocServer32", "", missingPath);
    RegPutString("CLSID\\" + GuidText(noExport) + "\\InprocServer32", "", olePath);
    // The class key exists but has no InprocServer32 below it, which must answer like a class that
    // is not there at all.
    RegPutString("CLSID\\" + GuidText(noPath), "", "a class without a server");

    struct Case {
        const char* What;
        GUID ClassID;
        DWORD Context;
        HRESULT Expected;
        std::string Message;  // in the error information and on standard error; empty: none
    };
    // Failures that concern a file must name its path in quotes; failed lookups stay silent. The
    // last row reuses missingFile: if its in-process entry were tried despite the context, the
    // result would be CO_E_DLLNOTFOUND.
    const Case cases[] = {
        {"missing file", missingFile, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND, "\"" + missingPath + "\""},
        {"no DllGetClassObject", noExport, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL,
         "\"" + olePath + "\" of class " + GuidText(noExport) + " does not export DllGetClassObject"},
        {"not registered", notRegistered, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG, ""},
        {"no InprocServer32", noPath, CLSCTX_ALL, REGDB_E_CLASSNOTREG, ""},
        {"no in-process context", missingFile, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Drops what an earlier call left on this thread, so that an empty description really
        // means this call set none.
        SetErrorInfo(0, nullptr);
        // Starts non-null, so that the null check below proves the failing call cleared it.
        void* obj = reinterpret_cast<void*>(uintptr_t(1));
        TCaptureStderr capture;
        EXPECT_EQ(CoCreateInstance(c.ClassID, nullptr, c.Context, IID_IUnknown, &obj), c.Expected);
        const std::string text = capture.Text();
        EXPECT_EQ(obj, nullptr);
        const std::string description = TakeErrorDescription();
        if (c.Message.empty()) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(description, "");
        } else {
            EXPECT_NE(text.find(c.Message), std::string::npos) << text;
            EXPECT_NE(description.find(c.Message), std::string::npos) << description;
        }
    }
    void* obj = nullptr;
    int reserved = 0;
    // The bad argument wins over the missing file, which would otherwise give CO_E_DLLNOTFOUND.
    EXPECT_EQ(CoGetClassObject(missingFile, CLSCTX_INPROC_SERVER, &reserved, IID_IClassFactory, &obj), E_INVALIDARG);
    EXPECT_EQ(CoCreateInstance(missingFile, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);

    // Starts as a real id, so that GUID_NULL afterwards shows the failed lookup overwrote it.
    CLSID clsid = CLSID_SonvarizerX;
    EXPECT_EQ(CLSIDFromProgID(u"No.Such.Thing", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(clsid, GUID_NULL);
    // Here the ProgID is found but its class id does not parse; the caller gets the same code as
    // for an unknown name.
    RegPutString("Broken.Thing\\Clsid", "", "{not a guid}");
    EXPECT_EQ(CLSIDFromProgID(u"Broken.Thing", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromProgID(u"Broken.Thing", nullptr), E_INVALIDARG);
}

TEST(ModulePath, GetModuleFileNameAFromAnAddressInside) {
    const std::string ole = RealPath(std::string(SONVAR_BUILD_DIR) + "/libsonvar_ole.so");
    char buf[4096];
    // An address inside the library serves as its handle, here that of one of its functions.
    const auto inOle = reinterpret_cast<HMODULE>(reinterpret_cast<void*>(&CoTaskMemAlloc));
    ASSERT_EQ(GetModuleFileNameA(inOle, buf, sizeof buf), DWORD(ole.size()));
    EXPECT_EQ(std::string(buf), ole);

    // Too small a buffer: cut, terminated, nSize answered.
    char small[6];
    std::memset(small, 'x', sizeof small);
    // With a size of 5, four characters and the zero fit, yet the answer is 5 and not 4. The sixth
    // byte lies past the stated size and must keep its 'x'.
    EXPECT_EQ(GetModuleFileNameA(inOle, small, 5), 5u);
    EXPECT_EQ(std::string(small), ole.substr(0, 4));
    EXPECT_EQ(small[5], 'x');

    // The executable.
    const std::string self = RealPath("/proc/self/exe");
    EXPECT_EQ(GetModuleFileNameA(nullptr, buf, sizeof buf), DWORD(self.size()));
    EXPECT_EQ(std::string(buf), self);

    // An address in no module.
    int onStack = 0;
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&onStack), buf, sizeof buf), 0u);
    EXPECT_EQ(GetModuleFileNameA(inOle, buf, 0), 0u);
}

TEST(ModulePath, ShortPathIsTheLongPath) {
    TTempRegistry dir(" has spaces");
    const std::string path = dir.Dir() + "/A long file name.so";
    // The file has to exist, since a missing path answers 0, as checked at the end.
    WriteFileBytes(path, "x");
    char buf[4096];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(GetShortPathNameA(path.c_str(), buf, sizeof buf), DWORD(path.size()));
    EXPECT_EQ(std::string(buf), path);

    // Too small: the size needed with the zero, the buffer untouched.
    char small[8];
    std::memset(small, 'x', sizeof small);
    // The file name alone has 19 characters, so 8 bytes cannot do. Success answers the length
    // without the zero, so a result not below the buffer size means that nothing was written.
    EXPECT_EQ(GetShortPathNameA(path.c_str(), small, sizeof small), DWORD(path.size() + 1));
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(GetShortPathNameA(path.c_str(), nullptr, 0), DWORD(path.size() + 1));

    // In place.
    std::strcpy(buf, path.c_str());
    // Source and target are the same buffer, so the path must survive being written over itself.
    EXPECT_EQ(GetShortPathNameA(buf, buf, sizeof buf), DWORD(path.size()));
    EXPECT_EQ(std::string(buf), path);

    EXPECT_EQ(GetShortPathNameA((dir.Dir() + "/missing").c_str(), buf, sizeof buf), 0u);
    EXPECT_EQ(GetShortPathNameA(nullptr, buf, sizeof buf), 0u);
}
