// A small dual interface of the tests' own, its type-library description and an object that
// implements it. Shared by the type-library suite and the Invoke fuzz target.
#ifndef SONVAR_TESTS_PLATFORM_OLETESTDUAL_H
#define SONVAR_TESTS_PLATFORM_OLETESTDUAL_H

#include "platform/TypeLibDesc.h"
#include "platform/ComTypes.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "platform/TypeLib.h"

#include <atomic>
#include <cmath>
#include <string>

// Describes one small interface twice, as a C++ vtable and as a TypeLibDesc, and adds an object
// that implements it. A caller that reads the description picks a function by DISPID and invoke
// kind and takes its vtable slot and parameter types from there, so both descriptions have to
// change together. The setters store into plain public fields which the getters read back, so a
// test can compare a call made through the type information with the object's state. The remaining
// methods each stress one thing: arguments in large numbers, error reporting, arrays or an omitted
// argument.
SONVAR_DEFINE_GUID(LIBID_OleTest, 0x3C1D7E20, 0x5A4B, 0x4F61, 0x9B, 0x0E, 0x2D, 0x11, 0x6A, 0x73, 0x40, 0x01);
// This id ties the parts together: the description, QueryInterface and the error information set
// by SetName all use it.
SONVAR_DEFINE_GUID(IID_ITestDual, 0x3C1D7E20, 0x5A4B, 0x4F61, 0x9B, 0x0E, 0x2D, 0x11, 0x6A, 0x73, 0x40, 0x02);
SONVAR_DEFINE_GUID(CLSID_TestDual, 0x3C1D7E20, 0x5A4B, 0x4F61, 0x9B, 0x0E, 0x2D, 0x11, 0x6A, 0x73, 0x40, 0x03);

// Slots 7.. after IDispatch.
struct ITestDual : IDispatch {
    // Slots count from 0: three IUnknown methods, then four of IDispatch, so the first method here
    // is 7. The order of declaration must match the slot numbers in OleTestLibDesc; a method
    // inserted in the middle shifts those after it.
    virtual HRESULT STDMETHODCALLTYPE get_Count(/*out*/ LONG* Value) = 0;                  // 7, DISPID 1
    virtual HRESULT STDMETHODCALLTYPE put_Count(/*in*/ LONG Value) = 0;                    // 8
    // Shares DISPID 1 with the getter and the plain setter, so the invoke kind alone tells the
    // three apart.
    virtual HRESULT STDMETHODCALLTYPE putref_Count(/*in*/ LONG Value) = 0;                 // 9
    virtual HRESULT STDMETHODCALLTYPE get_Gain(/*out*/ FLOAT* Value) = 0;                  // 10, DISPID 2
    virtual HRESULT STDMETHODCALLTYPE put_Gain(/*in*/ FLOAT Value) = 0;                    // 11
    virtual HRESULT STDMETHODCALLTYPE SetName(/*in*/ BSTR AName) = 0;                      // 12, DISPID 3
    virtual HRESULT STDMETHODCALLTYPE GetName(/*out*/ BSTR* AName) = 0;                    // 13, DISPID 4
    virtual HRESULT STDMETHODCALLTYPE Scale(/*in,out*/ FLOAT* AData, /*in*/ LONG AFactor) = 0; // 14, DISPID 5
    // Seventeen parameters of every class: overflows the integer and the float registers.
    virtual HRESULT STDMETHODCALLTYPE Mix(DOUBLE d, SHORT s, VARIANT v, BSTR b, LONG a1, LONG a2, LONG a3, LONG a4,
                                          LONG a5, FLOAT f1, FLOAT f2, FLOAT f3, FLOAT f4, FLOAT f5, FLOAT f6,
                                          FLOAT f7, FLOAT f8, /*out*/ DOUBLE* Result) = 0;  // 15, DISPID 6
    virtual HRESULT STDMETHODCALLTYPE Fail() = 0;                                          // 16, DISPID 7
    virtual HRESULT STDMETHODCALLTYPE Sum(/*in*/ SAFEARRAY* AValues, /*out*/ DOUBLE* Result) = 0; // 17, DISPID 8
    // An optional VARIANT: its type comes back (-1 for "parameter not found").
    virtual HRESULT STDMETHODCALLTYPE Opt(/*in*/ LONG AFirst, /*in,optional*/ VARIANT AMaybe, /*out*/ LONG* Result) = 0; // 18, DISPID 9
};

// Builds the whole description afresh and returns it by value. The library holds two types, and
// the coclass refers to the interface by its index, so their order counts.
inline TypeLibDesc OleTestLibDesc() {
    using E = ElemTypeDesc;
    auto in = [](const char* n, E t) { return ParamInfoDesc{n, std::move(t), PARAMFLAG_FIN}; };
    // The method writes its result through a pointer, so the given type is wrapped in one: retval
    // of VT_I4 describes LONG*. The parameter is called "Value" here even where the C++
    // declaration says Result.
    auto retval = [](E t) { return ParamInfoDesc{"Value", E::Ptr(std::move(t)), PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}; };
    // Fills in what the functions have in common and leaves the other fields at their defaults;
    // the optional count and the help string are set afterwards on single entries. The slot is an
    // index into the vtable, not a byte offset.
    auto fn = [](const char* n, MEMBERID id, INVOKEKIND k, int16_t slot, std::vector<ParamInfoDesc> p) {
        FuncInfoDesc f;
        f.Name = n;
        f.MemId = id;
        f.InvKind = k;
        f.VtblSlot = slot;
        f.Params = std::move(p);
        return f;
    };
    TypeLibDesc lib;
    lib.Name = "OleTest";
    lib.HelpString = "OLE test library";
    lib.HelpFile = "oletest.hlp";
    lib.HelpContext = 5;
    lib.Guid = LIBID_OleTest;
    lib.MajorVer = 1;
    lib.MinorVer = 2;
    lib.Lcid = 0;
    lib.SysKind = SYS_WIN32;
    // The base interface below names this entry by its index, 0.
    lib.Imports = {ImportLibDesc{"stdole2.tlb", LIBID_stdole, 2, 0, 0}};

    TypeInfoDesc dual;
    dual.Kind = TKIND_INTERFACE;
    dual.Name = "ITestDual";
    dual.Guid = IID_ITestDual;
    dual.HelpString = "Dispatch interface for the test object";
    dual.MajorVer = 1;
    // A dual interface can be called through its vtable as well as through Invoke, which is why
    // the entries below carry both a DISPID and a slot.
    dual.TypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    dual.ImplTypes = {ImplTypeDesc{TypeRefDesc::Imported(0, IID_IDispatch), 0}};
    // The value of a property put has no name in the description; through Invoke it arrives under
    // the reserved DISPID_PROPERTYPUT instead.
    ParamInfoDesc unnamedLong{"", E::Base(VT_I4), PARAMFLAG_FIN};
    ParamInfoDesc unnamedFloat{"", E::Base(VT_R4), PARAMFLAG_FIN};
    // Entries are reached by position further down: the first must stay the Count getter and the
    // last must stay Opt.
    dual.Funcs = {
        fn("Count", 1, INVOKE_PROPERTYGET, 7, {retval(E::Base(VT_I4))}),
        fn("Count", 1, INVOKE_PROPERTYPUT, 8, {unnamedLong}),
        fn("Count", 1, INVOKE_PROPERTYPUTREF, 9, {unnamedLong}),
        fn("Gain", 2, INVOKE_PROPERTYGET, 10, {retval(E::Base(VT_R4))}),
        fn("Gain", 2, INVOKE_PROPERTYPUT, 11, {unnamedFloat}),
        fn("SetName", 3, INVOKE_FUNC, 12, {in("AName", E::Base(VT_BSTR))}),
        fn("GetName", 4, INVOKE_FUNC, 13, {retval(E::Base(VT_BSTR))}),
        fn("Scale", 5, INVOKE_FUNC, 14, {in("AData", E::Ptr(E::Base(VT_R4))), in("AFactor", E::Base(VT_I4))}),
        fn("Mix", 6, INVOKE_FUNC, 15,
           {in("d", E::Base(VT_R8)), in("s", E::Base(VT_I2)), in("v", E::Base(VT_VARIANT)), in("b", E::Base(VT_BSTR)),
            in("a1", E::Base(VT_I4)), in("a2", E::Base(VT_I4)), in("a3", E::Base(VT_I4)), in("a4", E::Base(VT_I4)),
            in("a5", E::Base(VT_I4)), in("f1", E::Base(VT_R4)), in("f2", E::Base(VT_R4)), in("f3", E::Base(VT_R4)),
            in("f4", E::Base(VT_R4)), in("f5", E::Base(VT_R4)), in("f6", E::Base(VT_R4)), in("f7", E::Base(VT_R4)),
            in("f8", E::Base(VT_R4)), retval(E::Base(VT_R8))}),
        fn("Fail", 7, INVOKE_FUNC, 16, {}),
        fn("Sum", 8, INVOKE_FUNC, 17, {in("AValues", E::SafeArray(E::Base(VT_R8))), retval(E::Base(VT_R8))}),
        fn("Opt", 9, INVOKE_FUNC, 18,
           {in("AFirst", E::Base(VT_I4)), ParamInfoDesc{"AMaybe", E::Base(VT_VARIANT), PARAMFLAG_FIN | PARAMFLAG_FOPT},
            retval(E::Base(VT_I4))}),
    };
    // Counts the one trailing optional VARIANT, AMaybe; the return value after it is not included.
    dual.Funcs.back().OptParams = 1;
    dual.Funcs[0].HelpString = "Number of things";

    TypeInfoDesc coclass;
    coclass.Kind = TKIND_COCLASS;
    coclass.Name = "TestDual";
    coclass.Guid = CLSID_TestDual;
    coclass.HelpString = "Test object";
    coclass.MajorVer = 1;
    coclass.TypeFlags = TYPEFLAG_FCANCREATE;
    // Index 0 is the position of the interface in lib.Types below, so it has to stay first there.
    coclass.ImplTypes = {ImplTypeDesc{TypeRefDesc::Local(0), IMPLTYPEFLAG_FDEFAULT}};

    lib.Types = {std::move(dual), std::move(coclass)};
    return lib;
}

// The object: its own IDispatch members are not used by the tests (Invoke goes through the
// type information), so they answer E_NOTIMPL.
class TTestDual final : public ITestDual {
public:
    LONG FCount = 0;
    // Kept apart from FCount, so a test can tell whether the by-reference setter or the plain one
    // was reached.
    LONG FLastPutRef = 0;
    FLOAT FGain = 1.0f;
    std::u16string FName;
    // Starts at 1 for the reference its creator holds.
    std::atomic<uint32_t> FRefs{1};

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // The three interfaces share one pointer, so a client that compares IUnknown pointers sees
        // a single object.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITestDual) {
            *ppv = static_cast<ITestDual*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++FRefs; }
    // Reaching 0 deletes nothing; the count is there for tests to read.
    ULONG STDMETHODCALLTYPE Release() override { return --FRefs; }  // lives on the caller's stack
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_Count(LONG* Value) override {
        if (!Value) return E_UNEXPECTED;
        *Value = FCount;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Count(LONG Value) override {
        FCount = Value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE putref_Count(LONG Value) override {
        FLastPutRef = Value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Gain(FLOAT* Value) override {
        if (!Value) return E_UNEXPECTED;
        *Value = FGain;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Gain(FLOAT Value) override {
        FGain = Value;
        return S_OK;
    }
    // A null BSTR has length 0, so null and empty both take the failing path, and FName then keeps
    // its old value.
    HRESULT STDMETHODCALLTYPE SetName(BSTR AName) override {
        if (SysStringLen(AName) == 0) {
            // A failure with error information, as an automation object reports it.
            ICreateErrorInfo* create = nullptr;
            // If no error object can be made, the caller still gets the same failure code, just
            // without the details.
            if (SUCCEEDED(CreateErrorInfo(&create))) {
                create->SetGUID(IID_ITestDual);
                create->SetSource(const_cast<LPOLESTR>(u"OleTest.TestDual"));
                create->SetDescription(const_cast<LPOLESTR>(u"Name is empty"));
                create->SetHelpContext(42);
                IErrorInfo* info = nullptr;
                // The creator and the query each give one reference. SetErrorInfo holds its own,
                // so both local ones are released afterwards.
                create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
                SetErrorInfo(0, info);
                info->Release();
                create->Release();
            }
            return E_UNEXPECTED;
        }
        // Copies by the stored length, so a name with a zero character inside is kept whole.
        FName.assign(AName, SysStringLen(AName));
        return S_OK;
    }
    // Hands out a newly allocated string, which the caller has to free.
    HRESULT STDMETHODCALLTYPE GetName(BSTR* AName) override {
        if (!AName) return E_UNEXPECTED;
        *AName = SysAllocStringLen(FName.data(), UINT(FName.size()));
        return S_OK;
    }
    // Changes the caller's number in place: 1.5 with a factor of 3 becomes 4.5. The product is
    // formed in double and rounded to float once.
    HRESULT STDMETHODCALLTYPE Scale(FLOAT* AData, LONG AFactor) override {
        if (!AData) return E_UNEXPECTED;
        *AData = float(double(*AData) * AFactor);
        return S_OK;
    }
    // With d = 1, s = 2, a VT_I4 of 3, a string of four characters and zeros elsewhere, the result
    // is 1 + 20 + 300 + 4000 = 4321. A VARIANT of another type counts as -1e9 and pushes the
    // result far off.
    HRESULT STDMETHODCALLTYPE Mix(DOUBLE d, SHORT s, VARIANT v, BSTR b, LONG a1, LONG a2, LONG a3, LONG a4, LONG a5,
                                  FLOAT f1, FLOAT f2, FLOAT f3, FLOAT f4, FLOAT f5, FLOAT f6, FLOAT f7, FLOAT f8,
                                  DOUBLE* Result) override {
        if (!Result) return E_UNEXPECTED;
        // Each argument weighted differently, so a swapped or shifted argument shows.
        const double vv = v.vt == VT_I4 ? v.lVal : v.vt == VT_R8 ? v.dblVal : -1e9;
        *Result = d + 10.0 * s + 100.0 * vv + 1000.0 * SysStringLen(b) + 1e4 * a1 + 2e4 * a2 + 3e4 * a3 + 4e4 * a4 +
                  5e4 * a5 + 1e6 * f1 + 2e6 * f2 + 3e6 * f3 + 4e6 * f4 + 5e6 * f5 + 6e6 * f6 + 7e6 * f7 + 8e6 * f8;
        return S_OK;
    }
    // A bare failure code with no error information set, in contrast to SetName.
    HRESULT STDMETHODCALLTYPE Fail() override { return E_FAIL; }
    // Expects a one-dimensional array of doubles, as the description declares it.
    HRESULT STDMETHODCALLTYPE Sum(SAFEARRAY* AValues, DOUBLE* Result) override {
        if (!AValues || !Result) return E_UNEXPECTED;
        // These starting bounds describe an empty array, for which the loop below does not run.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(AValues, 1, &lo);
        SafeArrayGetUBound(AValues, 1, &hi);
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(AValues, &data))) return E_UNEXPECTED;
        double sum = 0;
        // The data pointer addresses the element at the lower bound, so counting starts at 0:
        // bounds 5 to 7 give i = 0, 1, 2.
        for (LONG i = 0; i <= hi - lo; ++i) sum += static_cast<double*>(data)[i];
        SafeArrayUnaccessData(AValues);
        *Result = sum;
        return S_OK;
    }
    // Shows how the argument arrived: a VT_I4 gives 3, an omitted one -1. A VT_ERROR with some
    // other code gives its own type number, 10.
    HRESULT STDMETHODCALLTYPE Opt(LONG AFirst, VARIANT AMaybe, LONG* Result) override {
        if (!Result) return E_UNEXPECTED;
        *Result = AMaybe.vt == VT_ERROR && AMaybe.scode == DISP_E_PARAMNOTFOUND ? -1 : AMaybe.vt;
        return S_OK;
    }
};

#endif
