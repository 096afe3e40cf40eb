// ITypeLib / ITypeInfo over a TypeLibDesc, Invoke through the vtable, and the built-in
// description of the OLE automation library.
//
// Invoke converts the DISPPARAMS to the member's parameter types and calls the member's slot
// with the platform's C calling convention (System V x86-64), through a small assembly routine
// that loads the argument registers and the stack from arrays. Parameters of the integer class
// (integers, pointers, BSTR, interfaces, CY) go to rdi..r9 after `this`, floats and doubles to
// xmm0..xmm7, the rest and VARIANTs passed by value to the stack in argument order.
#include "platform/TypeLib.h"

#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "platform/TypeLibDesc.h"
#include "platform/WideText.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if !defined(__x86_64__) || !defined(__linux__)
#error "Invoke's call dispatch is written for the System V x86-64 calling convention"
#endif

// uint64_t CallSysV(fn, gpr[6], xmm[8], stack, nstack, xmm0Out): loads rdi..r9 from gpr,
// xmm0..xmm7 from xmm, pushes nstack 8-byte words, calls fn, returns rax and stores xmm0.
extern "C" uint64_t sonvar_ole_call_sysv(void* fn, const uint64_t* gpr, const double* xmm, const uint64_t* stack,
                                         size_t nstack, double* xmm0Out);
asm(R"(
    .pushsection .text
    .p2align 4
    .type sonvar_ole_call_sysv,@function
sonvar_ole_call_sysv:
    .cfi_startproc
    endbr64
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    movq %rdi, %r12
    movq %rsi, %r14
    movq %r9, %r13
    movq %r8, %rax
    shlq $3, %rax
    subq %rax, %rsp
    andq $-16, %rsp
    xorq %r10, %r10
1:
    cmpq %r8, %r10
    jae 2f
    movq (%rcx,%r10,8), %r11
    movq %r11, (%rsp,%r10,8)
    incq %r10
    jmp 1b
2:
    movsd 0(%rdx), %xmm0
    movsd 8(%rdx), %xmm1
    movsd 16(%rdx), %xmm2
    movsd 24(%rdx), %xmm3
    movsd 32(%rdx), %xmm4
    movsd 40(%rdx), %xmm5
    movsd 48(%rdx), %xmm6
    movsd 56(%rdx), %xmm7
    movq 0(%r14), %rdi
    movq 8(%r14), %rsi
    movq 16(%r14), %rdx
    movq 24(%r14), %rcx
    movq 32(%r14), %r8
    movq 40(%r14), %r9
    movl $8, %eax
    call *%r12
    movsd %xmm0, (%r13)
    leaq -32(%rbp), %rsp
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size sonvar_ole_call_sysv, .-sonvar_ole_call_sysv
    .popsection
)");

namespace {

// --- Text --------------------------------------------------------------------------------------

BSTR MakeBstr(const std::string& s) {
    std::u16string w = Utf8ToUtf16(s);
    return SysAllocStringLen(w.data(), UINT(w.size()));
}

// Writes a new BSTR to *out when out is given; false when memory ran out.
bool PutBstr(BSTR* out, const std::string& s) {
    if (!out) return true;
    *out = MakeBstr(s);
    return *out != nullptr;
}

char16_t Fold(char16_t c) {
    if (c >= u'A' && c <= u'Z') return char16_t(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);  // Latin-1 capitals
    return c;
}

bool SameName(const std::u16string& a, const OLECHAR* b) {
    size_t i = 0;
    for (; i < a.size(); ++i)
        if (b[i] == 0 || Fold(a[i]) != Fold(b[i])) return false;
    return b[i] == 0;
}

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

class TTypeLib final : public ITypeLib {
public:
    explicit TTypeLib(TypeLibDesc ADesc) : FDesc(std::move(ADesc)) {
        FInfos.reserve(FDesc.Types.size());
        for (size_t i = 0; i < FDesc.Types.size(); ++i) {
            const TypeInfoDesc& d = FDesc.Types[i];
            const bool dual = d.Kind == TKIND_INTERFACE && (d.TypeFlags & TYPEFLAG_FDUAL);
            FInfos.push_back(std::make_unique<TTypeInfo>(this, uint32_t(i), d, dual));
            if (!dual) continue;
            FInterfaceViews.push_back(std::make_unique<TTypeInfo>(this, uint32_t(i), d));
            FInfos.back()->SetPartner(FInterfaceViews.back().get());
            FInterfaceViews.back()->SetPartner(FInfos.back().get());
        }
    }

    const TypeLibDesc& Desc() const { return FDesc; }
    TTypeInfo* Info(size_t i) const { return i < FInfos.size() ? FInfos[i].get() : nullptr; }
    TTypeInfo* InfoOfGuid(const GUID& g) const {
        for (auto& info : FInfos)
            if (info->Desc().Guid == g) return info.get();
        return nullptr;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITypeLib) {
            *ppv = static_cast<ITypeLib*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++FRefCount; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --FRefCount;
        if (n == 0) delete this;
        return n;
    }

    UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return UINT(FInfos.size()); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
        if (!ppTInfo) return E_INVALIDARG;
        *ppTInfo = nullptr;
        if (index >= FInfos.size()) return TYPE_E_ELEMENTNOTFOUND;
        *ppTInfo = FInfos[index].get();
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
        if (!pTKind) return E_INVALIDARG;
        if (index >= FInfos.size()) return TYPE_E_ELEMENTNOTFOUND;
        *pTKind = FInfos[index]->Kind();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
        if (!ppTinfo) return E_INVALIDARG;
        *ppTinfo = InfoOfGuid(guid);
        if (!*ppTinfo) return TYPE_E_ELEMENTNOTFOUND;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) override {
        if (!ppTLibAttr) return E_INVALIDARG;
        auto* a = new (std::nothrow) TLIBATTR{};
        *ppTLibAttr = a;
        if (!a) return E_OUTOFMEMORY;
        a->guid = FDesc.Guid;
        a->lcid = FDesc.Lcid;
        a->syskind = FDesc.SysKind;
        a->wMajorVerNum = FDesc.MajorVer;
        a->wMinorVerNum = FDesc.MinorVer;
        a->wLibFlags = FDesc.LibFlags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) override {
        if (ppTComp) *ppTComp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                               DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
        if (pBstrName) *pBstrName = nullptr;
        if (pBstrDocString) *pBstrDocString = nullptr;
        if (pBstrHelpFile) *pBstrHelpFile = nullptr;
        if (index < -1 || (index >= 0 && size_t(index) >= FInfos.size())) return TYPE_E_ELEMENTNOTFOUND;
        if (index >= 0) return FInfos[size_t(index)]->GetDocumentation(MEMBERID_NIL, pBstrName, pBstrDocString,
                                                                       pdwHelpContext, pBstrHelpFile);
        try {
            if (!PutBstr(pBstrName, FDesc.Name) || !PutBstr(pBstrDocString, FDesc.HelpString) ||
                !PutBstr(pBstrHelpFile, FDesc.HelpFile))
                throw std::bad_alloc();
        } catch (const std::bad_alloc&) {
            for (BSTR* b : {pBstrName, pBstrDocString, pBstrHelpFile})
                if (b) { SysFreeString(*b); *b = nullptr; }
            return E_OUTOFMEMORY;
        }
        if (pdwHelpContext) *pdwHelpContext = FDesc.HelpContext;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) override {
        if (!szNameBuf || !pfName) return E_INVALIDARG;
        try {
            *pfName = FALSE;
            std::u16string found;
            if (FindFirst(szNameBuf, found, nullptr, nullptr)) {
                *pfName = TRUE;
                // The name is handed back as the library spells it (same length: ASCII folding).
                std::memcpy(szNameBuf, found.data(), found.size() * sizeof(OLECHAR));
            }
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                                       USHORT* pcFound) override {
        if (!szNameBuf || !ppTInfo || !rgMemId || !pcFound) return E_INVALIDARG;
        try {
            USHORT found = 0;
            for (size_t t = 0; t < FInfos.size() && found < *pcFound; ++t) {
                const TypeInfoDesc& d = FDesc.Types[t];
                bool hit = SameName(Utf8ToUtf16(d.Name), szNameBuf);
                MEMBERID id = MEMBERID_NIL;
                for (size_t f = 0; !hit && f < d.Funcs.size(); ++f)
                    if (SameName(Utf8ToUtf16(d.Funcs[f].Name), szNameBuf)) hit = true, id = d.Funcs[f].MemId;
                if (!hit) continue;
                ppTInfo[found] = FInfos[t].get();
                AddRef();
                rgMemId[found] = id;
                ++found;
            }
            *pcFound = found;
            return S_OK;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

private:
    // Looks for a type, member or parameter name; out: its stored spelling.
    bool FindFirst(const OLECHAR* name, std::u16string& spelling, size_t* type, MEMBERID* id) const {
        for (size_t t = 0; t < FDesc.Types.size(); ++t) {
            const TypeInfoDesc& d = FDesc.Types[t];
            std::u16string n = Utf8ToUtf16(d.Name);
            if (SameName(n, name)) { spelling = n; return true; }
            for (const FuncInfoDesc& f : d.Funcs) {
                n = Utf8ToUtf16(f.Name);
                if (SameName(n, name)) { spelling = n; return true; }
                for (const ParamInfoDesc& p : f.Params) {
                    n = Utf8ToUtf16(p.Name);
                    if (!n.empty() && SameName(n, name)) { spelling = n; return true; }
                }
            }
        }
        return false;
    }

    std::atomic<uint32_t> FRefCount{1};
    TypeLibDesc FDesc;
    std::vector<std::unique_ptr<TTypeInfo>> FInfos;           // a dual interface's dispatch view
    std::vector<std::unique_ptr<TTypeInfo>> FInterfaceViews;  // and its interface view
};

// --- The OLE automation library --------------------------------------------------------------

TypeLibDesc BuildStdOleDesc() {
    using E = ElemTypeDesc;
    auto in = [](const char* n, E t) { return ParamInfoDesc{n, std::move(t), PARAMFLAG_FIN}; };
    auto out = [](const char* n, E t) { return ParamInfoDesc{n, std::move(t), PARAMFLAG_FOUT}; };
    // Records (GUID, DISPPARAMS, EXCEPINFO) are described as untyped pointers: nothing here
    // invokes these members late-bound (they are restricted), only their shape matters.
    const E voidPtr = E::Ptr(E::Base(VT_VOID));
    auto func = [](const char* n, MEMBERID id, int16_t slot, E ret, std::vector<ParamInfoDesc> params) {
        FuncInfoDesc f;
        f.Name = n;
        f.MemId = id;
        f.VtblSlot = slot;
        f.FuncFlags = FUNCFLAG_FRESTRICTED;
        f.Return = std::move(ret);
        f.Params = std::move(params);
        return f;
    };

    TypeLibDesc lib;
    lib.Name = "stdole";
    lib.HelpString = "OLE Automation";
    lib.Guid = LIBID_stdole;
    lib.MajorVer = STDOLE2_MAJORVERNUM;
    lib.MinorVer = STDOLE2_MINORVERNUM;
    lib.Lcid = STDOLE2_LCID;
    lib.SysKind = SYS_WIN32;

    TypeInfoDesc unk;
    unk.Kind = TKIND_INTERFACE;
    unk.Name = "IUnknown";
    unk.Guid = IID_IUnknown;
    unk.TypeFlags = TYPEFLAG_FHIDDEN;
    unk.Funcs = {
        func("QueryInterface", 0x60000000, 0, E::Base(VT_HRESULT),
             {in("riid", voidPtr), out("ppvObj", E::Ptr(voidPtr))}),
        func("AddRef", 0x60000001, 1, E::Base(VT_UI4), {}),
        func("Release", 0x60000002, 2, E::Base(VT_UI4), {}),
    };

    TypeInfoDesc disp;
    disp.Kind = TKIND_INTERFACE;
    disp.Name = "IDispatch";
    disp.Guid = IID_IDispatch;
    disp.TypeFlags = TYPEFLAG_FRESTRICTED;
    disp.ImplTypes = {ImplTypeDesc{TypeRefDesc::Local(0), 0}};
    disp.Funcs = {
        func("GetTypeInfoCount", 0x60010000, 3, E::Base(VT_HRESULT), {out("pctinfo", E::Ptr(E::Base(VT_UINT)))}),
        func("GetTypeInfo", 0x60010001, 4, E::Base(VT_HRESULT),
             {in("itinfo", E::Base(VT_UINT)), in("lcid", E::Base(VT_UI4)), out("pptinfo", E::Ptr(voidPtr))}),
        func("GetIDsOfNames", 0x60010002, 5, E::Base(VT_HRESULT),
             {in("riid", voidPtr), in("rgszNames", E::Ptr(E::Ptr(E::Base(VT_I1)))), in("cNames", E::Base(VT_UINT)),
              in("lcid", E::Base(VT_UI4)), out("rgdispid", E::Ptr(E::Base(VT_I4)))}),
        func("Invoke", 0x60010003, 6, E::Base(VT_HRESULT),
             {in("dispidMember", E::Base(VT_I4)), in("riid", voidPtr), in("lcid", E::Base(VT_UI4)),
              in("wFlags", E::Base(VT_UI2)), in("pdispparams", voidPtr),
              out("pvarResult", E::Ptr(E::Base(VT_VARIANT))), out("pexcepinfo", voidPtr),
              out("puArgErr", E::Ptr(E::Base(VT_UINT)))}),
    };

    lib.Types = {std::move(unk), std::move(disp)};
    return lib;
}

// Built once and never freed: every library that imports it may hold its type infos.
TTypeLib* StdOleLib() {
    static TTypeLib* lib = [] {
        try {
            return new TTypeLib(BuildStdOleDesc());
        } catch (...) {
            return static_cast<TTypeLib*>(nullptr);
        }
    }();
    return lib;
}

// --- Validation --------------------------------------------------------------------------------

bool ValidRef(const TypeLibDesc& lib, const TypeRefDesc& r) {
    if (r.Import == -1) return r.Index < lib.Types.size();
    return r.Import >= 0 && size_t(r.Import) < lib.Imports.size();
}

bool ValidType(const TypeLibDesc& lib, const ElemTypeDesc& t, int depth) {
    if (depth > kMaxTypeDepth) return false;
    const VARTYPE vt = t.Vt;
    if (vt == VT_PTR || vt == VT_SAFEARRAY) return t.Inner.size() == 1 && ValidType(lib, t.Inner[0], depth + 1);
    if (!t.Inner.empty()) return false;
    if (vt == VT_USERDEFINED) return ValidRef(lib, t.UserType);
    if (vt & ~VT_TYPEMASK) return false;
    switch (vt) {
    case VT_CARRAY: case VT_RECORD: case VT_EMPTY: case VT_NULL: return false;
    default: return vt <= VT_UINT_PTR;
    }
}

// An enumeration field as the integer it holds (read as bytes: a description built from
// outside data may carry any number there).
template <class Enum>
int32_t RawEnum(const Enum& e) {
    static_assert(sizeof(Enum) == sizeof(int32_t));
    int32_t v;
    std::memcpy(&v, &e, sizeof v);
    return v;
}

bool ValidDesc(const TypeLibDesc& lib) {
    if (lib.Types.size() > 0xFFFF) return false;
    if (RawEnum(lib.SysKind) < SYS_WIN16 || RawEnum(lib.SysKind) > SYS_WIN64) return false;
    for (size_t t = 0; t < lib.Types.size(); ++t) {
        const TypeInfoDesc& d = lib.Types[t];
        if (RawEnum(d.Kind) < TKIND_ENUM || RawEnum(d.Kind) >= TKIND_MAX) return false;
        if (d.Funcs.size() > 0xFFFF || d.ImplTypes.size() > 0xFFFF) return false;
        for (const ImplTypeDesc& i : d.ImplTypes)
            if (!ValidRef(lib, i.Ref)) return false;
        if ((d.Kind == TKIND_INTERFACE || d.Kind == TKIND_DISPATCH) && d.ImplTypes.size() > 1) return false;
        if (d.Kind == TKIND_ALIAS && !ValidType(lib, d.AliasOf, 0)) return false;
        // An interface's local base chain must end: no type is its own ancestor.
        if (d.Kind == TKIND_INTERFACE) {
            size_t cur = t;
            for (int depth = 0;; ++depth) {
                const TypeInfoDesc& c = lib.Types[cur];
                if (c.ImplTypes.empty() || c.ImplTypes[0].Ref.Import != -1) break;
                cur = c.ImplTypes[0].Ref.Index;
                if (lib.Types[cur].Kind != TKIND_INTERFACE || cur == t || depth > kMaxBaseDepth) return false;
            }
        }
        for (size_t f = 0; f < d.Funcs.size(); ++f) {
            const FuncInfoDesc& fn = d.Funcs[f];
            if (fn.Params.size() > kMaxArgs || fn.OptParams < 0 || size_t(fn.OptParams) > fn.Params.size())
                return false;
            const int32_t inv = RawEnum(fn.InvKind);
            if (inv != INVOKE_FUNC && inv != INVOKE_PROPERTYGET && inv != INVOKE_PROPERTYPUT &&
                inv != INVOKE_PROPERTYPUTREF)
                return false;
            if (RawEnum(fn.FuncKind) < FUNC_VIRTUAL || RawEnum(fn.FuncKind) > FUNC_DISPATCH) return false;
            if (RawEnum(fn.CallConv) < CC_FASTCALL || RawEnum(fn.CallConv) >= CC_MAX) return false;
            if (fn.VtblSlot < 0 && fn.FuncKind != FUNC_DISPATCH) return false;
            if (fn.VtblSlot > kMaxVtblSlot) return false;  // FUNCDESC::oVft must hold slot * 8
            if (!ValidType(lib, fn.Return, 0)) return false;
            for (const ParamInfoDesc& p : fn.Params)
                if (!ValidType(lib, p.Type, 0)) return false;
            for (size_t g = 0; g < f; ++g)
                if (d.Funcs[g].MemId == fn.MemId && d.Funcs[g].InvKind == fn.InvKind) return false;
        }
    }
    return true;
}

// --- TTypeInfo -------------------------------------------------------------------------------

TTypeInfo::TTypeInfo(TTypeLib* ALib, uint32_t AIndex, const TypeInfoDesc& ADesc, bool ADispatchView)
    : FLib(ALib), FIndex(AIndex), FDesc(ADesc), FDispatchView(ADispatchView) {
    for (const ImplTypeDesc& i : FDesc.ImplTypes) Intern(i.Ref);
    for (const FuncInfoDesc& f : FDesc.Funcs) {
        InternType(f.Return);
        for (const ParamInfoDesc& p : f.Params) InternType(p.Type);
    }
    InternType(FDesc.AliasOf);
}

HREFTYPE TTypeInfo::Intern(const TypeRefDesc& ARef) {
    for (size_t i = 0; i < FRefs.size(); ++i)
        if (FRefs[i] == ARef) return HREFTYPE(i);
    FRefs.push_back(ARef);
    return HREFTYPE(FRefs.size() - 1);
}

void TTypeInfo::InternType(const ElemTypeDesc& AType) {
    if (AType.Vt == VT_USERDEFINED) Intern(AType.UserType);
    for (const ElemTypeDesc& inner : AType.Inner) InternType(inner);
}

HREFTYPE TTypeInfo::HrefOf(const TypeRefDesc& ARef) const {
    for (size_t i = 0; i < FRefs.size(); ++i)
        if (FRefs[i] == ARef) return HREFTYPE(i);
    return HREFTYPE(-1);
}

TTypeInfo* TTypeInfo::Resolve(const TypeRefDesc& ARef) const {
    const TypeLibDesc& lib = FLib->Desc();
    if (ARef.Import == -1) return FLib->Info(ARef.Index);
    if (ARef.Import < 0 || size_t(ARef.Import) >= lib.Imports.size()) return nullptr;
    const ImportLibDesc& imp = lib.Imports[size_t(ARef.Import)];
    if (imp.Guid == LIBID_stdole) {
        TTypeLib* std = StdOleLib();
        return std ? std->InfoOfGuid(ARef.Guid) : nullptr;
    }
    return nullptr;  // other imported libraries are not registered here
}

TTypeInfo* TTypeInfo::Base() const {
    if ((FDesc.Kind != TKIND_INTERFACE && FDesc.Kind != TKIND_DISPATCH) || FDesc.ImplTypes.empty()) return nullptr;
    return Resolve(FDesc.ImplTypes[0].Ref);
}

void TTypeInfo::Members(std::vector<TMember>& AOut) const {
    const TTypeInfo* cur = this;
    for (int depth = 0; cur && depth <= kMaxBaseDepth; ++depth) {
        for (const FuncInfoDesc& f : cur->FDesc.Funcs) AOut.push_back(TMember{cur, &f});
        cur = cur->Base();
    }
}

void TTypeInfo::MembersInSlotOrder(std::vector<TMember>& AOut) const {
    std::vector<const TTypeInfo*> chain;
    for (const TTypeInfo* cur = this; cur && chain.size() <= size_t(kMaxBaseDepth); cur = cur->Base())
        chain.push_back(cur);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const FuncInfoDesc& f : (*it)->FDesc.Funcs) AOut.push_back(TMember{*it, &f});
}

size_t TTypeInfo::VtblSlots() const {
    size_t n = 0;
    const TTypeInfo* cur = this;
    for (int depth = 0; cur && depth <= kMaxBaseDepth; ++depth) {
        for (const FuncInfoDesc& f : cur->FDesc.Funcs)
            if (f.FuncKind != FUNC_DISPATCH && size_t(f.VtblSlot) + 1 > n) n = size_t(f.VtblSlot) + 1;
        if (n) break;
        cur = cur->Base();
    }
    return n;
}

HRESULT TTypeInfo::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
        *ppv = static_cast<ITypeInfo*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG TTypeInfo::AddRef() { return FLib->AddRef(); }
ULONG TTypeInfo::Release() { return FLib->Release(); }

void TTypeInfo::BuildTypeDesc(const ElemTypeDesc& AType, TYPEDESC& AOut, TTypeDescStore& AStore) const {
    AOut = TYPEDESC{};
    AOut.vt = AType.Vt;
    if (AType.Vt == VT_USERDEFINED) {
        AOut.hreftype = HrefOf(AType.UserType);
    } else if (!AType.Inner.empty()) {
        AStore.Nodes.emplace_back();
        TYPEDESC& inner = AStore.Nodes.back();
        BuildTypeDesc(AType.Inner[0], inner, AStore);
        AOut.lptdesc = &inner;
    }
}

HRESULT TTypeInfo::GetTypeAttr(TYPEATTR** ppTypeAttr) {
    if (!ppTypeAttr) return E_INVALIDARG;
    *ppTypeAttr = nullptr;
    try {
        auto store = std::make_unique<TTypeDescStore>();
        auto block = std::make_unique<TTypeAttrBlock>();
        TYPEATTR& a = block->Attr;
        a = TYPEATTR{};
        a.guid = FDesc.Guid;
        a.lcid = FLib->Desc().Lcid;
        a.memidConstructor = MEMBERID_NIL;
        a.memidDestructor = MEMBERID_NIL;
        a.typekind = Kind();
        a.cFuncs = WORD(FDesc.Funcs.size());
        a.cImplTypes = WORD(FDesc.ImplTypes.size());
        a.wTypeFlags = FDesc.TypeFlags;
        a.wMajorVerNum = FDesc.MajorVer;
        a.wMinorVerNum = FDesc.MinorVer;
        switch (FDesc.Kind) {
        case TKIND_INTERFACE:
        case TKIND_DISPATCH:
            a.cbSizeVft = WORD(VtblSlots() * sizeof(void*));
            if (FDispatchView) {
                // The whole table's members, answered through IDispatch's table; the view is
                // reached by dispatch alone, so it does not claim the interface's automation flag.
                std::vector<TMember> members;
                MembersInSlotOrder(members);
                a.cFuncs = WORD(members.size());
                a.cbSizeVft = WORD(7 * sizeof(void*));
                a.wTypeFlags = WORD(a.wTypeFlags & ~TYPEFLAG_FOLEAUTOMATION);
            }
            [[fallthrough]];
        case TKIND_COCLASS:
            a.cbSizeInstance = sizeof(void*);
            a.cbAlignment = alignof(void*);
            break;
        case TKIND_ENUM:
            a.cbSizeInstance = 4;
            a.cbAlignment = 4;
            break;
        case TKIND_ALIAS:
            BuildTypeDesc(FDesc.AliasOf, a.tdescAlias, *store);
            a.cbSizeInstance = sizeof(void*);
            a.cbAlignment = alignof(void*);
            break;
        default:
            a.cbAlignment = 4;
            break;
        }
        block->Store = store.release();
        *ppTypeAttr = &block.release()->Attr;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

void TTypeInfo::ReleaseTypeAttr(TYPEATTR* pTypeAttr) {
    if (!pTypeAttr) return;
    auto* block = reinterpret_cast<TTypeAttrBlock*>(pTypeAttr);
    delete block->Store;
    delete block;
}

HRESULT TTypeInfo::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
    if (!ppFuncDesc) return E_INVALIDARG;
    *ppFuncDesc = nullptr;
    if (FDispatchView) return GetDispatchFuncDesc(index, ppFuncDesc);
    if (index >= FDesc.Funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
    const FuncInfoDesc& f = FDesc.Funcs[index];
    try {
        auto store = std::make_unique<TTypeDescStore>();
        auto block = std::make_unique<TFuncDescBlock>();
        FUNCDESC& d = block->Desc;
        d = FUNCDESC{};
        d.memid = f.MemId;
        d.funckind = f.FuncKind;
        d.invkind = f.InvKind;
        d.callconv = f.CallConv;
        d.cParams = SHORT(f.Params.size());
        d.cParamsOpt = f.OptParams;
        d.oVft = f.FuncKind == FUNC_DISPATCH ? 0 : SHORT(f.VtblSlot * SHORT(sizeof(void*)));
        d.wFuncFlags = f.FuncFlags;
        store->Params.resize(f.Params.size());
        for (size_t i = 0; i < f.Params.size(); ++i) {
            ELEMDESC& e = store->Params[i];
            e = ELEMDESC{};
            BuildTypeDesc(f.Params[i].Type, e.tdesc, *store);
            e.paramdesc.wParamFlags = f.Params[i].Flags;
        }
        BuildTypeDesc(f.Return, d.elemdescFunc.tdesc, *store);
        d.lprgelemdescParam = store->Params.empty() ? nullptr : store->Params.data();
        block->Store = store.release();
        *ppFuncDesc = &block.release()->Desc;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT TTypeInfo::GetDispatchFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
    try {
        std::vector<TMember> members;
        MembersInSlotOrder(members);
        if (index >= members.size()) return TYPE_E_ELEMENTNOTFOUND;
        const FuncInfoDesc& f = *members[index].Func;
        // An HRESULT member as a dispatch client sees it: the failure travels as an exception,
        // the [retval] parameter as the return value, else nothing is returned.
        size_t params = f.Params.size();
        const ElemTypeDesc* ret = &f.Return;
        const ElemTypeDesc voidType = ElemTypeDesc::Base(VT_VOID);
        if (f.Return.Vt == VT_HRESULT) {
            ret = &voidType;
            if (params && (f.Params.back().Flags & PARAMFLAG_FRETVAL) && f.Params.back().Type.Vt == VT_PTR &&
                f.Params.back().Type.Inner.size() == 1) {
                ret = &f.Params.back().Type.Inner[0];
                --params;
            }
        }
        auto store = std::make_unique<TTypeDescStore>();
        auto block = std::make_unique<TFuncDescBlock>();
        FUNCDESC& d = block->Desc;
        d = FUNCDESC{};
        d.memid = f.MemId;
        d.funckind = FUNC_DISPATCH;
        d.invkind = f.InvKind;
        d.callconv = f.CallConv;
        d.cParams = SHORT(params);
        d.cParamsOpt = SHORT(std::min<size_t>(size_t(std::max<int16_t>(f.OptParams, 0)), params));
        d.oVft = SHORT(f.VtblSlot * SHORT(sizeof(void*)));
        d.wFuncFlags = f.FuncFlags;
        store->Params.resize(params);
        // Types are built from the declaring view's references: the interface's own members
        // share this view's description, and the base interfaces' carry no user-defined types.
        const TTypeInfo& owner = *members[index].Owner;
        for (size_t i = 0; i < params; ++i) {
            ELEMDESC& e = store->Params[i];
            e = ELEMDESC{};
            owner.BuildTypeDesc(f.Params[i].Type, e.tdesc, *store);
            e.paramdesc.wParamFlags = f.Params[i].Flags;
        }
        owner.BuildTypeDesc(*ret, d.elemdescFunc.tdesc, *store);
        d.lprgelemdescParam = store->Params.empty() ? nullptr : store->Params.data();
        block->Store = store.release();
        *ppFuncDesc = &block.release()->Desc;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

void TTypeInfo::ReleaseFuncDesc(FUNCDESC* pFuncDesc) {
    if (!pFuncDesc) return;
    auto* block = reinterpret_cast<TFuncDescBlock*>(pFuncDesc);
    delete block->Store;
    delete block;
}

HRESULT TTypeInfo::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
    if (!pcNames || (!rgBstrNames && cMaxNames)) return E_INVALIDARG;
    *pcNames = 0;
    try {
        std::vector<TMember> members;
        Members(members);
        for (const TMember& m : members) {
            if (m.Func->MemId != memid) continue;
            std::vector<const std::string*> names{&m.Func->Name};
            for (const ParamInfoDesc& p : m.Func->Params) {
                if (p.Name.empty()) break;
                names.push_back(&p.Name);
            }
            UINT n = 0;
            for (; n < cMaxNames && n < names.size(); ++n) {
                if (!(rgBstrNames[n] = MakeBstr(*names[n]))) {
                    for (UINT k = 0; k < n; ++k) { SysFreeString(rgBstrNames[k]); rgBstrNames[k] = nullptr; }
                    return E_OUTOFMEMORY;
                }
            }
            *pcNames = n;
            return S_OK;
        }
        return TYPE_E_ELEMENTNOTFOUND;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT TTypeInfo::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
    if (!pRefType) return E_INVALIDARG;
    if (index == UINT(-1) && FDispatchView && FPartner) {
        *pRefType = kDualInterfaceHref;
        return S_OK;
    }
    if (index >= FDesc.ImplTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pRefType = HrefOf(FDesc.ImplTypes[index].Ref);
    return S_OK;
}

HRESULT TTypeInfo::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
    if (!pImplTypeFlags) return E_INVALIDARG;
    if (index >= FDesc.ImplTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pImplTypeFlags = FDesc.ImplTypes[index].Flags;
    return S_OK;
}

HRESULT TTypeInfo::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
    if (!rgszNames || !pMemId || cNames == 0) return E_INVALIDARG;
    for (UINT i = 0; i < cNames; ++i) pMemId[i] = DISPID_UNKNOWN;
    if (!rgszNames[0]) return DISP_E_UNKNOWNNAME;
    try {
        std::vector<TMember> members;
        Members(members);
        const FuncInfoDesc* hit = nullptr;
        for (const TMember& m : members)
            if (SameName(Utf8ToUtf16(m.Func->Name), rgszNames[0])) { hit = m.Func; break; }
        if (!hit) return DISP_E_UNKNOWNNAME;
        pMemId[0] = hit->MemId;
        HRESULT hr = S_OK;
        // Parameter names: their position in any member of that id (a property's get and put
        // may name them differently).
        for (UINT i = 1; i < cNames; ++i) {
            for (const TMember& m : members) {
                if (m.Func->MemId != hit->MemId || !rgszNames[i]) continue;
                for (size_t p = 0; p < m.Func->Params.size() && pMemId[i] == DISPID_UNKNOWN; ++p)
                    if (!m.Func->Params[p].Name.empty() && SameName(Utf8ToUtf16(m.Func->Params[p].Name), rgszNames[i]))
                        pMemId[i] = DISPID(p);
            }
            if (pMemId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT TTypeInfo::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                    BSTR* pBstrHelpFile) {
    BSTR* outs[] = {pBstrName, pBstrDocString, pBstrHelpFile};
    for (BSTR* b : outs)
        if (b) *b = nullptr;
    const std::string* name = &FDesc.Name;
    const std::string* doc = &FDesc.HelpString;
    uint32_t context = FDesc.HelpContext;
    try {
        if (memid != MEMBERID_NIL) {
            std::vector<TMember> members;
            Members(members);
            const FuncInfoDesc* hit = nullptr;
            for (const TMember& m : members)
                if (m.Func->MemId == memid) { hit = m.Func; break; }
            if (!hit) return TYPE_E_ELEMENTNOTFOUND;
            name = &hit->Name;
            doc = &hit->HelpString;
            context = hit->HelpContext;
        }
        if (!PutBstr(pBstrName, *name) || !PutBstr(pBstrDocString, *doc) ||
            !PutBstr(pBstrHelpFile, FLib->Desc().HelpFile))
            throw std::bad_alloc();
    } catch (...) {
        for (BSTR* b : outs)
            if (b) { SysFreeString(*b); *b = nullptr; }
        return E_OUTOFMEMORY;
    }
    if (pdwHelpContext) *pdwHelpContext = context;
    return S_OK;
}

HRESULT TTypeInfo::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (hRefType == kDualInterfaceHref && FDispatchView && FPartner) {
        FPartner->AddRef();
        *ppTInfo = FPartner;
        return S_OK;
    }
    if (hRefType >= FRefs.size()) return TYPE_E_ELEMENTNOTFOUND;
    const TypeRefDesc& ref = FRefs[hRefType];
    TTypeInfo* info = Resolve(ref);
    if (!info) return ref.Import == -1 ? TYPE_E_ELEMENTNOTFOUND : TYPE_E_CANTLOADLIBRARY;
    info->AddRef();
    *ppTInfo = info;
    return S_OK;
}

HRESULT TTypeInfo::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
    if (!ppTLib) return E_INVALIDARG;
    FLib->AddRef();
    *ppTLib = FLib;
    if (pIndex) *pIndex = FIndex;
    return S_OK;
}

// --- Invoke ----------------------------------------------------------------------------------

// Where one parameter goes in the call and what must be undone afterwards.
struct TArgWords {
    enum Class { Int, Sse, Memory } Cls = Int;
    uint64_t Words[3] = {0, 0, 0};  // Int/Sse: Words[0]; Memory: the VARIANT's three words
};

// Storage for one call: converted values that the call borrows and that are cleared after it.
struct TCallState {
    std::vector<VARIANT> Temps;  // reserved up front so that pointers into it stay valid
    TCallState() { Temps.reserve(kMaxArgs + 1); }
    ~TCallState() {
        for (VARIANT& v : Temps) VariantClear(&v);
    }
    VARIANT& NewTemp() {
        Temps.emplace_back();
        VariantInit(&Temps.back());
        return Temps.back();
    }
};

bool IsIntClassScalar(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_BOOL: case VT_I4: case VT_UI4: case VT_INT:
    case VT_UINT: case VT_ERROR: case VT_HRESULT: case VT_I8: case VT_UI8: case VT_CY: case VT_BSTR:
    case VT_UNKNOWN: case VT_DISPATCH: case VT_INT_PTR: case VT_UINT_PTR:
        return true;
    default:
        return false;
    }
}

// The 64-bit register word for an integer-class value held in a VARIANT of type vt: small
// integers are sign- or zero-extended, as compilers expect of callers.
uint64_t IntWord(const VARIANT& v, VARTYPE vt) {
    switch (vt) {
    case VT_I1: return uint64_t(int64_t(v.cVal));
    case VT_UI1: return v.bVal;
    case VT_I2: case VT_BOOL: return uint64_t(int64_t(v.iVal));
    case VT_UI2: return v.uiVal;
    case VT_I4: case VT_INT: case VT_ERROR: case VT_HRESULT: return uint64_t(int64_t(v.lVal));
    case VT_UI4: case VT_UINT: return v.ulVal;
    default: return v.ullVal;  // 64-bit integers, CY, pointers
    }
}

// The VARTYPE a variant converts to for a parameter of base type vt.
VARTYPE ConversionTarget(VARTYPE vt) {
    switch (vt) {
    case VT_HRESULT: return VT_ERROR;
    case VT_INT_PTR: return VT_I8;
    case VT_UINT_PTR: return VT_UI8;
    default: return vt;
    }
}

// Follows VT_USERDEFINED aliases and enums down to a base type; other user types stay.
ElemTypeDesc Underlying(const TTypeInfo& owner, const ElemTypeDesc& t) {
    ElemTypeDesc cur = t;
    const TTypeInfo* ctx = &owner;
    for (int depth = 0; cur.Vt == VT_USERDEFINED && depth < kMaxTypeDepth; ++depth) {
        TTypeInfo* ref = ctx->Resolve(cur.UserType);
        if (!ref) break;
        if (ref->Desc().Kind == TKIND_ENUM) return ElemTypeDesc::Base(VT_I4);
        if (ref->Desc().Kind != TKIND_ALIAS) break;
        cur = ref->Desc().AliasOf;
        ctx = ref;
    }
    return cur;
}

// Converts one argument for a parameter of type t; hr on failure.
HRESULT ConvertArg(const TTypeInfo& owner, const ElemTypeDesc& declared, VARIANT& arg, TCallState& state,
                   TArgWords& out) {
    const ElemTypeDesc t = Underlying(owner, declared);
    const VARTYPE avt = arg.vt;
    if (t.Vt == VT_VARIANT) {
        // By value: a copy of what the argument holds (one reference level read through).
        VARIANT& tmp = state.NewTemp();
        HRESULT hr = VariantCopyInd(&tmp, &arg);
        if (FAILED(hr)) return hr == E_INVALIDARG ? DISP_E_TYPEMISMATCH : hr;
        out.Cls = TArgWords::Memory;
        std::memcpy(out.Words, &tmp, sizeof(VARIANT));
        return S_OK;
    }
    if (t.Vt == VT_R4 || t.Vt == VT_R8 || t.Vt == VT_DATE) {
        VARIANT tmp;
        VariantInit(&tmp);
        HRESULT hr = VariantChangeType(&tmp, &arg, 0, t.Vt);
        if (FAILED(hr)) return hr;
        out.Cls = TArgWords::Sse;
        if (t.Vt == VT_R4) std::memcpy(&out.Words[0], &tmp.fltVal, sizeof(float));
        else std::memcpy(&out.Words[0], &tmp.dblVal, sizeof(double));
        return S_OK;
    }
    if (IsIntClassScalar(t.Vt)) {
        VARIANT& tmp = state.NewTemp();
        HRESULT hr = VariantChangeType(&tmp, &arg, 0, ConversionTarget(t.Vt));
        if (FAILED(hr)) return hr == DISP_E_BADVARTYPE ? DISP_E_TYPEMISMATCH : hr;
        out.Cls = TArgWords::Int;
        out.Words[0] = IntWord(tmp, t.Vt);
        return S_OK;
    }
    out.Cls = TArgWords::Int;
    if (t.Vt == VT_SAFEARRAY) {
        // SAFEARRAY* of the element type: the argument's array, borrowed.
        const VARTYPE want = VARTYPE(VT_ARRAY | Underlying(owner, t.Inner[0]).Vt);
        SAFEARRAY* psa = nullptr;
        if (avt == want) psa = arg.parray;
        else if (avt == (VT_BYREF | want) && arg.pparray) psa = *arg.pparray;
        else return DISP_E_TYPEMISMATCH;
        out.Words[0] = reinterpret_cast<uintptr_t>(psa);
        return S_OK;
    }
    if (t.Vt == VT_USERDEFINED) {
        // An interface passed by pointer: the argument's object, asked for that interface.
        TTypeInfo* ref = owner.Resolve(t.UserType);
        if (!ref || (ref->Desc().Kind != TKIND_INTERFACE && ref->Desc().Kind != TKIND_DISPATCH))
            return DISP_E_BADVARTYPE;
        IUnknown* unk = nullptr;
        if (avt == VT_UNKNOWN || avt == VT_DISPATCH) unk = arg.punkVal;
        else if ((avt == (VT_BYREF | VT_UNKNOWN) || avt == (VT_BYREF | VT_DISPATCH)) && arg.ppunkVal) unk = *arg.ppunkVal;
        else if (avt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
        if (unk) {
            void* p = nullptr;
            if (FAILED(unk->QueryInterface(ref->Desc().Guid, &p)) || !p) return DISP_E_TYPEMISMATCH;
            VARIANT& hold = state.NewTemp();
            hold.vt = VT_UNKNOWN;
            hold.punkVal = static_cast<IUnknown*>(p);
            out.Words[0] = reinterpret_cast<uintptr_t>(p);
        }
        return S_OK;
    }
    if (t.Vt != VT_PTR) return DISP_E_BADVARTYPE;
    // A pointer: the caller passes the referenced storage (VT_BYREF of exactly that type), which
    // the member reads and writes in place. A value is never passed where a pointer is expected.
    const ElemTypeDesc elem = Underlying(owner, t.Inner[0]);
    if (elem.Vt == VT_VARIANT) {
        VARIANT* target = avt == (VT_BYREF | VT_VARIANT) ? arg.pvarVal : &arg;
        if (!target) return DISP_E_TYPEMISMATCH;
        out.Words[0] = reinterpret_cast<uintptr_t>(target);
        return S_OK;
    }
    VARTYPE want;
    if (elem.Vt == VT_SAFEARRAY) want = VARTYPE(VT_ARRAY | Underlying(owner, elem.Inner[0]).Vt);
    else if (elem.Vt == VT_R4 || elem.Vt == VT_R8 || elem.Vt == VT_DATE || IsIntClassScalar(elem.Vt))
        want = ConversionTarget(elem.Vt);
    else
        return DISP_E_BADVARTYPE;
    void* ptr = nullptr;
    if (avt == (VT_BYREF | want)) ptr = arg.byref;
    else if (avt == (VT_BYREF | VT_VARIANT) && arg.pvarVal && arg.pvarVal->vt == want) ptr = &arg.pvarVal->llVal;
    if (!ptr) return DISP_E_TYPEMISMATCH;
    out.Words[0] = reinterpret_cast<uintptr_t>(ptr);
    return S_OK;
}

// The value a retval parameter's storage holds after the call, moved into *result.
HRESULT TakeRetval(const ElemTypeDesc& elem, VARIANT& storage, VARIANT* result) {
    VARIANT v;
    VariantInit(&v);
    if (elem.Vt == VT_VARIANT) {
        v = storage;
    } else if (elem.Vt == VT_SAFEARRAY) {
        v.vt = VARTYPE(VT_ARRAY | elem.Inner[0].Vt);
        v.parray = reinterpret_cast<SAFEARRAY*>(storage.llVal);
    } else if (elem.Vt == VT_USERDEFINED) {
        v.vt = VT_UNKNOWN;  // an interface pointer
        v.punkVal = reinterpret_cast<IUnknown*>(storage.llVal);
    } else {
        v.vt = ConversionTarget(elem.Vt);
        std::memcpy(&v.llVal, &storage.llVal, sizeof v.llVal);
        if (elem.Vt == VT_INT_PTR) v.vt = VT_I8;
    }
    VariantInit(&storage);
    if (result) *result = v;
    else VariantClear(&v);
    return S_OK;
}

// Picks the member for memid and the caller's flags: a method before a property get, a put
// before a put by reference.
const FuncInfoDesc* SelectMember(const std::vector<TMember>& members, MEMBERID memid, WORD wFlags, bool& idKnown) {
    idKnown = false;
    static constexpr INVOKEKIND order[] = {INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT, INVOKE_PROPERTYPUTREF};
    for (INVOKEKIND kind : order) {
        if (!(wFlags & kind)) continue;
        for (const TMember& m : members)
            if (m.Func->MemId == memid && m.Func->InvKind == kind) return m.Func;
    }
    for (const TMember& m : members)
        if (m.Func->MemId == memid) idKnown = true;
    return nullptr;
}

HRESULT FillException(HRESULT failure, EXCEPINFO* info) {
    if (!info) return DISP_E_EXCEPTION;
    *info = EXCEPINFO{};
    info->scode = failure;
    IErrorInfo* err = nullptr;
    if (GetErrorInfo(0, &err) == S_OK && err) {
        err->GetSource(&info->bstrSource);
        err->GetDescription(&info->bstrDescription);
        err->GetHelpFile(&info->bstrHelpFile);
        err->GetHelpContext(&info->dwHelpContext);
        err->Release();
    }
    return DISP_E_EXCEPTION;
}

HRESULT TTypeInfo::Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                          VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    // The dispatch view of a dual interface calls the interface's table, as its interface view does.
    if (FDispatchView && FPartner) return FPartner->Invoke(pvInstance, memid, wFlags, pDispParams, pVarResult,
                                                           pExcepInfo, puArgErr);
    try {
        return DoInvoke(pvInstance, memid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT TTypeInfo::DoInvoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                            VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (!pvInstance || !pDispParams) return E_INVALIDARG;
    DISPPARAMS& dp = *pDispParams;
    if ((dp.cArgs && !dp.rgvarg) || (dp.cNamedArgs && !dp.rgdispidNamedArgs) || dp.cNamedArgs > dp.cArgs)
        return E_INVALIDARG;
    if (wFlags == 0 || (wFlags & ~(DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT |
                                   DISPATCH_PROPERTYPUTREF)))
        return E_INVALIDARG;
    const bool putting = (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    if (putting && (wFlags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return E_INVALIDARG;

    std::vector<TMember> members;
    Members(members);
    bool idKnown = false;
    const FuncInfoDesc* f = SelectMember(members, memid, wFlags, idKnown);
    if (!f || (f->FuncFlags & FUNCFLAG_FRESTRICTED)) return DISP_E_MEMBERNOTFOUND;

    if (f->FuncKind == FUNC_DISPATCH) {
        // A pure dispatch member has no slot of its own: the object's IDispatch answers it.
        auto* disp = static_cast<IDispatch*>(pvInstance);
        return disp->Invoke(memid, IID_NULL, 0, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    }

    // Which parameters the caller supplies: all but [retval] and [lcid].
    const size_t nParams = f->Params.size();
    std::vector<int> source(nParams, -1);  // index into rgvarg for each parameter
    std::vector<size_t> inParams;
    int retval = -1;
    for (size_t i = 0; i < nParams; ++i) {
        const uint16_t fl = f->Params[i].Flags;
        if (fl & PARAMFLAG_FRETVAL) {
            if (i + 1 != nParams || f->Params[i].Type.Vt != VT_PTR) return DISP_E_BADCALLEE;
            retval = int(i);
        } else if (!(fl & PARAMFLAG_FLCID)) {
            inParams.push_back(i);
        }
    }
    // Named arguments: DISPID_PROPERTYPUT is a put's value (its last parameter); others are
    // parameter positions as GetIDsOfNames gives them.
    const UINT nNamed = dp.cNamedArgs;
    const UINT nPositional = dp.cArgs - nNamed;
    for (UINT k = 0; k < nNamed; ++k) {
        const DISPID id = dp.rgdispidNamedArgs[k];
        size_t param;
        if (id == DISPID_PROPERTYPUT) {
            if (!putting || inParams.empty()) {
                if (puArgErr) *puArgErr = k;
                return DISP_E_PARAMNOTFOUND;
            }
            param = inParams.back();
        } else if (id >= 0 && size_t(id) < nParams && !(f->Params[size_t(id)].Flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID))) {
            param = size_t(id);
        } else {
            if (puArgErr) *puArgErr = k;
            return DISP_E_PARAMNOTFOUND;
        }
        if (source[param] != -1) {
            if (puArgErr) *puArgErr = k;
            return DISP_E_PARAMNOTFOUND;
        }
        source[param] = int(k);
    }
    if (putting && (inParams.empty() || source[inParams.back()] == -1)) return DISP_E_PARAMNOTFOUND;
    // Positional arguments fill the remaining parameters in order; rgvarg holds them last first.
    {
        UINT next = 0;
        for (size_t p : inParams) {
            if (source[p] != -1) continue;
            if (next < nPositional) source[p] = int(dp.cArgs - 1 - next++);
        }
        if (next < nPositional) return DISP_E_BADPARAMCOUNT;
    }
    TCallState state;
    // Optional: marked [optional], or among the last OptParams of the caller's parameters.
    const size_t firstOpt = inParams.size() > size_t(f->OptParams) ? inParams.size() - size_t(f->OptParams) : 0;
    for (size_t k = 0; k < inParams.size(); ++k) {
        const size_t p = inParams[k];
        if (source[p] != -1) continue;
        // A missing optional VARIANT is passed as "parameter not found", as callers expect.
        const bool optional = (f->Params[p].Flags & PARAMFLAG_FOPT) || k >= firstOpt;
        if (optional && f->Params[p].Type.Vt == VT_VARIANT) continue;
        return DISP_E_BADPARAMCOUNT;
    }

    // Convert, then lay out the call: `this` first.
    std::vector<TArgWords> words;
    words.reserve(nParams + 1);
    TArgWords self;
    self.Words[0] = reinterpret_cast<uintptr_t>(pvInstance);
    words.push_back(self);
    VARIANT retStorage;
    VariantInit(&retStorage);
    for (size_t p = 0; p < nParams; ++p) {
        TArgWords w;
        const ParamInfoDesc& param = f->Params[p];
        if (int(p) == retval) {
            const ElemTypeDesc elem = Underlying(*this, param.Type.Inner[0]);
            if (elem.Vt != VT_VARIANT && elem.Vt != VT_SAFEARRAY && elem.Vt != VT_USERDEFINED &&
                elem.Vt != VT_R4 && elem.Vt != VT_R8 && elem.Vt != VT_DATE && !IsIntClassScalar(elem.Vt))
                return DISP_E_BADVARTYPE;
            w.Words[0] = reinterpret_cast<uintptr_t>(elem.Vt == VT_VARIANT ? &retStorage
                                                                            : static_cast<void*>(&retStorage.llVal));
        } else if (param.Flags & PARAMFLAG_FLCID) {
            w.Words[0] = 0;
        } else if (source[p] == -1) {
            VARIANT& missing = state.NewTemp();
            missing.vt = VT_ERROR;
            missing.scode = DISP_E_PARAMNOTFOUND;
            w.Cls = TArgWords::Memory;
            std::memcpy(w.Words, &missing, sizeof(VARIANT));
        } else {
            VARIANT& arg = dp.rgvarg[source[p]];
            HRESULT hr = ConvertArg(*this, param.Type, arg, state, w);
            if (FAILED(hr)) {
                if (puArgErr) *puArgErr = UINT(source[p]);
                return hr;
            }
        }
        words.push_back(w);
    }

    uint64_t gpr[6] = {};
    double xmm[8] = {};
    uint64_t stack[3 * (kMaxArgs + 1)];
    size_t nGpr = 0, nXmm = 0, nStack = 0;
    for (const TArgWords& w : words) {
        if (w.Cls == TArgWords::Int && nGpr < 6) gpr[nGpr++] = w.Words[0];
        else if (w.Cls == TArgWords::Sse && nXmm < 8) std::memcpy(&xmm[nXmm++], &w.Words[0], sizeof(double));
        else if (w.Cls == TArgWords::Memory)
            for (uint64_t word : w.Words) stack[nStack++] = word;
        else
            stack[nStack++] = w.Words[0];
    }

    void** vtbl = *static_cast<void***>(pvInstance);
    void* fn = vtbl[f->VtblSlot];
    double xmm0 = 0;
    const uint64_t rax = sonvar_ole_call_sysv(fn, gpr, xmm, stack, nStack, &xmm0);

    const ElemTypeDesc ret = Underlying(*this, f->Return);
    if (ret.Vt == VT_HRESULT) {
        const HRESULT hr = HRESULT(uint32_t(rax));
        if (FAILED(hr)) {
            VariantClear(&retStorage);
            return FillException(hr, pExcepInfo);
        }
    } else if (ret.Vt != VT_VOID && pVarResult && retval == -1) {
        VARIANT v;
        VariantInit(&v);
        v.vt = ConversionTarget(ret.Vt);
        if (ret.Vt == VT_R4) v.fltVal = float(0), std::memcpy(&v.fltVal, &xmm0, sizeof(float));
        else if (ret.Vt == VT_R8 || ret.Vt == VT_DATE) v.dblVal = xmm0;
        else if (IsIntClassScalar(ret.Vt)) v.ullVal = rax;
        else v.vt = VT_EMPTY;
        *pVarResult = v;
    }
    if (retval != -1) {
        const ElemTypeDesc elem = Underlying(*this, f->Params[size_t(retval)].Type.Inner[0]);
        if (pVarResult) VariantInit(pVarResult);
        TakeRetval(elem, retStorage, pVarResult);
    }
    return S_OK;
}

} // namespace

// --- Exported services -------------------------------------------------------------------------

SONVAR_EXTERN_C HRESULT CreateTypeLibFromDesc(const TypeLibDesc* desc, ITypeLib** pptlib) {
    if (!pptlib) return E_POINTER;
    *pptlib = nullptr;
    if (!desc) return E_POINTER;
    try {
        if (!ValidDesc(*desc)) return E_INVALIDARG;
        *pptlib = new TTypeLib(*desc);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

SONVAR_EXTERN_C HRESULT GetStdOleTypeLib(ITypeLib** pptlib) {
    if (!pptlib) return E_POINTER;
    TTypeLib* lib = StdOleLib();
    *pptlib = lib;
    if (!lib) return E_OUTOFMEMORY;
    lib->AddRef();
    return S_OK;
}

SONVAR_EXTERN_C HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, OLECHAR** rgszNames, UINT cNames, DISPID* rgdispid) {
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

SONVAR_EXTERN_C HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                                   DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
    if (!ptinfo) return E_INVALIDARG;
    return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}
