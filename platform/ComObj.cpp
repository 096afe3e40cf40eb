/*
 * Implements reference-counted COM objects, the factories that create them and the server object
 * that counts both. A client reaches a factory through TComServer::GetClassObject, and
 * CreateInstance has it build, initialize and hand out an object whose IUnknown calls go through a
 * controlling unknown, its own or an outer object's. Factories enter the server's list as they are
 * built, and the auto-object kind first takes its names from the type library. Objects, locks and
 * factory references raise the server's counts, which decide whether the module may unload.
 * HandleSafeCallException turns a member's exception into an HRESULT with error information.
 */
#include "platform/ComObj.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/Activation.h"
#include "platform/ErrorBox.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "platform/TypeLib.h"
#include "platform/WideText.h"

namespace {

// A BSTR as UTF-8 (unpaired surrogates become U+FFFD).
std::string BstrToUtf8(BSTR AText) {
    return Utf16ToUtf8(BstrView(AText));
}

// Returns the name as UTF-8, or an empty string on failure. The help string goes to ADoc
// unconverted, and the caller must free it.
std::string TypeInfoName(ITypeInfo* AInfo, BSTR* ADoc) {
    BSTR name = nullptr;
    if (FAILED(AInfo->GetDocumentation(MEMBERID_NIL, &name, ADoc, nullptr, nullptr))) return {};
    std::string result = BstrToUtf8(name);
    SysFreeString(name);
    return result;
}

std::string FormatClassMessage(const char* AFormat, const char* AClassName) {
    // Longer text is cut to 255 characters plus the terminator. AFormat must take exactly one
    // string.
    char text[256];
    std::snprintf(text, sizeof text, AFormat, AClassName);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ShowComObjError(const char* AMessage) noexcept {
    if (!AMessage) AMessage = "";
    const size_t n = std::strlen(AMessage);
    // "Failed" gets a full stop, "Failed." and "Failed!" do not, because "!" sorts before ".". The
    // unsigned comparison makes a text that ends in a non-ASCII UTF-8 byte get one too.
    const bool addStop = n > 0 && static_cast<unsigned char>(AMessage[n - 1]) > static_cast<unsigned char>('.');
    try {
        ShowErrorBox(SComObjErrorCaption, (std::string(AMessage) + (addStop ? "." : "")).c_str());
    } catch (...) {
        ShowErrorBox(SComObjErrorCaption, AMessage);  // no memory for the full stop
    }
}

HRESULT HandleSafeCallException(REFIID AErrorIID, const std::string& ASource) noexcept {
    // Copying a message may itself run out of memory: any failure in here ends as E_UNEXPECTED
    // with no error information, never as an exception.
    try {
        HRESULT result = E_UNEXPECTED;
        std::string message;
        int32_t helpContext = 0;
        try {
            // Rethrows the exception being handled so that the clauses below can sort it by type.
            // Outside a catch block there is none, and this statement would end the process.
            throw;
        } catch (const EOleSysError& e) {
            // A code of zero or above would read as success to the caller, so E_UNEXPECTED stays
            // in place for it.
            if (e.ErrorCode() < 0) result = e.ErrorCode();
            message = e.Message();
            helpContext = e.HelpContext();
        } catch (const Exception& e) {
            message = e.Message();
            helpContext = e.HelpContext();
        } catch (const std::bad_alloc&) {
            message = "Out of memory";
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            // Not an error object: nothing to describe.
            SetErrorInfo(0, nullptr);
            return E_UNEXPECTED;
        }
        // The specific code is returned only together with its error information; if that cannot
        // be set, control falls to the common exit below.
        if (SetErrorInfoText(AErrorIID, ASource, message, static_cast<DWORD>(helpContext))) return result;
    } catch (...) {
    }
    SetErrorInfo(0, nullptr);
    return E_UNEXPECTED;
}

HRESULT BadPointerResult() {
    SetErrorInfo(0, nullptr);
    return E_UNEXPECTED;
}

// ---------------------------------------------------------------------------------------------

TComObject::TComObject(TComObjectFactory& AFactory, IUnknown* AController)
    : FFactory(AFactory), FController(AController ? AController : &FInner) {
    // FController points at FInner when no controller was given, so this link must be in place
    // before the first IUnknown call. The reference count is still zero here; whoever receives the
    // object takes the first reference.
    FInner.FOwner = this;
    FFactory.ComServer().CountObject(true);
}

TComObject::~TComObject() { FFactory.ComServer().CountObject(false); }

// These three hand the call to the controlling unknown. For an object standing alone that is
// FInner, which leads on to the Obj methods below; in an aggregate the outer object answers and
// counts instead.
HRESULT TComObject::QueryInterface(REFIID AIID, void** AObj) { return FController->QueryInterface(AIID, AObj); }
ULONG TComObject::AddRef() { return FController->AddRef(); }
ULONG TComObject::Release() { return FController->Release(); }

HRESULT TComObject::InterfaceSupportsErrorInfo(REFIID AIID) {
    return GetInterface(AIID) ? S_OK : S_FALSE;
}

// Static counterpart of GetInterface, usable before an object exists, as TAutoObjectFactory does.
// An interface added to one must be added to the other, in derived classes too.
bool TComObject::ImplementsInterface(REFIID AIID) {
    return IsEqualGUID(AIID, IID_IUnknown) || IsEqualGUID(AIID, IID_ISupportErrorInfo);
}

void* TComObject::GetInterface(REFIID AIID) {
    // IUnknown yields the inner unknown, not the ISupportErrorInfo base, because calls on that
    // base would go back to the outer object in an aggregate.
    if (IsEqualGUID(AIID, IID_IUnknown)) return &FInner;
    if (IsEqualGUID(AIID, IID_ISupportErrorInfo)) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

HRESULT TComObject::SafeCallException() noexcept {
    std::string source;
    try {
        source = FFactory.ProgID();
    } catch (...) {
        // Out of memory for the name: the failure is still described, without its source.
    }
    return HandleSafeCallException(FFactory.ErrorIID(), source);
}

HRESULT TComObject::ObjQueryInterface(REFIID AIID, void** AObj) {
    if (!AObj) return E_POINTER;
    // The result passes through void* and is cast to IUnknown* below, so GetInterface must return
    // a pointer already converted to the interface, not one to the class.
    void* intf = GetInterface(AIID);
    *AObj = intf;
    if (!intf) return E_NOINTERFACE;
    // Every interface but the inner unknown AddRefs through the controlling unknown, so that an
    // aggregate counts references held on the inner object's interfaces.
    static_cast<IUnknown*>(intf)->AddRef();
    return S_OK;
}

ULONG TComObject::ObjAddRef() { return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG TComObject::ObjRelease() {
    // The new count is kept in a local because the object, and FRefCount with it, is gone after
    // the delete.
    const uint32_t count = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
}

// ---------------------------------------------------------------------------------------------

HRESULT TTypedComObject::GetClassInfo(ITypeInfo** ATI) {
    if (!ATI) return E_POINTER;
    *ATI = Factory().ClassInfo();
    // A factory that was given its names directly has no type information, so its objects answer
    // E_NOTIMPL.
    if (!*ATI) return E_NOTIMPL;
    (*ATI)->AddRef();
    return S_OK;
}

bool TTypedComObject::ImplementsInterface(REFIID AIID) {
    return IsEqualGUID(AIID, IID_IProvideClassInfo) || TComObject::ImplementsInterface(AIID);
}

void* TTypedComObject::GetInterface(REFIID AIID) {
    if (IsEqualGUID(AIID, IID_IProvideClassInfo)) return static_cast<IProvideClassInfo*>(this);
    return TComObject::GetInterface(AIID);
}

// ---------------------------------------------------------------------------------------------

void TAutoObjectBase::Initialize() {
    TTypedComObject::Initialize();
    // Borrowed without AddRef, so nothing here releases it. While it is null, the type
    // information, name lookup and Invoke methods below answer E_UNEXPECTED.
    FDispTypeInfo = Factory().DispTypeInfo();
}

HRESULT TAutoObjectBase::DoGetTypeInfoCount(UINT* ACount) {
    if (!ACount) return E_POINTER;
    *ACount = 1;
    return S_OK;
}

HRESULT TAutoObjectBase::DoGetTypeInfo(UINT AIndex, ITypeInfo** ATypeInfo) {
    if (!ATypeInfo) return E_POINTER;
    *ATypeInfo = nullptr;
    if (AIndex != 0) return DISP_E_BADINDEX;
    if (!FDispTypeInfo) return E_UNEXPECTED;
    FDispTypeInfo->AddRef();
    *ATypeInfo = FDispTypeInfo;
    return S_OK;
}

HRESULT TAutoObjectBase::DoGetIDsOfNames(LPOLESTR* ANames, UINT ACount, DISPID* ADispIDs) {
    if (!FDispTypeInfo) return E_UNEXPECTED;
    return DispGetIDsOfNames(FDispTypeInfo, ANames, ACount, ADispIDs);
}

// For a write the flags are replaced as a whole, not extended: DISPATCH_PROPERTYPUT alone becomes
// both write bits, and any get or method bit is dropped.
HRESULT TAutoObjectBase::DoInvoke(void* ADispIntf, DISPID ADispID, WORD AFlags, DISPPARAMS* AParams,
                                  VARIANT* AResult, EXCEPINFO* AExcepInfo, UINT* AArgErr) {
    if (!FDispTypeInfo) return E_UNEXPECTED;
    // Either kind of property write reaches the property put.
    if (AFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF))
        AFlags = DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF;
    return FDispTypeInfo->Invoke(ADispIntf, ADispID, AFlags, AParams, AResult, AExcepInfo, AArgErr);
}

// ---------------------------------------------------------------------------------------------

const char* ThreadingModelName(TThreadingModel AModel) {
    switch (AModel) {
        case TThreadingModel::tmSingle: return "";
        case TThreadingModel::tmApartment: return "Apartment";
        case TThreadingModel::tmFree: return "Free";
        case TThreadingModel::tmBoth: return "Both";
    }
    return "";
}

TComObjectFactory::TComObjectFactory(TComServer& AServer, TComClass AComClass, REFCLSID AClassID,
                                     TClassInstancing AInstancing, TThreadingModel AThreadingModel)
    : FErrorIID(IID_IUnknown), FServer(AServer), FComClass(AComClass), FClassID(AClassID),
      FInstancing(AInstancing), FThreadingModel(AThreadingModel) {}

TComObjectFactory::TComObjectFactory(TComServer& AServer, TComClass AComClass, REFCLSID AClassID,
                                     std::string AClassName, std::string ADescription,
                                     TClassInstancing AInstancing, TThreadingModel AThreadingModel)
    : TComObjectFactory(AServer, AComClass, AClassID, AInstancing, AThreadingModel) {
    // The names are set before registration, since another thread can find the factory as soon as
    // it is in the list. If registration throws, the destructor still runs, because the delegated
    // constructor has finished; FRegistered is then false and the list is left alone.
    FClassName = std::move(AClassName);
    FDescription = std::move(ADescription);
    RegisterFactory();
}

TComObjectFactory::~TComObjectFactory() {
    UnregisterFactory();
    if (FDispTypeInfo) FDispTypeInfo->Release();
    if (FClassInfo) FClassInfo->Release();
}

void TComObjectFactory::RegisterFactory() {
    FServer.AddFactory(this);
    FRegistered = true;
}

void TComObjectFactory::UnregisterFactory() {
    // The flag makes a second call harmless, as when a failed TAutoObjectFactory constructor
    // unregisters and the base destructor does so again.
    if (FRegistered) FServer.RemoveFactory(this);
    FRegistered = false;
}

std::string TComObjectFactory::ProgID() const { return FServer.ServerName() + "." + FClassName; }

HRESULT TComObjectFactory::QueryInterface(REFIID AIID, void** AObj) {
    if (!AObj) return E_POINTER;
    if (IsEqualGUID(AIID, IID_IUnknown) || IsEqualGUID(AIID, IID_IClassFactory)) {
        *AObj = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *AObj = nullptr;
    return E_NOINTERFACE;
}

ULONG TComObjectFactory::AddRef() {
    // The server's count goes up before the factory's own and, in Release, down after it, so the
    // server does not briefly miss a reference that is held.
    FServer.CountFactory(true);
    return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG TComObjectFactory::Release() {
    // The factory lives until the module unloads; a Release beyond the references handed out
    // is refused so that the server's count cannot go negative.
    uint32_t count = FRefCount.load(std::memory_order_relaxed);
    // A failed exchange reloads count, so the zero test is repeated before each attempt. With one
    // reference left and two threads releasing, one takes it to zero and lowers the server's
    // count; the other sees zero and changes nothing.
    do {
        if (count == 0) return 0;
    } while (!FRefCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    FServer.CountFactory(false);
    return count - 1;
}

TComObject* TComObjectFactory::CreateComObject(IUnknown* AController) {
    TComObject* obj = FComClass.Create(*this, AController);
    // A reference of its own while it initializes, so that an initialization step that hands
    // the object out and takes it back does not destroy it half-made.
    obj->FRefCount.fetch_add(1, std::memory_order_relaxed);
    try {
        obj->Initialize();
    } catch (...) {
        // Deletes directly, whatever the count is; the destructor takes the object off the
        // server's count.
        delete obj;
        throw;
    }
    // Lowers the count without the delete that ObjRelease would do, so the caller receives a live
    // object with a count of zero and must take a reference or delete it.
    obj->FRefCount.fetch_sub(1, std::memory_order_acq_rel);
    return obj;
}

HRESULT TComObjectFactory::CreateInstance(IUnknown* AOuter, REFIID AIID, void** AObj) {
    if (!AObj) return E_POINTER;
    *AObj = nullptr;
    // An outer object needs the non-delegating unknown to control the lifetime of the inner one,
    // and IID_IUnknown is the request that returns it.
    if (AOuter && !IsEqualGUID(AIID, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    TComObject* obj = nullptr;
    // No exception may cross the COM boundary, so each kind ends here as E_UNEXPECTED.
    try {
        obj = CreateComObject(AOuter);
    } catch (const Exception& e) {
        ShowComObjError(e.Message().c_str());
        return E_UNEXPECTED;
    } catch (const std::bad_alloc&) {
        ShowComObjError("Out of memory");
        return E_UNEXPECTED;
    } catch (const std::exception& e) {
        ShowComObjError(e.what());
        return E_UNEXPECTED;
    } catch (...) {
        return E_UNEXPECTED;
    }
    // Hold the object while asking for AIID, so that a missing interface destroys it.
    IUnknown* inner = obj->InnerUnknown();
    // The count goes to 1 here and to 2 if the query succeeds, and the Release leaves the caller's
    // single reference. If the query fails, the Release takes it from 1 to 0 and destroys the
    // object.
    inner->AddRef();
    const HRESULT hr = inner->QueryInterface(AIID, AObj);
    inner->Release();
    return hr;
}

HRESULT TComObjectFactory::LockServer(BOOL ALock) {
    if (!ALock) {
        int32_t locks = FLockCount.load(std::memory_order_relaxed);
        do {
            if (locks <= 0) return E_UNEXPECTED;
        } while (!FLockCount.compare_exchange_weak(locks, locks - 1, std::memory_order_acq_rel));
    } else {
        FLockCount.fetch_add(1, std::memory_order_relaxed);
    }
    const HRESULT hr = CoLockObjectExternal(static_cast<IClassFactory*>(this), ALock, TRUE);
    // A lock counts as a live object, so CanUnloadNow answers S_FALSE until the matching unlock.
    // The comparison turns any nonzero BOOL into true.
    FServer.CountObject(ALock != FALSE);
    return hr;
}

// ---------------------------------------------------------------------------------------------

TAutoObjectFactory::TAutoObjectFactory(TComServer& AServer, TComClass AComClass, REFCLSID AClassID,
                                       TClassInstancing AInstancing, TThreadingModel AThreadingModel)
    : TComObjectFactory(AServer, AComClass, AClassID, AInstancing, AThreadingModel) {
    ITypeLib* lib = AServer.TypeLib();
    if (!lib || FAILED(lib->GetTypeInfoOfGuid(AClassID, &FClassInfo)) || !FClassInfo) {
        // Cleared before the throw because the base destructor runs as the exception leaves and
        // would release whatever the pointer holds.
        FClassInfo = nullptr;
        throw Exception(FormatClassMessage("Type information missing for class %s", AComClass.ClassName));
    }
    BSTR doc = nullptr;
    FClassName = TypeInfoName(FClassInfo, &doc);
    FDescription = BstrToUtf8(doc);
    SysFreeString(doc);
    RegisterFactory();
    try {
        // The default, non-source interface of the coclass.
        TYPEATTR* attr = nullptr;
        if (FAILED(FClassInfo->GetTypeAttr(&attr)) || !attr)
            throw Exception(FormatClassMessage("Incorrect type information for class %s", AComClass.ClassName));
        // Copied out because attr must not be read after ReleaseTypeAttr; the GUID further down is
        // copied for the same reason.
        const WORD implCount = attr->cImplTypes;
        FClassInfo->ReleaseTypeAttr(attr);
        for (UINT i = 0; i < implCount && !FDispTypeInfo; ++i) {
            INT flags = 0;
            HREFTYPE ref = 0;
            if (FAILED(FClassInfo->GetImplTypeFlags(i, &flags))) continue;
            // An entry with only the default flag passes; one marked default and source is the
            // default event interface, which the object calls rather than implements. The loop
            // ends at the first match that resolves.
            if ((flags & IMPLTYPEFLAG_FDEFAULT) == 0 || (flags & IMPLTYPEFLAG_FSOURCE) != 0) continue;
            if (FAILED(FClassInfo->GetRefTypeOfImplType(i, &ref))) continue;
            ITypeInfo* intf = nullptr;
            if (SUCCEEDED(FClassInfo->GetRefTypeInfo(ref, &intf))) FDispTypeInfo = intf;
        }
        if (!FDispTypeInfo)
            throw Exception(FormatClassMessage("Incorrect type information for class %s", AComClass.ClassName));
        attr = nullptr;
        if (FAILED(FDispTypeInfo->GetTypeAttr(&attr)) || !attr)
            throw Exception(FormatClassMessage("Incorrect type information for class %s", AComClass.ClassName));
        const GUID dispIID = attr->guid;
        FDispTypeInfo->ReleaseTypeAttr(attr);
        // Invoke will call through the table of this interface, so a class that does not list it
        // is rejected now rather than at the first call.
        if (!AComClass.Implements || !AComClass.Implements(dispIID))
            throw Exception(FormatClassMessage("Dispatch interface missing from class %s", AComClass.ClassName));
        FErrorIID = dispIID;
    } catch (...) {
        // The destructor does not run for a half-built factory: leave the list and drop the
        // type information here.
        UnregisterFactory();
        if (FDispTypeInfo) FDispTypeInfo->Release();
        if (FClassInfo) FClassInfo->Release();
        // The base part is fully constructed, so its destructor runs after this throw; the nulls
        // keep it from releasing the same references twice.
        FDispTypeInfo = FClassInfo = nullptr;
        throw;
    }
}

// ---------------------------------------------------------------------------------------------

TComServer::TComServer(ITypeLib* ATypeLib) : FTypeLib(ATypeLib) {
    // Without a type library, or if its name cannot be read, the server name stays empty.
    if (FTypeLib) {
        FTypeLib->AddRef();
        BSTR name = nullptr;
        if (SUCCEEDED(FTypeLib->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr))) {
            FServerName = BstrToUtf8(name);
            SysFreeString(name);
        }
    }
}

TComServer::~TComServer() {
    if (FTypeLib) FTypeLib->Release();
}

int32_t TComServer::CountObject(bool ACreated) noexcept {
    // The atomic operations return the value from before the change, hence the adjustment: a count
    // of 2 gives 3 on creation and 1 on destruction.
    return ACreated ? FObjectCount.fetch_add(1) + 1 : FObjectCount.fetch_sub(1) - 1;
}

int32_t TComServer::CountFactory(bool ACreated) noexcept {
    return ACreated ? FFactoryCount.fetch_add(1) + 1 : FFactoryCount.fetch_sub(1) - 1;
}

void TComServer::AddFactory(TComObjectFactory* AFactory) {
    std::unique_lock lock(FFactoryLock);
    FFactories.push_back(AFactory);
}

void TComServer::RemoveFactory(TComObjectFactory* AFactory) {
    std::unique_lock lock(FFactoryLock);
    FFactories.erase(std::remove(FFactories.begin(), FFactories.end(), AFactory), FFactories.end());
}

void TComServer::ForEachFactory(const std::function<void(TComObjectFactory&)>& AProc) const {
    // The lock is held while AProc runs, so AProc must not create or destroy a factory: that needs
    // the writer lock on the same mutex.
    std::shared_lock lock(FFactoryLock);
    for (TComObjectFactory* f : FFactories) AProc(*f);
}

HRESULT TComServer::GetClassObject(REFCLSID AClassID, REFIID AIID, void** AObj) {
    if (!AObj) return E_POINTER;
    *AObj = nullptr;
    // Held until QueryInterface has taken its reference, so a factory cannot leave the list
    // between being found and being used.
    std::shared_lock lock(FFactoryLock);
    for (TComObjectFactory* f : FFactories)
        if (IsEqualGUID(f->ClassID(), AClassID)) return f->QueryInterface(AIID, AObj);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT TComServer::CanUnloadNow() const noexcept {
    return FObjectCount.load() == 0 && FFactoryCount.load() == 0 ? S_OK : S_FALSE;
}
