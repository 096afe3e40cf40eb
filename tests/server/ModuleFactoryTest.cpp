// The loaded module: DllGetClassObject, DllCanUnloadNow over the object, lock and factory counts,
// aggregation through its factory, and what a failed initialization leaves.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "platform/TypeLib.h"
#include "platform/TypeLibDesc.h"
#include "platform/TypeLibMSFT.h"
#include "server/SonvarModule.h"
#include "server/SonvarizerImpl.h"
#include "server/Sonvar_TLB.h"
#include "tests/server/ModuleTestSupport.h"

using namespace moduletest;

namespace {

// Stands in for a pointer the callee must overwrite.
void* const kGarbage = reinterpret_cast<void*>(uintptr_t(0x5A5A5A5A));

// An id foreign to the module, used both as a class it does not serve and as an interface
// TSonvarizerX does not implement.
constexpr GUID kOtherGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}};

// The description text of the thread's error information, or "" when none is set.
std::string TakeErrorDescription() {
    IErrorInfo* info = nullptr;
    // Reading the error information also clears it for the thread, so a second call gives "".
    if (GetErrorInfo(0, &info) != S_OK || !info) return "";
    BSTR text = nullptr;
    info->GetDescription(&text);
    info->Release();
    std::string out;
    for (UINT i = 0; i < SysStringLen(text); ++i) out.push_back(char(text[i]));  // ASCII messages
    SysFreeString(text);
    return out;
}

// Calls the module's entry points directly, without registry or activation, so that the tests see
// its own answers and counts.
class ModuleFactory : public ::testing::Test {
protected:
    TModule Module;
    void SetUp() override { ASSERT_TRUE(Module.Complete()); }

    // The caller owns the one reference returned. EXPECT_EQ does not stop the test, so callers
    // check for null before they use the pointer.
    IClassFactory* Factory() {
        void* obj = nullptr;
        EXPECT_EQ(Module.DllGetClassObject(&CLSID_SonvarizerX, &IID_IClassFactory, &obj), S_OK);
        return static_cast<IClassFactory*>(obj);
    }
};

// An outer object that aggregates the module's object and counts its own references.
struct TOuter final : IUnknown {
    // Starts at 1 for the test that owns the object.
    std::atomic<uint32_t> Refs{1};
    // Borrowed: TOuter does not release it, the test does, after setting this back to null.
    IUnknown* Inner = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // The outer object answers IUnknown itself and passes other ids on to the inner one, which
        // gives the aggregate a single identity.
        if (IsEqualGUID(riid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        // No AddRef here: the interface that the inner object hands out has already counted itself
        // on the outer one.
        if (Inner) return Inner->QueryInterface(riid, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++Refs; }
    // Counts only. The object lives on the test's stack, so reaching zero must not delete it.
    ULONG STDMETHODCALLTYPE Release() override { return --Refs; }
};

}  // namespace

TEST_F(ModuleFactory, DllGetClassObjectAnswers) {
    struct Case {
        const char* What;
        GUID ClassID;
        GUID IID;
        HRESULT Expected;
    };
    // An unknown class and a missing interface must give different codes. The fourth row puts an
    // interface id in the place of the class id, which has to fail as an unknown class.
    const Case cases[] = {
        {"factory as IClassFactory", CLSID_SonvarizerX, IID_IClassFactory, S_OK},
        {"factory as IUnknown", CLSID_SonvarizerX, IID_IUnknown, S_OK},
        {"a class the module does not serve", kOtherGuid, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the interface id taken for a class id", IID_ISonvarizerX, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"an interface the factory lacks", CLSID_SonvarizerX, IID_ISonvarizerX, E_NOINTERFACE},
        {"IDispatch of the factory", CLSID_SonvarizerX, IID_IDispatch, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // The marker tells an untouched pointer from one that was cleared on failure or set on
        // success.
        void* obj = kGarbage;
        EXPECT_EQ(Module.DllGetClassObject(&c.ClassID, &c.IID, &obj), c.Expected);
        if (c.Expected == S_OK) {
            ASSERT_NE(obj, nullptr);
            ASSERT_NE(obj, kGarbage);
            // Each success carries a reference; if one were kept, DllCanUnloadNow could not answer
            // S_OK at the end.
            static_cast<IUnknown*>(obj)->Release();
        } else {
            EXPECT_EQ(obj, nullptr);
        }
    }
    EXPECT_EQ(Module.DllGetClassObject(&CLSID_SonvarizerX, &IID_IClassFactory, nullptr), E_POINTER);
    void* obj = kGarbage;
    // A null class id is refused, but the out-pointer is cleared all the same.
    EXPECT_EQ(Module.DllGetClassObject(nullptr, &IID_IClassFactory, &obj), E_INVALIDARG);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(Module.DllCanUnloadNow(), S_OK);
}

// Each step changes one count; DllCanUnloadNow must follow all three.
TEST_F(ModuleFactory, DllCanUnloadNowFollowsObjectsLocksAndFactoryReferences) {
    EXPECT_EQ(Module.DllCanUnloadNow(), S_OK);  // loaded, nothing handed out
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(Module.DllCanUnloadNow(), S_FALSE) << "factory referenced";

    ISonvarizerX* obj = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISonvarizerX, reinterpret_cast<void**>(&obj)), S_OK);
    // Locked while the factory is at hand: the lock outlives the reference released next.
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(Module.DllCanUnloadNow(), S_FALSE) << "object alive and server locked";

    // The object must go on working after its factory was released.
    LONG block = 0;
    EXPECT_EQ(obj->get_SamplesPerBlock(&block), S_OK);
    EXPECT_EQ(block, 128);
    obj->Release();
    EXPECT_EQ(Module.DllCanUnloadNow(), S_FALSE) << "server locked";

    // Unlocking needs the factory again, which counts by itself while it is held.
    factory = Factory();
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(Module.DllCanUnloadNow(), S_FALSE) << "factory referenced";
    factory->Release();
    EXPECT_EQ(Module.DllCanUnloadNow(), S_OK) << "all released";

    // A second factory reference and a second object count separately.
    IClassFactory* a = Factory();
    IClassFactory* b = Factory();
    ASSERT_TRUE(a && b);
    // Asked for as IUnknown although the variable has another type, so obj may be used here for
    // nothing but Release.
    ASSERT_EQ(a->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&obj)), S_OK);
    a->Release();
    // Both must be released even if the two calls gave the same pointer, since each call added a
    // reference.
    b->Release();
    EXPECT_EQ(Module.DllCanUnloadNow(), S_FALSE) << "object alive";
    obj->Release();
    EXPECT_EQ(Module.DllCanUnloadNow(), S_OK);
}

TEST_F(ModuleFactory, AggregationOnlyAsIUnknown) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    // Holds one reference of its own, which is the base for the counts checked below.
    TOuter outer;

    void* obj = kGarbage;
    // An aggregated object may first be asked only for IUnknown, because the outer object needs
    // the inner one's own unknown to control its life.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_ISonvarizerX, &obj), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ISonvarizerX, nullptr), E_POINTER);

    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    ASSERT_NE(inner, nullptr);
    // The two must differ: if Inner were the outer object itself, its QueryInterface would call
    // itself without end.
    ASSERT_NE(inner, static_cast<IUnknown*>(&outer)) << "the outer object gets the inner unknown";
    outer.Inner = inner;
    // From here on the inner object alone keeps the module in use.
    factory->Release();

    // The interfaces of the inner object count on, and answer as, the outer one.
    ISonvarizerX* intf = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_ISonvarizerX, reinterpret_cast<void**>(&intf)), S_OK);
    // One for the outer object itself and one for intf, which counts there and not on the inner
    // object.
    EXPECT_EQ(outer.Refs.load(), 2u);
    IUnknown* identity = nullptr;
    ASSERT_EQ(intf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    // identity is the outer object, so this takes its count from 3 back to 2.
    identity->Release();
    EXPECT_EQ(intf->put_SamplesPerBlock(256), S_OK);
    LONG block = 0;
    EXPECT_EQ(intf->get_SamplesPerBlock(&block), S_OK);
    EXPECT_EQ(block, 256);
    intf->Release();
    EXPECT_EQ(outer.Refs.load(), 1u);

    EXPECT_EQ(Module.DllCanUnloadNow(), S_FALSE) << "the inner object is alive";
    // Cleared first, so that the outer object does not keep a pointer to the object that the next
    // release ends.
    outer.Inner = nullptr;
    inner->Release();
    EXPECT_EQ(Module.DllCanUnloadNow(), S_OK);
}

// A module whose file carries no type library still loads, says why on standard error and
// serves nothing.
TEST(ModuleInit, MissingTypeLibraryIsReportedAndNoClassIsServed) {
    TTempRegistry dir;
    const std::string copy = dir.Dir() + "/Sonvar.so";
    // With an output file of its own, objcopy leaves the built module as it is.
    ASSERT_EQ(RunCommand("objcopy --remove-section " + std::string(sonvar::msft::TypeLibSection) + " " +
                  ShellQuote(ModulePath()) + " " + ShellQuote(copy)),
              0);
    // Must be in place before the module is opened, because the messages are written while it
    // loads.
    TCaptureStderr capture;
    TModule module(copy);
    const std::string text = capture.Text();
    // Loading succeeds and the entry points are found; the failed initialization shows only in
    // what they answer.
    ASSERT_TRUE(module.Complete());
    EXPECT_NE(text.find("type library of " + RealPath(copy) + " cannot be loaded"), std::string::npos) << text;
    // Standard error gets the message with a full stop, the error information below has it
    // without.
    EXPECT_NE(text.find("Type information missing for class TSonvarizerX."), std::string::npos) << text;

    void* obj = kGarbage;
    // Cleared after loading, so that the description read below comes from DllGetClassObject.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(module.DllGetClassObject(&CLSID_SonvarizerX, &IID_IClassFactory, &obj), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(TakeErrorDescription(), "Type information missing for class TSonvarizerX");
    EXPECT_EQ(module.DllCanUnloadNow(), S_OK);
    EXPECT_EQ(module.DllRegisterServer(), E_FAIL);
    EXPECT_EQ(module.DllUnregisterServer(), E_FAIL);
    EXPECT_FALSE(fs::exists(dir.File())) << "a failed registration wrote nothing";
}

// The three ways the type library and the class can disagree, on the module's state directly.
TEST(ModuleInit, TypeInformationMismatchesGiveTheirMessages) {
    const auto withoutCoclass = [] {
        // A copy, so that the shared description stays whole for the other cases and for the final
        // check.
        TypeLibDesc d = SonvarTypeLibDesc();
        // The description holds the interface at index 0 and the coclass at index 1, so this
        // removes the coclass.
        d.Types.pop_back();
        return d;
    };
    const auto noDefaultInterface = [] {
        TypeLibDesc d = SonvarTypeLibDesc();
        // The interface stays listed in the coclass but is no longer marked as its default.
        d.Types[1].ImplTypes[0].Flags = 0;
        return d;
    };
    const auto otherDefaultInterface = [] {
        // The coclass names an interface TSonvarizerX does not implement.
        TypeLibDesc d = SonvarTypeLibDesc();
        TypeInfoDesc other = d.Types[0];
        other.Name = "IOther";
        other.Guid = kOtherGuid;
        d.Types.push_back(other);
        // With two types present, the one just added has index 2, and the coclass at index 1 now
        // refers to it.
        d.Types[1].ImplTypes[0].Ref = TypeRefDesc::Local(2);
        return d;
    };
    struct Case {
        const char* What;
        TypeLibDesc Desc;
        const char* Message;
    };
    const Case cases[] = {
        {"no coclass", withoutCoclass(), "Type information missing for class TSonvarizerX"},
        {"no default interface", noDefaultInterface(), "Incorrect type information for class TSonvarizerX"},
        {"default interface not implemented", otherDefaultInterface(), "Dispatch interface missing from class TSonvarizerX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ITypeLib* lib = nullptr;
        ASSERT_EQ(CreateTypeLibFromDesc(&c.Desc, &lib), S_OK);
        TCaptureStderr capture;
        // Built in the test process instead of in a loaded file, so that an altered description
        // can be handed in.
        TSonvarModule module(nullptr, lib, ComClassOf<TSonvarizerX>("TSonvarizerX"));
        const std::string text = capture.Text();
        // The test's reference goes before the checks, so what follows may not depend on it.
        lib->Release();

        EXPECT_EQ(module.InitError(), c.Message);
        EXPECT_EQ(module.Factory(), nullptr);
        EXPECT_NE(text.find(std::string(c.Message) + "."), std::string::npos) << text;
        void* obj = kGarbage;
        EXPECT_EQ(module.GetClassObject(&CLSID_SonvarizerX, &IID_IClassFactory, &obj), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(obj, nullptr);
        EXPECT_EQ(TakeErrorDescription(), c.Message);
        EXPECT_EQ(module.CanUnloadNow(), S_OK);
        EXPECT_EQ(module.RegisterServer(), E_FAIL);
    }

    // And the description as it is sets the factory up.
    ITypeLib* lib = nullptr;
    // The control case: with the unaltered description the same construction succeeds, so the
    // failures above come from the alterations.
    ASSERT_EQ(CreateTypeLibFromDesc(&SonvarTypeLibDesc(), &lib), S_OK);
    TSonvarModule module(nullptr, lib, ComClassOf<TSonvarizerX>("TSonvarizerX"));
    lib->Release();
    EXPECT_EQ(module.InitError(), "");
    ASSERT_NE(module.Factory(), nullptr);
    EXPECT_EQ(module.Factory()->ProgID(), "Sonvar.SonvarizerX");
    EXPECT_EQ(module.Factory()->Description(), "SonvarizerX Object");
    // The error source is the default interface, the very entry that two of the cases above unmark
    // or redirect.
    EXPECT_EQ(module.Factory()->ErrorIID(), IID_ISonvarizerX);
}
