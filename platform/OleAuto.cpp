// BSTR, VARIANT and SAFEARRAY services. Nothing here throws: allocation failures become null
// results or E_OUTOFMEMORY.
#include "platform/OleAuto.h"

#include "platform/ExportGuard.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <new>
#include <string>

// --- BSTR ------------------------------------------------------------------------------------

namespace {

// The byte count sits right before the characters; two zero bytes follow the last byte.
constexpr size_t kPrefix = sizeof(uint32_t);
// Leaves room below 2^31 for the prefix and the terminator. Being even, it also halves exactly
// into the largest character count.
constexpr uint32_t kMaxBstrBytes = 0x7FFFFFF0u;

// Builds the block as prefix, bytes, two zero bytes, and returns the address just past the prefix.
// A null src gives zero-filled contents of the requested length, which AsciiBstr relies on to get
// a buffer it then fills.
BSTR AllocBytes(const void* src, uint32_t bytes) {
    if (bytes > kMaxBstrBytes) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + size_t(bytes) + sizeof(OLECHAR)));
    if (!block) return nullptr;
    std::memcpy(block, &bytes, kPrefix);
    if (src)
        std::memcpy(block + kPrefix, src, bytes);
    else
        std::memset(block + kPrefix, 0, bytes);
    block[kPrefix + bytes] = 0;
    block[kPrefix + bytes + 1] = 0;
    return reinterpret_cast<BSTR>(block + kPrefix);
}

// Steps back from the characters to the address malloc returned. It is good only for a non-null
// BSTR made by AllocBytes; the callers test for null first.
unsigned char* BlockOf(BSTR b) { return reinterpret_cast<unsigned char*>(b) - kPrefix; }

uint32_t ByteLen(BSTR b) {
    uint32_t n;
    std::memcpy(&n, BlockOf(b), kPrefix);
    return n;
}

size_t OleStrLen(const OLECHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

} // namespace

SONVAR_EXTERN_C BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    size_t n = OleStrLen(psz);
    // Compared in characters before multiplying, so the cast to 32 bits below cannot cut the byte
    // count.
    if (n > kMaxBstrBytes / sizeof(OLECHAR)) return nullptr;
    return AllocBytes(psz, uint32_t(n * sizeof(OLECHAR)));
}

SONVAR_EXTERN_C BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    // The product below is 32 bits wide: without this test ui = 0x80000001 would wrap to 2 bytes
    // and give a one-character string.
    if (ui > kMaxBstrBytes / sizeof(OLECHAR)) return nullptr;
    return AllocBytes(strIn, ui * uint32_t(sizeof(OLECHAR)));
}

// The length is in bytes and may be odd. VariantCopy and SafeArrayCopy use this form to duplicate
// a BSTR, so that an odd last byte and embedded zeros are kept.
SONVAR_EXTERN_C BSTR SysAllocStringByteLen(const char* psz, UINT len) { return AllocBytes(psz, len); }

SONVAR_EXTERN_C INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr) return FALSE;
    // The new string is made before the old one is freed, so psz may point into *pbstr, and a
    // failed allocation leaves *pbstr valid and unchanged.
    BSTR fresh = SysAllocStringLen(psz, len);
    if (!fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

SONVAR_EXTERN_C INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    // A null psz counts as length 0 and produces an empty, non-null string.
    size_t n = psz ? OleStrLen(psz) : 0;
    if (n > kMaxBstrBytes / sizeof(OLECHAR)) return FALSE;
    return SysReAllocStringLen(pbstr, psz, UINT(n));
}

SONVAR_EXTERN_C void SysFreeString(BSTR bstrString) {
    if (bstrString) std::free(BlockOf(bstrString));
}

// Rounds down: a string of 5 bytes has 2 characters. Null reads as length 0, so callers can treat
// null and empty alike.
SONVAR_EXTERN_C UINT SysStringLen(BSTR pbstr) { return pbstr ? ByteLen(pbstr) / sizeof(OLECHAR) : 0; }

SONVAR_EXTERN_C UINT SysStringByteLen(BSTR bstr) { return bstr ? ByteLen(bstr) : 0; }

// --- SAFEARRAY -------------------------------------------------------------------------------

namespace {

// A descriptor made here is preceded by 16 bytes; the VARTYPE sits in the last 4 of them, where
// FADF_HAVEVARTYPE readers expect it.
constexpr size_t kDescPrefix = 16;

// Also serves as the list of types an array may hold: 0 means not allowed, and SafeArrayCreate and
// IsValidVariantType refuse such a type.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_R8: case VT_I8: case VT_UI8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
    }
}

// These flags tell ClearElements how to release the elements. Types that own nothing give 0.
USHORT FeaturesOf(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR: return FADF_BSTR;
    case VT_UNKNOWN: return FADF_UNKNOWN;
    case VT_DISPATCH: return FADF_DISPATCH;
    case VT_VARIANT: return FADF_VARIANT;
    default: return 0;
    }
}

// Any of the three flags says that the descriptor or data lives in memory not allocated here,
// which SafeArrayDestroy must not pass to free.
bool OwnedByUs(const SAFEARRAY* psa) { return (psa->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED)) == 0; }

// Number of elements; false when the product overflows.
bool ElementCount(const SAFEARRAY* psa, size_t* count) {
    size_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        size_t c = psa->rgsabound[i].cElements;
        // Divides instead of multiplying, so the test itself cannot overflow; c != 0 keeps the
        // division defined. A dimension of 0 elements makes the product 0.
        if (c != 0 && n > std::numeric_limits<size_t>::max() / c) return false;
        n *= c;
    }
    *count = n;
    return true;
}

// Reads the 4 bytes in front of the descriptor, so it may be called only when FADF_HAVEVARTYPE is
// set; without that flag those bytes may belong to something else.
VARTYPE StoredVartype(const SAFEARRAY* psa) {
    uint32_t vt;
    std::memcpy(&vt, reinterpret_cast<const unsigned char*>(psa) - sizeof(uint32_t), sizeof vt);
    return VARTYPE(vt);
}

// Releases what the elements own, chosen by the feature flags and not by the stored type. BSTR and
// interface slots are nulled afterwards, because for an array that is not ours the memory stays in
// use after SafeArrayDestroy.
void ClearElements(SAFEARRAY* psa) {
    if (!psa->pvData) return;
    size_t n = 0;
    if (!ElementCount(psa, &n)) return;
    if (psa->fFeatures & FADF_BSTR) {
        auto* p = static_cast<BSTR*>(psa->pvData);
        for (size_t i = 0; i < n; ++i) { SysFreeString(p[i]); p[i] = nullptr; }
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* p = static_cast<IUnknown**>(psa->pvData);
        for (size_t i = 0; i < n; ++i)
            if (p[i]) { p[i]->Release(); p[i] = nullptr; }
    } else if (psa->fFeatures & FADF_VARIANT) {
        auto* p = static_cast<VARIANT*>(psa->pvData);
        for (size_t i = 0; i < n; ++i) VariantClear(&p[i]);
    }
}

} // namespace

SONVAR_EXTERN_C SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) {
    const ULONG size = ElementSize(vt);
    // cDims is stored in 16 bits, so a larger count would be cut silently.
    if (size == 0 || cDims == 0 || cDims > 0xFFFF || !rgsabound) return nullptr;
    // Counts from the start of rgsabound because the struct's bounds array is a variable-length
    // tail: one SAFEARRAYBOUND for each dimension follows the fixed fields.
    const size_t descBytes = kDescPrefix + offsetof(SAFEARRAY, rgsabound) + sizeof(SAFEARRAYBOUND) * cDims;
    auto* block = static_cast<unsigned char*>(std::calloc(1, descBytes));
    if (!block) return nullptr;
    const uint32_t vt32 = vt;
    // Lands in bytes 12 to 15 of the 16-byte prefix, right before the descriptor, where
    // StoredVartype reads it back.
    std::memcpy(block + kDescPrefix - sizeof vt32, &vt32, sizeof vt32);
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kDescPrefix);
    psa->cDims = USHORT(cDims);
    psa->fFeatures = USHORT(FADF_HAVEVARTYPE | FeaturesOf(vt));
    psa->cbElements = size;
    // The caller passes the leftmost dimension first, the descriptor keeps it last. Counts 2 and 3
    // are stored as 3 and 2. Code that reads rgsabound by dimension number has to reverse the
    // index again.
    for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
    size_t count = 0;
    // Rejects an element count that overflows, a byte size that overflows, and a size beyond what
    // pointer differences can express. The descriptor is freed by hand, since it has no data yet.
    if (!ElementCount(psa, &count) || count > std::numeric_limits<size_t>::max() / size ||
        count * size > size_t(std::numeric_limits<ptrdiff_t>::max())) {
        std::free(block);
        return nullptr;
    }
    // At least one byte, so that an empty array still hands out a valid pointer.
    psa->pvData = std::calloc(count ? count : 1, size);
    // The zeroed data is a valid initial state for each element type: null strings, null
    // interfaces, and VARIANTs of type VT_EMPTY. Clearing a partly filled array is therefore
    // harmless.
    if (!psa->pvData) {
        std::free(block);
        return nullptr;
    }
    return psa;
}

SONVAR_EXTERN_C SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND b = {cElements, lLbound};
    return SafeArrayCreate(vt, 1, &b);
}

// A null array counts as destroyed. A locked one is refused before anything is touched, so the
// caller can unlock it and try again. Elements go first, because the loop that releases them needs
// both the data and the bounds.
SONVAR_EXTERN_C HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    ClearElements(psa);
    if (OwnedByUs(psa)) {
        std::free(psa->pvData);
        // The descriptor starts 16 bytes into its block, so the prefix has to be subtracted to get
        // the address calloc returned.
        std::free(reinterpret_cast<unsigned char*>(psa) - kDescPrefix);
    }
    return S_OK;
}

// Prefers the stored type. Without it the flags can still identify strings, interfaces and
// variants; an array of plain numbers then has no recoverable type and gives E_INVALIDARG.
SONVAR_EXTERN_C HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    if (psa->fFeatures & FADF_HAVEVARTYPE) *pvt = StoredVartype(psa);
    else if (psa->fFeatures & FADF_BSTR) *pvt = VT_BSTR;
    else if (psa->fFeatures & FADF_UNKNOWN) *pvt = VT_UNKNOWN;
    else if (psa->fFeatures & FADF_DISPATCH) *pvt = VT_DISPATCH;
    else if (psa->fFeatures & FADF_VARIANT) *pvt = VT_VARIANT;
    else return E_INVALIDARG;
    return S_OK;
}

// Makes a deep copy with the same bounds: strings are duplicated, interfaces get a reference,
// variants go through VariantCopy, the rest is copied as bytes. The copy starts unlocked whatever
// the source's lock count. A null source succeeds with a null result.
SONVAR_EXTERN_C HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    VARTYPE vt;
    // An element size that disagrees with the type would make the copy below read or write past
    // one of the two buffers.
    if (FAILED(SafeArrayGetVartype(psa, &vt)) || ElementSize(vt) != psa->cbElements || psa->cDims == 0)
        return E_INVALIDARG;
    SAFEARRAYBOUND bounds[64];
    // Up to 64 dimensions use the stack; beyond that the heap, which is why the release below
    // compares b with bounds.
    SAFEARRAYBOUND* b = psa->cDims <= 64 ? bounds : new (std::nothrow) SAFEARRAYBOUND[psa->cDims];
    if (!b) return E_OUTOFMEMORY;
    // Turns the stored order back to leftmost first, the order SafeArrayCreate expects and
    // reverses again.
    for (USHORT i = 0; i < psa->cDims; ++i) b[i] = psa->rgsabound[psa->cDims - 1 - i];
    SAFEARRAY* out = SafeArrayCreate(vt, psa->cDims, b);
    if (b != bounds) delete[] b;
    if (!out) return E_OUTOFMEMORY;
    size_t n = 0;
    // The result needs no test: SafeArrayCreate has just accepted the same bounds in the same
    // stored order.
    ElementCount(psa, &n);
    HRESULT hr = S_OK;
    if (vt == VT_BSTR) {
        auto* s = static_cast<BSTR*>(psa->pvData);
        auto* d = static_cast<BSTR*>(out->pvData);
        // Null strings stay null. The loop stops at the first failed allocation, and the slots not
        // reached are still null.
        for (size_t i = 0; i < n && SUCCEEDED(hr); ++i)
            if (s[i] && !(d[i] = SysAllocStringByteLen(reinterpret_cast<const char*>(s[i]), SysStringByteLen(s[i]))))
                hr = E_OUTOFMEMORY;
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        auto* s = static_cast<IUnknown**>(psa->pvData);
        auto* d = static_cast<IUnknown**>(out->pvData);
        for (size_t i = 0; i < n; ++i)
            if ((d[i] = s[i])) d[i]->AddRef();
    } else if (vt == VT_VARIANT) {
        auto* s = static_cast<VARIANT*>(psa->pvData);
        auto* d = static_cast<VARIANT*>(out->pvData);
        // The target elements are VT_EMPTY from the zeroed allocation, so VariantCopy has nothing
        // to free in them. Nested arrays are copied in depth through it.
        for (size_t i = 0; i < n && SUCCEEDED(hr); ++i) hr = VariantCopy(&d[i], &s[i]);
    } else if (n) {
        std::memcpy(out->pvData, psa->pvData, n * psa->cbElements);
    }
    if (FAILED(hr)) {
        // Also releases the elements copied so far.
        SafeArrayDestroy(out);
        return hr;
    }
    *ppsaOut = out;
    return S_OK;
}

SONVAR_EXTERN_C UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

SONVAR_EXTERN_C UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

SONVAR_EXTERN_C HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    // Dimensions are numbered from 1, leftmost first. With cDims = 2, dimension 1 is rgsabound[1]
    // and dimension 2 is rgsabound[0].
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

SONVAR_EXTERN_C HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    // The sum below is done in 64 bits: lower bound 1 with 3 elements gives 3, and with 0 elements
    // gives 0.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    // An empty dimension has its upper bound one below the lower one, as in the system's service.
    *plUbound = LONG(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
    return S_OK;
}

// A nonzero count makes SafeArrayDestroy refuse, and with it VariantClear of a variant holding the
// array, so a data pointer stays valid while locked. Locks nest. The count is not atomic, so
// threads sharing an array need their own synchronisation.
SONVAR_EXTERN_C HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    // One more would wrap the count to 0 and make a locked array look free.
    if (psa->cLocks == 0xFFFFFFFFu) return E_UNEXPECTED;
    ++psa->cLocks;
    return S_OK;
}

SONVAR_EXTERN_C HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

// Each success must be matched by SafeArrayUnaccessData, or the array can no longer be destroyed.
// On failure the pointer is null and no lock is held.
SONVAR_EXTERN_C HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

SONVAR_EXTERN_C HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

SONVAR_EXTERN_C HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData) {
    if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
    *ppvData = nullptr;
    // rgsabound is stored last dimension first, so dimension d (0-based, leftmost first) is
    // rgsabound[cDims - 1 - d]; the leftmost index varies slowest.
    size_t offset = 0;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        // Widened to 64 bits because the difference of two LONGs can exceed 32: index 2147483647
        // with lower bound -1 gives 2147483648, which is then compared correctly with the count.
        const int64_t rel = int64_t(rgIndices[d]) - b.lLbound;
        if (rel < 0 || rel >= int64_t(b.cElements)) return DISP_E_BADINDEX;
        offset = offset * b.cElements + size_t(rel);
    }
    *ppvData = static_cast<unsigned char*>(psa->pvData) + offset * psa->cbElements;
    return S_OK;
}

// --- VARIANT ---------------------------------------------------------------------------------

namespace {

bool IsBaseType(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_VARIANT:
    case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Types a VARIANT may hold. VT_VARIANT only by reference; VT_DECIMAL by value overlays the
// header and is valid; VT_RECORD is not supported here.
bool IsValidVariantType(VARTYPE vt) {
    const VARTYPE base = vt & VT_TYPEMASK;
    if (vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY)) return false;
    // For an array the element type decides. VT_ARRAY with VT_EMPTY has element size 0 and is
    // refused, while VT_ARRAY with VT_VARIANT passes.
    if (vt & VT_ARRAY) return ElementSize(base) != 0;
    if (!IsBaseType(base)) return false;
    if (base == VT_VARIANT && !(vt & VT_BYREF)) return false;
    if ((base == VT_EMPTY || base == VT_NULL) && (vt & VT_BYREF)) return false;
    return true;
}

// The value of a variant, normalised for conversion.
struct Scalar {
    enum Kind { Empty, Null, Signed, Unsigned, Real, Bool, Str, Cy, Error, Unknown, Dispatch } kind = Empty;
    // Holds Signed values, Bool as 0 or 1, Cy in units of 1/10000, and the code of an Error; kind
    // tells which reading applies.
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool single = false;  // Real came from a VT_R4
    BSTR s = nullptr;     // borrowed
    IUnknown* p = nullptr; // borrowed
};

// Reads the (possibly by-reference) value of src; false for types with no scalar value.
bool ReadScalar(const VARIANT* src, Scalar& v) {
    // Strings and interfaces are borrowed without a copy or a reference, so the Scalar must not
    // outlive src or what it refers to.
    const VARTYPE vt = src->vt;
    const bool ref = (vt & VT_BYREF) != 0;
    if ((vt & VT_ARRAY)) return false;
    // A null reference is reported like an unreadable type, which Convert turns into
    // DISP_E_TYPEMISMATCH.
    if (ref && !src->byref) return false;
    switch (vt & VT_TYPEMASK) {
    case VT_EMPTY: v.kind = Scalar::Empty; return !ref;
    case VT_NULL: v.kind = Scalar::Null; return !ref;
    case VT_I1: v.kind = Scalar::Signed; v.i = ref ? *src->pcVal : src->cVal; return true;
    case VT_I2: v.kind = Scalar::Signed; v.i = ref ? *src->piVal : src->iVal; return true;
    case VT_I4: v.kind = Scalar::Signed; v.i = ref ? *src->plVal : src->lVal; return true;
    case VT_INT: v.kind = Scalar::Signed; v.i = ref ? *src->pintVal : src->intVal; return true;
    case VT_I8: v.kind = Scalar::Signed; v.i = ref ? *src->pllVal : src->llVal; return true;
    case VT_UI1: v.kind = Scalar::Unsigned; v.u = ref ? *src->pbVal : src->bVal; return true;
    case VT_UI2: v.kind = Scalar::Unsigned; v.u = ref ? *src->puiVal : src->uiVal; return true;
    case VT_UI4: v.kind = Scalar::Unsigned; v.u = ref ? *src->pulVal : src->ulVal; return true;
    case VT_UINT: v.kind = Scalar::Unsigned; v.u = ref ? *src->puintVal : src->uintVal; return true;
    case VT_UI8: v.kind = Scalar::Unsigned; v.u = ref ? *src->pullVal : src->ullVal; return true;
    case VT_R4: v.kind = Scalar::Real; v.single = true; v.d = ref ? *src->pfltVal : src->fltVal; return true;
    case VT_R8: v.kind = Scalar::Real; v.d = ref ? *src->pdblVal : src->dblVal; return true;
    // A date is a day count in a double, so from here on it converts like any other real number.
    case VT_DATE: v.kind = Scalar::Real; v.d = ref ? *src->pdate : src->date; return true;
    case VT_BOOL: v.kind = Scalar::Bool; v.i = (ref ? *src->pboolVal : src->boolVal) != 0; return true;
    case VT_BSTR: v.kind = Scalar::Str; v.s = ref ? *src->pbstrVal : src->bstrVal; return true;
    case VT_CY: v.kind = Scalar::Cy; v.i = ref ? src->pcyVal->int64 : src->cyVal.int64; return true;
    case VT_ERROR: v.kind = Scalar::Error; v.i = ref ? *src->pscode : src->scode; return true;
    case VT_UNKNOWN: v.kind = Scalar::Unknown; v.p = ref ? *src->ppunkVal : src->punkVal; return true;
    case VT_DISPATCH: v.kind = Scalar::Dispatch; v.p = ref ? *src->ppdispVal : src->pdispVal; return true;
    // Follows one reference to an inner variant, which may itself refer to a plain value. An inner
    // reference to yet another variant is refused, so the recursion is at most one level deep and
    // cannot loop.
    case VT_VARIANT:
        if (!ref || !src->pvarVal ||
            ((src->pvarVal->vt & VT_BYREF) && (src->pvarVal->vt & VT_TYPEMASK) == VT_VARIANT))
            return false;
        return ReadScalar(src->pvarVal, v);
    default: return false;
    }
}

// Round half to even, the rule the automation services use for float-to-integer conversion.
double RoundHalfEven(double x) {
    // With floor, diff lies in [0, 1) for negative x too. 2.5 gives r = 2, even, and stays 2; 3.5
    // gives 3, odd, and becomes 4; -2.5 gives -3, odd, and becomes -2.
    double r = std::floor(x);
    double diff = x - r;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
    return r;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Text of a BSTR as ASCII without surrounding blanks; false when it holds anything else.
bool AsciiTrimmed(BSTR s, std::string& out) {
    // A null BSTR has length 0 and so yields empty text and true.
    const UINT n = SysStringLen(s);
    UINT b = 0, e = n;
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    out.clear();
    for (UINT i = b; i < e; ++i) {
        // An embedded zero is refused because ParseNumber later hands the text to a C function
        // that would stop there.
        if (s[i] == 0 || s[i] > 0x7F) return false;
        out.push_back(char(s[i]));
    }
    return true;
}

// Created on first use and kept for the life of the process. Parsing with it keeps the point as
// decimal separator even when the program has called setlocale.
locale_t CLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

// Parses a number: [sign] digits [. digits] [e [sign] digits], with at least one mantissa digit.
// Integers without point or exponent are read exactly. Returns S_OK, DISP_E_TYPEMISMATCH or
// DISP_E_OVERFLOW.
HRESULT ParseNumber(BSTR text, Scalar& v) {
    std::string t;
    // The text is copied into t before v is changed. That matters because Numeric passes v.s
    // together with v itself.
    if (!AsciiTrimmed(text, t) || t.empty()) return DISP_E_TYPEMISMATCH;
    size_t i = 0;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    bool integral = true;
    if (i < t.size() && t[i] == '.') {
        integral = false;
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    // Counts digits on both sides of the point: "5." and ".5" pass, "." and "+" do not.
    if (digits == 0) return DISP_E_TYPEMISMATCH;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        integral = false;
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t ed = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++ed;
        if (ed == 0) return DISP_E_TYPEMISMATCH;
    }
    // The scan admits plain decimal notation only, which keeps out the "inf", "nan" and "0x" forms
    // that strtod would accept.
    if (i != t.size()) return DISP_E_TYPEMISMATCH;
    // from_chars on an unsigned type takes no sign, so the sign is skipped here and applied from
    // neg.
    const size_t start = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (integral) {
        uint64_t mag = 0;
        auto r = std::from_chars(t.data() + start, t.data() + t.size(), mag);
        if (r.ec == std::errc()) {
            if (!neg) {
                v.kind = Scalar::Unsigned;
                v.u = mag;
                return S_OK;
            }
            // A negative number may be one larger in magnitude than a positive one.
            // 9223372036854775808 cannot be negated as int64_t, so that single value is set to the
            // minimum directly.
            if (mag <= uint64_t(std::numeric_limits<int64_t>::max()) + 1) {
                v.kind = Scalar::Signed;
                v.i = mag == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                               : -int64_t(mag);
                return S_OK;
            }
        }
        // Too large for 64 bits: read as a real number below, which then overflows the target.
    }
    errno = 0;
    char* end = nullptr;
    double d = strtod_l(t.c_str(), &end, CLocale());
    if (end != t.c_str() + t.size()) return DISP_E_TYPEMISMATCH;
    // ERANGE is also reported for values too small to represent. Those are accepted as the tiny or
    // zero result, so just the infinite case is an overflow.
    if (errno == ERANGE && std::isinf(d)) return DISP_E_OVERFLOW;
    v.kind = Scalar::Real;
    v.d = d;
    return S_OK;
}

// b has to be lower case, since only a is folded. The folding covers A to Z and does not depend on
// a locale.
bool EqualsNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Numeric value of v as a signed or unsigned 64-bit integer, or a double; for conversion to
// integers and reals. Strings and booleans are reduced to numbers first.
HRESULT Numeric(Scalar& v) {
    switch (v.kind) {
    case Scalar::Empty: v.kind = Scalar::Signed; v.i = 0; return S_OK;
    // True becomes -1, the automation value of VARIANT_TRUE: a true boolean converted to VT_I4
    // gives -1, and to VT_UI1 it overflows.
    case Scalar::Bool: v.kind = Scalar::Signed; v.i = v.i ? -1 : 0; return S_OK;
    case Scalar::Str: return ParseNumber(v.s, v);
    case Scalar::Signed: case Scalar::Unsigned: case Scalar::Real: case Scalar::Cy: return S_OK;
    default: return DISP_E_TYPEMISMATCH;
    }
}

// v (numeric) as an integer in [lo, hi].
HRESULT ToInteger(Scalar v, int64_t lo, uint64_t hi, int64_t& outSigned, uint64_t& outUnsigned, bool& isNeg) {
    HRESULT hr = Numeric(v);
    if (FAILED(hr)) return hr;
    if (v.kind == Scalar::Cy) {
        // Currency is fixed point with four decimals: round half to even on the integer value.
        int64_t q = v.i / 10000, r = v.i % 10000;
        if (r > 5000 || (r == 5000 && (q & 1))) ++q;
        else if (r < -5000 || (r == -5000 && (q & 1))) --q;
        v.kind = Scalar::Signed;
        v.i = q;
    }
    if (v.kind == Scalar::Real) {
        // NaN would fail both range tests below and reach a cast whose result is undefined.
        if (std::isnan(v.d)) return DISP_E_OVERFLOW;
        double r = RoundHalfEven(v.d);
        if (r < 0) {
            // Both limits, -2^63 here and 2^64 below, are exact as doubles, so a value that passes
            // can be cast without overflow.
            if (r < -9223372036854775808.0) return DISP_E_OVERFLOW;
            v.kind = Scalar::Signed;
            v.i = int64_t(r);
        } else {
            if (r >= 18446744073709551616.0) return DISP_E_OVERFLOW;
            v.kind = Scalar::Unsigned;
            v.u = uint64_t(r);
        }
    }
    // Moves values of 0 and up to the unsigned side, so that hi is compared as unsigned and lo is
    // needed for negatives alone.
    if (v.kind == Scalar::Signed && v.i >= 0) {
        v.kind = Scalar::Unsigned;
        v.u = uint64_t(v.i);
    }
    if (v.kind == Scalar::Signed) {
        if (v.i < lo) return DISP_E_OVERFLOW;
        isNeg = true;
        outSigned = v.i;
    } else {
        if (v.u > hi) return DISP_E_OVERFLOW;
        isNeg = false;
        outUnsigned = v.u;
        outSigned = int64_t(v.u);
    }
    return S_OK;
}

HRESULT ToReal(Scalar v, double& out) {
    HRESULT hr = Numeric(v);
    if (FAILED(hr)) return hr;
    switch (v.kind) {
    case Scalar::Signed: out = double(v.i); break;
    case Scalar::Unsigned: out = double(v.u); break;
    case Scalar::Cy: out = double(v.i) / 10000.0; break;
    default: out = v.d; break;
    }
    return S_OK;
}

BSTR AsciiBstr(const char* p, size_t n) {
    // A null source gives n zeroed characters plus the terminator, which the loop then overwrites.
    BSTR b = SysAllocStringLen(nullptr, UINT(n));
    if (!b) return nullptr;
    for (size_t i = 0; i < n; ++i) b[i] = char16_t(p[i]);
    return b;
}

// Decimal digits of an unsigned value at p; returns the end. (Not std::to_chars for integers:
// its digit table would become a symbol exported from the library.)
char* Digits(char* p, uint64_t u) {
    // 20 characters hold the longest 64-bit value, 18446744073709551615.
    char tmp[20];
    int n = 0;
    // Digits come out lowest first and are reversed below: 407 fills tmp with 7, 0, 4. Testing at
    // the end of the loop makes 0 print as "0".
    do {
        tmp[n++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    while (n) *p++ = tmp[--n];
    return p;
}

char* SignedDigits(char* p, int64_t i) {
    if (i < 0) {
        *p++ = '-';
        // Negating as unsigned is defined even for the smallest int64_t, whose magnitude has no
        // signed form.
        return Digits(p, uint64_t(0) - uint64_t(i));
    }
    return Digits(p, uint64_t(i));
}

// Sets out to an owned string, or leaves it null when allocation fails. Numbers are formatted in
// buf and share the exit at the end; strings, booleans and empty return directly.
HRESULT ToText(const Scalar& v, USHORT wFlags, BSTR& out) {
    char buf[64];
    std::to_chars_result r{buf, std::errc()};
    switch (v.kind) {
    case Scalar::Empty: out = SysAllocStringLen(nullptr, 0); return out ? S_OK : E_OUTOFMEMORY;
    case Scalar::Str:
        // Copies by length, so embedded zeros survive; a null string becomes an empty, non-null
        // one.
        out = SysAllocStringLen(v.s, SysStringLen(v.s));
        return out ? S_OK : E_OUTOFMEMORY;
    case Scalar::Bool:
        if (wFlags & VARIANT_ALPHABOOL) {
            const char* t = v.i ? "True" : "False";
            out = AsciiBstr(t, std::strlen(t));
        } else {
            out = AsciiBstr(v.i ? "-1" : "0", v.i ? 2 : 1);
        }
        return out ? S_OK : E_OUTOFMEMORY;
    case Scalar::Signed: r.ptr = SignedDigits(buf, v.i); break;
    case Scalar::Unsigned: r.ptr = Digits(buf, v.u); break;
    // The single flag matters here: 0.1 held as a float prints as "0.1", whereas its widened
    // double would print as 0.10000000149011612.
    case Scalar::Real:
        // Shortest text that reads back to the same value.
        r = v.single ? std::to_chars(buf, buf + sizeof buf, float(v.d)) : std::to_chars(buf, buf + sizeof buf, v.d);
        break;
    // Split into whole part and four decimals, with trailing zeros dropped: -12500 gives "-1",
    // then 2500 gives "2" and "5" and the loop ends, making "-1.25". Inner zeros stay, so 500
    // gives "0.05".
    case Scalar::Cy: {
        const bool neg = v.i < 0;
        const uint64_t mag = neg ? uint64_t(0) - uint64_t(v.i) : uint64_t(v.i);
        char* p = buf;
        if (neg) *p++ = '-';
        r.ptr = Digits(p, mag / 10000);
        uint64_t frac = mag % 10000;
        if (frac) {
            char* q = r.ptr;
            *q++ = '.';
            for (uint64_t div = 1000; div && frac; div /= 10) {
                *q++ = char('0' + frac / div);
                frac %= div;
            }
            r.ptr = q;
        }
        break;
    }
    default: return DISP_E_TYPEMISMATCH;
    }
    out = AsciiBstr(buf, size_t(r.ptr - buf));
    return out ? S_OK : E_OUTOFMEMORY;
}

// Reduces src to a Scalar and writes the member of out that belongs to vt. out.vt is set as the
// last step, so after a failure out is still VT_EMPTY and clearing it frees nothing.
HRESULT Convert(const VARIANT* src, USHORT wFlags, VARTYPE vt, VARIANT& out) {
    Scalar v;
    if (!ReadScalar(src, v)) return DISP_E_TYPEMISMATCH;
    if (v.kind == Scalar::Null) return vt == VT_NULL ? (out.vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
    int64_t si = 0;
    uint64_t ui = 0;
    bool neg = false;
    HRESULT hr = S_OK;
    // Leaves the result in both si and ui: signed targets read si, unsigned ones ui. It also sets
    // hr for the return in each case.
    auto integer = [&](int64_t lo, uint64_t hi) { return hr = ToInteger(v, lo, hi, si, ui, neg); };
    // Error codes convert to VT_ERROR alone, and nothing else converts to VT_ERROR.
    if ((v.kind == Scalar::Error) != (vt == VT_ERROR)) return DISP_E_TYPEMISMATCH;
    if ((v.kind == Scalar::Unknown || v.kind == Scalar::Dispatch) && vt != VT_UNKNOWN && vt != VT_DISPATCH)
        return DISP_E_TYPEMISMATCH;
    switch (vt) {
    case VT_NULL: return DISP_E_TYPEMISMATCH;
    case VT_I1: if (FAILED(integer(INT8_MIN, INT8_MAX))) return hr; out.cVal = CHAR(si); break;
    case VT_I2: if (FAILED(integer(INT16_MIN, INT16_MAX))) return hr; out.iVal = SHORT(si); break;
    case VT_I4: if (FAILED(integer(INT32_MIN, INT32_MAX))) return hr; out.lVal = LONG(si); break;
    case VT_INT: if (FAILED(integer(INT32_MIN, INT32_MAX))) return hr; out.intVal = INT(si); break;
    case VT_I8: if (FAILED(integer(INT64_MIN, INT64_MAX))) return hr; out.llVal = si; break;
    case VT_UI1: if (FAILED(integer(0, UINT8_MAX))) return hr; out.bVal = BYTE(ui); break;
    case VT_UI2: if (FAILED(integer(0, UINT16_MAX))) return hr; out.uiVal = USHORT(ui); break;
    case VT_UI4: if (FAILED(integer(0, UINT32_MAX))) return hr; out.ulVal = ULONG(ui); break;
    case VT_UINT: if (FAILED(integer(0, UINT32_MAX))) return hr; out.uintVal = UINT(ui); break;
    case VT_UI8: if (FAILED(integer(0, UINT64_MAX))) return hr; out.ullVal = ui; break;
    case VT_R4: {
        double d;
        if (FAILED(hr = ToReal(v, d))) return hr;
        const float f = float(d);
        // A finite number beyond the float range is an overflow, while an infinity in the source
        // passes through as infinity.
        if (std::isinf(f) && std::isfinite(d)) return DISP_E_OVERFLOW;
        out.fltVal = f;
        break;
    }
    case VT_R8: case VT_DATE: {
        double d;
        if (FAILED(hr = ToReal(v, d))) return hr;
        if (vt == VT_R8) out.dblVal = d; else out.date = d;
        break;
    }
    case VT_CY: {
        // Currency to currency skips the double, which could not hold each 64-bit value exactly.
        if (v.kind == Scalar::Cy) { out.cyVal.int64 = v.i; break; }
        double d;
        if (FAILED(hr = ToReal(v, d))) return hr;
        const double scaled = RoundHalfEven(d * 10000.0);
        // Written as a negated range test so that NaN, for which both comparisons are false, also
        // counts as overflow.
        if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0)) return DISP_E_OVERFLOW;
        out.cyVal.int64 = int64_t(scaled);
        break;
    }
    case VT_BOOL: {
        // The words are tried first; other text has to parse as a number, so "0.0" gives false,
        // "2" gives true and "yes" is a type mismatch.
        if (v.kind == Scalar::Str) {
            std::string t;
            if (AsciiTrimmed(v.s, t) && EqualsNoCase(t, "true")) { out.boolVal = VARIANT_TRUE; break; }
            if (AsciiTrimmed(v.s, t) && EqualsNoCase(t, "false")) { out.boolVal = VARIANT_FALSE; break; }
        }
        if (v.kind == Scalar::Bool) { out.boolVal = v.i ? VARIANT_TRUE : VARIANT_FALSE; break; }
        double d;
        if (FAILED(hr = ToReal(v, d))) return hr;
        out.boolVal = d != 0.0 ? VARIANT_TRUE : VARIANT_FALSE;  // NaN is not zero: true
        break;
    }
    case VT_BSTR:
        if (FAILED(hr = ToText(v, wFlags, out.bstrVal))) return hr;
        break;
    case VT_ERROR: out.scode = SCODE(v.i); break;
    case VT_UNKNOWN: case VT_DISPATCH: {
        // An empty variant becomes a null interface, and a null interface stays null without a
        // QueryInterface call.
        if (v.kind == Scalar::Empty) { out.punkVal = nullptr; break; }
        if (v.kind != Scalar::Unknown && v.kind != Scalar::Dispatch) return DISP_E_TYPEMISMATCH;
        if (!v.p) { out.punkVal = nullptr; break; }
        void* p = nullptr;
        // QueryInterface returns a reference of its own, which passes to out; the source keeps its
        // reference.
        if (FAILED(v.p->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p)) || !p)
            return DISP_E_TYPEMISMATCH;
        out.punkVal = static_cast<IUnknown*>(p);
        break;
    }
    default: return DISP_E_BADVARTYPE;
    }
    out.vt = vt;
    return S_OK;
}

} // namespace

SONVAR_EXTERN_C void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

// Frees what the variant owns and resets it to VT_EMPTY. A by-reference variant owns nothing, so
// just the pointer is dropped. The old contents are not read for ownership if the type is unknown;
// the variant must therefore be initialised before the first call.
SONVAR_EXTERN_C HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    const VARTYPE vt = pvarg->vt;
    if (!IsValidVariantType(vt) && vt != VT_EMPTY && vt != VT_NULL) return DISP_E_BADVARTYPE;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            // A locked array leaves the variant unchanged, still owning it.
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvarg->punkVal) {
            pvarg->punkVal->Release();
        }
    }
    VariantInit(pvarg);
    return S_OK;
}

SONVAR_EXTERN_C HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    if (pvargDest == pvargSrc) return S_OK;
    const VARTYPE vt = pvargSrc->vt;
    if (!IsValidVariantType(vt) && vt != VT_EMPTY && vt != VT_NULL) return DISP_E_BADVARTYPE;
    // The bitwise copy is complete for numbers, decimals and references; the branches below
    // replace or count the pointers that need an owner of their own.
    VARIANT tmp = *pvargSrc;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            HRESULT hr = SafeArrayCopy(pvargSrc->parray, &tmp.parray);
            if (FAILED(hr)) return hr;
        } else if (vt == VT_BSTR && pvargSrc->bstrVal) {
            tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(pvargSrc->bstrVal),
                                                SysStringByteLen(pvargSrc->bstrVal));
            if (!tmp.bstrVal) return E_OUTOFMEMORY;
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && tmp.punkVal) {
            tmp.punkVal->AddRef();
        }
    }
    // Done after the copy succeeded, so running out of memory leaves pvargDest intact. It can
    // still fail, for a locked array or an invalid type, and then the finished copy is released.
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&tmp);
        return hr;
    }
    *pvargDest = tmp;
    return S_OK;
}

SONVAR_EXTERN_C HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (!pvarDest || !pvargSrc) return E_INVALIDARG;
    const VARTYPE vt = pvargSrc->vt;
    if (!(vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
    if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
    // Must come before the reads below, which dereference the pointer without another test.
    if (!pvargSrc->byref) return E_INVALIDARG;
    VARIANT value;
    VariantInit(&value);
    const VARTYPE base = vt & ~VT_BYREF;
    if (base == VT_VARIANT) {
        const VARIANT* inner = pvargSrc->pvarVal;
        if (inner->vt & VT_BYREF) return E_INVALIDARG;  // one level of reference only
        value = *inner;
    } else {
        value.vt = base;
        // A reference to an array points at the array pointer, hence the extra dereference. For a
        // decimal the type is set again afterwards, because decVal covers the whole variant and
        // its assignment overwrites vt.
        if (base & VT_ARRAY) value.parray = *pvargSrc->pparray;
        else if (base == VT_DECIMAL) { value.decVal = *pvargSrc->pdecVal; value.vt = VT_DECIMAL; }
        else std::memcpy(&value.llVal, pvargSrc->byref, ElementSize(base));
    }
    // value borrows what the reference points at; VariantCopy makes the owned copy.
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = VariantCopy(&copy, &value);
    if (FAILED(hr)) return hr;
    if (pvarDest == pvargSrc) {
        *pvarDest = copy;  // the source was a reference: nothing of its own to free
        return S_OK;
    }
    // The copy is already independent here, so a source that refers to data inside pvarDest is
    // still read correctly.
    hr = VariantClear(pvarDest);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *pvarDest = copy;
    return S_OK;
}

// Builds the result in out and replaces pvargDest at the end, so source and destination may be the
// same variant and a failed conversion leaves the destination unchanged. lcid has no effect:
// numbers are read and written in one fixed form.
SONVAR_EXTERN_C HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                                            USHORT wFlags, VARTYPE vt) {
    (void)lcid;
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    if (!IsValidVariantType(pvarSrc->vt) && pvarSrc->vt != VT_EMPTY && pvarSrc->vt != VT_NULL)
        return DISP_E_BADVARTYPE;
    if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
    VARIANT out;
    VariantInit(&out);
    HRESULT hr;
    // Conversion to VT_EMPTY discards the value and succeeds for each valid source type.
    if (vt == VT_EMPTY) {
        hr = S_OK;
    } else if ((vt & VT_ARRAY) || pvarSrc->vt == vt) {
        // Arrays are copied, not converted element by element: the source must be the same array
        // type, directly or by reference.
        if ((pvarSrc->vt & ~VT_BYREF) != vt) return DISP_E_TYPEMISMATCH;
        hr = VariantCopyInd(&out, pvarSrc);
    } else if (!IsValidVariantType(vt) && vt != VT_NULL) {
        return DISP_E_BADVARTYPE;
    } else {
        // Convert builds std::string objects while parsing, so an allocation can throw; the guard
        // turns that into E_OUTOFMEMORY.
        hr = GuardHResult([&] { return Convert(pvarSrc, wFlags, vt, out); });
    }
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    // When a reference is converted in place there is nothing owned to free, so the clear is
    // skipped and the variant is simply overwritten.
    if (pvargDest != pvarSrc || !(pvarSrc->vt & VT_BYREF)) {
        HRESULT cl = VariantClear(pvargDest);
        if (FAILED(cl)) {
            VariantClear(&out);
            return cl;
        }
    }
    *pvargDest = out;
    return S_OK;
}

SONVAR_EXTERN_C HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                          VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, 0, wFlags, vt);
}
