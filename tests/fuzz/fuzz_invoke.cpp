// Invoke on arbitrary DISPID, flags and DISPPARAMS, against the tests' dual interface
// (tests/platform/OleTestDual.h). The bytes choose the member, the flags and each argument's type
// and value; references point at storage of the fuzzer's own, so every pointer the caller hands
// in is valid, as a real caller's would be. Checks: no crash, no leak, puArgErr within cArgs,
// results and exception texts freed.
#include "tests/platform/OleTestDual.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class Bytes {
public:
    Bytes(const uint8_t* d, size_t n) : FData(d), FSize(n) {}
    bool Empty() const { return FPos >= FSize; }
    uint8_t U8() { return FPos < FSize ? FData[FPos++] : 0; }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | U8();
        return v;
    }
    double F64() {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | U8();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FPos = 0;
};

ITypeInfo* TestTypeInfo() {
    static ITypeInfo* info = [] {
        TypeLibDesc desc = OleTestLibDesc();
        ITypeLib* lib = nullptr;
        ITypeInfo* ti = nullptr;
        if (FAILED(CreateTypeLibFromDesc(&desc, &lib))) std::abort();
        if (FAILED(lib->GetTypeInfoOfGuid(IID_ITestDual, &ti))) std::abort();
        lib->Release();  // the type info keeps the library
        return ti;
    }();
    return info;
}

// Storage behind by-reference arguments: one slot per argument, never reallocated.
struct RefStore {
    VARIANT Value;  // the referenced value lives in its union
    RefStore() { VariantInit(&Value); }
};

constexpr VARTYPE kTypes[] = {VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR,
                              VT_DISPATCH, VT_ERROR, VT_BOOL, VT_UNKNOWN, VT_I1, VT_UI1, VT_UI2, VT_UI4,
                              VT_I8, VT_UI8, VT_INT, VT_UINT, VT_DECIMAL};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ITypeInfo* info = TestTypeInfo();
    Bytes in(data, size);
    TTestDual obj;

    const uint8_t pick = in.U8();
    const DISPID id = pick < 200 ? DISPID(pick % 12) : DISPID(in.U32());
    const WORD flags = WORD(in.U8() & 0x1F);
    const UINT cArgs = in.U8() % 20;
    const UINT cNamed = cArgs ? in.U8() % (cArgs + 1) : 0;

    std::vector<VARIANT> args(cArgs);
    std::vector<RefStore> store(cArgs);
    std::vector<SAFEARRAY*> arrays;
    std::vector<DISPID> named(cNamed);
    for (UINT i = 0; i < cArgs; ++i) {
        VARIANT& v = args[i];
        VariantInit(&v);
        const uint8_t kind = in.U8();
        VARTYPE base = kTypes[(kind & 0x7F) % (sizeof kTypes / sizeof kTypes[0])];
        const bool byRef = (kind & 0x80) && base != VT_EMPTY && base != VT_NULL;
        VARIANT value;
        VariantInit(&value);
        value.vt = base;
        switch (base) {
        case VT_BSTR: {
            const UINT n = in.U8() % 8;
            value.bstrVal = SysAllocStringLen(nullptr, n);
            for (UINT k = 0; k < n && value.bstrVal; ++k) value.bstrVal[k] = char16_t(u"0123456789.-e \tx"[in.U8() % 16]);
            break;
        }
        case VT_R4: value.fltVal = float(in.F64()); break;
        case VT_R8: case VT_DATE: value.dblVal = in.F64(); break;
        case VT_UNKNOWN: case VT_DISPATCH:
            value.punkVal = (in.U8() & 1) ? static_cast<ITestDual*>(&obj) : nullptr;
            if (value.punkVal) value.punkVal->AddRef();
            break;
        case VT_DECIMAL: value.decVal = DECIMAL{}; value.vt = VT_DECIMAL; break;
        default: {
            const uint64_t bits = (uint64_t(in.U32()) << 32) | in.U32();
            std::memcpy(&value.llVal, &bits, sizeof bits);
            break;
        }
        }
        if ((kind & 0x40) && !byRef) {
            // Now and then an array instead (a SAFEARRAY of VT_R8 or VT_R4 with a few elements).
            VariantClear(&value);
            const VARTYPE elem = (in.U8() & 1) ? VT_R8 : VT_R4;
            SAFEARRAY* psa = SafeArrayCreateVector(elem, LONG(int8_t(in.U8())), in.U8() % 5);
            value.vt = VARTYPE(VT_ARRAY | elem);
            value.parray = psa;
        }
        if (byRef) {
            store[i].Value = value;  // owns the value
            v.vt = VARTYPE(VT_BYREF | base);
            v.byref = base == VT_DECIMAL ? static_cast<void*>(&store[i].Value) : static_cast<void*>(&store[i].Value.llVal);
            if (in.U8() == 0xFF) v.byref = nullptr;  // a malformed reference
        } else {
            v = value;
        }
    }
    for (UINT k = 0; k < cNamed; ++k) {
        const uint8_t n = in.U8();
        named[k] = n < 128 ? DISPID_PROPERTYPUT : DISPID(int8_t(n));
    }

    DISPPARAMS params{cArgs ? args.data() : nullptr, cNamed ? named.data() : nullptr, cArgs, cNamed};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT argErr = 0xFFFFFFFF;
    const HRESULT hr = DispInvoke(static_cast<ITestDual*>(&obj), info, id, flags, &params,
                                  (in.U8() & 1) ? &result : nullptr, (in.U8() & 1) ? &excep : nullptr, &argErr);
    if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && argErr != 0xFFFFFFFF && argErr >= cArgs)
        std::abort();  // puArgErr must name one of the arguments

    VariantClear(&result);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    IErrorInfo* left = nullptr;
    if (GetErrorInfo(0, &left) == S_OK) left->Release();
    for (UINT i = 0; i < cArgs; ++i) {
        if (args[i].vt & VT_BYREF) VariantClear(&store[i].Value);
        else VariantClear(&args[i]);
    }
    if (obj.FRefs != 1) std::abort();  // every interface reference taken was released
    return 0;
}
