// OLE automation services: BSTR, VARIANT and SAFEARRAY. Exported with C linkage from
// libsonvar_ole.so, so that a string or array allocated on one side of a module boundary is freed
// on the other, as with the system's own library. No function here throws.
#ifndef SONVAR_PLATFORM_OLEAUTO_H
#define SONVAR_PLATFORM_OLEAUTO_H

#include "platform/ComTypes.h"

#if !SONVAR_OS_WINDOWS  // Windows declares these itself (platform/WinDefs.h)

SONVAR_BEGIN_C

// --- BSTR: a 4-byte byte count, the characters, a zero character. ---------------------------
// A null BSTR is the empty string: SysStringLen(NULL) is 0, SysFreeString(NULL) does nothing.
// Embedded zero characters are kept; the length, not the terminator, ends the string.
SONVAR_EXPORT BSTR SysAllocString(/*in*/ const OLECHAR* psz);           // NULL for NULL psz
SONVAR_EXPORT BSTR SysAllocStringLen(/*in*/ const OLECHAR* strIn, UINT ui); // strIn NULL: ui zero chars
SONVAR_EXPORT BSTR SysAllocStringByteLen(/*in*/ const char* psz, UINT len); // psz NULL: len zero bytes
SONVAR_EXPORT INT SysReAllocString(/*in,out*/ BSTR* pbstr, /*in*/ const OLECHAR* psz);
SONVAR_EXPORT INT SysReAllocStringLen(/*in,out*/ BSTR* pbstr, /*in*/ const OLECHAR* psz, UINT len);
SONVAR_EXPORT void SysFreeString(/*in*/ BSTR bstrString);
SONVAR_EXPORT UINT SysStringLen(/*in*/ BSTR pbstr);     // characters
SONVAR_EXPORT UINT SysStringByteLen(/*in*/ BSTR bstr);  // bytes

// --- VARIANT -----------------------------------------------------------------------------------
SONVAR_EXPORT void VariantInit(/*out*/ VARIANTARG* pvarg);
// Frees what the variant owns (BSTR, interface reference, array; nothing for VT_BYREF) and
// leaves VT_EMPTY. DISP_E_BADVARTYPE for a type it does not know, the variant untouched.
SONVAR_EXPORT HRESULT VariantClear(/*in,out*/ VARIANTARG* pvarg);
// Clears pvargDest, then copies deeply (BSTR duplicated, interface AddRef'd, array copied).
SONVAR_EXPORT HRESULT VariantCopy(/*out*/ VARIANTARG* pvargDest, /*in*/ const VARIANTARG* pvargSrc);
// As VariantCopy, but a VT_BYREF source is copied as the value it refers to.
SONVAR_EXPORT HRESULT VariantCopyInd(/*out*/ VARIANT* pvarDest, /*in*/ const VARIANTARG* pvargSrc);
// Converts between VT_EMPTY, the integer types, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BOOL, VT_BSTR,
// VT_ERROR (to itself) and VT_UNKNOWN/VT_DISPATCH (by QueryInterface). A VT_BYREF source is read
// through. Text is read and written independently of the process locale: "." as decimal point,
// optional sign and exponent, blanks around the number allowed. Floats become integers by
// rounding half to even. Out of range: DISP_E_OVERFLOW; text that is not a number, VT_NULL, or a
// pair with no conversion: DISP_E_TYPEMISMATCH. VT_DATE converts as its day number (no calendar
// text). pvargDest may be pvarSrc; on failure it is left as it was.
SONVAR_EXPORT HRESULT VariantChangeType(/*out*/ VARIANTARG* pvargDest, /*in*/ const VARIANTARG* pvarSrc,
                                        USHORT wFlags, VARTYPE vt);
// The locale is ignored: conversions never depend on it.
SONVAR_EXPORT HRESULT VariantChangeTypeEx(/*out*/ VARIANTARG* pvargDest, /*in*/ const VARIANTARG* pvarSrc,
                                          LCID lcid, USHORT wFlags, VARTYPE vt);

// --- SAFEARRAY ---------------------------------------------------------------------------------
// Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_BOOL, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_R4,
// VT_ERROR, VT_R8, VT_I8, VT_UI8, VT_CY, VT_DATE, VT_BSTR, VT_UNKNOWN, VT_DISPATCH, VT_VARIANT,
// VT_DECIMAL. The data is zero-filled. NULL when the type is not one of these, cDims is 0, or
// the size overflows or cannot be allocated. rgsabound[0] is the first (leftmost) dimension.
SONVAR_EXPORT SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, /*in*/ const SAFEARRAYBOUND* rgsabound);
SONVAR_EXPORT SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Clears every element (BSTRs freed, interfaces released, variants cleared) and frees the array.
// DISP_E_ARRAYISLOCKED while it is locked; NULL is S_OK.
SONVAR_EXPORT HRESULT SafeArrayDestroy(/*in*/ SAFEARRAY* psa);
SONVAR_EXPORT HRESULT SafeArrayCopy(/*in*/ SAFEARRAY* psa, /*out*/ SAFEARRAY** ppsaOut);
SONVAR_EXPORT UINT SafeArrayGetDim(/*in*/ SAFEARRAY* psa);
SONVAR_EXPORT UINT SafeArrayGetElemsize(/*in*/ SAFEARRAY* psa);
// nDim counts from 1 (the leftmost dimension). DISP_E_BADINDEX outside 1..cDims.
SONVAR_EXPORT HRESULT SafeArrayGetLBound(/*in*/ SAFEARRAY* psa, UINT nDim, /*out*/ LONG* plLbound);
SONVAR_EXPORT HRESULT SafeArrayGetUBound(/*in*/ SAFEARRAY* psa, UINT nDim, /*out*/ LONG* plUbound);
SONVAR_EXPORT HRESULT SafeArrayGetVartype(/*in*/ SAFEARRAY* psa, /*out*/ VARTYPE* pvt);
// Locks the array (it cannot be destroyed while locked) and hands out its data.
SONVAR_EXPORT HRESULT SafeArrayAccessData(/*in*/ SAFEARRAY* psa, /*out*/ void** ppvData);
SONVAR_EXPORT HRESULT SafeArrayUnaccessData(/*in*/ SAFEARRAY* psa); // E_UNEXPECTED when not locked
SONVAR_EXPORT HRESULT SafeArrayLock(/*in*/ SAFEARRAY* psa);
SONVAR_EXPORT HRESULT SafeArrayUnlock(/*in*/ SAFEARRAY* psa);
// rgIndices in the order of the dimensions (leftmost first); DISP_E_BADINDEX outside the bounds.
SONVAR_EXPORT HRESULT SafeArrayPtrOfIndex(/*in*/ SAFEARRAY* psa, /*in*/ const LONG* rgIndices,
                                          /*out*/ void** ppvData);

SONVAR_END_C

#endif

#endif
