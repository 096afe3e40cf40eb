// Invoke of the type information: selects the member for a DISPID and the caller's flags, converts
// the DISPPARAMS to the member's parameter types, calls its table slot through the call thunk and
// turns the result, a [retval] and a failure's error information into what the caller gets.
#include "platform/CallThunk.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "platform/TypeInfoImpl.h"

#include <cstring>
#include <new>
#include <vector>

namespace sonvar::typeinfo {
namespace {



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

}  // namespace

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

    void** vtbl = *static_cast<void***>(pvInstance);
    double xmm0 = 0;
    const uint64_t rax = CallWithArgWords(vtbl[f->VtblSlot], words.data(), words.size(), xmm0);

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

}  // namespace sonvar::typeinfo
