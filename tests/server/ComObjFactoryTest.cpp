// The class factory and the COM server object: CreateInstance, LockServer, the counts behind
// DllCanUnloadNow, the factory list and the initialization failures.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ComObj.h"
#include "platform/TypeLib.h"
#include "server/SonvarizerImpl.h"
#include "server/Sonvar_TLB.h"

namespace {

constexpr GUID CLSID_Other = {0x0BADF00D, 0x1111, 0x2222, {3, 3, 4, 4, 5, 5, 6, 6}};

// A type library from a (possibly altered) copy of Sonvar's description.
std::unique_ptr<TComServer> ServerFor(const TypeLibDesc& ADesc) {
    // The pointer starts null because EXPECT_EQ records a failure without leaving the function, so
    // the check before Release still has a defined value to test. The local reference is dropped
    // once the server is built, so the server's later use of the library must rest on a reference
    // of its own.
    ITypeLib* lib = nullptr;
    EXPECT_EQ(CreateTypeLibFromDesc(&ADesc, &lib), S_OK);
    auto server = std::make_unique<TComServer>(lib);
    if (lib) lib->Release();
    return server;
}

// The factory keeps working against AServer, whose GetClassObject finds it by class ID from
// construction until destruction. The server passed in therefore has to outlive the returned
// factory.
std::unique_ptr<TAutoObjectFactory> SonvarizerFactory(TComServer& AServer) {
    return std::make_unique<TAutoObjectFactory>(AServer, ComClassOf<TSonvarizerX>("TSonvarizerX"),
                                                CLSID_SonvarizerX, TClassInstancing::ciMultiInstance,
                                                TThreadingModel::tmApartment);
}

// An object whose initialization fails, and a class whose construction fails.
class TFailingObject : public TComObject {
public:
    using TComObject::TComObject;
    // The base initialization runs first, so the exception leaves an object that already exists
    // and has begun its set-up. CreateInstance then has to dispose of that object as well as
    // report the message.
    void Initialize() override {
        TComObject::Initialize();
        throw Exception("Initialization failed");
    }
};

// An object that hands itself out and takes itself back while it initializes.
class TSelfReferencingObject : public TComObject {
public:
    using TComObject::TComObject;
    void Initialize() override {
        TComObject::Initialize();
        // QueryInterface takes a reference and Release gives it back, all before CreateInstance
        // has handed the object to a caller. If the reference count stood at zero here, this
        // Release would bring it back to zero and destroy the object in the middle of its own
        // creation.
        IUnknown* self = nullptr;
        if (SUCCEEDED(QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)))) self->Release();
    }
};

// Text for the next exception from CreateFailing. A creation function is a plain function pointer
// that receives just the factory and the outer object, so the test passes the message through this
// variable and must set it before calling CreateInstance.
std::string GFailMessage;
TComObject* CreateFailing(TComObjectFactory&, IUnknown*) { throw Exception(GFailMessage); }
TComObject* CreateBadAlloc(TComObjectFactory&, IUnknown*) { throw std::bad_alloc(); }

// Builds a fresh server and factory for every test, so the object and factory counts start from
// zero and no test depends on what another left behind.
class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        FServer = ServerFor(SonvarTypeLibDesc());
        FFactory = SonvarizerFactory(*FServer);
    }
    // Declared before FFactory on purpose: members are destroyed in reverse order, so the factory
    // goes while its server still exists.
    std::unique_ptr<TComServer> FServer;
    std::unique_ptr<TAutoObjectFactory> FFactory;
};

TEST_F(FactoryTest, RegistrationDataFromTheTypeLibrary) {
    // None of these names was passed to the factory, which received the C++ name "TSonvarizerX"
    // and the class ID. The ProgID is the server name, a dot and the class name: "Sonvar" and
    // "SonvarizerX" give "Sonvar.SonvarizerX".
    EXPECT_EQ(FServer->ServerName(), "Sonvar");
    EXPECT_EQ(FFactory->ClassName(), "SonvarizerX");
    EXPECT_EQ(FFactory->Description(), "SonvarizerX Object");
    EXPECT_EQ(FFactory->ProgID(), "Sonvar.SonvarizerX");
    EXPECT_EQ(FFactory->ErrorIID(), IID_ISonvarizerX);
    EXPECT_EQ(FFactory->ClassID(), CLSID_SonvarizerX);
    EXPECT_EQ(FFactory->Instancing(), TClassInstancing::ciMultiInstance);
    EXPECT_STREQ(ThreadingModelName(FFactory->ThreadingModel()), "Apartment");
    EXPECT_TRUE(FServer->IsInprocServer());
}

TEST_F(FactoryTest, CreateInstanceAnswers) {
    struct Case {
        const char* Name;
        bool Outer;
        const GUID* Iid;
        HRESULT Want;
    } cases[] = {
        {"ISonvarizerX", false, &IID_ISonvarizerX, S_OK},
        {"IDispatch", false, &IID_IDispatch, S_OK},
        {"IUnknown", false, &IID_IUnknown, S_OK},
        {"an interface the object lacks", false, &IID_IClassFactory, E_NOINTERFACE},
        {"outer with ISonvarizerX", true, &IID_ISonvarizerX, CLASS_E_NOAGGREGATION},
        {"outer with IDispatch", true, &IID_IDispatch, CLASS_E_NOAGGREGATION},
    };
    // Any non-null pointer stands for the outer object: it is refused before it is used.
    IUnknown* fakeOuter = static_cast<IClassFactory*>(FFactory.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A non-null junk value, so that finding null after a failed call proves CreateInstance
        // cleared the output itself.
        void* obj = reinterpret_cast<void*>(1);
        EXPECT_EQ(FFactory->CreateInstance(c.Outer ? fakeOuter : nullptr, *c.Iid, &obj), c.Want);
        if (c.Want == S_OK) {
            ASSERT_NE(obj, nullptr);
            EXPECT_EQ(FServer->ObjectCount(), 1);
            EXPECT_EQ(static_cast<IUnknown*>(obj)->Release(), 0u);
        } else {
            EXPECT_EQ(obj, nullptr);
        }
        // A refused or unwanted object does not live on.
        EXPECT_EQ(FServer->ObjectCount(), 0);
    }
    // With nowhere to store the result the call is refused with E_POINTER, even though the class
    // and the interface are good.
    EXPECT_EQ(FFactory->CreateInstance(nullptr, IID_ISonvarizerX, nullptr), E_POINTER);
}

TEST_F(FactoryTest, ObjectSurvivesItsOwnInitialization) {
    TComObjectFactory factory(*FServer, ComClassOf<TSelfReferencingObject>("TSelfReferencingObject"), CLSID_Other,
                              "SelfReferencing", "", TClassInstancing::ciMultiInstance);
    IUnknown* obj = nullptr;
    // The object has already given out and taken back a reference during Initialize. It must still
    // arrive with exactly one reference, which is why the Release below answers 0 and the object
    // count falls from 1 to 0.
    ASSERT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&obj)), S_OK);
    EXPECT_EQ(FServer->ObjectCount(), 1);
    EXPECT_EQ(obj->Release(), 0u);
    EXPECT_EQ(FServer->ObjectCount(), 0);
}

TEST_F(FactoryTest, CreationFailureIsShownAndAnsweredWithEUnexpected) {
    // The expected texts follow the last character: a full stop is added when it sorts after '.',
    // which is 46 in ASCII. So '5' (53) and 'd' (100) gain one, while '!' (33), ',' (44) and '.'
    // itself stay as they are. An empty message has no last character and gains nothing.
    struct Case {
        const char* Message;
        const char* Shown;
    } cases[] = {
        {"Engine failed", "DAX Error: Engine failed.\n"},
        {"Already ends with a full stop.", "DAX Error: Already ends with a full stop.\n"},
        {"Sorts before the stop!", "DAX Error: Sorts before the stop!\n"},
        {"Ends in a digit 5", "DAX Error: Ends in a digit 5.\n"},
        {"Ends in a comma,", "DAX Error: Ends in a comma,\n"},
        {"", "DAX Error: \n"},
    };
    TComObjectFactory failing(*FServer, TComClass{"TBroken", &CreateFailing, &TComObject::ImplementsInterface},
                              CLSID_Other, "Broken", "Broken Object", TClassInstancing::ciMultiInstance);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        GFailMessage = c.Message;
        void* obj = reinterpret_cast<void*>(1);
        // Capturing starts right before the call and ends right after it, so the text compared
        // belongs to this call alone. Google Test allows one stderr capture at a time, so each
        // must be fetched before the next begins.
        testing::internal::CaptureStderr();
        EXPECT_EQ(failing.CreateInstance(nullptr, IID_IUnknown, &obj), E_UNEXPECTED);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.Shown);
        EXPECT_EQ(obj, nullptr);
    }

    // std::bad_alloc carries no message set by the test, yet it must end in the same result code,
    // with a fixed text in the same format.
    TComObjectFactory noMemory(*FServer, TComClass{"TBroken", &CreateBadAlloc, &TComObject::ImplementsInterface},
                               CLSID_Other, "Broken", "", TClassInstancing::ciMultiInstance);
    testing::internal::CaptureStderr();
    void* obj = nullptr;
    EXPECT_EQ(noMemory.CreateInstance(nullptr, IID_IUnknown, &obj), E_UNEXPECTED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DAX Error: Out of memory.\n");

    // A failing initialization destroys the half-made object.
    TComObjectFactory initFails(*FServer, ComClassOf<TFailingObject>("TFailingObject"), CLSID_Other, "Failing", "",
                                TClassInstancing::ciMultiInstance);
    testing::internal::CaptureStderr();
    EXPECT_EQ(initFails.CreateInstance(nullptr, IID_IUnknown, &obj), E_UNEXPECTED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DAX Error: Initialization failed.\n");
    EXPECT_EQ(FServer->ObjectCount(), 0);
}

TEST_F(FactoryTest, GetClassObjectAnswers) {
    struct Case {
        const char* Name;
        const GUID* Clsid;
        const GUID* Iid;
        HRESULT Want;
    } cases[] = {
        {"class factory", &CLSID_SonvarizerX, &IID_IClassFactory, S_OK},
        {"IUnknown", &CLSID_SonvarizerX, &IID_IUnknown, S_OK},
        {"other class", &CLSID_Other, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"interface the factory lacks", &CLSID_SonvarizerX, &IID_IDispatch, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        void* obj = reinterpret_cast<void*>(1);
        EXPECT_EQ(FServer->GetClassObject(*c.Clsid, *c.Iid, &obj), c.Want);
        if (c.Want == S_OK) {
            // Both successful cases, IClassFactory and IUnknown, must give the very same pointer:
            // the registered factory itself, not a new object per request.
            EXPECT_EQ(obj, static_cast<IClassFactory*>(FFactory.get()));
            // FactoryCount counts references handed out, not registered factories. The fixture's
            // factory stays in the list throughout, yet the count is 1 while the caller holds it
            // and 0 after the Release.
            EXPECT_EQ(FServer->FactoryCount(), 1);
            static_cast<IUnknown*>(obj)->Release();
        } else {
            EXPECT_EQ(obj, nullptr);
        }
        EXPECT_EQ(FServer->FactoryCount(), 0);
    }
}

// DllCanUnloadNow's answer through a sequence of objects, locks and factory references.
TEST_F(FactoryTest, CanUnloadNowSequence) {
    // A registered factory that nobody references does not keep the module loaded.
    EXPECT_EQ(FServer->CanUnloadNow(), S_OK);

    void* obj = nullptr;
    ASSERT_EQ(FFactory->CreateInstance(nullptr, IID_ISonvarizerX, &obj), S_OK);
    EXPECT_EQ(FServer->CanUnloadNow(), S_FALSE);  // object alive
    static_cast<IUnknown*>(obj)->Release();
    EXPECT_EQ(FServer->CanUnloadNow(), S_OK);

    ASSERT_EQ(FFactory->LockServer(TRUE), S_OK);
    // A lock is counted like a living object, so it blocks unloading through the object count
    // although no object was created.
    EXPECT_EQ(FServer->ObjectCount(), 1);
    EXPECT_EQ(FServer->CanUnloadNow(), S_FALSE);  // factory locked
    ASSERT_EQ(FFactory->LockServer(FALSE), S_OK);
    EXPECT_EQ(FServer->ObjectCount(), 0);
    EXPECT_EQ(FServer->FactoryCount(), 0);
    EXPECT_EQ(FServer->CanUnloadNow(), S_OK);
    // An unlock without a lock changes nothing.
    EXPECT_EQ(FFactory->LockServer(FALSE), E_UNEXPECTED);
    EXPECT_EQ(FServer->ObjectCount(), 0);
    EXPECT_EQ(FServer->FactoryCount(), 0);

    IClassFactory* cf = nullptr;
    ASSERT_EQ(FServer->GetClassObject(CLSID_SonvarizerX, IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
    EXPECT_EQ(FServer->CanUnloadNow(), S_FALSE);  // factory referenced
    // The reference from GetClassObject makes one and this makes two. The first Release leaves
    // one, so unloading is still refused; the second leaves none and unloading is allowed.
    cf->AddRef();
    cf->Release();
    EXPECT_EQ(FServer->CanUnloadNow(), S_FALSE);
    cf->Release();
    EXPECT_EQ(FServer->CanUnloadNow(), S_OK);  // all released
    // A Release beyond the references handed out does not drive the count below zero.
    EXPECT_EQ(FFactory->Release(), 0u);
    EXPECT_EQ(FServer->FactoryCount(), 0);
}

TEST(FactoryInitialization, TypeInformationThatDoesNotFitTheClass) {
    TypeLibDesc noCoclass = SonvarTypeLibDesc();
    // Relies on the coclass being the last type in the description, just as the change below
    // relies on it being at index 1. Reordering or adding types there means adjusting both.
    noCoclass.Types.pop_back();
    TypeLibDesc noDefault = SonvarTypeLibDesc();
    // Clearing the flags removes the mark of the default interface while the coclass still lists
    // the interface, so the lookup gets past "missing" and fails one step later.
    noDefault.Types[1].ImplTypes[0].Flags = 0;
    struct Case {
        const char* Name;
        const TypeLibDesc* Desc;
        TComClass Class;
        const char* Message;
    } cases[] = {
        {"coclass missing", &noCoclass, ComClassOf<TSonvarizerX>("TSonvarizerX"),
         "Type information missing for class TSonvarizerX"},
        {"no default interface", &noDefault, ComClassOf<TSonvarizerX>("TSonvarizerX"),
         "Incorrect type information for class TSonvarizerX"},
        {"class lacks the interface", &SonvarTypeLibDesc(), ComClassOf<TFailingObject>("TFailingObject"),
         "Dispatch interface missing from class TFailingObject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto server = ServerFor(*c.Desc);
        try {
            // Construction itself must throw. The line after it is reached just when no exception
            // came, and it turns that into a test failure.
            TAutoObjectFactory factory(*server, c.Class, CLSID_SonvarizerX, TClassInstancing::ciMultiInstance,
                                       TThreadingModel::tmApartment);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
        // The failed factory left no trace in the list.
        void* obj = reinterpret_cast<void*>(1);
        // The factory's storage is gone once its constructor has thrown, so an entry left in the
        // server's list would point at a dead object. The lookup must find no class at all.
        EXPECT_EQ(server->GetClassObject(CLSID_SonvarizerX, IID_IClassFactory, &obj), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(obj, nullptr);
    }
}

// Lookups share the list while factories come and go.
TEST_F(FactoryTest, FactoryListUnderConcurrentUse) {
    std::atomic<bool> stop{false};
    // The threads count their failures here and the total is checked once, after they have been
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    // Three threads keep looking up the fixture's factory, which stays registered, while the main
    // thread changes the list around it.
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                void* obj = nullptr;
                if (FServer->GetClassObject(CLSID_SonvarizerX, IID_IClassFactory, &obj) != S_OK) ++failures;
                else static_cast<IUnknown*>(obj)->Release();
            }
        });
    }
    // Each pass registers a second factory, finds it and removes it again when it goes out of
    // scope, so the list grows and shrinks 2000 times under the readers. The reference is released
    // before that scope ends.
    for (int i = 0; i < 2000; ++i) {
        TComObjectFactory other(*FServer, ComClassOf<TFailingObject>("TFailingObject"), CLSID_Other, "Other", "",
                                TClassInstancing::ciMultiInstance);
        void* obj = nullptr;
        if (FServer->GetClassObject(CLSID_Other, IID_IUnknown, &obj) != S_OK) ++failures;
        else static_cast<IUnknown*>(obj)->Release();
    }
    // Must be set before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(failures.load(), 0);
    // Meaningful only after the joins: a running reader may hold a factory reference at any
    // moment.
    EXPECT_EQ(FServer->FactoryCount(), 0);
    void* obj = reinterpret_cast<void*>(1);
    EXPECT_EQ(FServer->GetClassObject(CLSID_Other, IID_IUnknown, &obj), CLASS_E_CLASSNOTAVAILABLE);
}

// A module builds its server and factory in its library constructor, before any C++ global of
// the program is constructed; the classes depend on no other global.
TComServer* GEarlyServer = nullptr;
// Both pointers have constant initializers, so they are null before any code runs and no later
// start-up step overwrites what BuildEarly stores in them.
TAutoObjectFactory* GEarlyFactory = nullptr;
// Lower priorities run earlier, and GCC reserves those up to 100 for the implementation, so 101 is
// the earliest a program may use. No test is running yet, so a failure here just leaves both
// pointers null for the test below to notice.
__attribute__((constructor(101))) void BuildEarly() {
    ITypeLib* lib = nullptr;
    if (FAILED(CreateTypeLibFromDesc(&SonvarTypeLibDesc(), &lib))) return;
    GEarlyServer = new TComServer(lib);
    lib->Release();
    GEarlyFactory = new TAutoObjectFactory(*GEarlyServer, ComClassOf<TSonvarizerX>("TSonvarizerX"), CLSID_SonvarizerX,
                                           TClassInstancing::ciMultiInstance, TThreadingModel::tmApartment);
}

TEST(FactoryInitialization, FromALibraryConstructor) {
    ASSERT_NE(GEarlyFactory, nullptr);
    EXPECT_EQ(GEarlyFactory->ProgID(), "Sonvar.SonvarizerX");
    void* obj = nullptr;
    ASSERT_EQ(GEarlyServer->GetClassObject(CLSID_SonvarizerX, IID_IClassFactory, &obj), S_OK);
    IClassFactory* cf = static_cast<IClassFactory*>(obj);
    ISonvarizerX* x = nullptr;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_ISonvarizerX, reinterpret_cast<void**>(&x)), S_OK);
    LONG rate = 0;
    EXPECT_EQ(x->get_SamplesPerSecond(&rate), S_OK);
    // A new object reports 12000 before anything has been set, which shows that an object made
    // through the early factory is fully initialized.
    EXPECT_EQ(rate, 12000);
    x->Release();
    cf->Release();
    EXPECT_EQ(GEarlyServer->CanUnloadNow(), S_OK);
    // The factory goes before the server it refers to, the same order the fixture gets from its
    // member declarations. Nothing else owns these two, so the test deletes them itself.
    delete GEarlyFactory;
    delete GEarlyServer;
    GEarlyFactory = nullptr;
    GEarlyServer = nullptr;
}

}  // namespace
