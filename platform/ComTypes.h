// COM and OLE automation types with the binary layout a COM client expects on 64-bit Linux.
// Numbers (HRESULTs, VARTYPEs, flags) and GUID values are Windows's own, so that a value read in
// a log or a type library means the same thing on every system.
//
// The plain types, constants and service declarations compile as C11 as well as C++; the
// interfaces are C++ structs of pure virtual members (single inheritance, no virtual destructor),
// so slot k of an interface is the k-th pointer of its table and a C client can call it through
// a table of function pointers of its own. In C the interfaces are opaque struct names.
#ifndef SONVAR_PLATFORM_COMTYPES_H
#define SONVAR_PLATFORM_COMTYPES_H

#include "platform/WinDefs.h"

#if SONVAR_OS_WINDOWS
// The system declares every type, constant and interface below. It has no constant of its own
// for the OLE automation library's identifier, which the type-library code names.
#ifdef __cplusplus
inline constexpr GUID LIBID_stdole = {0x00020430, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
#endif
#ifndef STDOLE2_MAJORVERNUM
// The three macros are defined together, so testing the first stands for all of them. Code that
// names the version of the automation library then builds the same way on both systems.
#define STDOLE2_MAJORVERNUM 2
#define STDOLE2_MINORVERNUM 0
#define STDOLE2_LCID 0
#endif
#else

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

// --- Scalar types (fixed width: Linux long is 64-bit, COM LONG is 32-bit) ---------------------
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// A 4-byte integer, not the one-byte C++ bool. Declaring a slot's parameter or an out pointer as
// bool would make the two sides disagree about how many bytes are written.
typedef int32_t BOOL;
// Spelled as int8_t because the sign of plain char depends on the processor, while VT_I1 values
// are signed.
typedef int8_t CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// Pointer-sized, unlike ULONG: use this pair when an integer has to hold an address or match a
// pointer's width in a struct.
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef float FLOAT;
typedef double DOUBLE;
typedef void* PVOID;
typedef void* LPVOID;
// Signed on purpose: the severity is the top bit, so a failure is simply a negative number, which
// is what SUCCEEDED and FAILED test.
typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef DWORD LCID;
// Linux wchar_t is 4 bytes, so wide strings are UTF-16 in char16_t here. Literals need the u""
// prefix, and the wcs... functions of the C library do not apply to them.
typedef char16_t WCHAR;
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
// A BSTR points at the first character; a 4-byte byte count precedes it and a zero character
// follows the last one. A null BSTR is the empty string.
typedef OLECHAR* BSTR;
typedef int16_t VARIANT_BOOL;
// Days since 30 December 1899, with the time of day as the fraction: 2.25 is 1 January 1900,
// 06:00.
typedef double DATE;
typedef uint16_t VARTYPE;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef DWORD HREFTYPE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
// True is all bits set, so a bitwise NOT turns it into VARIANT_FALSE. It differs from TRUE, which
// is 1: comparing a VARIANT_BOOL with TRUE fails for a true value, so compare with VARIANT_FALSE
// instead.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// --- HRESULT ---------------------------------------------------------------------------------
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// Shifting a negative HRESULT copies the sign bit downwards, and the 13-bit mask removes those
// copies. For 0x80070005 the shift gives 0xFFFF8007 and the mask leaves 7, FACILITY_WIN32;
// HRESULT_CODE gives 5.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
// The parts are made unsigned before shifting because moving a 1 into bit 31 of a signed int would
// overflow. MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x200) is 0x80040200. The code is not
// masked, so it must fit in 16 bits or it spills into the facility.
#define MAKE_HRESULT(sev, fac, code) \
    ((HRESULT)(((uint32_t)(sev) << 31) | ((uint32_t)(fac) << 16) | ((uint32_t)(code))))
// Zero stays S_OK and a value that is already a failing HRESULT passes through unchanged; a
// positive system code is wrapped, so 2 becomes 0x80070002. The argument is evaluated twice, so
// pass a variable rather than a call with side effects.
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x) & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))

// A literal such as 0x80004001 does not fit a signed 32-bit int and would be unsigned. The cast
// gives each constant the type of the HRESULT it is compared with and makes failures negative.
#define _HR(x) ((HRESULT)(x))
#define S_OK _HR(0x00000000)
#define S_FALSE _HR(0x00000001)
#define NOERROR S_OK
#define E_NOTIMPL _HR(0x80004001)
#define E_NOINTERFACE _HR(0x80004002)
#define E_POINTER _HR(0x80004003)
#define E_ABORT _HR(0x80004004)
#define E_FAIL _HR(0x80004005)
#define E_UNEXPECTED _HR(0x8000FFFF)
// This one and the three after it are Win32 codes in facility 7: 5, 6, 14 and 87 (0x57). They
// therefore equal what HRESULT_FROM_WIN32 yields for those codes.
#define E_ACCESSDENIED _HR(0x80070005)
#define E_HANDLE _HR(0x80070006)
#define E_OUTOFMEMORY _HR(0x8007000E)
#define E_INVALIDARG _HR(0x80070057)

// The CLASS_E, REGDB_E and CO_E codes share FACILITY_ITF with codes that individual interfaces
// define for themselves. By COM convention such private codes start at 0x200, which keeps them
// clear of these.
#define CLASS_E_NOAGGREGATION _HR(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE _HR(0x80040111)
#define CLASS_E_NOTLICENSED _HR(0x80040112)
#define REGDB_E_READREGDB _HR(0x80040150)
#define REGDB_E_WRITEREGDB _HR(0x80040151)
#define REGDB_E_KEYMISSING _HR(0x80040152)
#define REGDB_E_INVALIDVALUE _HR(0x80040153)
#define REGDB_E_CLASSNOTREG _HR(0x80040154)
#define REGDB_E_IIDNOTREG _HR(0x80040155)
#define CO_E_NOTINITIALIZED _HR(0x800401F0)
#define CO_E_CLASSSTRING _HR(0x800401F3)
#define CO_E_DLLNOTFOUND _HR(0x800401F8)
#define CO_E_ERRORINDLL _HR(0x800401F9)

#define DISP_E_UNKNOWNINTERFACE _HR(0x80020001)
#define DISP_E_MEMBERNOTFOUND _HR(0x80020003)
// Has a second use as data: a VT_ERROR argument whose scode is this value stands for an optional
// argument that the caller left out.
#define DISP_E_PARAMNOTFOUND _HR(0x80020004)
#define DISP_E_TYPEMISMATCH _HR(0x80020005)
#define DISP_E_UNKNOWNNAME _HR(0x80020006)
#define DISP_E_NONAMEDARGS _HR(0x80020007)
#define DISP_E_BADVARTYPE _HR(0x80020008)
// Says that the called member itself failed; the actual error is in the EXCEPINFO passed to
// Invoke, not in this code.
#define DISP_E_EXCEPTION _HR(0x80020009)
#define DISP_E_OVERFLOW _HR(0x8002000A)
#define DISP_E_BADINDEX _HR(0x8002000B)
#define DISP_E_UNKNOWNLCID _HR(0x8002000C)
#define DISP_E_ARRAYISLOCKED _HR(0x8002000D)
#define DISP_E_BADPARAMCOUNT _HR(0x8002000E)
#define DISP_E_PARAMNOTOPTIONAL _HR(0x8002000F)
#define DISP_E_BADCALLEE _HR(0x80020010)
#define DISP_E_NOTACOLLECTION _HR(0x80020011)
#define DISP_E_DIVBYZERO _HR(0x80020012)

// These are in FACILITY_DISPATCH too. Their low 16 bits start at 0x8016, so they cannot collide
// with the DISP_E codes above, which stay below 0x13.
#define TYPE_E_BUFFERTOOSMALL _HR(0x80028016)
#define TYPE_E_FIELDNOTFOUND _HR(0x80028017)
#define TYPE_E_INVDATAREAD _HR(0x80028018)
#define TYPE_E_UNSUPFORMAT _HR(0x80028019)
#define TYPE_E_REGISTRYACCESS _HR(0x8002801C)
#define TYPE_E_LIBNOTREGISTERED _HR(0x8002801D)
#define TYPE_E_UNDEFINEDTYPE _HR(0x80028027)
#define TYPE_E_QUALIFIEDNAMEDISALLOWED _HR(0x80028028)
#define TYPE_E_INVALIDSTATE _HR(0x80028029)
#define TYPE_E_WRONGTYPEKIND _HR(0x8002802A)
#define TYPE_E_ELEMENTNOTFOUND _HR(0x8002802B)
#define TYPE_E_AMBIGUOUSNAME _HR(0x8002802C)
#define TYPE_E_NAMECONFLICT _HR(0x8002802D)
#define TYPE_E_UNKNOWNLCID _HR(0x8002802E)
#define TYPE_E_DLLFUNCTIONNOTFOUND _HR(0x8002802F)
#define TYPE_E_BADMODULEKIND _HR(0x800288BD)
#define TYPE_E_SIZETOOBIG _HR(0x800288C5)
#define TYPE_E_DUPLICATEID _HR(0x800288C6)
#define TYPE_E_INVALIDID _HR(0x800288CF)
#define TYPE_E_TYPEMISMATCH _HR(0x80028CA0)
#define TYPE_E_OUTOFBOUNDS _HR(0x80028CA1)
#define TYPE_E_IOERROR _HR(0x80028CA2)
#define TYPE_E_CANTCREATETMPFILE _HR(0x80028CA3)
#define TYPE_E_CANTLOADLIBRARY _HR(0x80029C4A)
#define TYPE_E_INCONSISTENTPROPFUNCS _HR(0x80029C83)
#define TYPE_E_CIRCULARTYPE _HR(0x80029C84)

// The low words repeat familiar system error numbers, but the facility is 3. A missing file
// reported here as 0x80030002 is therefore not equal to HRESULT_FROM_WIN32(2), 0x80070002, and a
// caller that cares must test for both.
#define STG_E_FILENOTFOUND _HR(0x80030002)
#define STG_E_PATHNOTFOUND _HR(0x80030003)
#define STG_E_ACCESSDENIED _HR(0x80030005)
#define STG_E_WRITEFAULT _HR(0x8003001D)
#define STG_E_READFAULT _HR(0x8003001E)
#define STG_E_FILEALREADYEXISTS _HR(0x80030050)
#define STG_E_INVALIDHEADER _HR(0x800300FB)

// --- GUID ------------------------------------------------------------------------------------
typedef struct _GUID {
    // The first three fields are integers in the machine's byte order, while Data4 is plain bytes
    // in written order. On a little-endian machine 0x00020400 is stored as 00 04 02 00, so the
    // text form cannot be copied byte for byte into the struct.
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
// Aliases, not distinct types: the compiler accepts a CLSID where an IID is expected, so keep riid
// and rclsid arguments in the right order by hand.
typedef GUID IID;
typedef GUID CLSID;
#ifdef __cplusplus
// A reference is passed as an address, so these match the C pointer forms below at the call level.
// C++ passes the constant itself, C passes its address.
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
// The integer fields are compared first and the eight bytes only when those agree. The struct has
// no padding (4 + 2 + 2 + 8 = 16), so this gives the same answer as comparing the raw memory.
inline bool operator==(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) noexcept { return !(a == b); }
inline bool IsEqualGUID(const GUID& a, const GUID& b) noexcept { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
// A GUID constant in a header: one object per program, usable in constant expressions.
#define SONVAR_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
typedef const GUID* REFGUID;
typedef const IID* REFIID;
typedef const CLSID* REFCLSID;
// C11 has no inline variables, so each source file gets its own copy. Identifiers must be compared
// by content, because the addresses of the same constant differ between files.
#define SONVAR_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif

SONVAR_DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);
// Has the same value as GUID_NULL under the name used for interface identifiers. It is what
// callers pass for the reserved riid of IDispatch::GetIDsOfNames and IDispatch::Invoke.
SONVAR_DEFINE_GUID(IID_NULL, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);
// The core interfaces from here to ITypeComp differ in Data1 alone and share the tail C0...46, so
// a comparison that skips Data1 would confuse them.
SONVAR_DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
SONVAR_DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
SONVAR_DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
SONVAR_DEFINE_GUID(IID_ITypeInfo, 0x00020401, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
SONVAR_DEFINE_GUID(IID_ITypeLib, 0x00020402, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
SONVAR_DEFINE_GUID(IID_ITypeComp, 0x00020403, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
SONVAR_DEFINE_GUID(IID_IErrorInfo, 0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
SONVAR_DEFINE_GUID(IID_ICreateErrorInfo, 0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
SONVAR_DEFINE_GUID(IID_ISupportErrorInfo, 0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
SONVAR_DEFINE_GUID(IID_IProvideClassInfo, 0xB196B283, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
// The OLE automation library ("stdole2.tlb", version 2.0), which defines IUnknown and IDispatch.
SONVAR_DEFINE_GUID(LIBID_stdole, 0x00020430, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
#define STDOLE_MAJORVERNUM 2
#define STDOLE_MINORVERNUM 0
#define STDOLE_LCID 0
#define STDOLE2_MAJORVERNUM 2
#define STDOLE2_MINORVERNUM 0
#define STDOLE2_LCID 0

// --- VARTYPE -----------------------------------------------------------------------------------
enum VARENUM {
    // A VARTYPE keeps the base type in its low 12 bits and modifiers above them. In a VARIANT it
    // says which member of the value union is live.
    VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6, VT_DATE = 7,
    VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13,
    VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21,
    // From VT_VOID to VT_LPWSTR these occur in type descriptions rather than as the tag of an
    // automation VARIANT. An array in a VARIANT is tagged VT_ARRAY plus its element type, not
    // VT_SAFEARRAY.
    VT_INT = 22, VT_UINT = 23, VT_VOID = 24, VT_HRESULT = 25, VT_PTR = 26, VT_SAFEARRAY = 27,
    VT_CARRAY = 28, VT_USERDEFINED = 29, VT_LPSTR = 30, VT_LPWSTR = 31, VT_RECORD = 36,
    VT_INT_PTR = 37, VT_UINT_PTR = 38,
    // Modifier bits to be combined with a base type: VT_BYREF | VT_I4 is 0x4003, and masking with
    // VT_TYPEMASK gives back 3. Test and strip them before switching on the base type, or a
    // by-reference value falls through to the default case.
    VT_VECTOR = 0x1000, VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_RESERVED = 0x8000,
    VT_ILLEGAL = 0xFFFF, VT_ILLEGALMASKED = 0x0FFF, VT_TYPEMASK = 0x0FFF
};

// --- CY, DECIMAL -------------------------------------------------------------------------------
typedef union tagCY {
    // The two halves of int64 on a little-endian machine. Only Hi is signed: -0.0001 is int64 -1,
    // seen here as Lo 0xFFFFFFFF and Hi -1, while 1.5 is 15000 with Hi 0.
    struct {
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64; // value times 10000
} CY;

typedef struct tagDEC {
    USHORT wReserved; // overlays VARIANT::vt
    // The power of ten that divides the 96-bit integer Hi32:Lo64, from 0 to 28. For 12.34 Lo64 is
    // 1234, Hi32 is 0 and scale is 2.
    BYTE scale;
    // 0x80 for a negative number and 0 otherwise. The magnitude is stored unsigned, so negating a
    // DECIMAL changes this byte and not the digits.
    BYTE sign;
    ULONG Hi32;
    ULONGLONG Lo64;
} DECIMAL;

// --- VARIANT (24 bytes on 64-bit: vt, three reserved words, a 16-byte value) ----------------------
#ifdef __cplusplus
struct IUnknown;
// Named ahead of their definitions because VARIANT and the description structs store pointers to
// them. A pointer to an incomplete type can be stored and passed, but not called through.
struct IDispatch;
struct ITypeInfo;
struct ITypeLib;
struct ITypeComp;
struct IRecordInfo;
#else
typedef struct IUnknown IUnknown;
typedef struct IDispatch IDispatch;
typedef struct ITypeInfo ITypeInfo;
typedef struct ITypeLib ITypeLib;
typedef struct ITypeComp ITypeComp;
typedef struct IRecordInfo IRecordInfo;
typedef struct IClassFactory IClassFactory;
typedef struct IErrorInfo IErrorInfo;
typedef struct ICreateErrorInfo ICreateErrorInfo;
typedef struct ISupportErrorInfo ISupportErrorInfo;
typedef struct IProvideClassInfo IProvideClassInfo;
#endif

// Both names are needed before either body, since a VARIANT points at arrays, and at other
// VARIANTs.
typedef struct tagSAFEARRAY SAFEARRAY;
typedef struct tagVARIANT VARIANT;

struct tagVARIANT {
    union {
        struct {
            // The tag of the value union. Set it together with the value: VariantClear goes by it
            // when it decides whether to free a string, destroy an array or release an interface.
            VARTYPE vt;
            // These bring the value to offset 8. They are not spare room: when the VARIANT holds a
            // DECIMAL, wReserved1 covers its scale and sign and the other two cover Hi32.
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                // A value without VT_BYREF owns what it points at: the string here, one reference
                // for an interface, the array for parray. Copying the struct by plain assignment
                // creates two owners and leads to a double free; use VariantCopy.
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                // From here to byref the members hold the address of someone else's storage and go
                // with VT_BYREF in vt. Clearing such a VARIANT leaves the target alone. pvarVal
                // goes with VT_BYREF | VT_VARIANT, and byref reads the address when the type does
                // not matter.
                BYTE* pbVal;
                SHORT* piVal;
                LONG* plVal;
                LONGLONG* pllVal;
                FLOAT* pfltVal;
                DOUBLE* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                VARIANT* pvarVal;
                PVOID byref;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                DECIMAL* pdecVal;
                CHAR* pcVal;
                USHORT* puiVal;
                ULONG* pulVal;
                ULONGLONG* pullVal;
                INT* pintVal;
                UINT* puintVal;
                // A record takes two pointers, the data and the object that describes it. This
                // pair is what makes the value 16 bytes and the whole VARIANT 24.
                struct {
                    PVOID pvRecord;
                    IRecordInfo* pRecInfo;
                };
            };
        };
        // Starts at offset 0, so storing a DECIMAL overwrites vt with its wReserved. Assign decVal
        // first and set vt to VT_DECIMAL afterwards; in the other order the tag is lost.
        DECIMAL decVal;
    };
};
typedef VARIANT VARIANTARG;

// The accessors take a pointer and expand to the member itself, so they can be assigned to. None
// of them looks at vt: reading one that does not match the tag reinterprets the bytes.
#define V_VT(v) ((v)->vt)
#define V_ISBYREF(v) (((v)->vt & VT_BYREF) != 0)
#define V_ISARRAY(v) (((v)->vt & VT_ARRAY) != 0)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_R4(v) ((v)->fltVal)
#define V_R8(v) ((v)->dblVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ARRAY(v) ((v)->parray)
#define V_ERROR(v) ((v)->scode)
#define V_BYREF(v) ((v)->byref)

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x01
// Makes a boolean become the text "True" or "False" instead of "-1" or "0".
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

// --- SAFEARRAY ---------------------------------------------------------------------------------
typedef struct tagSAFEARRAYBOUND {
    // A count, not the highest index: valid indices run from lLbound to lLbound + cElements - 1.
    // With lLbound 1 and cElements 3 they are 1, 2 and 3; with 0 elements there are none.
    ULONG cElements;
    LONG lLbound;
} SAFEARRAYBOUND;

// rgsabound holds cDims bounds, the last dimension first (rgsabound[0] is the rightmost index).
struct tagSAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    // While this is not zero the data may be in use through a raw pointer, and destroying or
    // resizing the array is refused with DISP_E_ARRAYISLOCKED. Each lock needs its own unlock.
    ULONG cLocks;
    // One contiguous block in which the leftmost index varies fastest. In a 2 by 3 array with zero
    // lower bounds, element (1, 2) is at position 1 + 2 * 2 = 5, multiplied by cbElements for the
    // byte offset.
    PVOID pvData;
    // Declared with one entry but allocated with cDims of them, so sizeof is right for one
    // dimension alone. Three dimensions need 32 + 2 * 8 = 48 bytes, and copying the struct by
    // value loses the rest.
    SAFEARRAYBOUND rgsabound[1];
};

// The first four flags describe the storage: on the stack, static, inside another structure, or
// not resizable. They tell the freeing code what it must not hand back to the allocator.
#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
// The last four flags name element types that own something. Destroying the array has to free each
// string, release each interface or clear each VARIANT before the block goes.
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

// --- IDispatch data --------------------------------------------------------------------------
#define DISPID_UNKNOWN ((DISPID)-1)
#define DISPID_VALUE ((DISPID)0)
// Not a member but the name of an argument: it marks the new value in a property assignment. Such
// a call has cNamedArgs 1, this id in rgdispidNamedArgs[0] and the value in rgvarg[0].
#define DISPID_PROPERTYPUT ((DISPID)-3)
// The member that hands out a collection's enumerator, which script languages call for a "for
// each" loop.
#define DISPID_NEWENUM ((DISPID)-4)
#define DISPID_EVALUATE ((DISPID)-5)
#define DISPID_CONSTRUCTOR ((DISPID)-6)
#define DISPID_DESTRUCTOR ((DISPID)-7)
// Passed as a memid to ask about the type itself instead of one of its members, as in
// ITypeInfo::GetDocumentation.
#define MEMBERID_NIL DISPID_UNKNOWN

// Bits, not alternatives: a language that cannot tell a call from a property read sends
// DISPATCH_METHOD | DISPATCH_PROPERTYGET, 3. Test with & rather than ==.
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

// Arguments are stored in reverse order: rgvarg[cArgs - 1] is the first positional argument;
// the named ones come first, rgvarg[i] for i < cNamedArgs paired with rgdispidNamedArgs[i].
typedef struct tagDISPPARAMS {
    // For a call f(a, b, n := c) there are three entries: c at 0, b at 1 and a at 2. Positional
    // argument p, counted from 0, is therefore rgvarg[cArgs - 1 - p].
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    // Counts the named arguments as well, so the positional ones number cArgs - cNamedArgs.
    UINT cArgs;
    UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
    // An error is given either here or in scode, with the other one zero; a reader has to look at
    // both.
    WORD wCode;
    WORD wReserved;
    // The three strings pass to the caller of Invoke, who frees them. Clear the struct before the
    // call, so that an untouched field is null rather than garbage.
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    // When not null, the strings may not have been filled in yet: the caller calls this with the
    // same struct before reading them.
    HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(struct tagEXCEPINFO*);
    SCODE scode;
} EXCEPINFO;

// --- Type information data ---------------------------------------------------------------------
typedef enum tagTYPEKIND {
    TKIND_ENUM = 0, TKIND_RECORD = 1, TKIND_MODULE = 2, TKIND_INTERFACE = 3, TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5, TKIND_ALIAS = 6, TKIND_UNION = 7, TKIND_MAX = 8
} TYPEKIND;

typedef enum tagINVOKEKIND {
    // The values equal the DISPATCH_ flags, so the wFlags of a call can be tested directly against
    // a function's invkind: wFlags 3 matches both INVOKE_FUNC and INVOKE_PROPERTYGET. A property's
    // getter and setter share one memid and are told apart by this.
    INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8
} INVOKEKIND;

typedef enum tagFUNCKIND {
    FUNC_VIRTUAL = 0, FUNC_PUREVIRTUAL = 1, FUNC_NONVIRTUAL = 2, FUNC_STATIC = 3, FUNC_DISPATCH = 4
} FUNCKIND;

typedef enum tagCALLCONV {
    // CC_MSCPASCAL and CC_PASCAL are the same value, so a switch cannot have a case for both.
    CC_FASTCALL = 0, CC_CDECL = 1, CC_MSCPASCAL = 2, CC_PASCAL = 2, CC_MACPASCAL = 3,
    CC_STDCALL = 4, CC_FPFASTCALL = 5, CC_SYSCALL = 6, CC_MPWCDECL = 7, CC_MPWPASCAL = 8, CC_MAX = 9
} CALLCONV;

typedef enum tagSYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 } SYSKIND;

// Selects the live member of the union in VARDESC: oInst for VAR_PERINSTANCE, lpvarValue for
// VAR_CONST.
typedef enum tagVARKIND { VAR_PERINSTANCE = 0, VAR_STATIC = 1, VAR_CONST = 2, VAR_DISPATCH = 3 } VARKIND;

typedef enum tagTYPEFLAGS {
    // Bits stored in the 16-bit TYPEATTR::wTypeFlags, so no value here may pass 0x8000.
    // TYPEFLAG_FDUAL marks an interface whose members can be reached both through Invoke and
    // through their own table slots.
    TYPEFLAG_FAPPOBJECT = 0x1, TYPEFLAG_FCANCREATE = 0x2, TYPEFLAG_FLICENSED = 0x4,
    TYPEFLAG_FPREDECLID = 0x8, TYPEFLAG_FHIDDEN = 0x10, TYPEFLAG_FCONTROL = 0x20,
    TYPEFLAG_FDUAL = 0x40, TYPEFLAG_FNONEXTENSIBLE = 0x80, TYPEFLAG_FOLEAUTOMATION = 0x100,
    TYPEFLAG_FRESTRICTED = 0x200, TYPEFLAG_FAGGREGATABLE = 0x400, TYPEFLAG_FREPLACEABLE = 0x800,
    TYPEFLAG_FDISPATCHABLE = 0x1000, TYPEFLAG_FREVERSEBIND = 0x2000, TYPEFLAG_FPROXY = 0x4000
} TYPEFLAGS;

typedef enum tagFUNCFLAGS {
    FUNCFLAG_FRESTRICTED = 0x1, FUNCFLAG_FSOURCE = 0x2, FUNCFLAG_FBINDABLE = 0x4,
    FUNCFLAG_FREQUESTEDIT = 0x8, FUNCFLAG_FDISPLAYBIND = 0x10, FUNCFLAG_FDEFAULTBIND = 0x20,
    FUNCFLAG_FHIDDEN = 0x40, FUNCFLAG_FUSESGETLASTERROR = 0x80, FUNCFLAG_FDEFAULTCOLLELEM = 0x100,
    FUNCFLAG_FUIDEFAULT = 0x200, FUNCFLAG_FNONBROWSABLE = 0x400, FUNCFLAG_FREPLACEABLE = 0x800,
    FUNCFLAG_FIMMEDIATEBIND = 0x1000
} FUNCFLAGS;

typedef enum tagLIBFLAGS {
    LIBFLAG_FRESTRICTED = 0x1, LIBFLAG_FCONTROL = 0x2, LIBFLAG_FHIDDEN = 0x4, LIBFLAG_FHASDISKIMAGE = 0x8
} LIBFLAGS;

// Describe one interface as listed by a coclass, not the interface itself. A source interface is
// one that the object calls and its client implements; the default event interface has both bits,
// 3.
#define IMPLTYPEFLAG_FDEFAULT 0x1
#define IMPLTYPEFLAG_FSOURCE 0x2
#define IMPLTYPEFLAG_FRESTRICTED 0x4
#define IMPLTYPEFLAG_FDEFAULTVTABLE 0x8

// Zero, so it cannot be tested with &. The others combine: an [out, retval] parameter is 0x02 |
// 0x08 = 0x0A, and an optional one with a default is 0x10 | 0x20 = 0x30.
#define PARAMFLAG_NONE 0x00
#define PARAMFLAG_FIN 0x01
#define PARAMFLAG_FOUT 0x02
#define PARAMFLAG_FLCID 0x04
#define PARAMFLAG_FRETVAL 0x08
#define PARAMFLAG_FOPT 0x10
#define PARAMFLAG_FHASDEFAULT 0x20
#define PARAMFLAG_FHASCUSTDATA 0x40

// Same bits under a second name: IDLDESC and PARAMDESC share a union in ELEMDESC with their flags
// at the same offset, so either view reads the same number.
#define IDLFLAG_NONE PARAMFLAG_NONE
#define IDLFLAG_FIN PARAMFLAG_FIN
#define IDLFLAG_FOUT PARAMFLAG_FOUT
#define IDLFLAG_FLCID PARAMFLAG_FLCID
#define IDLFLAG_FRETVAL PARAMFLAG_FRETVAL

// TYPEDESC points at an ARRAYDESC and ARRAYDESC contains a TYPEDESC, so one of the names has to
// come first.
typedef struct tagARRAYDESC ARRAYDESC;

// VT_PTR and VT_SAFEARRAY point at the element's TYPEDESC, VT_CARRAY at an ARRAYDESC,
// VT_USERDEFINED names the type by an HREFTYPE of the describing ITypeInfo.
typedef struct tagTYPEDESC {
    // Read vt before touching this; for simple types none of the members is meaningful. A pointer
    // to a LONG has vt VT_PTR, and the TYPEDESC at lptdesc has vt VT_I4, so a reader follows the
    // chain until it reaches a type without a target.
    union {
        struct tagTYPEDESC* lptdesc;
        ARRAYDESC* lpadesc;
        HREFTYPE hreftype;
    };
    VARTYPE vt;
} TYPEDESC;

struct tagARRAYDESC {
    TYPEDESC tdescElem;
    USHORT cDims;
    // Grows like SAFEARRAY::rgsabound: cDims entries really follow, although one is declared.
    SAFEARRAYBOUND rgbounds[1];
};

typedef struct tagPARAMDESCEX {
    ULONG cBytes;
    VARIANTARG varDefaultValue;
} PARAMDESCEX;

typedef struct tagPARAMDESC {
    // Check the flag, not the pointer, before using it: the same 8 bytes are dwReserved when the
    // union is read as an IDLDESC.
    PARAMDESCEX* pparamdescex; // set when wParamFlags has PARAMFLAG_FHASDEFAULT
    USHORT wParamFlags;
} PARAMDESC;

typedef struct tagIDLDESC {
    // As wide as the pointer in PARAMDESC, which is what puts both flag words at offset 8.
    ULONG_PTR dwReserved;
    USHORT wIDLFlags;
} IDLDESC;

typedef struct tagELEMDESC {
    TYPEDESC tdesc;
    union {
        IDLDESC idldesc;
        PARAMDESC paramdesc;
    };
} ELEMDESC;

// oVft is the byte offset of the member's slot in the interface's table (slot * sizeof(void*)).
typedef struct tagFUNCDESC {
    MEMBERID memid;
    // cScodes entries; lprgelemdescParam likewise has cParams entries, here in declaration order,
    // the reverse of DISPPARAMS::rgvarg.
    SCODE* lprgscode;
    ELEMDESC* lprgelemdescParam;
    FUNCKIND funckind;
    INVOKEKIND invkind;
    CALLCONV callconv;
    SHORT cParams;
    // How many trailing parameters are optional; -1 means that the last one is an array collecting
    // any further arguments.
    SHORT cParamsOpt;
    // IDispatch::Invoke is slot 6, so its value is 48. Being a signed 16-bit number, it reaches
    // slot 4095 at most (4095 * 8 = 32760).
    SHORT oVft;
    SHORT cScodes;
    // The return type. For a table call that returns HRESULT, the value a script sees is instead
    // the parameter flagged PARAMFLAG_FRETVAL.
    ELEMDESC elemdescFunc;
    WORD wFuncFlags;
} FUNCDESC;

typedef struct tagVARDESC {
    MEMBERID memid;
    LPOLESTR lpstrSchema;
    // varkind, further down, decides which one is valid; reading lpvarValue for an instance field
    // would treat its offset as an address.
    union {
        ULONG oInst;
        VARIANT* lpvarValue;
    };
    ELEMDESC elemdescVar;
    WORD wVarFlags;
    VARKIND varkind;
} VARDESC;

typedef struct tagTYPEATTR {
    GUID guid;
    LCID lcid;
    DWORD dwReserved;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    LPOLESTR lpstrSchema;
    ULONG cbSizeInstance;
    TYPEKIND typekind;
    // The three counts bound the index arguments of GetFuncDesc, GetVarDesc and
    // GetRefTypeOfImplType, which run from 0 to the count minus 1.
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    // Size of the table in bytes, not slots: IDispatch has seven slots, which makes 56.
    WORD cbSizeVft;
    WORD cbAlignment;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    // Meaningful for TKIND_ALIAS, where it holds the type that the alias stands for.
    TYPEDESC tdescAlias;
    IDLDESC idldescType;
} TYPEATTR;

typedef struct tagTLIBATTR {
    // The identifier, the language and the two version numbers together name a library; the GUID
    // alone does not distinguish its versions.
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
} TLIBATTR;

// --- Layout pins: a foreign client relies on these -------------------------------------------
#ifdef __cplusplus
#define SONVAR_STATIC_ASSERT static_assert
#else
#define SONVAR_STATIC_ASSERT _Static_assert
#endif
// These checks fail the build when a field is added, reordered or resized, because callers
// compiled elsewhere have the offsets built in. If one fires, restore the struct rather than
// adjusting the number.
SONVAR_STATIC_ASSERT(sizeof(GUID) == 16, "GUID is 16 bytes");
SONVAR_STATIC_ASSERT(sizeof(HRESULT) == 4 && sizeof(LONG) == 4 && sizeof(ULONG) == 4, "COM LONG is 32-bit");
SONVAR_STATIC_ASSERT(sizeof(OLECHAR) == 2, "OLECHAR is UTF-16");
SONVAR_STATIC_ASSERT(sizeof(void*) == 8, "the layouts below are those of 64-bit COM");
SONVAR_STATIC_ASSERT(sizeof(VARIANT) == 24, "VARIANT is 24 bytes on 64-bit");
// Checks both ends of the value (lVal at 8, pRecInfo at 16) and the overlay of decVal on the tag.
SONVAR_STATIC_ASSERT(offsetof(VARIANT, vt) == 0 && offsetof(VARIANT, lVal) == 8 &&
                     offsetof(VARIANT, pRecInfo) == 16 && offsetof(VARIANT, decVal) == 0,
                     "VARIANT value at offset 8");
SONVAR_STATIC_ASSERT(sizeof(DECIMAL) == 16 && sizeof(CY) == 8, "DECIMAL 16, CY 8 bytes");
SONVAR_STATIC_ASSERT(sizeof(DISPPARAMS) == 24 && offsetof(DISPPARAMS, cArgs) == 16, "DISPPARAMS layout");
// Includes the gaps: 4 bytes after wReserved put bstrSource at 8, and another 4 after
// dwHelpContext align pvReserved at 40.
SONVAR_STATIC_ASSERT(sizeof(EXCEPINFO) == 64 && offsetof(EXCEPINFO, bstrSource) == 8 &&
                     offsetof(EXCEPINFO, dwHelpContext) == 32 && offsetof(EXCEPINFO, scode) == 56,
                     "EXCEPINFO layout");
SONVAR_STATIC_ASSERT(sizeof(SAFEARRAYBOUND) == 8, "SAFEARRAYBOUND layout");
SONVAR_STATIC_ASSERT(sizeof(SAFEARRAY) == 32 && offsetof(SAFEARRAY, cLocks) == 8 &&
                     offsetof(SAFEARRAY, pvData) == 16 && offsetof(SAFEARRAY, rgsabound) == 24,
                     "SAFEARRAY layout");
SONVAR_STATIC_ASSERT(sizeof(TYPEDESC) == 16 && sizeof(ELEMDESC) == 32, "TYPEDESC/ELEMDESC layout");
// elemdescFunc needs 8-byte alignment, so 4 bytes of padding follow cScodes, which ends at 44.
SONVAR_STATIC_ASSERT(offsetof(FUNCDESC, funckind) == 24 && offsetof(FUNCDESC, oVft) == 40 &&
                     offsetof(FUNCDESC, elemdescFunc) == 48 && sizeof(FUNCDESC) == 88,
                     "FUNCDESC layout");
SONVAR_STATIC_ASSERT(offsetof(TYPEATTR, typekind) == 44 && offsetof(TYPEATTR, tdescAlias) == 64 &&
                     sizeof(TYPEATTR) == 96, "TYPEATTR layout");
SONVAR_STATIC_ASSERT(sizeof(TLIBATTR) == 32, "TLIBATTR layout");

// --- Interfaces --------------------------------------------------------------------------------
#ifdef __cplusplus

// Slots 0-2 of every interface. QueryInterface sets *ppvObject to null on every failure and
// answers E_POINTER for a null ppvObject.
struct IUnknown {
    // On success the pointer carries a reference that the caller must release. Asking any
    // interface of one object for IID_IUnknown has to give the same pointer, since that is how
    // clients test whether two pointers mean one object.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(/*in*/ REFIID riid, /*out*/ void** ppvObject) = 0;
    // The returned count is for diagnostics; with other threads holding references it can be stale
    // at once.
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    // The object destroys itself when the count reaches zero, so the pointer must not be used
    // afterwards. Do not delete through an interface: there is no virtual destructor, and adding
    // one would insert table slots and shift the methods of derived interfaces.
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct IClassFactory : IUnknown {
    // A non-null pUnkOuter asks for aggregation; riid must then be IID_IUnknown, and a class that
    // does not support it answers CLASS_E_NOAGGREGATION.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(/*in*/ IUnknown* pUnkOuter, /*in*/ REFIID riid,
                                                     /*out*/ void** ppvObject) = 0;
    // Keeps the server loaded while no object exists. Calls with TRUE and FALSE must balance.
    virtual HRESULT STDMETHODCALLTYPE LockServer(/*in*/ BOOL fLock) = 0;
};

// Slots 3-6.
struct IDispatch : IUnknown {
    // Gives 0 or 1: whether GetTypeInfo has a description to offer at index 0.
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(/*out*/ UINT* pctinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(/*in*/ UINT iTInfo, /*in*/ LCID lcid,
                                                  /*out*/ ITypeInfo** ppTInfo) = 0;
    // rgszNames[0] is the member and the rest are names of its parameters, whose ids go into
    // rgdispidNamedArgs. One unknown name makes the call fail with DISP_E_UNKNOWNNAME although the
    // other ids are filled in.
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(/*in*/ REFIID riid, /*in*/ LPOLESTR* rgszNames,
                                                    /*in*/ UINT cNames, /*in*/ LCID lcid,
                                                    /*out*/ DISPID* rgDispId) = 0;
    // pVarResult may be null when the caller wants no result. puArgErr receives an index into
    // rgvarg, which is reversed: if the first of two positional arguments has the wrong type, the
    // index is 1.
    virtual HRESULT STDMETHODCALLTYPE Invoke(/*in*/ DISPID dispIdMember, /*in*/ REFIID riid,
                                             /*in*/ LCID lcid, /*in*/ WORD wFlags,
                                             /*in,out*/ DISPPARAMS* pDispParams,
                                             /*out*/ VARIANT* pVarResult, /*out*/ EXCEPINFO* pExcepInfo,
                                             /*out*/ UINT* puArgErr) = 0;
};

// Not implemented by this platform (GetTypeComp answers E_NOTIMPL); declared for the slot types.
struct ITypeComp : IUnknown {};

// Every description a Get... member hands out belongs to the caller until the matching
// Release... member; names and texts are BSTRs the caller frees.
struct ITypeInfo : IUnknown {
    // The order of the members from here on is the binary contract: this is slot 3 and
    // ReleaseVarDesc is slot 21. Inserting or moving one breaks callers that were compiled against
    // the table.
    virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(/*out*/ TYPEATTR** ppTypeAttr) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeComp(/*out*/ ITypeComp** ppTComp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFuncDesc(/*in*/ UINT index, /*out*/ FUNCDESC** ppFuncDesc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVarDesc(/*in*/ UINT index, /*out*/ VARDESC** ppVarDesc) = 0;
    // The member's own name comes first and its parameters follow. cMaxNames is the room in the
    // array and pcNames the number written.
    virtual HRESULT STDMETHODCALLTYPE GetNames(/*in*/ MEMBERID memid, /*out*/ BSTR* rgBstrNames,
                                               /*in*/ UINT cMaxNames, /*out*/ UINT* pcNames) = 0;
    // Gives a handle, not an interface: pass it to GetRefTypeInfo on this same object, since an
    // HREFTYPE means nothing to another ITypeInfo.
    virtual HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(/*in*/ UINT index, /*out*/ HREFTYPE* pRefType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetImplTypeFlags(/*in*/ UINT index, /*out*/ INT* pImplTypeFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(/*in*/ LPOLESTR* rgszNames, /*in*/ UINT cNames,
                                                    /*out*/ MEMBERID* pMemId) = 0;
    // pvInstance must be a pointer to the very interface described here, because a table call goes
    // through the slot at oVft and a different interface would have another method there.
    virtual HRESULT STDMETHODCALLTYPE Invoke(/*in*/ PVOID pvInstance, /*in*/ MEMBERID memid,
                                             /*in*/ WORD wFlags, /*in,out*/ DISPPARAMS* pDispParams,
                                             /*out*/ VARIANT* pVarResult, /*out*/ EXCEPINFO* pExcepInfo,
                                             /*out*/ UINT* puArgErr) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(/*in*/ MEMBERID memid, /*out*/ BSTR* pBstrName,
                                                       /*out*/ BSTR* pBstrDocString,
                                                       /*out*/ DWORD* pdwHelpContext,
                                                       /*out*/ BSTR* pBstrHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDllEntry(/*in*/ MEMBERID memid, /*in*/ INVOKEKIND invKind,
                                                  /*out*/ BSTR* pBstrDllName, /*out*/ BSTR* pBstrName,
                                                  /*out*/ WORD* pwOrdinal) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRefTypeInfo(/*in*/ HREFTYPE hRefType, /*out*/ ITypeInfo** ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddressOfMember(/*in*/ MEMBERID memid, /*in*/ INVOKEKIND invKind,
                                                      /*out*/ PVOID* ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(/*in*/ IUnknown* pUnkOuter, /*in*/ REFIID riid,
                                                     /*out*/ PVOID* ppvObj) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMops(/*in*/ MEMBERID memid, /*out*/ BSTR* pBstrMops) = 0;
    // Also gives the position of this type in the library, the index that ITypeLib::GetTypeInfo
    // takes.
    virtual HRESULT STDMETHODCALLTYPE GetContainingTypeLib(/*out*/ ITypeLib** ppTLib, /*out*/ UINT* pIndex) = 0;
    // The three Release members return nothing, so a failure cannot be reported. Pass the pointer
    // to the object that handed it out, since that object knows how it was allocated.
    virtual void STDMETHODCALLTYPE ReleaseTypeAttr(/*in*/ TYPEATTR* pTypeAttr) = 0;
    virtual void STDMETHODCALLTYPE ReleaseFuncDesc(/*in*/ FUNCDESC* pFuncDesc) = 0;
    virtual void STDMETHODCALLTYPE ReleaseVarDesc(/*in*/ VARDESC* pVarDesc) = 0;
};

struct ITypeLib : IUnknown {
    // Returns the count itself, not an HRESULT, so SUCCEEDED must not be applied to it. Valid
    // indices are 0 to the count minus 1.
    virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(/*in*/ UINT index, /*out*/ ITypeInfo** ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(/*in*/ UINT index, /*out*/ TYPEKIND* pTKind) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(/*in*/ REFGUID guid, /*out*/ ITypeInfo** ppTinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLibAttr(/*out*/ TLIBATTR** ppTLibAttr) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeComp(/*out*/ ITypeComp** ppTComp) = 0;
    // index -1 documents the library itself.
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(/*in*/ INT index, /*out*/ BSTR* pBstrName,
                                                       /*out*/ BSTR* pBstrDocString,
                                                       /*out*/ DWORD* pdwHelpContext,
                                                       /*out*/ BSTR* pBstrHelpFile) = 0;
    // The buffer is written as well as read: a match that differs in case is replaced by the
    // library's own spelling, so a string constant must not be passed.
    virtual HRESULT STDMETHODCALLTYPE IsName(/*in,out*/ LPOLESTR szNameBuf, /*in*/ ULONG lHashVal,
                                             /*out*/ BOOL* pfName) = 0;
    // On entry pcFound is the room in the two arrays and on return the number of matches. Each
    // ITypeInfo returned carries a reference to release.
    virtual HRESULT STDMETHODCALLTYPE FindName(/*in,out*/ LPOLESTR szNameBuf, /*in*/ ULONG lHashVal,
                                               /*out*/ ITypeInfo** ppTInfo, /*out*/ MEMBERID* rgMemId,
                                               /*in,out*/ USHORT* pcFound) = 0;
    virtual void STDMETHODCALLTYPE ReleaseTLibAttr(/*in*/ TLIBATTR* pTLibAttr) = 0;
};

struct IErrorInfo : IUnknown {
    // The interface that defined the error, which tells a client how to read a FACILITY_ITF code.
    virtual HRESULT STDMETHODCALLTYPE GetGUID(/*out*/ GUID* pGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSource(/*out*/ BSTR* pBstrSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDescription(/*out*/ BSTR* pBstrDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpFile(/*out*/ BSTR* pBstrHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpContext(/*out*/ DWORD* pdwHelpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
    // The writing side of an error object: a server fills in these fields, then asks the same
    // object for IErrorInfo and publishes that for the calling thread.
    virtual HRESULT STDMETHODCALLTYPE SetGUID(/*in*/ REFGUID rguid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSource(/*in*/ LPOLESTR szSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDescription(/*in*/ LPOLESTR szDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpFile(/*in*/ LPOLESTR szHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpContext(/*in*/ DWORD dwHelpContext) = 0;
};

struct ISupportErrorInfo : IUnknown {
    // Answers S_OK for yes and S_FALSE for no. Both pass SUCCEEDED, so the caller must compare
    // with S_OK before trusting the thread's error object.
    virtual HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(/*in*/ REFIID riid) = 0;
};

struct IProvideClassInfo : IUnknown {
    // Describes the object's coclass, from which a client can find the default and source
    // interfaces through GetImplTypeFlags. The ITypeInfo is the caller's to release.
    virtual HRESULT STDMETHODCALLTYPE GetClassInfo(/*out*/ ITypeInfo** ppTI) = 0;
};

#endif // __cplusplus

#endif // SONVAR_OS_WINDOWS

#endif
