// Type information over a TypeLibDesc, shared by the files that serve it: TypeLib.cpp (ITypeLib,
// ITypeInfo, the OLE automation library, the exported services) and TypeLibInvoke.cpp (Invoke's
// argument marshalling). Internal to libsonvar_ole.so.
#pragma once

#include "platform/ComTypes.h"
#include "platform/TypeLibDesc.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <vector>

namespace sonvar::typeinfo {

class TTypeLib;
class TTypeInfo;

// Descriptions handed out by Get...Desc: the C struct first, so the Release... member can go
// back from the struct to its storage.
struct TTypeDescStore {
    std::deque<TYPEDESC> Nodes;
    std::vector<ELEMDESC> Params;
};
struct TFuncDescBlock {
    FUNCDESC Desc;
    TTypeDescStore* Store;
};
struct TTypeAttrBlock {
    TYPEATTR Attr;
    TTypeDescStore* Store;
};
static_assert(std::is_standard_layout_v<TFuncDescBlock> && std::is_standard_layout_v<TTypeAttrBlock>);

// A member as found by name or id: the type info that declares it and its index there.
struct TMember {
    const TTypeInfo* Owner = nullptr;
    const FuncInfoDesc* Func = nullptr;
};

constexpr int kMaxTypeDepth = 16;      // VT_PTR / VT_SAFEARRAY nesting
constexpr int kMaxBaseDepth = 64;      // interface inheritance
constexpr size_t kMaxArgs = 64;        // parameters Invoke passes
constexpr int16_t kMaxVtblSlot = 0x7FFF / int16_t(sizeof(void*));

// The HREFTYPE under which the dispatch view of a dual interface names its interface view
// (GetRefTypeOfImplType(-1)); no index of a type's own references reaches it.
constexpr HREFTYPE kDualInterfaceHref = 0x7FFFFFFE;

// A dual interface has two views, as the system's reader gives them: the dispatch view, which
// the library lists and every reference resolves to (TKIND_DISPATCH, every member of the table
// from IUnknown's on as FUNC_DISPATCH, the retval parameter as the return value, IDispatch's
// table size), and the interface view behind GetRefTypeOfImplType(-1), which is the
// description as written. Both share one description.
class TTypeInfo final : public ITypeInfo {
public:
    TTypeInfo(TTypeLib* ALib, uint32_t AIndex, const TypeInfoDesc& ADesc, bool ADispatchView = false);

    const TypeInfoDesc& Desc() const { return FDesc; }
    TTypeLib* Lib() const { return FLib; }
    // The kind this view reports: TKIND_DISPATCH for the dispatch view of a dual interface.
    TYPEKIND Kind() const { return FDispatchView ? TKIND_DISPATCH : FDesc.Kind; }
    void SetPartner(TTypeInfo* APartner) { FPartner = APartner; }

    // The type info a reference of this type names; null when it cannot be resolved.
    TTypeInfo* Resolve(const TypeRefDesc& ARef) const;
    // The base interface (first implemented type) of an interface, or null.
    TTypeInfo* Base() const;
    // Members of this interface and its bases, most derived first.
    void Members(std::vector<TMember>& AOut) const;
    // The same members in table order, the root interface's first: the dispatch view's list.
    void MembersInSlotOrder(std::vector<TMember>& AOut) const;
    size_t VtblSlots() const;

    // IUnknown: the reference count is the library's.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) override;
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
        if (ppTComp) *ppTComp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** ppVarDesc) override {
        if (!ppVarDesc) return E_INVALIDARG;
        *ppVarDesc = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;  // descriptions carry no variables
    }
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
    HRESULT STDMETHODCALLTYPE Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                               DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override;
    HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                                          WORD* pwOrdinal) override {
        if (pBstrDllName) *pBstrDllName = nullptr;
        if (pBstrName) *pBstrName = nullptr;
        if (pwOrdinal) *pwOrdinal = 0;
        return TYPE_E_BADMODULEKIND;  // descriptions carry no modules
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) override {
        if (ppvObj) *ppvObj = nullptr;
        return FDesc.Kind == TKIND_COCLASS ? E_NOTIMPL : TYPE_E_WRONGTYPEKIND;
    }
    HRESULT STDMETHODCALLTYPE GetMops(MEMBERID memid, BSTR* pBstrMops) override {
        if (!pBstrMops) return E_INVALIDARG;
        *pBstrMops = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) override;
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* pFuncDesc) override;
    void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) override {}

private:
    HREFTYPE Intern(const TypeRefDesc& ARef);
    void InternType(const ElemTypeDesc& AType);
    void BuildTypeDesc(const ElemTypeDesc& AType, TYPEDESC& AOut, TTypeDescStore& AStore) const;
    HREFTYPE HrefOf(const TypeRefDesc& ARef) const;
    HRESULT DoInvoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                     EXCEPINFO* pExcepInfo, UINT* puArgErr);

    HRESULT GetDispatchFuncDesc(UINT index, FUNCDESC** ppFuncDesc);

    TTypeLib* FLib;
    uint32_t FIndex;
    const TypeInfoDesc& FDesc;
    std::vector<TypeRefDesc> FRefs;  // HREFTYPE = index
    bool FDispatchView;
    TTypeInfo* FPartner = nullptr;   // a dual interface's other view
};


// The OLE automation library, built once and never freed (null when memory ran out).
TTypeLib* StdOleLib();

}  // namespace sonvar::typeinfo
