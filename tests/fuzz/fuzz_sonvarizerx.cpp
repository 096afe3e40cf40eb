// Late-bound calls into the real automation object: arbitrary DISPID, flags and DISPPARAMS through
// TSonvarizerX's own Invoke (its array path for Process included). The bytes pick the member, the
// flags, the argument types and values; by-reference arguments point at storage of ours, as a real
// caller's would. Checks: no crash, no leak, no NaN or infinity in a processed block, puArgErr names
// one of the arguments, and every reference is returned.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ComTypes.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "server/Sonvar_TLB.h"
#include "tests/server/SonvarTestShim.h"

namespace {

struct Reader {
    const uint8_t* Data;
    size_t Size;
    size_t Pos = 0;
    uint8_t U8() { return Pos < Size ? Data[Pos++] : 0; }
    int32_t I32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | U8();
        return int32_t(v);
    }
};

// Values that steer toward the interesting settings: small and block-sized lengths, rates at the
// edges of what the engine accepts, and now and then raw bits.
int32_t Setting(Reader& in) {
    static const int32_t kPicks[] = {0, 1, 2, 3, 64, 67, 68, 128, 258, 259, 8000, 12000, 48000, 65536, -1, INT32_MAX};
    const uint8_t k = in.U8();
    return k < 240 ? kPicks[k % (sizeof kPicks / sizeof kPicks[0])] : in.I32();
}

bool AllFinite(const float* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    auto* obj = static_cast<ISonvarizerX*>(SonvarTestCreateObject());
    if (!obj) std::abort();

    // A few calls per input, so that settings meet blocks.
    for (int call = 0; call < 6 && in.Pos < in.Size; ++call) {
        const uint8_t pick = in.U8();
        const DISPID id = pick < 240 ? DISPID(pick % 7) : DISPID(in.I32());
        const WORD flags = WORD(in.U8() & 0x0F);
        const UINT cArgs = in.U8() % 4;
        const bool namedPut = cArgs > 0 && (in.U8() & 1);

        LONG block = 0;
        obj->get_SamplesPerBlock(&block);
        std::vector<float> samples(block > 0 && block <= 4096 ? size_t(block) : 1);
        for (auto& s : samples) s = float(int8_t(in.U8())) * 1.0e6f;

        std::vector<VARIANT> args(cArgs);
        std::vector<SAFEARRAY*> arrays;
        VARIANT inner;
        VariantInit(&inner);
        for (UINT i = 0; i < cArgs; ++i) {
            VARIANT& v = args[i];
            VariantInit(&v);
            switch (in.U8() % 9) {
            case 0: v.vt = VT_I4; v.lVal = Setting(in); break;
            case 1: v.vt = VT_I2; v.iVal = SHORT(Setting(in)); break;
            case 2: v.vt = VT_R8; v.dblVal = double(Setting(in)) + in.U8() / 256.0; break;
            case 3: {
                static const char16_t* kTexts[] = {u"256", u" 12000 ", u"1e3", u"x", u"", u"/nonexistent.ini"};
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocString(kTexts[in.U8() % 6]);
                break;
            }
            case 4: v.vt = VARTYPE(VT_BYREF | VT_R4); v.pfltVal = samples.data(); break;
            case 5:
            case 6: {
                // A float array by reference, sometimes the right length, sometimes not.
                const ULONG n = (in.U8() & 1) ? ULONG(samples.size()) : ULONG(in.U8() % 5);
                SAFEARRAY* psa = SafeArrayCreateVector(VT_R4, 0, n);
                if (!psa) break;
                arrays.push_back(psa);
                void* p = nullptr;
                if (SUCCEEDED(SafeArrayAccessData(psa, &p))) {
                    std::memcpy(p, samples.data(), sizeof(float) * std::min<size_t>(n, samples.size()));
                    SafeArrayUnaccessData(psa);
                }
                if (in.U8() & 1) {
                    v.vt = VARTYPE(VT_BYREF | VT_ARRAY | VT_R4);
                    v.pparray = &arrays.back();
                } else {
                    inner.vt = VARTYPE(VT_ARRAY | VT_R4);
                    inner.parray = psa;
                    v.vt = VARTYPE(VT_BYREF | VT_VARIANT);
                    v.pvarVal = &inner;
                }
                break;
            }
            case 7: v.vt = VT_BOOL; v.boolVal = (in.U8() & 1) ? VARIANT_TRUE : VARIANT_FALSE; break;
            default: v.vt = VT_EMPTY; break;
            }
        }
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{cArgs ? args.data() : nullptr, namedPut ? &named : nullptr, cArgs, namedPut ? 1u : 0u};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO excep{};
        UINT argErr = 0xFFFFFFFF;
        const HRESULT hr = obj->Invoke(id, IID_NULL, 0, flags, &params, (in.U8() & 1) ? &result : nullptr,
                                       (in.U8() & 1) ? &excep : nullptr, &argErr);
        if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && argErr != 0xFFFFFFFF && argErr >= cArgs)
            std::abort();
        if (SUCCEEDED(hr) && id == DISPID(5)) {
            if (!AllFinite(samples.data(), samples.size())) std::abort();
            for (SAFEARRAY* psa : arrays) {
                void* p = nullptr;
                if (SUCCEEDED(SafeArrayAccessData(psa, &p))) {
                    const bool ok = AllFinite(static_cast<float*>(p), psa->rgsabound[0].cElements);
                    SafeArrayUnaccessData(psa);
                    if (!ok) std::abort();
                }
            }
        }
        VariantClear(&result);
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        IErrorInfo* left = nullptr;
        if (GetErrorInfo(0, &left) == S_OK && left) left->Release();
        for (auto& v : args)
            if (!(v.vt & VT_BYREF)) VariantClear(&v);
        for (SAFEARRAY* psa : arrays) SafeArrayDestroy(psa);
    }
    if (obj->Release() != 0) std::abort();
    if (SonvarTestObjectCount() != 0) std::abort();
    return 0;
}
