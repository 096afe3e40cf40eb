// Automation base classes of the class library: COM objects with reference counting, aggregation,
// rich error information and IDispatch from a type library, their class factories and the
// module's COM server object.
//
// Object classes derive from TComObject (IUnknown, ISupportErrorInfo), TTypedComObject (adds
// IProvideClassInfo) or TAutoObject<I> (adds IDispatch and the dual interface I). A factory
// creates them through a TComClass; the object counts as one live object of the factory's
// server from its construction to its destruction.
//
// Threads: objects follow the apartment model and take no lock; only the server's counts
// (atomic) and its factory list (reader-writer lock) are shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/ComTypes.h"
#include "platform/SysUtils.h"

class TComObject;
class TComObjectFactory;
class TComServer;

// Caption under which the class library shows a failure that it cannot return to a caller.
inline constexpr const char* SComObjErrorCaption = "DAX Error";

// Shows the failure in the system's message box (platform/ErrorBox.h: on Linux, standard error).
// A full stop is appended when the text's last character sorts after ".".
void ShowComObjError(const char* AMessage) noexcept;
inline void ShowComObjError(const std::string& AMessage) noexcept { ShowComObjError(AMessage.c_str()); }

// The failure conversion of an automation member. Call it from a catch block (it rethrows the
// current exception to classify it): Exception -> E_UNEXPECTED, EOleSysError with a negative
// code -> that code, both with error information (AErrorIID, ASource, message, help context);
// anything else, or error information that cannot be created -> E_UNEXPECTED with none.
HRESULT HandleSafeCallException(REFIID AErrorIID, const std::string& ASource) noexcept;

// Answers E_UNEXPECTED with no error information: the result of a member that was handed a
// pointer it cannot use. A processor fault cannot be caught portably in C++, so members check
// their pointers instead of dereferencing them; any stale error information of the thread is
// cleared so that it is not taken for this call's.
HRESULT BadPointerResult();

// How a factory makes objects of one class.
struct TComClass {
    const char* ClassName;                                            // for messages
    TComObject* (*Create)(TComObjectFactory& AFactory, IUnknown* AController);
    bool (*Implements)(REFIID AIID);                                  // the class's QueryInterface table
};

template <class T>
TComClass ComClassOf(const char* AClassName) {
    return TComClass{AClassName,
                     [](TComObjectFactory& AFactory, IUnknown* AController) -> TComObject* {
                         return new T(AFactory, AController);
                     },
                     &T::ImplementsInterface};
}

// ---------------------------------------------------------------------------------------------

class TComObject : public ISupportErrorInfo {
public:
    TComObject(TComObjectFactory& AFactory, IUnknown* AController);
    TComObject(const TComObject&) = delete;
    TComObject& operator=(const TComObject&) = delete;
    virtual ~TComObject();

    // Runs once, right after construction and before the object is handed out; derived classes
    // call the inherited step first. A failure here destroys the object.
    virtual void Initialize() {}

    // IUnknown of every interface: delegates to the controlling unknown (the outer object in an
    // aggregate, else the object's own inner unknown).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIID, void** AObj) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // ISupportErrorInfo: S_OK for every interface the object answers, S_FALSE otherwise.
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID AIID) override;

    // The non-delegating IUnknown: the object's identity when it stands alone, and the pointer
    // that an outer object holds when it aggregates this one.
    IUnknown* InnerUnknown() noexcept { return &FInner; }
    IUnknown* Controller() const noexcept { return FController; }
    TComObjectFactory& Factory() const noexcept { return FFactory; }
    uint32_t RefCount() const noexcept { return FRefCount.load(); }

    // The interfaces this class answers; derived classes extend it.
    static bool ImplementsInterface(REFIID AIID);

protected:
    // Returns the interface pointer for AIID without AddRef, or null. Derived classes answer
    // their own interfaces and pass the rest on.
    virtual void* GetInterface(REFIID AIID);

    // Failure conversion with this object's error GUID and source (the factory's).
    HRESULT SafeCallException() noexcept;

    // Non-delegating IUnknown, used by the inner unknown.
    HRESULT ObjQueryInterface(REFIID AIID, void** AObj);
    ULONG ObjAddRef();
    ULONG ObjRelease();

private:
    friend class TComObjectFactory;

    struct TInnerUnknown final : IUnknown {
        TComObject* FOwner = nullptr;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIID, void** AObj) override {
            return FOwner->ObjQueryInterface(AIID, AObj);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return FOwner->ObjAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return FOwner->ObjRelease(); }
    };

    TInnerUnknown FInner;
    std::atomic<uint32_t> FRefCount{0};
    TComObjectFactory& FFactory;
    IUnknown* FController;  // weak: the outer object owns us, never the other way round
};

// ---------------------------------------------------------------------------------------------

class TTypedComObject : public TComObject, public IProvideClassInfo {
public:
    using TComObject::TComObject;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIID, void** AObj) override {
        return TComObject::QueryInterface(AIID, AObj);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return TComObject::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return TComObject::Release(); }

    // IProvideClassInfo: the coclass's type information from the factory.
    HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** ATI) override;

    static bool ImplementsInterface(REFIID AIID);

protected:
    void* GetInterface(REFIID AIID) override;
};

// ---------------------------------------------------------------------------------------------

// Shared IDispatch logic of TAutoObject<I>, over the dispatch type information that the
// object's factory holds.
class TAutoObjectBase : public TTypedComObject {
public:
    using TTypedComObject::TTypedComObject;

    void Initialize() override;  // binds the object to its factory's dispatch type information

protected:
    ITypeInfo* DispTypeInfo() const noexcept { return FDispTypeInfo; }

    HRESULT DoGetTypeInfoCount(UINT* ACount);
    HRESULT DoGetTypeInfo(UINT AIndex, ITypeInfo** ATypeInfo);
    HRESULT DoGetIDsOfNames(LPOLESTR* ANames, UINT ACount, DISPID* ADispIDs);
    // Runs the type information's Invoke on ADispIntf, the object's dual interface table.
    HRESULT DoInvoke(void* ADispIntf, DISPID ADispID, WORD AFlags, DISPPARAMS* AParams,
                     VARIANT* AResult, EXCEPINFO* AExcepInfo, UINT* AArgErr);

private:
    ITypeInfo* FDispTypeInfo = nullptr;  // the factory's; the factory outlives every object
};

// TIntf is the class's dual interface (derived from IDispatch); TIntfIID its identifier.
template <class TIntf, const IID& TIntfIID>
class TAutoObject : public TAutoObjectBase, public TIntf {
public:
    using TAutoObjectBase::TAutoObjectBase;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIID, void** AObj) override {
        return TComObject::QueryInterface(AIID, AObj);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return TComObject::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return TComObject::Release(); }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* ACount) override { return DoGetTypeInfoCount(ACount); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT AIndex, LCID, ITypeInfo** ATypeInfo) override {
        return DoGetTypeInfo(AIndex, ATypeInfo);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* ANames, UINT ACount, LCID, DISPID* ADispIDs) override {
        return DoGetIDsOfNames(ANames, ACount, ADispIDs);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID ADispID, REFIID, LCID, WORD AFlags, DISPPARAMS* AParams,
                                     VARIANT* AResult, EXCEPINFO* AExcepInfo, UINT* AArgErr) override {
        return DoInvoke(static_cast<TIntf*>(this), ADispID, AFlags, AParams, AResult, AExcepInfo, AArgErr);
    }

    static bool ImplementsInterface(REFIID AIID) {
        return IsEqualGUID(AIID, TIntfIID) || IsEqualGUID(AIID, IID_IDispatch) ||
               TTypedComObject::ImplementsInterface(AIID);
    }

protected:
    void* GetInterface(REFIID AIID) override {
        if (IsEqualGUID(AIID, TIntfIID) || IsEqualGUID(AIID, IID_IDispatch))
            return static_cast<TIntf*>(this);
        return TTypedComObject::GetInterface(AIID);
    }
};

// ---------------------------------------------------------------------------------------------

enum class TClassInstancing { ciInternal, ciSingleInstance, ciMultiInstance };
enum class TThreadingModel { tmSingle, tmApartment, tmFree, tmBoth };

// Text under which a threading model is registered ("Apartment", ...); empty for tmSingle.
const char* ThreadingModelName(TThreadingModel AModel);

// A class factory. It lives until the module unloads (its owner deletes it); AddRef and Release
// only count references for DllCanUnloadNow.
class TComObjectFactory : public IClassFactory {
public:
    // Enters itself in AServer's list of factories.
    TComObjectFactory(TComServer& AServer, TComClass AComClass, REFCLSID AClassID,
                      std::string AClassName, std::string ADescription,
                      TClassInstancing AInstancing, TThreadingModel AThreadingModel = TThreadingModel::tmSingle);
    TComObjectFactory(const TComObjectFactory&) = delete;
    TComObjectFactory& operator=(const TComObjectFactory&) = delete;
    virtual ~TComObjectFactory();

    // IUnknown: IUnknown and IClassFactory.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIID, void** AObj) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IClassFactory. CreateInstance: E_POINTER for a null AObj (else *AObj is nulled first);
    // CLASS_E_NOAGGREGATION for an outer object with any interface but IUnknown; a creation
    // failure is shown on standard error and answered with E_UNEXPECTED; an object that lacks
    // AIID is destroyed again and E_NOINTERFACE returned.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* AOuter, REFIID AIID, void** AObj) override;
    // Locks through CoLockObjectExternal and counts one live object up or down. An unlock with
    // no lock held answers E_UNEXPECTED and changes nothing, so the counts never go negative.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL ALock) override;

    // Creates and initializes one object (AController may be null); raises on failure.
    TComObject* CreateComObject(IUnknown* AController);

    TComServer& ComServer() const noexcept { return FServer; }
    const TComClass& ComClass() const noexcept { return FComClass; }
    const GUID& ClassID() const noexcept { return FClassID; }
    const std::string& ClassName() const noexcept { return FClassName; }
    const std::string& Description() const noexcept { return FDescription; }
    // Server name, a full stop and the class name, e.g. "Sonvar.SonvarizerX".
    std::string ProgID() const;
    TClassInstancing Instancing() const noexcept { return FInstancing; }
    TThreadingModel ThreadingModel() const noexcept { return FThreadingModel; }
    // The GUID under which objects of this class set their error information.
    const GUID& ErrorIID() const noexcept { return FErrorIID; }
    // Type information of the coclass and of the objects' dispatch interface (null here).
    ITypeInfo* ClassInfo() const noexcept { return FClassInfo; }
    ITypeInfo* DispTypeInfo() const noexcept { return FDispTypeInfo; }
    uint32_t RefCount() const noexcept { return FRefCount.load(); }
    int32_t LockCount() const noexcept { return FLockCount.load(); }

protected:
    // For derived factories that learn the names from type information: they fill the fields
    // and then call RegisterFactory.
    TComObjectFactory(TComServer& AServer, TComClass AComClass, REFCLSID AClassID,
                      TClassInstancing AInstancing, TThreadingModel AThreadingModel);
    void RegisterFactory();
    void UnregisterFactory();

    std::string FClassName;
    std::string FDescription;
    GUID FErrorIID;
    ITypeInfo* FClassInfo = nullptr;     // owned reference
    ITypeInfo* FDispTypeInfo = nullptr;  // owned reference

private:
    TComServer& FServer;
    TComClass FComClass;
    GUID FClassID;
    TClassInstancing FInstancing;
    TThreadingModel FThreadingModel;
    std::atomic<uint32_t> FRefCount{0};
    std::atomic<int32_t> FLockCount{0};
    bool FRegistered = false;
};

// The factory of an automation class. Creating it, in order: takes the server's type library;
// finds the coclass AClassID ("Type information missing for class %s"); takes its name and help
// string as class name and description; enters itself in the server's list; takes the coclass's
// default interface as the dispatch interface ("Incorrect type information for class %s");
// requires the class to implement it ("Dispatch interface missing from class %s"); uses its IID
// as the error GUID. On a failure it leaves the list again before the exception propagates.
class TAutoObjectFactory : public TComObjectFactory {
public:
    TAutoObjectFactory(TComServer& AServer, TComClass AComClass, REFCLSID AClassID,
                       TClassInstancing AInstancing, TThreadingModel AThreadingModel = TThreadingModel::tmSingle);
};

// ---------------------------------------------------------------------------------------------

// The module's COM server object: its type library, its live-object and factory-reference
// counts, and its list of factories. Usable from a module constructor: it depends on no other
// global's construction.
class TComServer {
public:
    // ATypeLib: the module's type library (this object takes its own reference).
    explicit TComServer(ITypeLib* ATypeLib);
    TComServer(const TComServer&) = delete;
    TComServer& operator=(const TComServer&) = delete;
    ~TComServer();

    bool IsInprocServer() const noexcept { return true; }
    ITypeLib* TypeLib() const noexcept { return FTypeLib; }
    // The type library's name ("Sonvar"), the first part of every ProgID.
    const std::string& ServerName() const noexcept { return FServerName; }

    // Live objects plus server locks; references held to factories.
    int32_t ObjectCount() const noexcept { return FObjectCount.load(); }
    int32_t FactoryCount() const noexcept { return FFactoryCount.load(); }
    int32_t CountObject(bool ACreated) noexcept;
    int32_t CountFactory(bool ACreated) noexcept;

    // DllGetClassObject's answer: the factory's interface AIID, E_NOINTERFACE, or
    // CLASS_E_CLASSNOTAVAILABLE; *AObj is null on every failure.
    HRESULT GetClassObject(REFCLSID AClassID, REFIID AIID, void** AObj);
    // DllCanUnloadNow's answer: S_OK when no object, lock or factory reference is left.
    HRESULT CanUnloadNow() const noexcept;

    // Calls AProc for each factory under the list's reader lock.
    void ForEachFactory(const std::function<void(TComObjectFactory&)>& AProc) const;

private:
    friend class TComObjectFactory;
    void AddFactory(TComObjectFactory* AFactory);
    void RemoveFactory(TComObjectFactory* AFactory);

    ITypeLib* FTypeLib;
    std::string FServerName;
    std::atomic<int32_t> FObjectCount{0};
    std::atomic<int32_t> FFactoryCount{0};
    mutable std::shared_mutex FFactoryLock;  // many readers or one writer
    std::vector<TComObjectFactory*> FFactories;
};
