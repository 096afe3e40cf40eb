// The error object and the per-thread error slot.
#include "platform/ErrorInfo.h"

#include "platform/OleAuto.h"

#include <atomic>
#include <new>

namespace {

// Copies by stored length, so embedded zeros survive. A null result for a non-null s means out of
// memory.
BSTR Dup(BSTR s) { return s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr; }

// Copies out a text; a null text is handed out as null (the empty string).
HRESULT Hand(BSTR s, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!s) return S_OK;
    *out = Dup(s);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Makes the copy before freeing the old text, so a failed call leaves field as it was. A null text
// skips the allocation and stores null.
HRESULT Store(BSTR& field, LPOLESTR text) {
    BSTR fresh = nullptr;
    if (text && !(fresh = SysAllocString(text))) return E_OUTOFMEMORY;
    SysFreeString(field);
    field = fresh;
    return S_OK;
}

// One object answering both interfaces; the creator fills it through ICreateErrorInfo and
// hands it on as IErrorInfo. Not meant to be changed once it is in a slot, so no lock.
class TErrorObject final : public IErrorInfo, public ICreateErrorInfo {
public:
    ~TErrorObject() {
        SysFreeString(FSource);
        SysFreeString(FDescription);
        SysFreeString(FHelpFile);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // The object has two IUnknown bases; IUnknown is answered through the IErrorInfo one
        // whichever interface is asked, because COM compares these pointers to tell whether two
        // interfaces belong to one object.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo)
            *ppv = static_cast<IErrorInfo*>(this);
        else if (riid == IID_ICreateErrorInfo)
            *ppv = static_cast<ICreateErrorInfo*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++FRefCount; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result is kept in a local because the member is gone after delete.
        ULONG n = --FRefCount;
        if (n == 0) delete this;
        return n;
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
        if (!pGUID) return E_INVALIDARG;
        *pGUID = FGuid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* p) override { return Hand(FSource, p); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* p) override { return Hand(FDescription, p); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* p) override { return Hand(FHelpFile, p); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* p) override {
        if (!p) return E_INVALIDARG;
        *p = FHelpContext;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
        FGuid = rguid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return Store(FSource, s); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return Store(FDescription, s); }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return Store(FHelpFile, s); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override {
        FHelpContext = c;
        return S_OK;
    }

private:
    // Starts at 1, the creator's reference, so CreateErrorInfo hands the object out without
    // calling AddRef.
    std::atomic<uint32_t> FRefCount{1};
    GUID FGuid = GUID_NULL;
    BSTR FSource = nullptr;
    BSTR FDescription = nullptr;
    BSTR FHelpFile = nullptr;
    DWORD FHelpContext = 0;
};

// The calling thread's slot; it releases what it holds when the thread ends.
struct TErrorSlot {
    IErrorInfo* Info = nullptr;
    ~TErrorSlot() {
        if (Info) Info->Release();
    }
};

thread_local TErrorSlot tErrorSlot;

} // namespace

SONVAR_EXTERN_C HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    auto* obj = new (std::nothrow) TErrorObject();
    *pperrinfo = obj ? static_cast<ICreateErrorInfo*>(obj) : nullptr;
    return obj ? S_OK : E_OUTOFMEMORY;
}

SONVAR_EXTERN_C HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0) return E_INVALIDARG;
    // Taken before the old object is released: setting the object already in the slot would
    // otherwise drop its last reference and leave a dangling pointer.
    if (perrinfo) perrinfo->AddRef();
    IErrorInfo* old = tErrorSlot.Info;
    // The slot changes before Release runs, since a destructor behind that call may itself read or
    // set the slot.
    tErrorSlot.Info = perrinfo;
    if (old) old->Release();
    return S_OK;
}

SONVAR_EXTERN_C HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = nullptr;
    // Checked after the output is nulled, so a caller passing a nonzero dwReserved gets null there
    // and the slot keeps its object.
    if (dwReserved != 0) return E_INVALIDARG;
    *pperrinfo = tErrorSlot.Info;
    // The slot's reference moves to the caller, hence neither AddRef nor Release.
    tErrorSlot.Info = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}
