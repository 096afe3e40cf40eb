// TSonvarizerX through its interfaces: members, failure conversion, IDispatch, identity,
// aggregation and the server's live-object count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SND/Sonvaral.h"
#include "platform/ComObj.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "server/SonvarizerImpl.h"
#include "server/Sonvar_TLB.h"
#include "tests/server/SonvarTestShim.h"

namespace {

// An interface id that the tested objects do not implement. It also marks the stale error record
// planted in the failure table.
constexpr GUID IID_Unrelated = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// Widens byte by byte, so it is right for ASCII only. Text with other letters needs a UTF-16
// literal, as in the profile test.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Reads the string without freeing it; the caller still owns s. Only the low byte of each
// character is kept.
std::string Narrow(BSTR s) {
    std::string out;
    for (UINT i = 0; i < SysStringLen(s); ++i) out.push_back(char(s[i]));
    return out;
}

// Owns its BSTR. A VARIANT that is given Value merely borrows it and must not be cleared, or the
// string would be freed twice.
struct TBstr {
    BSTR Value;
    explicit TBstr(const std::string& s) : Value(SysAllocString(U16(s).c_str())) {}
    ~TBstr() { SysFreeString(Value); }
};

// The thread's error information, taken (and so cleared) from the slot.
struct TErrorInfoSeen {
    bool Present = false;
    GUID Guid{};
    std::string Source, Description;
};
TErrorInfoSeen TakeErrorInfo() {
    TErrorInfoSeen seen;
    IErrorInfo* info = nullptr;
    // GetErrorInfo hands over the record and empties the slot, so a second call returns nothing
    // until a new failure sets one.
    if (GetErrorInfo(0, &info) != S_OK || !info) return seen;
    seen.Present = true;
    BSTR source = nullptr, description = nullptr;
    info->GetGUID(&seen.Guid);
    info->GetSource(&source);
    info->GetDescription(&description);
    seen.Source = Narrow(source);
    seen.Description = Narrow(description);
    SysFreeString(source);
    SysFreeString(description);
    info->Release();
    return seen;
}

ISonvarizerX* NewObject() { return static_cast<ISonvarizerX*>(SonvarTestCreateObject()); }

// Gives each test a fresh object and an empty error slot. TearDown expects the last Release to
// return 0, so a test that leaves a reference behind fails even when its own checks pass.
class SonvarizerXTest : public ::testing::Test {
protected:
    void SetUp() override {
        TakeErrorInfo();
        FObj = NewObject();
        ASSERT_NE(FObj, nullptr);
    }
    void TearDown() override {
        if (FObj) {
            EXPECT_EQ(FObj->Release(), 0u);
        }
        TakeErrorInfo();
    }
    // The C++ object behind the interface (the test server makes only TSonvarizerX).
    TSonvarizerX& Impl() { return *static_cast<TSonvarizerX*>(FObj); }

    ISonvarizerX* FObj = nullptr;
};

// Checks the defaults of a new object, then that Reset keeps the rate and block size set before it
// and that the rate has reached the engine.
TEST_F(SonvarizerXTest, NewObjectDefaultsAndReset) {
    LONG rate = 0, block = 0;
    ASSERT_EQ(FObj->get_SamplesPerSecond(&rate), S_OK);
    ASSERT_EQ(FObj->get_SamplesPerBlock(&block), S_OK);
    EXPECT_EQ(rate, 12000);
    EXPECT_EQ(block, 128);
    EXPECT_EQ(Impl().OutputGain(), 1.0f);
    ASSERT_EQ(FObj->put_SamplesPerSecond(22050), S_OK);
    ASSERT_EQ(FObj->put_SamplesPerBlock(64), S_OK);
    ASSERT_EQ(FObj->Reset(), S_OK);
    FObj->get_SamplesPerSecond(&rate);
    FObj->get_SamplesPerBlock(&block);
    EXPECT_EQ(rate, 22050);
    EXPECT_EQ(block, 64);
    EXPECT_EQ(Impl().Engine()->SamplesPerSec(), 22050);
}

// Early-bound Process gives exactly the engine's ProcessBlock on a twin engine.
TEST_F(SonvarizerXTest, ProcessMatchesTheEngine) {
    // The twin gets the same block size, reset and samples as the object's engine, so both should
    // hold equal state at each step.
    TSonvarizer twin(nullptr);
    for (int32_t n : {128, 1, 300}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(FObj->put_SamplesPerBlock(n), S_OK);
        ASSERT_EQ(FObj->Reset(), S_OK);
        twin.SetDataBlockSize(n);
        twin.Reset();
        for (int round = 0; round < 3; ++round) {
            std::vector<float> data(n);
            TSingleArray block(n);
            // The phase runs on from one block to the next: with n = 300, round 2 starts at sample
            // 600. Several rounds without a reset make a difference in the state carried between
            // blocks visible.
            for (int32_t i = 0; i < n; ++i) block[i] = data[i] = float(1e6 * std::sin(0.05 * (i + round * n)));
            ASSERT_EQ(FObj->Process(data.data()), S_OK);
            TSingleArray want = twin.ProcessBlock(block);
            // The comparison is bit for bit. Process works in place, so data now holds the output.
            ASSERT_EQ(std::memcmp(data.data(), want.Data(), sizeof(float) * n), 0) << "round " << round;
        }
    }
}

// The BSTR reaches the profile loader as the narrow (UTF-8) file name, non-ASCII letters included.
TEST_F(SonvarizerXTest, LoadProfileAppliesTheNamedFile) {
    char dirTemplate[] = "/tmp/sonvar-profile-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string path = std::string(dirTemplate) + "/voix-\xC3\xA9t\xC3\xA9.ini";  // "voix-été.ini"
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("[Equalizer]\nBand3=-6\n[Output]\nGain=0.5\n", f);
    std::fclose(f);

    // The same path as above in UTF-16: each accented letter is one unit here but two bytes in the
    // name given to fopen. A loader that merely cut the units to bytes would not find the file.
    const std::u16string wide = U16(dirTemplate) + u"/voix-\u00E9t\u00E9.ini";
    BSTR name = SysAllocString(wide.c_str());
    EXPECT_EQ(FObj->LoadProfile(name), S_OK);
    SysFreeString(name);
    EXPECT_EQ(Impl().Engine()->FBands[3], -6.0f);
    // The neighbouring band shows that the profile changed band 3 alone and did not shift the
    // index.
    EXPECT_EQ(Impl().Engine()->FBands[2], 0.0f);
    EXPECT_FLOAT_EQ(Impl().OutputGain(), 0.01f);  // g, d and the gain are each rounded to float

    // A null BSTR names no file: the output gain falls back to 1.0, the bands stay.
    EXPECT_EQ(FObj->LoadProfile(nullptr), S_OK);
    EXPECT_EQ(Impl().OutputGain(), 1.0f);
    EXPECT_EQ(Impl().Engine()->FBands[3], -6.0f);
    // The file goes first, since rmdir removes only an empty folder.
    std::remove(path.c_str());
    rmdir(dirTemplate);
}

// The failure table: which calls fail, with which HRESULT, and whether error information is set.
TEST_F(SonvarizerXTest, FailuresBecomeHResults) {
    float block[128];
    // The samples are 1 to 128, all different and none zero, so a write to the buffer is easy to
    // notice.
    for (int i = 0; i < 128; ++i) block[i] = float(i + 1);
    struct Case {
        const char* Name;
        HRESULT (*Call)(ISonvarizerX*, float*);
        HRESULT Want;
        bool ErrorInfo;
    } cases[] = {
        {"get rate, null Value", [](ISonvarizerX* x, float*) { return x->get_SamplesPerSecond(nullptr); }, E_UNEXPECTED, false},
        {"get block, null Value", [](ISonvarizerX* x, float*) { return x->get_SamplesPerBlock(nullptr); }, E_UNEXPECTED, false},
        {"Process, null AData", [](ISonvarizerX* x, float*) { return x->Process(nullptr); }, E_UNEXPECTED, false},
        {"rate the engine refuses", [](ISonvarizerX* x, float*) { return x->put_SamplesPerSecond(0); }, E_UNEXPECTED, true},
        {"Process while refused", [](ISonvarizerX* x, float* b) { return x->Process(b); }, E_UNEXPECTED, true},
        {"LoadProfile while refused", [](ISonvarizerX* x, float*) {
             TBstr name("/nonexistent/profile.ini");
             return x->LoadProfile(name.Value);
         }, E_UNEXPECTED, true},
        {"block size 0", [](ISonvarizerX* x, float*) { x->put_SamplesPerSecond(12000); return x->put_SamplesPerBlock(0); }, E_UNEXPECTED, true},
        {"Process with block size 0", [](ISonvarizerX* x, float* b) { return x->Process(b); }, E_UNEXPECTED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A stale record on the thread must not pass for this call's.
        try {
            // HandleSafeCallException is called while an exception is being handled, so a real one
            // is thrown to plant the record.
            throw Exception("stale");
        } catch (...) {
            HandleSafeCallException(IID_Unrelated, "stale");
        }
        EXPECT_EQ(c.Call(FObj, block), c.Want);
        const TErrorInfoSeen seen = TakeErrorInfo();
        // In the null pointer rows no record may be present at all. The call must therefore have
        // removed the planted one, not merely set none of its own.
        EXPECT_EQ(seen.Present, c.ErrorInfo);
        if (seen.Present) {
            EXPECT_EQ(seen.Guid, IID_ISonvarizerX);
            EXPECT_EQ(seen.Source, "Sonvar.SonvarizerX");
            EXPECT_FALSE(seen.Description.empty());
            EXPECT_NE(seen.Description, "stale");
        }
        for (int i = 0; i < 128; ++i) ASSERT_EQ(block[i], float(i + 1)) << "buffer written on failure";
    }
    // A put whose rebuild failed keeps the value it stored.
    LONG block_size = -1;
    EXPECT_EQ(FObj->get_SamplesPerBlock(&block_size), S_OK);
    EXPECT_EQ(block_size, 0);
}

// Failures inside the block, after the samples were read: the caller's buffer stays as it was.
TEST_F(SonvarizerXTest, RefusedBlockLeavesTheBufferAsItWas) {
    struct Case {
        const char* Name;
        // 3.0e38 is still a finite float, below the largest of about 3.4e38, so it is the filtered
        // result and not the input that leaves the range.
        float Value;  // every sample; sample 77 is NaN when Value is 0
    } cases[] = {{"a NaN sample", 0.0f}, {"a result beyond the float range", 3.0e38f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<float> block(128), before;
        // The NaN row is a ramp from 0 to 127 with one bad sample in the middle. Samples before it
        // may already have been computed when the failure is found.
        for (int i = 0; i < 128; ++i) block[size_t(i)] = c.Value != 0.0f ? c.Value : float(i);
        if (c.Value == 0.0f) block[77] = std::nanf("");
        before = block;
        EXPECT_EQ(FObj->Process(block.data()), E_UNEXPECTED);
        EXPECT_TRUE(TakeErrorInfo().Present);
        // Compared as bytes, because a NaN is not equal to itself and a comparison of floats would
        // fail on an untouched buffer.
        ASSERT_EQ(std::memcmp(block.data(), before.data(), sizeof(float) * block.size()), 0);
    }
}

// Drives the conversion directly, without an object: each row throws, and the handler turns the
// exception in flight into an HRESULT and, where there is a text, an error record.
TEST(HandleSafeCallException, ConversionTable) {
    struct Case {
        const char* Name;
        void (*Raise)();
        HRESULT Want;
        // A code below 0 is a failure code and is passed on, as with E_ACCESSDENIED. A code such
        // as 5 would read as success to the caller, so E_UNEXPECTED takes its place. The int in
        // the last row has no message, hence no record.
        const char* Description;  // null: no error information
    } cases[] = {
        {"Exception", [] { throw Exception("Engine says no"); }, E_UNEXPECTED, "Engine says no"},
        {"range error", [] { throw ERangeError(); }, E_UNEXPECTED, "Range check error"},
        {"EOleSysError < 0", [] { throw EOleSysError("Call failed", E_ACCESSDENIED); }, E_ACCESSDENIED, "Call failed"},
        {"EOleSysError >= 0", [] { throw EOleSysError("Odd", 5); }, E_UNEXPECTED, "Odd"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, E_UNEXPECTED, "Out of memory"},
        {"not an error object", [] { throw 42; }, E_UNEXPECTED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HRESULT hr = S_OK;
        try {
            c.Raise();
        } catch (...) {
            hr = HandleSafeCallException(IID_ISonvarizerX, "Sonvar.SonvarizerX");
        }
        EXPECT_EQ(hr, c.Want);
        const TErrorInfoSeen seen = TakeErrorInfo();
        // Taking the record in each row also empties the slot, so the last row cannot see the text
        // of the one before.
        ASSERT_EQ(seen.Present, c.Description != nullptr);
        if (c.Description) {
            EXPECT_EQ(seen.Description, c.Description);
            EXPECT_EQ(seen.Source, "Sonvar.SonvarizerX");
            EXPECT_EQ(seen.Guid, IID_ISonvarizerX);
        }
    }
}

// --- IDispatch ------------------------------------------------------------------------------

class SonvarizerXDispatchTest : public SonvarizerXTest {
protected:
    // A property write passes its value as a named argument with the id DISPID_PROPERTYPUT, hence
    // one argument and one name. Invoke gets a copy of the VARIANT, but a BSTR in it still belongs
    // to the caller.
    HRESULT Put(DISPID AId, VARIANT AValue, WORD AFlags = DISPATCH_PROPERTYPUT, UINT* AArgErr = nullptr) {
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{&AValue, &named, 1, 1};
        return FObj->Invoke(AId, IID_NULL, 0, AFlags, &params, nullptr, nullptr, AArgErr);
    }
    LONG Get(DISPID AId) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT result;
        VariantInit(&result);
        // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
        // function that returns LONG.
        EXPECT_EQ(FObj->Invoke(AId, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
        EXPECT_EQ(result.vt, VT_I4);
        return result.lVal;
    }
    // Positional arguments go into DISPPARAMS in reverse order. The members called here take at
    // most one, so the vector needs no turning round. AArgs is taken by value because Invoke wants
    // a pointer to non-const VARIANTs.
    HRESULT Call(DISPID AId, std::vector<VARIANT> AArgs, EXCEPINFO* AExcep = nullptr, UINT* AArgErr = nullptr) {
        DISPPARAMS params{AArgs.empty() ? nullptr : AArgs.data(), nullptr, UINT(AArgs.size()), 0};
        VARIANT result;
        VariantInit(&result);
        HRESULT hr = FObj->Invoke(AId, IID_NULL, 0, DISPATCH_METHOD, &params, &result, AExcep, AArgErr);
        VariantClear(&result);
        return hr;
    }
    static VARIANT I4(LONG v) { VARIANT r; VariantInit(&r); r.vt = VT_I4; r.lVal = v; return r; }
};

// Checks that one type information is offered, at index 0, and that names are looked up without
// regard to case.
TEST_F(SonvarizerXDispatchTest, TypeInfoAndNames) {
    UINT count = 0;
    ASSERT_EQ(FObj->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    // A pointer that is not null shows that the refused call clears its output.
    ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(FObj->GetTypeInfo(1, 0, &ti), DISP_E_BADINDEX);
    EXPECT_EQ(ti, nullptr);
    ASSERT_EQ(FObj->GetTypeInfo(0, 0x409, &ti), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, IID_ISonvarizerX);
    ti->ReleaseTypeAttr(attr);
    ti->Release();

    // "Processor" begins with the valid name "Process", so a lookup that compared only the
    // beginning would wrongly accept it.
    struct Case { const char* Name; HRESULT Want; DISPID Id; } cases[] = {
        {"samplesperblock", S_OK, 2}, {"SAMPLESPERBLOCK", S_OK, 2}, {"SamplesPerBlock", S_OK, 2},
        {"sAmPlEsPeRsEcOnD", S_OK, 1}, {"loadprofile", S_OK, 3}, {"Reset", S_OK, 4}, {"Process", S_OK, 5},
        {"Processor", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // LPOLESTR is not const, so the name needs a writable buffer that outlives the call.
        std::u16string name = U16(c.Name);
        LPOLESTR names[1] = {name.data()};
        DISPID id = 1234;
        EXPECT_EQ(FObj->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id), c.Want);
        EXPECT_EQ(id, c.Id);
    }
}

// Values of other types are converted to LONG before the setter runs: the text "256" arrives as
// 256, the double 16000.0 as 16000. Each row is read back through a property get.
TEST_F(SonvarizerXDispatchTest, PropertiesWithCoercion) {
    EXPECT_EQ(Get(1), 12000);
    EXPECT_EQ(Get(2), 128);
    // Declared before the table because the VT_BSTR row borrows the string.
    TBstr text("256");
    struct Case { const char* Name; DISPID Id; VARIANT Value; WORD Flags; LONG Want; } cases[] = {
        {"VT_I4 rate", 1, I4(22050), DISPATCH_PROPERTYPUT, 22050},
        {"VT_I2 block", 2, [] { VARIANT v; VariantInit(&v); v.vt = VT_I2; v.iVal = 64; return v; }(), DISPATCH_PROPERTYPUT, 64},
        {"VT_R8 rate", 1, [] { VARIANT v; VariantInit(&v); v.vt = VT_R8; v.dblVal = 16000.0; return v; }(), DISPATCH_PROPERTYPUT, 16000},
        {"VT_BSTR block", 2, [&] { VARIANT v; VariantInit(&v); v.vt = VT_BSTR; v.bstrVal = text.Value; return v; }(), DISPATCH_PROPERTYPUT, 256},
        {"PROPERTYPUTREF block", 2, I4(100), DISPATCH_PROPERTYPUTREF, 100},
        {"PUT|PUTREF|METHOD rate", 1, I4(8000), DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF | DISPATCH_METHOD, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Put(c.Id, c.Value, c.Flags), S_OK);
        EXPECT_EQ(Get(c.Id), c.Want);
    }
    // The BSTR argument is still the caller's.
    EXPECT_EQ(SysStringLen(text.Value), 3u);
}

// Failures found before the member runs come back as the HRESULT of Invoke itself.
TEST_F(SonvarizerXDispatchTest, DispatchErrors) {
    TBstr word("abc");
    VARIANT bad;
    VariantInit(&bad);
    bad.vt = VT_BSTR;
    bad.bstrVal = word.Value;
    UINT argErr = 99;
    // "abc" is no number, so the conversion fails. argErr moves from 99 to 0, the index of the
    // argument at fault, and the rate keeps its value.
    EXPECT_EQ(Put(1, bad, DISPATCH_PROPERTYPUT, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    EXPECT_EQ(Get(1), 12000);

    EXPECT_EQ(Call(99, {}), DISP_E_MEMBERNOTFOUND);
    // Reset takes no argument and LoadProfile takes one, so one too many and one too few are both
    // covered.
    EXPECT_EQ(Call(4, {I4(1)}), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(3, {}), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(4, {}), S_OK);
    TBstr missing("/nonexistent/profile.ini");
    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = missing.Value;
    // A profile file that does not exist is no error in itself. The failure table sees this name
    // fail because the engine is refusing its settings at that point.
    EXPECT_EQ(Call(3, {name}), S_OK);
}

// Late-bound Process: a float reference only for one-sample blocks, else a VT_R4 SAFEARRAY.
TEST_F(SonvarizerXDispatchTest, ProcessThroughInvoke) {
    float one = 5.0f;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_R4;
    ref.pfltVal = &one;
    UINT argErr = 99;
    // The block size is still 128, so a reference to a single float would be read and written past
    // its end; the call has to be refused.
    EXPECT_EQ(Call(5, {ref}, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    EXPECT_EQ(one, 5.0f);

    // The array form gives what early-bound Process gives on a twin object.
    ISonvarizerX* twin = NewObject();
    ASSERT_NE(twin, nullptr);
    struct Case { const char* Name; VARTYPE Vt; UINT Dims; ULONG Elements; bool InVariant; HRESULT Want; } cases[] = {
        {"VT_R4, 128", VT_R4, 1, 128, false, S_OK},
        {"VT_R4, 128, in a variant by reference", VT_R4, 1, 128, true, S_OK},
        {"VT_R4, 127", VT_R4, 1, 127, false, DISP_E_TYPEMISMATCH},
        {"VT_R4, 129", VT_R4, 1, 129, false, DISP_E_TYPEMISMATCH},
        {"VT_R4, 127, in a variant by reference", VT_R4, 1, 127, true, DISP_E_TYPEMISMATCH},
        {"VT_I4, 128", VT_I4, 1, 128, false, DISP_E_TYPEMISMATCH},
        {"VT_R4, 2 x 64", VT_R4, 2, 64, false, DISP_E_TYPEMISMATCH},
        {"VT_R8, 128", VT_R8, 1, 128, false, DISP_E_TYPEMISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // With one dimension only the first bound is read. The two-dimensional row holds 2 x 64 =
        // 128 floats: the right number in the wrong shape.
        SAFEARRAYBOUND bounds[2] = {{c.Elements, 0}, {2, 0}};
        SAFEARRAY* sa = SafeArrayCreate(c.Vt, c.Dims, bounds);
        ASSERT_NE(sa, nullptr);
        void* data = nullptr;
        ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
        // Covers the whole array in bytes: 127 floats are 508, 128 doubles are 1024. The fill
        // below writes float patterns whatever the element type, since refused arrays are compared
        // only as bytes.
        const size_t bytes = size_t(SafeArrayGetElemsize(sa)) * c.Elements * (c.Dims == 2 ? 2 : 1);
        std::vector<float> want(128);
        for (size_t i = 0; i < bytes / sizeof(float); ++i) static_cast<float*>(data)[i] = float(1e5 * std::cos(0.1 * i));
        // The smaller size is taken because the array may be shorter than a block, as with 127
        // elements, or larger, as with doubles.
        std::memcpy(want.data(), data, std::min(bytes, sizeof(float) * 128));
        std::vector<unsigned char> before(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + bytes);
        // The test's own lock ends before Invoke, so the later checks see only what the call
        // itself did.
        SafeArrayUnaccessData(sa);

        VARIANT held, arg;
        VariantInit(&held);
        VariantInit(&arg);
        // held and arg both refer to the array without owning it and are not cleared; the array is
        // destroyed once, at the end of the loop.
        held.vt = VT_ARRAY | c.Vt;
        held.parray = sa;
        // Two forms a client may use: a reference to a variant that holds the array, or a
        // reference straight to the array pointer. Both must lead to the same checks and the same
        // result.
        if (c.InVariant) {
            arg.vt = VT_BYREF | VT_VARIANT;
            arg.pvarVal = &held;
        } else {
            arg.vt = VT_BYREF | VT_ARRAY | c.Vt;
            arg.pparray = &sa;
        }
        argErr = 99;
        EXPECT_EQ(Call(5, {arg}, nullptr, &argErr), c.Want);
        ASSERT_EQ(SafeArrayAccessData(sa, &data), S_OK);
        if (c.Want == S_OK) {
            ASSERT_EQ(twin->Process(want.data()), S_OK);
            // Invoke has to write the result into the caller's array, not into a copy of it.
            EXPECT_EQ(std::memcmp(data, want.data(), sizeof(float) * 128), 0);
        } else {
            EXPECT_EQ(argErr, 0u);
            EXPECT_EQ(std::memcmp(data, before.data(), bytes), 0);
        }
        SafeArrayUnaccessData(sa);
        // SafeArrayDestroy refuses an array that is still locked, so S_OK also shows that the call
        // gave back each lock it took.
        EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    }
    twin->Release();

    // A property write is passed on as PUT|PUTREF alone, so it never reaches the method Process,
    // whatever other flags came with it and whatever form the argument has; flags that the type
    // information does not know are refused as it refuses them.
    {
        // The array is a valid block and would be processed by a plain method call. Only the flags
        // can be the reason for a refusal below.
        SAFEARRAY* sa = SafeArrayCreateVector(VT_R4, 0, 128);
        ASSERT_NE(sa, nullptr);
        float* data = nullptr;
        ASSERT_EQ(SafeArrayAccessData(sa, reinterpret_cast<void**>(&data)), S_OK);
        for (int i = 0; i < 128; ++i) data[i] = float(i + 1);
        SafeArrayUnaccessData(sa);
        VARIANT byArray;
        VariantInit(&byArray);
        byArray.vt = VT_BYREF | VT_ARRAY | VT_R4;
        byArray.pparray = &sa;
        struct Case { const char* Name; VARIANT Arg; WORD Flags; HRESULT Want; } cases[] = {
            {"array, METHOD|PROPERTYPUT", byArray, DISPATCH_METHOD | DISPATCH_PROPERTYPUT, DISP_E_MEMBERNOTFOUND},
            {"array, METHOD|PROPERTYPUTREF", byArray, DISPATCH_METHOD | DISPATCH_PROPERTYPUTREF, DISP_E_MEMBERNOTFOUND},
            {"float reference, METHOD|PROPERTYPUT", ref, DISPATCH_METHOD | DISPATCH_PROPERTYPUT, DISP_E_MEMBERNOTFOUND},
            {"array, METHOD and an unknown flag", byArray, WORD(DISPATCH_METHOD | 0x10), E_INVALIDARG},
            {"float reference, METHOD and an unknown flag", ref, WORD(DISPATCH_METHOD | 0x10), E_INVALIDARG},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            // A copy, because the table row is const and DISPPARAMS holds a pointer to a non-const
            // VARIANT.
            VARIANT arg = c.Arg;
            DISPPARAMS params{&arg, nullptr, 1, 0};
            EXPECT_EQ(FObj->Invoke(5, IID_NULL, 0, c.Flags, &params, nullptr, nullptr, nullptr), c.Want);
            ASSERT_EQ(SafeArrayAccessData(sa, reinterpret_cast<void**>(&data)), S_OK);
            // The HRESULT alone would not show a block that was filtered before the refusal, so
            // the samples are checked against the ramp as well.
            bool untouched = true;
            for (int i = 0; i < 128; ++i) untouched = untouched && data[i] == float(i + 1);
            SafeArrayUnaccessData(sa);
            EXPECT_TRUE(untouched) << "the block was processed";
            EXPECT_EQ(one, 5.0f);
        }
        EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
    }

    // One-sample blocks take the float reference the type information describes.
    ASSERT_EQ(FObj->put_SamplesPerBlock(1), S_OK);
    EXPECT_EQ(Call(5, {ref}), S_OK);
}

// A failure inside a late-bound call arrives as DISP_E_EXCEPTION with the error information.
TEST_F(SonvarizerXDispatchTest, ExceptionInfoAfterFailure) {
    struct Case { const char* Name; bool ArrayProcess; } cases[] = {{"put rate 0", false}, {"array Process", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXCEPINFO excep;
        // Zeroed first, so that strings the call leaves unset are null when they are read and
        // freed below.
        std::memset(&excep, 0, sizeof excep);
        HRESULT hr;
        SAFEARRAY* sa = nullptr;
        if (!c.ArrayProcess) {
            VARIANT v = I4(0);
            // Written out here because the helper Put passes no EXCEPINFO.
            DISPID named = DISPID_PROPERTYPUT;
            DISPPARAMS params{&v, &named, 1, 1};
            hr = FObj->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, &excep, nullptr);
        } else {
            // The rate left by the previous case makes the engine refuse processing.
            sa = SafeArrayCreateVector(VT_R4, 0, 128);
            VARIANT arg;
            VariantInit(&arg);
            arg.vt = VT_BYREF | VT_ARRAY | VT_R4;
            arg.pparray = &sa;
            hr = Call(5, {arg}, &excep);
        }
        EXPECT_EQ(hr, DISP_E_EXCEPTION);
        // Invoke itself returns DISP_E_EXCEPTION; the HRESULT an early-bound caller would get is
        // in scode.
        EXPECT_EQ(excep.scode, E_UNEXPECTED);
        EXPECT_EQ(Narrow(excep.bstrSource), "Sonvar.SonvarizerX");
        EXPECT_GT(SysStringLen(excep.bstrDescription), 0u);
        // The receiver of an EXCEPINFO owns its strings.
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        SafeArrayDestroy(sa);
    }
}

// --- Identity, aggregation, class information, counts ---------------------------------------

TEST_F(SonvarizerXTest, IdentityRules) {
    const GUID* iids[] = {&IID_IUnknown, &IID_IDispatch, &IID_ISonvarizerX, &IID_IProvideClassInfo, &IID_ISupportErrorInfo};
    IUnknown* identity = nullptr;
    ASSERT_EQ(FObj->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    for (const GUID* a : iids) {
        IUnknown* pa = nullptr;
        ASSERT_EQ(FObj->QueryInterface(*a, reinterpret_cast<void**>(&pa)), S_OK);
        // Reflexive, and every interface reaches every other (symmetric, transitive) and the
        // one IUnknown.
        IUnknown* self = nullptr;
        EXPECT_EQ(pa->QueryInterface(*a, reinterpret_cast<void**>(&self)), S_OK);
        EXPECT_EQ(self, pa);
        self->Release();
        for (const GUID* b : iids) {
            IUnknown* pb = nullptr;
            ASSERT_EQ(pa->QueryInterface(*b, reinterpret_cast<void**>(&pb)), S_OK);
            IUnknown* unk = nullptr;
            ASSERT_EQ(pb->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
            EXPECT_EQ(unk, identity);
            unk->Release();
            pb->Release();
        }
        ISupportErrorInfo* sei = nullptr;
        ASSERT_EQ(pa->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
        // The object declares error information for its own interfaces and answers S_FALSE for one
        // it does not have.
        EXPECT_EQ(sei->InterfaceSupportsErrorInfo(*a), S_OK);
        EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IClassFactory), S_FALSE);
        sei->Release();
        // Starts as a pointer that is not null, to show that a failed query clears it.
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(pa->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(pa->QueryInterface(IID_Unrelated, nullptr), E_POINTER);
        pa->Release();
    }
    identity->Release();
    // Back to the fixture's single reference: the queries and releases above balance, and the
    // failed queries added none.
    EXPECT_EQ(Impl().RefCount(), 1u);
}

// Class information describes the coclass, whereas GetTypeInfo of IDispatch describes the
// interface; a host uses the former to find out which class it holds.
TEST_F(SonvarizerXTest, ClassInfo) {
    IProvideClassInfo* pci = nullptr;
    ASSERT_EQ(FObj->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&pci)), S_OK);
    EXPECT_EQ(pci->GetClassInfo(nullptr), E_POINTER);
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(pci->GetClassInfo(&ti), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, CLSID_SonvarizerX);
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    ti->ReleaseTypeAttr(attr);
    ti->Release();
    pci->Release();
}

// A controlling outer object that only counts and forwards, as an aggregating host would.
struct TOuter final : IUnknown {
    // The object lives on the stack, so the count is there to be checked and reaching 0 deletes
    // nothing.
    uint32_t Count = 1;
    IUnknown* Inner = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID AIID, void** AObj) override {
        if (!AObj) return E_POINTER;
        // IUnknown is answered here and not forwarded, which makes the outer object the identity
        // of the whole. The other ids go to the inner unknown, whose interfaces count their
        // references on the outer object.
        if (IsEqualGUID(AIID, IID_IUnknown)) {
            *AObj = this;
            AddRef();
            return S_OK;
        }
        return Inner ? Inner->QueryInterface(AIID, AObj) : (*AObj = nullptr, E_NOINTERFACE);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++Count; }
    ULONG STDMETHODCALLTYPE Release() override { return --Count; }
};

// Follows the outer count through the life of an aggregated object: 1 after creation, 2 with the
// interface, 3 with a second pointer, and back to 1.
TEST(SonvarizerXAggregation, InnerObjectDelegatesToOuter) {
    TAutoObjectFactory& factory = SonvarTestFactory();
    // The server is shared by the suites in this process, so the checks compare with a starting
    // count and not with 0.
    const int32_t before = SonvarTestObjectCount();
    TOuter outer;
    void* p = reinterpret_cast<void*>(1);
    // An object created under an outer one may be asked for IUnknown only, because the outer
    // object needs the inner unknown that does not delegate. The refused call must leave no object
    // behind.
    EXPECT_EQ(factory.CreateInstance(&outer, IID_ISonvarizerX, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(SonvarTestObjectCount(), before);

    ASSERT_EQ(factory.CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.Inner)), S_OK);
    EXPECT_EQ(SonvarTestObjectCount(), before + 1);
    EXPECT_EQ(outer.Count, 1u);  // the inner unknown counts itself, not the outer object

    // Through the outer object, the client sees the inner interfaces with the outer identity.
    ISonvarizerX* x = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ISonvarizerX, reinterpret_cast<void**>(&x)), S_OK);
    EXPECT_EQ(outer.Count, 2u);
    IUnknown* unk = nullptr;
    ASSERT_EQ(x->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    // A query made on the inner interface comes back to the outer object, so the client cannot see
    // that two objects are involved.
    EXPECT_EQ(unk, static_cast<IUnknown*>(&outer));
    EXPECT_EQ(outer.Count, 3u);
    unk->Release();
    x->AddRef();
    // The release above went down to 2 and this AddRef goes up to 3: references on x are counted
    // by the outer object.
    EXPECT_EQ(outer.Count, 3u);
    x->Release();
    LONG rate = 0;
    EXPECT_EQ(x->get_SamplesPerSecond(&rate), S_OK);
    EXPECT_EQ(rate, 12000);
    x->Release();
    EXPECT_EQ(outer.Count, 1u);

    // The outer object gives up the inner unknown: the aggregated object is destroyed.
    EXPECT_EQ(outer.Inner->Release(), 0u);
    outer.Inner = nullptr;
    EXPECT_EQ(SonvarTestObjectCount(), before);
}

// The server must count objects and not references, as the extra reference on one of the three
// shows.
TEST(SonvarizerXServer, LiveObjectCount) {
    const int32_t before = SonvarTestObjectCount();
    std::vector<ISonvarizerX*> objects;
    for (int i = 1; i <= 3; ++i) {
        objects.push_back(NewObject());
        EXPECT_EQ(SonvarTestObjectCount(), before + i);
    }
    EXPECT_EQ(SonvarTestServer().CanUnloadNow(), S_FALSE);
    objects[1]->AddRef();
    // Each object loses one reference. Two are destroyed, while the second still has the one added
    // above, so the count is one over the start.
    for (ISonvarizerX* x : objects) x->Release();
    EXPECT_EQ(SonvarTestObjectCount(), before + 1);
    EXPECT_EQ(objects[1]->Release(), 0u);
    EXPECT_EQ(SonvarTestObjectCount(), before);
}

}  // namespace
