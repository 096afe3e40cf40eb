// ITypeLib / ITypeInfo over a TypeLibDesc, the built-in description of the OLE automation
// library and the exported type-information services. Invoke's marshalling is in
// TypeLibInvoke.cpp, its call thunk in CallThunk.cpp.
#include "platform/TypeLib.h"

#include "platform/ErrorInfo.h"
#include "platform/ExportGuard.h"
#include "platform/OleAuto.h"
#include "platform/TypeInfoImpl.h"
#include "platform/TypeLibDesc.h"
#include "platform/WideText.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace sonvar::typeinfo {
namespace {

// --- Text --------------------------------------------------------------------------------------

BSTR MakeBstr(const std::string& s) {
    // The length is passed explicitly, taken from the UTF-16 text and not from the UTF-8 byte
    // count. A null result means the allocation failed, which PutBstr and GetNames both test.
    std::u16string w = Utf8ToUtf16(s);
    return SysAllocStringLen(w.data(), UINT(w.size()));
}

// Writes a new BSTR to *out when out is given; false when memory ran out.
bool PutBstr(BSTR* out, const std::string& s) {
    // An output the caller did not ask for counts as success, so several calls can be chained with
    // || and only a failed allocation stops the chain.
    if (!out) return true;
    *out = MakeBstr(s);
    return *out != nullptr;
}

// Maps one code unit to one code unit, so folding never changes a length: 'A' (65) becomes 'a'
// (97) and 0xC4 becomes 0xE4. 0xD7 is the multiplication sign, which has no lower case and must
// stay apart from 0xF7.
char16_t Fold(char16_t c) {
    if (c >= u'A' && c <= u'Z') return char16_t(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);  // Latin-1 capitals
    return c;
}

// b must be non-null and zero-terminated. The test for b[i] == 0 comes first so that a shorter b
// is not read past its end. After the loop b must end too: "Play" against "Playing" leaves b[4] =
// 'i' and fails.
bool SameName(const std::u16string& a, const OLECHAR* b) {
    size_t i = 0;
    for (; i < a.size(); ++i)
        if (b[i] == 0 || Fold(a[i]) != Fold(b[i])) return false;
    return b[i] == 0;
}


}  // namespace

// Owns the description and the type infos built over it, under one reference count. Type infos
// pass AddRef and Release on to the library, so a client holding a single ITypeInfo keeps the
// library, its description and the sibling infos alive.
class TTypeLib final : public ITypeLib {
public:
    // Builds from the moved-in FDesc, not from the parameter, because each TTypeInfo keeps a
    // reference into FDesc.Types; that vector must not change afterwards. FInfos gets one entry
    // per type in the same order, so an index means the same in both.
    explicit TTypeLib(TypeLibDesc ADesc) : FDesc(std::move(ADesc)) {
        FInfos.reserve(FDesc.Types.size());
        for (size_t i = 0; i < FDesc.Types.size(); ++i) {
            const TypeInfoDesc& d = FDesc.Types[i];
            const bool dual = d.Kind == TKIND_INTERFACE && (d.TypeFlags & TYPEFLAG_FDUAL);
            FInfos.push_back(std::make_unique<TTypeInfo>(this, uint32_t(i), d, dual));
            // Only a dual interface gets a second object: the dispatch view sits in FInfos, the
            // interface view in FInterfaceViews. The partner pointers need no counting because the
            // library owns both ends.
            if (!dual) continue;
            FInterfaceViews.push_back(std::make_unique<TTypeInfo>(this, uint32_t(i), d));
            FInfos.back()->SetPartner(FInterfaceViews.back().get());
            FInterfaceViews.back()->SetPartner(FInfos.back().get());
        }
    }

    const TypeLibDesc& Desc() const { return FDesc; }
    // Gives a borrowed pointer with no reference added, or null for an index past the end.
    TTypeInfo* Info(size_t i) const { return i < FInfos.size() ? FInfos[i].get() : nullptr; }
    // Linear search in type order, so the first of several types with one GUID wins. No reference
    // is added; GetTypeInfoOfGuid adds it for its client.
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
        // The result is kept in a local because no member may be read after the delete. When the
        // call came through a type info, that object is destroyed here as well.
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
        // A type info has no count of its own, so the client's reference is taken on the library.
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
        // Must come from plain new, as ReleaseTLibAttr frees it with delete; nothrow gives a null
        // to test in place of an exception.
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
        // Cleared first so that the cleanup below can free all three wherever the failure came:
        // those not yet written are still null, which SysFreeString accepts.
        if (pBstrName) *pBstrName = nullptr;
        if (pBstrDocString) *pBstrDocString = nullptr;
        if (pBstrHelpFile) *pBstrHelpFile = nullptr;
        // Index -1 asks about the library itself, 0 and up about one of its types.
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
            // On entry *pcFound is the room in both arrays, on exit the number of entries filled.
            // A type gives at most one hit, and its own name wins over its members', in which case
            // the id stays MEMBERID_NIL.
            for (size_t t = 0; t < FInfos.size() && found < *pcFound; ++t) {
                const TypeInfoDesc& d = FDesc.Types[t];
                bool hit = SameName(Utf8ToUtf16(d.Name), szNameBuf);
                MEMBERID id = MEMBERID_NIL;
                for (size_t f = 0; !hit && f < d.Funcs.size(); ++f)
                    if (SameName(Utf8ToUtf16(d.Funcs[f].Name), szNameBuf)) hit = true, id = d.Funcs[f].MemId;
                if (!hit) continue;
                ppTInfo[found] = FInfos[t].get();
                // One library reference for each entry written, because the client releases the
                // entries one by one.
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
        // Stored order decides which spelling comes back: a type's name, then each of its members
        // followed by that member's parameters, then the next type. Of two names that differ only
        // in case, the earlier one is returned.
        for (size_t t = 0; t < FDesc.Types.size(); ++t) {
            const TypeInfoDesc& d = FDesc.Types[t];
            std::u16string n = Utf8ToUtf16(d.Name);
            if (SameName(n, name)) { spelling = n; return true; }
            for (const FuncInfoDesc& f : d.Funcs) {
                n = Utf8ToUtf16(f.Name);
                if (SameName(n, name)) { spelling = n; return true; }
                for (const ParamInfoDesc& p : f.Params) {
                    n = Utf8ToUtf16(p.Name);
                    // Unnamed parameters are passed over, or an empty search text would match one.
                    if (!n.empty() && SameName(n, name)) { spelling = n; return true; }
                }
            }
        }
        return false;
    }

    // Starts at 1: that first reference belongs to whoever called new, the client in
    // CreateTypeLibFromDesc and the static pointer in StdOleLib.
    std::atomic<uint32_t> FRefCount{1};
    // Declared before the two vectors, so it is built before and destroyed after the type infos
    // that refer into it.
    TypeLibDesc FDesc;
    std::vector<std::unique_ptr<TTypeInfo>> FInfos;           // a dual interface's dispatch view
    std::vector<std::unique_ptr<TTypeInfo>> FInterfaceViews;  // and its interface view
};

namespace {

// --- The OLE automation library --------------------------------------------------------------

TypeLibDesc BuildStdOleDesc() {
    using E = ElemTypeDesc;
    auto in = [](const char* n, E t) { return ParamInfoDesc{n, std::move(t), PARAMFLAG_FIN}; };
    auto out = [](const char* n, E t) { return ParamInfoDesc{n, std::move(t), PARAMFLAG_FOUT}; };
    // Records (GUID, DISPPARAMS, EXCEPINFO) are described as untyped pointers: nothing here
    // invokes these members late-bound (they are restricted), only their shape matters.
    const E voidPtr = E::Ptr(E::Base(VT_VOID));
    // slot is the position in the whole virtual table, inherited entries included: IUnknown's
    // functions take 0 to 2, so IDispatch's start at 3.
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
    // Local(0) names IUnknown by its position, so unk must stay first when lib.Types is filled
    // below.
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

}  // namespace

// Built once and never freed: every library that imports it may hold its type infos.
TTypeLib* StdOleLib() {
    // A function-local static is initialised once, even with several threads calling. A failure is
    // remembered too: after a null result, later calls also return null. The constructor's first
    // reference is kept for good, so balanced AddRef and Release calls by clients do not bring the
    // count to zero.
    static TTypeLib* lib = [] {
        try {
            return new TTypeLib(BuildStdOleDesc());
        } catch (...) {
            return static_cast<TTypeLib*>(nullptr);
        }
    }();
    return lib;
}

namespace {

// --- Validation --------------------------------------------------------------------------------

bool ValidRef(const TypeLibDesc& lib, const TypeRefDesc& r) {
    // Import -1 means a type of this same library, and Index must exist there. For an imported
    // type only the import entry is checked; whether the type can be found shows when Resolve
    // runs.
    if (r.Import == -1) return r.Index < lib.Types.size();
    return r.Import >= 0 && size_t(r.Import) < lib.Imports.size();
}

// Checks the whole tree of a type. VT_PTR and VT_SAFEARRAY need exactly one inner type and the
// others none, a shape BuildTypeDesc depends on when it reads Inner[0] alone. The root has depth 0
// and depth 16 still passes, so a tree may have 17 levels.
bool ValidType(const TypeLibDesc& lib, const ElemTypeDesc& t, int depth) {
    if (depth > kMaxTypeDepth) return false;
    const VARTYPE vt = t.Vt;
    if (vt == VT_PTR || vt == VT_SAFEARRAY) return t.Inner.size() == 1 && ValidType(lib, t.Inner[0], depth + 1);
    if (!t.Inner.empty()) return false;
    if (vt == VT_USERDEFINED) return ValidRef(lib, t.UserType);
    // Flag bits such as VT_BYREF and VT_ARRAY are refused; a pointer or array has to be written as
    // VT_PTR or VT_SAFEARRAY with its inner type.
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
    // The copy holds the whole value only when the sizes agree, so an enumeration of another width
    // stops the build here.
    static_assert(sizeof(Enum) == sizeof(int32_t));
    int32_t v;
    std::memcpy(&v, &e, sizeof v);
    return v;
}

// Run by CreateTypeLibFromDesc before a TTypeLib exists. The type infos build on its result
// without testing again, for instance that counts fit their struct fields, that type trees have
// bounded depth and that slots fit oVft.
bool ValidDesc(const TypeLibDesc& lib) {
    if (lib.Types.size() > 0xFFFF) return false;
    if (RawEnum(lib.SysKind) < SYS_WIN16 || RawEnum(lib.SysKind) > SYS_WIN64) return false;
    for (size_t t = 0; t < lib.Types.size(); ++t) {
        const TypeInfoDesc& d = lib.Types[t];
        if (RawEnum(d.Kind) < TKIND_ENUM || RawEnum(d.Kind) >= TKIND_MAX) return false;
        // TYPEATTR holds both counts as a WORD, so 65535 is the largest that survives the casts in
        // GetTypeAttr.
        if (d.Funcs.size() > 0xFFFF || d.ImplTypes.size() > 0xFFFF) return false;
        for (const ImplTypeDesc& i : d.ImplTypes)
            if (!ValidRef(lib, i.Ref)) return false;
        // These kinds have at most one base, and Base looks at ImplTypes[0] alone.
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
            // Compared one by one and not as a range: the kinds are the single bits 1, 2, 4 and 8,
            // so a number between them such as 3 is a combination that no one member may carry.
            const int32_t inv = RawEnum(fn.InvKind);
            if (inv != INVOKE_FUNC && inv != INVOKE_PROPERTYGET && inv != INVOKE_PROPERTYPUT &&
                inv != INVOKE_PROPERTYPUTREF)
                return false;
            if (RawEnum(fn.FuncKind) < FUNC_VIRTUAL || RawEnum(fn.FuncKind) > FUNC_DISPATCH) return false;
            if (RawEnum(fn.CallConv) < CC_FASTCALL || RawEnum(fn.CallConv) >= CC_MAX) return false;
            // A member called through the table needs a slot; only a FUNC_DISPATCH member may have
            // a negative one.
            if (fn.VtblSlot < 0 && fn.FuncKind != FUNC_DISPATCH) return false;
            // With 8-byte pointers kMaxVtblSlot is 32767 / 8 = 4095, which gives offset 32760;
            // slot 4096 would give 32768, one more than a SHORT holds.
            if (fn.VtblSlot > kMaxVtblSlot) return false;  // FUNCDESC::oVft must hold slot * 8
            if (!ValidType(lib, fn.Return, 0)) return false;
            for (const ParamInfoDesc& p : fn.Params)
                if (!ValidType(lib, p.Type, 0)) return false;
            // Id and kind together must be unique within a type. A property's get and put may
            // share an id, since their kinds differ. Comparing with the earlier members alone
            // covers each pair once.
            for (size_t g = 0; g < f; ++g)
                if (d.Funcs[g].MemId == fn.MemId && d.Funcs[g].InvKind == fn.InvKind) return false;
        }
    }
    return true;
}

}  // namespace

// --- TTypeInfo -------------------------------------------------------------------------------

TTypeInfo::TTypeInfo(TTypeLib* ALib, uint32_t AIndex, const TypeInfoDesc& ADesc, bool ADispatchView)
    : FLib(ALib), FIndex(AIndex), FDesc(ADesc), FDispatchView(ADispatchView) {
    // Collects the type references of the description up front, so the table is complete before a
    // client asks and HrefOf can be a const lookup. Both views of a dual interface walk the same
    // description in the same order and so number their references alike.
    for (const ImplTypeDesc& i : FDesc.ImplTypes) Intern(i.Ref);
    for (const FuncInfoDesc& f : FDesc.Funcs) {
        InternType(f.Return);
        for (const ParamInfoDesc& p : f.Params) InternType(p.Type);
    }
    InternType(FDesc.AliasOf);
}

HREFTYPE TTypeInfo::Intern(const TypeRefDesc& ARef) {
    // An equal reference keeps its first number. With ImplTypes {A} and a member taking B and A,
    // the table becomes {A, B} and A stays 0.
    for (size_t i = 0; i < FRefs.size(); ++i)
        if (FRefs[i] == ARef) return HREFTYPE(i);
    FRefs.push_back(ARef);
    return HREFTYPE(FRefs.size() - 1);
}

void TTypeInfo::InternType(const ElemTypeDesc& AType) {
    if (AType.Vt == VT_USERDEFINED) Intern(AType.UserType);
    // Goes down through pointers and arrays, so that a user-defined type behind a VT_PTR gets its
    // handle too.
    for (const ElemTypeDesc& inner : AType.Inner) InternType(inner);
}

HREFTYPE TTypeInfo::HrefOf(const TypeRefDesc& ARef) const {
    for (size_t i = 0; i < FRefs.size(); ++i)
        if (FRefs[i] == ARef) return HREFTYPE(i);
    // As an unsigned handle this lies past the table's indexes, and GetRefTypeInfo answers it with
    // TYPE_E_ELEMENTNOTFOUND.
    return HREFTYPE(-1);
}

// Returns a borrowed pointer; GetRefTypeInfo adds the reference before handing it out. A type of
// this library is found by index, one of the OLE automation library by GUID, so ARef.Index plays
// no part there.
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
    // For a coclass the implemented types are the interfaces it offers, not its bases, so kinds
    // other than interface and dispatch end the chain.
    if ((FDesc.Kind != TKIND_INTERFACE && FDesc.Kind != TKIND_DISPATCH) || FDesc.ImplTypes.empty()) return nullptr;
    return Resolve(FDesc.ImplTypes[0].Ref);
}

void TTypeInfo::Members(std::vector<TMember>& AOut) const {
    // The derived interface's members must come first: GetNames, GetIDsOfNames and
    // GetDocumentation take the first match, so a derived member hides one of its base with the
    // same name or id. The collected pointers refer into the descriptions and stay valid as long
    // as the owning libraries do.
    const TTypeInfo* cur = this;
    // ValidDesc follows base chains of TKIND_INTERFACE types alone, so for a TKIND_DISPATCH type
    // this bound is what ends a circular chain.
    for (int depth = 0; cur && depth <= kMaxBaseDepth; ++depth) {
        for (const FuncInfoDesc& f : cur->FDesc.Funcs) AOut.push_back(TMember{cur, &f});
        cur = cur->Base();
    }
}

void TTypeInfo::MembersInSlotOrder(std::vector<TMember>& AOut) const {
    // Links lead only from derived to base, so the chain is gathered first and then read
    // backwards. Within one interface the members keep the description's order; they are not
    // sorted by VtblSlot.
    std::vector<const TTypeInfo*> chain;
    for (const TTypeInfo* cur = this; cur && chain.size() <= size_t(kMaxBaseDepth); cur = cur->Base())
        chain.push_back(cur);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const FuncInfoDesc& f : (*it)->FDesc.Funcs) AOut.push_back(TMember{*it, &f});
}

size_t TTypeInfo::VtblSlots() const {
    // The table size is the highest slot plus one, taken from the nearest interface that declares
    // a table function. Slots count from the root, so bases need no adding: IDispatch's highest
    // slot is 6, which gives 7. An interface that adds no such function of its own takes the size
    // of its base.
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

// The count is that of the library owning this object, so an info obtained from StdOleLib counts
// there and not in the library that referred to it.
ULONG TTypeInfo::AddRef() { return FLib->AddRef(); }
ULONG TTypeInfo::Release() { return FLib->Release(); }

void TTypeInfo::BuildTypeDesc(const ElemTypeDesc& AType, TYPEDESC& AOut, TTypeDescStore& AStore) const {
    AOut = TYPEDESC{};
    AOut.vt = AType.Vt;
    if (AType.Vt == VT_USERDEFINED) {
        AOut.hreftype = HrefOf(AType.UserType);
    } else if (!AType.Inner.empty()) {
        // Nodes is a deque because appending at its end leaves references to earlier elements
        // valid; inner is still in use while the recursion appends more. For a pointer to a
        // pointer to void, AOut is VT_PTR, the first node is VT_PTR and the second is VT_VOID.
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
        // Both parts stay in unique_ptr until the description is complete, so an exception on the
        // way frees them. The two release calls at the end cannot throw, and from then on
        // ReleaseTypeAttr is what frees the memory.
        auto store = std::make_unique<TTypeDescStore>();
        auto block = std::make_unique<TTypeAttrBlock>();
        TYPEATTR& a = block->Attr;
        a = TYPEATTR{};
        a.guid = FDesc.Guid;
        a.lcid = FLib->Desc().Lcid;
        a.memidConstructor = MEMBERID_NIL;
        a.memidDestructor = MEMBERID_NIL;
        a.typekind = Kind();
        // Only the type's own functions, not inherited ones; the dispatch view replaces this count
        // below.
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
                // Has to agree with the list GetDispatchFuncDesc indexes, as a client loops from 0
                // to cFuncs - 1; both use MembersInSlotOrder.
                a.cFuncs = WORD(members.size());
                // Seven slots are IUnknown's three and IDispatch's four, 56 bytes with 8-byte
                // pointers, however many functions the interface itself has.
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
    // Valid only for a pointer that GetTypeAttr returned: Attr is the first member of a
    // standard-layout block, so both have the same address. The store goes before the block, which
    // holds the only pointer to it.
    auto* block = reinterpret_cast<TTypeAttrBlock*>(pTypeAttr);
    delete block->Store;
    delete block;
}

HRESULT TTypeInfo::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
    if (!ppFuncDesc) return E_INVALIDARG;
    *ppFuncDesc = nullptr;
    // The two views count differently. The dispatch view's index runs over inherited members as
    // well, while below it runs over this type's own functions alone.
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
        // oVft is a byte offset, not a slot number: slot 7 becomes 56 with 8-byte pointers.
        // Dispatch members have no place in a table and report 0.
        d.oVft = f.FuncKind == FUNC_DISPATCH ? 0 : SHORT(f.VtblSlot * SHORT(sizeof(void*)));
        d.wFuncFlags = f.FuncFlags;
        // Sized once before filling, because lprgelemdescParam will point straight into this
        // vector; it must not grow after that.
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
        // For an interface based on IDispatch, indexes 0 to 2 are IUnknown's members, 3 to 6
        // IDispatch's, and its own begin at 7.
        if (index >= members.size()) return TYPE_E_ELEMENTNOTFOUND;
        const FuncInfoDesc& f = *members[index].Func;
        // An HRESULT member as a dispatch client sees it: the failure travels as an exception,
        // the [retval] parameter as the return value, else nothing is returned.
        size_t params = f.Params.size();
        const ElemTypeDesc* ret = &f.Return;
        const ElemTypeDesc voidType = ElemTypeDesc::Base(VT_VOID);
        // A member that returns HRESULT and ends in an [out, retval] VT_I4 pointer is shown with
        // one parameter fewer and VT_I4 as its return type. Without a retval it returns VT_VOID. A
        // member with another return type, such as AddRef with VT_UI4, is shown unchanged.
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
        // The optional count is limited to the parameters left: with three parameters, all
        // optional, and the last one turned into the return value, it drops from 3 to 2.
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
    // Goes back from the first member to its block in the same way as ReleaseTypeAttr, for
    // descriptions made by either GetFuncDesc path.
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
        // The first member with this id answers alone. When a property's get and put share the id,
        // the names are those of whichever the description lists first.
        for (const TMember& m : members) {
            if (m.Func->MemId != memid) continue;
            std::vector<const std::string*> names{&m.Func->Name};
            for (const ParamInfoDesc& p : m.Func->Params) {
                // Names are matched to parameters by position, so the list ends at the first
                // unnamed one; a later name would otherwise appear one place too early.
                if (p.Name.empty()) break;
                names.push_back(&p.Name);
            }
            UINT n = 0;
            for (; n < cMaxNames && n < names.size(); ++n) {
                if (!(rgBstrNames[n] = MakeBstr(*names[n]))) {
                    // Gives back the strings already made, so that the caller receives no partly
                    // filled array together with the error; *pcNames is still 0.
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
    // Only the dispatch view of a dual interface knows index -1. Elsewhere UINT(-1) is larger than
    // the list and falls into the not-found answer below.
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
    // Filled before any lookup, because the parameter loop uses DISPID_UNKNOWN to tell which names
    // are still open, and the caller can then see which ones failed.
    for (UINT i = 0; i < cNames; ++i) pMemId[i] = DISPID_UNKNOWN;
    if (!rgszNames[0]) return DISP_E_UNKNOWNNAME;
    try {
        std::vector<TMember> members;
        Members(members);
        const FuncInfoDesc* hit = nullptr;
        // Only the first name is looked up among the members; the rest are parameter names of the
        // member it finds.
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
                // The answer is the zero-based position of the parameter: if Mode is the second
                // parameter of Open, the names Open and Mode give Open's id and 1. The test in the
                // loop condition keeps the first match when several members share the id.
                for (size_t p = 0; p < m.Func->Params.size() && pMemId[i] == DISPID_UNKNOWN; ++p)
                    if (!m.Func->Params[p].Name.empty() && SameName(Utf8ToUtf16(m.Func->Params[p].Name), rgszNames[i]))
                        pMemId[i] = DISPID(p);
            }
            // One unknown name does not stop the search; the remaining names still get their ids,
            // and only the result code tells of the failure.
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
    // These defaults describe the type itself and serve for MEMBERID_NIL; another id replaces all
    // three with the member's own. The help file comes from the library in both cases.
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
    // Written last, so a failed call leaves the caller's value untouched.
    if (pdwHelpContext) *pdwHelpContext = context;
    return S_OK;
}

HRESULT TTypeInfo::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    // Must come before the range check, since this handle is no index into FRefs and would be
    // refused there.
    if (hRefType == kDualInterfaceHref && FDispatchView && FPartner) {
        FPartner->AddRef();
        *ppTInfo = FPartner;
        return S_OK;
    }
    if (hRefType >= FRefs.size()) return TYPE_E_ELEMENTNOTFOUND;
    const TypeRefDesc& ref = FRefs[hRefType];
    TTypeInfo* info = Resolve(ref);
    // A local reference that leads nowhere is a missing element; an imported one means that its
    // library, or the type within it, could not be reached.
    if (!info) return ref.Import == -1 ? TYPE_E_ELEMENTNOTFOUND : TYPE_E_CANTLOADLIBRARY;
    info->AddRef();
    *ppTInfo = info;
    return S_OK;
}

HRESULT TTypeInfo::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
    if (!ppTLib) return E_INVALIDARG;
    FLib->AddRef();
    *ppTLib = FLib;
    // Both views of a dual interface carry the same index, and GetTypeInfo with it returns the
    // dispatch view.
    if (pIndex) *pIndex = FIndex;
    return S_OK;
}


}  // namespace sonvar::typeinfo

using namespace sonvar::typeinfo;

// --- Exported services -------------------------------------------------------------------------

SONVAR_EXTERN_C HRESULT CreateTypeLibFromDesc(const TypeLibDesc* desc, ITypeLib** pptlib) {
    // The output is cleared before the remaining checks, so it is null after a later failure.
    if (!pptlib) return E_POINTER;
    *pptlib = nullptr;
    if (!desc) return E_POINTER;
    return GuardHResult([&]() -> HRESULT {
        // Must precede the construction, because the TTypeInfo constructors already walk the
        // types. TTypeLib then takes its own copy by value, and its starting count of 1 is the
        // reference the caller receives.
        if (!ValidDesc(*desc)) return E_INVALIDARG;
        *pptlib = new TTypeLib(*desc);
        return S_OK;
    });
}

SONVAR_EXTERN_C HRESULT GetStdOleTypeLib(ITypeLib** pptlib) {
    if (!pptlib) return E_POINTER;
    *pptlib = nullptr;
    return GuardHResult([&]() -> HRESULT {
        TTypeLib* lib = StdOleLib();
        if (!lib) return E_OUTOFMEMORY;
        // The instance is shared, so each caller gets a reference of its own beside the one the
        // static pointer keeps.
        lib->AddRef();
        *pptlib = lib;
        return S_OK;
    });
}

SONVAR_EXTERN_C HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, OLECHAR** rgszNames, UINT cNames, DISPID* rgdispid) {
    if (!ptinfo) return E_INVALIDARG;
    // Forwards to whatever ITypeInfo the caller supplies, which need not be a TTypeInfo; checking
    // the name and id arrays is left to that object.
    return GuardHResult([&] { return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid); });
}

SONVAR_EXTERN_C HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                                   DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
    if (!ptinfo) return E_INVALIDARG;
    // _this is handed on as the instance to call, while ptinfo supplies only the description of
    // its members.
    return GuardHResult(
        [&] { return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr); });
}
