// BSTR, VARIANT, SAFEARRAY and error-information services, and the layouts a C client sees.
#include "platform/OleAuto.h"
#include "platform/ErrorInfo.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

// C linkage lets these names resolve to functions compiled as C. The argument is an index into the
// same field order as the cpp array below, so a field added or moved there has to change on the C
// side too.
extern "C" size_t OleLayoutC(int which);
extern "C" unsigned OleLayoutCBstrLen(void);

namespace {

// The length comes from the BSTR and not from the first zero, so embedded zeros survive. A null
// BSTR has length 0 and gives an empty string.
std::u16string Text(BSTR b) { return std::u16string(b ? b : u"", SysStringLen(b)); }

// --- Layouts ---------------------------------------------------------------------------------

TEST(OleLayout, CAndCppAgree) {
    // Position is the only link between this list, the expected numbers and the C function, so all
    // three must keep one order.
    const size_t cpp[] = {
        sizeof(GUID), sizeof(VARIANT), offsetof(VARIANT, vt), offsetof(VARIANT, lVal), offsetof(VARIANT, pRecInfo),
        sizeof(DISPPARAMS), offsetof(DISPPARAMS, rgdispidNamedArgs), offsetof(DISPPARAMS, cArgs),
        offsetof(DISPPARAMS, cNamedArgs), sizeof(EXCEPINFO), offsetof(EXCEPINFO, bstrSource),
        offsetof(EXCEPINFO, bstrDescription), offsetof(EXCEPINFO, bstrHelpFile), offsetof(EXCEPINFO, dwHelpContext),
        offsetof(EXCEPINFO, pfnDeferredFillIn), offsetof(EXCEPINFO, scode), sizeof(SAFEARRAY),
        offsetof(SAFEARRAY, cbElements), offsetof(SAFEARRAY, pvData), offsetof(SAFEARRAY, rgsabound),
        sizeof(FUNCDESC), offsetof(FUNCDESC, oVft), offsetof(FUNCDESC, elemdescFunc), sizeof(TYPEATTR),
        offsetof(TYPEATTR, cFuncs), offsetof(TYPEATTR, wTypeFlags), sizeof(TLIBATTR), offsetof(TLIBATTR, wLibFlags),
    };
    // The 64-bit COM values of the fields a foreign client reads most.
    const size_t expected[] = {16, 24, 0, 8, 16, 24, 8, 16, 20, 64, 8, 16, 24, 32, 48, 56,
                               32, 4, 16, 24, 88, 40, 48, 96, 48, 58, 32, 28};
    // Stops the build when the two lists differ in length, which would otherwise make the loop
    // read past the shorter one.
    static_assert(sizeof cpp == sizeof expected);
    for (size_t i = 0; i < sizeof cpp / sizeof cpp[0]; ++i) {
        EXPECT_EQ(cpp[i], expected[i]) << "field " << i;
        EXPECT_EQ(OleLayoutC(int(i)), cpp[i]) << "field " << i;
    }
    // The first index past the list has to be unknown to the C side, which shows that it has no
    // extra fields there.
    EXPECT_EQ(OleLayoutC(int(sizeof cpp / sizeof cpp[0])), size_t(-1));
    EXPECT_EQ(OleLayoutCBstrLen(), 3u);
}

TEST(OleLayout, StandardValues) {
    // A few values whose Windows numbers clients compare against literally.
    EXPECT_EQ(E_UNEXPECTED, HRESULT(0x8000FFFF));
    // HRESULT is a signed 32-bit type, so the literals are cast first; a set top bit makes the
    // value negative and marks failure.
    EXPECT_EQ(DISP_E_EXCEPTION, HRESULT(0x80020009));
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, HRESULT(0x80040111));
    EXPECT_EQ(HRESULT_FROM_WIN32(5), E_ACCESSDENIED);
    EXPECT_TRUE(FAILED(E_FAIL));
    // S_FALSE is a success code, so a FAILED test does not catch it; GetErrorInfo uses it below to
    // report an empty slot.
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_EQ(IID_IDispatch.Data1, 0x00020400u);
    EXPECT_EQ(IID_IErrorInfo.Data4[7], 0x19);
    EXPECT_FALSE(IID_IUnknown == IID_IDispatch);
    EXPECT_TRUE(IID_NULL == GUID_NULL);
}

// --- BSTR ------------------------------------------------------------------------------------

TEST(OleBstr, LengthPrefixEmbeddedZerosAndTerminator) {
    // The length is given separately because a literal with embedded zeros cannot be measured by
    // its terminator: "ab\0cd" counts as 5 characters, 10 bytes.
    struct Case {
        const char16_t* text;
        UINT len;
    } cases[] = {{u"", 0}, {u"a", 1}, {u"ab\0cd", 5}, {u"\0\0", 2}, {u"Sonvar.SonvarizerX", 18}};
    for (const Case& c : cases) {
        BSTR b = SysAllocStringLen(c.text, c.len);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(SysStringLen(b), c.len);
        EXPECT_EQ(SysStringByteLen(b), c.len * 2);
        uint32_t prefix;
        // A BSTR points at its first character and the length lies in the four bytes before it.
        // memcpy reads it without assuming alignment or aliasing.
        std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
        EXPECT_EQ(prefix, c.len * 2) << "the 4-byte prefix holds the byte count";
        // The terminator comes after the counted characters and is not part of the prefix.
        EXPECT_EQ(b[c.len], u'\0');
        EXPECT_EQ(std::memcmp(b, c.text, c.len * 2), 0);
        SysFreeString(b);
    }
}

TEST(OleBstr, NullAndByteForms) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);

    BSTR zeros = SysAllocStringLen(nullptr, 3);  // storage without text is zero-filled
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(Text(zeros), std::u16string(3, u'\0'));
    SysFreeString(zeros);

    BSTR odd = SysAllocStringByteLen("abc", 3);  // an odd byte count: one whole character
    EXPECT_EQ(SysStringByteLen(odd), 3u);
    // Three bytes divided by two gives one character; the byte length still reports the odd third
    // byte.
    EXPECT_EQ(SysStringLen(odd), 1u);
    SysFreeString(odd);

    BSTR b = SysAllocString(u"first");
    // The call replaces the string through the pointer, so an earlier copy of b must not be used
    // afterwards.
    EXPECT_TRUE(SysReAllocString(&b, u"second one"));
    EXPECT_EQ(Text(b), u"second one");
    // The explicit length wins over the terminator: one character of "xy" is taken.
    EXPECT_TRUE(SysReAllocStringLen(&b, u"xy", 1));
    EXPECT_EQ(Text(b), u"x");
    SysFreeString(b);

    // Twice this count plus a 4-byte prefix and the terminator no longer fits in 32 bits. The
    // source holds no such amount of text, so the refusal has to come before anything is copied.
    EXPECT_EQ(SysAllocStringLen(u"", 0x7FFFFFFFu), nullptr) << "a length that overflows the prefix is refused";
}

// --- VariantChangeType -------------------------------------------------------------------------

struct VarSpec {
    // Selects which of the two fields below Make reads: text for VT_BSTR, num for the numeric
    // types and VT_BOOL, neither for VT_EMPTY and VT_NULL.
    VARTYPE vt;
    double num = 0;           // numeric types and VT_BOOL (nonzero = true)
    const char16_t* text = nullptr;
};

// Builds the source value of a case. A VT_BSTR result owns a fresh string, so the caller has to
// pass it to VariantClear. Types without a case of their own get just the tag.
VARIANT Make(const VarSpec& s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = s.vt;
    switch (s.vt) {
    case VT_I1: v.cVal = CHAR(s.num); break;
    case VT_I2: v.iVal = SHORT(s.num); break;
    case VT_I4: v.lVal = LONG(s.num); break;
    case VT_UI4: v.ulVal = ULONG(s.num); break;
    case VT_I8: v.llVal = LONGLONG(s.num); break;
    case VT_R4: v.fltVal = float(s.num); break;
    case VT_R8: v.dblVal = s.num; break;
    // Currency is an integer count of ten-thousandths, and num is that raw count: 25000 stands for
    // 2.5.
    case VT_CY: v.cyVal.int64 = LONGLONG(s.num); break;
    case VT_BOOL: v.boolVal = s.num ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_BSTR: v.bstrVal = SysAllocString(s.text); break;
    default: break;
    }
    return v;
}

// Widens the numeric types to double so that one comparison serves them. VT_BOOL gives its raw
// value, -1 for true. An unhandled type gives NAN, which equals nothing and so fails the
// comparison instead of passing by accident.
double Number(const VARIANT& v) {
    switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    case VT_I8: return double(v.llVal);
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_BOOL: return v.boolVal;
    case VT_CY: return double(v.cyVal.int64);
    default: return NAN;
    }
}

// One conversion and its outcome. When hr is a failure, num and text are not looked at and can be
// left out. The flags come last, so a case that sets them has to spell out num and text first.
struct ChangeCase {
    VarSpec src;
    VARTYPE to;
    HRESULT hr;
    double num = 0;                  // expected number (VT_R4: compared as float)
    const char16_t* text = nullptr;  // expected text for VT_BSTR
    USHORT flags = 0;
};

// Text that is not wholly a number, apart from outer white space, is a type mismatch, while a
// number outside the target range is an overflow: "12abc" is the first, "2147483648" as VT_I4 the
// second. Fractions round to the nearest integer and ties go to the even one. Into currency,
// 1.23456 times 10000 is 12345.6 and becomes 12346. Failure messages name a case by its index, so
// inserting a row shifts the later numbers.
const ChangeCase kChangeCases[] = {
    {{VT_I2, 7}, VT_I4, S_OK, 7},
    {{VT_I2, -7}, VT_I8, S_OK, -7},
    {{VT_R8, 2.5}, VT_I4, S_OK, 2},  // half to even
    {{VT_R8, 3.5}, VT_I4, S_OK, 4},
    {{VT_R8, -2.5}, VT_I4, S_OK, -2},
    {{VT_R8, 2.4999}, VT_I2, S_OK, 2},
    {{VT_R4, 1.5}, VT_UI1, S_OK, 2},
    {{VT_BSTR, 0, u"256"}, VT_I4, S_OK, 256},
    {{VT_BSTR, 0, u"  -12\t"}, VT_I4, S_OK, -12},
    {{VT_BSTR, 0, u"+7"}, VT_I2, S_OK, 7},
    {{VT_BSTR, 0, u"1.5e2"}, VT_I4, S_OK, 150},
    {{VT_BSTR, 0, u".5"}, VT_R8, S_OK, 0.5},
    {{VT_BSTR, 0, u"0.1"}, VT_R4, S_OK, 0.1},
    {{VT_BSTR, 0, u"-1E-3"}, VT_R8, S_OK, -0.001},
    {{VT_BSTR, 0, u"2147483647"}, VT_I4, S_OK, 2147483647},
    {{VT_BSTR, 0, u"-2147483648"}, VT_I4, S_OK, -2147483648.0},
    {{VT_BSTR, 0, u"abc"}, VT_I4, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u""}, VT_I4, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u"   "}, VT_R8, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u"12abc"}, VT_I4, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u"1,5"}, VT_R8, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u"1 5"}, VT_I4, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u"inf"}, VT_R8, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u"nan"}, VT_R4, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u"0x10"}, VT_I4, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u"1e"}, VT_R8, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u"-"}, VT_I4, DISP_E_TYPEMISMATCH},
    {{VT_BSTR, 0, u"2147483648"}, VT_I4, DISP_E_OVERFLOW},
    {{VT_BSTR, 0, u"99999999999999999999999"}, VT_I8, DISP_E_OVERFLOW},
    {{VT_BSTR, 0, u"1e400"}, VT_R8, DISP_E_OVERFLOW},
    {{VT_BSTR, 0, u"1e39"}, VT_R4, DISP_E_OVERFLOW},
    {{VT_R8, 3e9}, VT_I4, DISP_E_OVERFLOW},
    {{VT_R8, 40000}, VT_I2, DISP_E_OVERFLOW},
    {{VT_R8, 1e300}, VT_R4, DISP_E_OVERFLOW},
    {{VT_R8, NAN}, VT_I4, DISP_E_OVERFLOW},
    {{VT_I4, -1}, VT_UI4, DISP_E_OVERFLOW},
    {{VT_I4, 300}, VT_UI1, DISP_E_OVERFLOW},
    {{VT_I4, 200}, VT_I1, DISP_E_OVERFLOW},
    {{VT_BOOL, 1}, VT_I4, S_OK, -1},
    {{VT_I4, 0}, VT_BOOL, S_OK, VARIANT_FALSE},
    {{VT_I4, 5}, VT_BOOL, S_OK, VARIANT_TRUE},
    {{VT_BSTR, 0, u"True"}, VT_BOOL, S_OK, VARIANT_TRUE},
    {{VT_BSTR, 0, u"false"}, VT_BOOL, S_OK, VARIANT_FALSE},
    {{VT_BSTR, 0, u"2"}, VT_BOOL, S_OK, VARIANT_TRUE},
    {{VT_BSTR, 0, u"yes"}, VT_BOOL, DISP_E_TYPEMISMATCH},
    {{VT_CY, 25000}, VT_I4, S_OK, 2},  // 2.5 to even
    {{VT_R8, 1.23456}, VT_CY, S_OK, 12346},
    {{VT_NULL}, VT_I4, DISP_E_TYPEMISMATCH},
    {{VT_EMPTY}, VT_I4, S_OK, 0},
    {{VT_EMPTY}, VT_BSTR, S_OK, 0, u""},
    {{VT_I4, -42}, VT_BSTR, S_OK, 0, u"-42"},
    {{VT_R8, 0.1}, VT_BSTR, S_OK, 0, u"0.1"},
    {{VT_R4, 0.1}, VT_BSTR, S_OK, 0, u"0.1"},  // shortest text of the float, not of the double
    {{VT_R8, 1.5}, VT_BSTR, S_OK, 0, u"1.5"},
    {{VT_BOOL, 1}, VT_BSTR, S_OK, 0, u"-1"},
    {{VT_BOOL, 0}, VT_BSTR, S_OK, 0, u"False", VARIANT_ALPHABOOL},
    {{VT_CY, 12345678}, VT_BSTR, S_OK, 0, u"1234.5678"},
    {{VT_CY, -5000}, VT_BSTR, S_OK, 0, u"-0.5"},
    {{VT_I4, 1}, VT_VARIANT, DISP_E_BADVARTYPE},
    {{VT_I4, 1}, VARTYPE(VT_BYREF | VT_I4), DISP_E_BADVARTYPE},
};

// Runs one conversion into an empty destination and checks code, type and value. The source stays
// with the caller; the result is cleared here.
void CheckChange(const ChangeCase& c, const VARIANT& src, const char* where) {
    VARIANT dst;
    VariantInit(&dst);
    HRESULT hr = VariantChangeType(&dst, &src, c.flags, c.to);
    EXPECT_EQ(hr, c.hr) << where;
    if (FAILED(c.hr)) {
        // The destination began as VT_EMPTY, so finding it unchanged shows that nothing was stored
        // before the failure.
        EXPECT_EQ(dst.vt, VT_EMPTY) << where << ": a failed conversion leaves the destination";
    } else {
        EXPECT_EQ(dst.vt, c.to) << where;
        // VT_R4 needs a comparison as float: 0.1 rounded to float and widened again differs from
        // the double 0.1. Currency is compared as its raw integer.
        if (c.to == VT_BSTR) EXPECT_EQ(Text(dst.bstrVal), std::u16string(c.text)) << where;
        else if (c.to == VT_R4) EXPECT_EQ(dst.fltVal, float(c.num)) << where;
        else if (c.to == VT_CY) EXPECT_EQ(dst.cyVal.int64, LONGLONG(c.num)) << where;
        else EXPECT_EQ(Number(dst), c.num) << where;
    }
    VariantClear(&dst);
}

TEST(OleVariant, ChangeTypeTable) {
    for (size_t i = 0; i < sizeof kChangeCases / sizeof kChangeCases[0]; ++i) {
        const ChangeCase& c = kChangeCases[i];
        VARIANT src = Make(c.src);
        const std::string where = "case " + std::to_string(i);
        CheckChange(c, src, where.c_str());
        // The same value behind a reference converts the same way.
        if (c.src.vt != VT_EMPTY && c.src.vt != VT_NULL) {
            // VT_EMPTY and VT_NULL are left out because they have no value a reference could point
            // to.
            VARIANT ref;
            VariantInit(&ref);
            ref.vt = VARTYPE(VT_BYREF | src.vt);
            // The value fields share one union and so one address, which makes the address of
            // llVal right for whichever type the tag names.
            ref.byref = &src.llVal;
            CheckChange(c, ref, (where + " by reference").c_str());
        }
        // The reference only borrows this value, so src is cleared once, after both checks, and
        // ref is not cleared at all.
        VariantClear(&src);
    }
}

TEST(OleVariant, ChangeTypeIgnoresProcessLocale) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The name is copied because a later setlocale call may overwrite the string that the returned
    // pointer refers to.
    std::string saved = old ? old : "C";
    // A failed setlocale leaves the locale as it was, so skipping here needs no restore.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    for (const ChangeCase& c : {ChangeCase{{VT_BSTR, 0, u"1.5"}, VT_R8, S_OK, 1.5},
                                ChangeCase{{VT_BSTR, 0, u"1,5"}, VT_R8, DISP_E_TYPEMISMATCH},
                                ChangeCase{{VT_R8, 1.5}, VT_BSTR, S_OK, 0, u"1.5"}}) {
        VARIANT src = Make(c.src);
        CheckChange(c, src, "comma-decimal locale");
        VariantClear(&src);
    }
    // The locale belongs to the whole process; left in place, it would reach the tests that run
    // later.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(OleVariant, InPlaceChangeCopyAndClear) {
    VARIANT v = Make({VT_BSTR, 0, u"  42 "});
    // Source and destination are one variable, so the text has to be read before its string is
    // released.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the old BSTR is freed (sanitizer build)
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 42);

    VARIANT s = Make({VT_BSTR, 0, u"text"});
    VARIANT d = Make({VT_BSTR, 0, u"old"});
    // The destination already owns "old", which the copy has to free before it stores the new
    // string.
    ASSERT_EQ(VariantCopy(&d, &s), S_OK);
    EXPECT_NE(d.bstrVal, s.bstrVal) << "a copy owns its own string";
    EXPECT_EQ(Text(d.bstrVal), u"text");
    VariantClear(&s);
    // Still readable after the source was cleared, which a shared pointer would not allow.
    EXPECT_EQ(Text(d.bstrVal), u"text");

    VARIANT ind;
    VariantInit(&ind);
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &d.bstrVal;
    // Follows the reference: the result has plain type VT_BSTR without the VT_BYREF bit, and a
    // string of its own.
    ASSERT_EQ(VariantCopyInd(&ind, &ref), S_OK);
    EXPECT_EQ(ind.vt, VT_BSTR);
    EXPECT_NE(ind.bstrVal, d.bstrVal);
    VariantClear(&ind);
    // Only d is cleared for this string; ref merely points into d and owns nothing.
    VariantClear(&d);
    EXPECT_EQ(d.vt, VT_EMPTY);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 0x7F;
    // With an unknown tag there is no telling what the value field holds, so the call reports an
    // error and must not reset the tag.
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(bad.vt, 0x7F) << "an unknown type is left alone";
}

// --- SAFEARRAY ---------------------------------------------------------------------------------

TEST(OleSafeArray, VectorOfFloatBoundsAndAccess) {
    struct Case {
        LONG lbound;
        ULONG count;
    } cases[] = {{0, 256}, {1, 1}, {-3, 0}, {-5, 10}};
    for (const Case& c : cases) {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_R4, c.lbound, c.count);
        ASSERT_NE(psa, nullptr);
        EXPECT_EQ(SafeArrayGetDim(psa), 1u);
        EXPECT_EQ(SafeArrayGetElemsize(psa), 4u);
        VARTYPE vt = VT_EMPTY;
        EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
        EXPECT_EQ(vt, VT_R4);
        LONG lo = 0, hi = 0;
        EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
        EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
        EXPECT_EQ(lo, c.lbound);
        // The upper bound is inclusive: -5 with 10 elements ends at 4. For an empty vector it lies
        // below the lower one: -3 with no elements ends at -4.
        EXPECT_EQ(hi, LONG(c.lbound + LONG(c.count) - 1));
        // Dimensions are numbered from 1, so both 0 and 2 are out of range for a vector.
        EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lo), DISP_E_BADINDEX);
        EXPECT_EQ(SafeArrayGetUBound(psa, 2, &hi), DISP_E_BADINDEX);

        void* data = nullptr;
        ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
        // This holds for the vector without elements as well.
        ASSERT_NE(data, nullptr);
        auto* f = static_cast<float*>(data);
        for (ULONG i = 0; i < c.count; ++i) {
            EXPECT_EQ(f[i], 0.0f) << "new arrays are zero-filled";
            f[i] = float(i);
        }
        // Accessing the data locked the array. The refused destroy must leave it whole, since the
        // calls below go on using it.
        EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
        EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
        // The lock count is back at zero, so a second unlock is an error and must not push it
        // below.
        EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
        if (c.count) {
            // The index is given in the array's own bounds, not as an offset from zero. With lower
            // bound -5 and 10 elements the last index is 4, which is the tenth element and holds
            // 9.
            LONG last = c.lbound + LONG(c.count) - 1;
            void* p = nullptr;
            EXPECT_EQ(SafeArrayPtrOfIndex(psa, &last, &p), S_OK);
            EXPECT_EQ(*static_cast<float*>(p), float(c.count - 1));
            LONG past = last + 1;
            EXPECT_EQ(SafeArrayPtrOfIndex(psa, &past, &p), DISP_E_BADINDEX);
        }
        EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    }
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(OleSafeArray, CreateRefusesAndMultiDimOrder) {
    SAFEARRAYBOUND b[2] = {{2, 1}, {3, 10}};  // rows 1..2, columns 10..12
    EXPECT_EQ(SafeArrayCreate(VT_RECORD, 1, b), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, b), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_R4, 0, b), nullptr);
    // The two counts multiply to just under 2^64, and the 24 bytes of a VARIANT take the size past
    // it. Without an overflow check the product would wrap to a smaller allocation.
    SAFEARRAYBOUND huge[2] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);

    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, b);
    ASSERT_NE(psa, nullptr);
    LONG lo, hi;
    // Dimension 1 is the first bound passed to the create call, the rows; dimension 2 is the
    // columns.
    SafeArrayGetLBound(psa, 1, &lo);
    SafeArrayGetUBound(psa, 1, &hi);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 2);
    SafeArrayGetLBound(psa, 2, &lo);
    SafeArrayGetUBound(psa, 2, &hi);
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 12);
    LONG idx[2] = {2, 11};  // row 2, column 11: the leftmost index varies slowest
    void* p = nullptr;
    ASSERT_EQ(SafeArrayPtrOfIndex(psa, idx, &p), S_OK);
    // One full row of three lies before row 2, and column 11 is one past the first column 10, so
    // the element is number 4 counted from zero.
    EXPECT_EQ(static_cast<LONG*>(p) - static_cast<LONG*>(psa->pvData), 1 * 3 + 1);
    SafeArrayDestroy(psa);
}

TEST(OleSafeArray, CopyOfStringsIsDeep) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(psa, nullptr);
    // The string is stored without a copy, so from here on the array owns it and frees it on
    // destroy. Element 1 stays null on purpose.
    static_cast<BSTR*>(psa->pvData)[0] = SysAllocString(u"one");
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
    BSTR* c = static_cast<BSTR*>(copy->pvData);
    EXPECT_NE(c[0], static_cast<BSTR*>(psa->pvData)[0]);
    EXPECT_EQ(Text(c[0]), u"one");
    // A null element stays null in the copy and does not turn into an empty string.
    EXPECT_EQ(c[1], nullptr);
    SafeArrayDestroy(psa);  // frees its own strings; the copy's survive (sanitizer build)
    EXPECT_EQ(Text(c[0]), u"one");

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_BSTR;
    // The variant takes over the array, so clearing v destroys it and copy must not be destroyed
    // separately.
    v.parray = copy;
    VARIANT w;
    VariantInit(&w);
    ASSERT_EQ(VariantCopy(&w, &v), S_OK);
    // Copying the variant copies the array too, so v and w can each be cleared without freeing the
    // same memory twice.
    EXPECT_NE(w.parray, v.parray);
    VariantClear(&v);
    VariantClear(&w);
}

// --- Error information -------------------------------------------------------------------------

IErrorInfo* MakeError(const char16_t* source, const char16_t* description) {
    // The caller of this helper receives one reference and has to release it.
    ICreateErrorInfo* create = nullptr;
    EXPECT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetGUID(IID_IDispatch);
    // The interface takes non-const strings, hence the casts on the literals.
    create->SetSource(const_cast<LPOLESTR>(source));
    create->SetDescription(const_cast<LPOLESTR>(description));
    create->SetHelpContext(7);
    IErrorInfo* info = nullptr;
    EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    // Drops the reference from creation; the one taken by QueryInterface keeps the object alive
    // for the caller.
    create->Release();
    return info;
}

TEST(OleErrorInfo, GetHandsOverAndClears) {
    IErrorInfo* info = MakeError(u"Test.Source", u"It failed");
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();  // the slot keeps its own reference

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    // The same pointer comes back, so the slot holds the object itself and not a copy. Its
    // reference passes to got.
    ASSERT_EQ(got, info);
    BSTR source = nullptr, description = nullptr, helpFile = nullptr;
    GUID guid{};
    DWORD context = 0;
    // The getters hand out strings that the caller has to free, as done below for the two that
    // were set. The help file was not set and comes back null.
    got->GetSource(&source);
    got->GetDescription(&description);
    got->GetHelpFile(&helpFile);
    got->GetGUID(&guid);
    got->GetHelpContext(&context);
    EXPECT_EQ(Text(source), u"Test.Source");
    EXPECT_EQ(Text(description), u"It failed");
    EXPECT_EQ(helpFile, nullptr);
    EXPECT_TRUE(guid == IID_IDispatch);
    EXPECT_EQ(context, 7u);
    SysFreeString(source);
    SysFreeString(description);
    got->Release();

    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE) << "getting it empties the slot";
    // An empty slot also sets the output to null, so the pointer from the first call does not
    // linger in got.
    EXPECT_EQ(got, nullptr);

    // Replacing and clearing release what the slot held (sanitizer build checks the counts).
    SetErrorInfo(0, info = MakeError(u"a", u"b"));
    info->Release();
    // The slot is still occupied by the first error here, so this call has to release that one
    // before it stores the next.
    SetErrorInfo(0, info = MakeError(u"c", u"d"));
    info->Release();
    EXPECT_EQ(SetErrorInfo(0, nullptr), S_OK);
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);

    // The first argument is reserved and has to be 0.
    EXPECT_EQ(GetErrorInfo(1, &got), E_INVALIDARG);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(SetErrorInfo(1, nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
}

TEST(OleErrorInfo, OneSlotPerThread) {
    IErrorInfo* mine = MakeError(u"main", u"main thread");
    // Set before the other thread starts, so a slot shared between threads would be visible there.
    SetErrorInfo(0, mine);
    mine->Release();

    std::u16string seenByOther;
    bool otherSawNothing = false;
    std::thread other([&] {
        IErrorInfo* got = nullptr;
        // Both the code and the pointer are checked, and the result is carried out in a flag for
        // the main thread to test after the join.
        otherSawNothing = GetErrorInfo(0, &got) == S_FALSE && !got;
        IErrorInfo* own = MakeError(u"other", u"other thread");
        SetErrorInfo(0, own);
        own->Release();
        GetErrorInfo(0, &got);
        BSTR s = nullptr;
        got->GetSource(&s);
        seenByOther = Text(s);
        SysFreeString(s);
        got->Release();
        // Left set when the thread ends: the slot releases it (sanitizer build).
        SetErrorInfo(0, own = MakeError(u"left", u"at exit"));
        own->Release();
    });
    // The join orders the thread's writes before the reads below, so the captured variables need
    // no lock.
    other.join();
    EXPECT_TRUE(otherSawNothing);
    EXPECT_EQ(seenByOther, u"other");

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    // Finding the first error still here shows that the other thread's set and get calls did not
    // touch this slot. The slot's reference kept it alive after the release above.
    EXPECT_EQ(got, mine);
    got->Release();
}

TEST(OleErrorInfo, QueryInterfaceRules) {
    IErrorInfo* info = MakeError(u"s", u"d");
    // Starts as a non-null value so that the check below can tell whether a failed query really
    // writes null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(info->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(info->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ICreateErrorInfo* create = nullptr;
    // COM identity: asking for IUnknown through different interfaces of one object has to give the
    // same pointer, which is how clients tell whether two pointers mean one object.
    info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    info->QueryInterface(IID_ICreateErrorInfo, reinterpret_cast<void**>(&create));
    create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    EXPECT_EQ(a, b) << "one IUnknown";
    a->Release();
    b->Release();
    create->Release();
    // The count reaches zero only if each successful query added one reference and the two failed
    // ones added none.
    EXPECT_EQ(info->Release(), 0u);
}

} // namespace
