#include "server/SonvarizerImpl.h"

#include <cstring>
#include <string>

#include "SND/Sonvaral.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "server/VoiceProfile.h"
#include "platform/WideText.h"

namespace {

constexpr DISPID DISPID_Process = 5;

// The file name as the narrow code page spells it; a null BSTR is the empty name.
std::string FileNameFromBstr(BSTR AText) { return Utf16ToAnsi(BstrView(AText)); }

// What a failing member left for the thread, moved into AExcepInfo as DispInvoke does.
void FillExcepInfo(EXCEPINFO* AExcepInfo, HRESULT AResult) {
    std::memset(AExcepInfo, 0, sizeof *AExcepInfo);
    AExcepInfo->scode = AResult;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        info->GetSource(&AExcepInfo->bstrSource);
        info->GetDescription(&AExcepInfo->bstrDescription);
        info->GetHelpFile(&AExcepInfo->bstrHelpFile);
        DWORD context = 0;
        info->GetHelpContext(&context);
        AExcepInfo->dwHelpContext = context;
        info->Release();
    }
}

}  // namespace

TSonvarizerX::TSonvarizerX(TComObjectFactory& AFactory, IUnknown* AController)
    : TAutoObject(AFactory, AController) {}

TSonvarizerX::~TSonvarizerX() {
    // The engine goes first, then the base takes the object out of the server's count.
    FEngine.reset();
}

void TSonvarizerX::Initialize() {
    TAutoObject::Initialize();
    FEngine = std::make_unique<TSonvarizer>(nullptr);
    FOutputGain = 1.0f;
}

HRESULT TSonvarizerX::get_SamplesPerSecond(LONG* Value) {
    if (!Value) return BadPointerResult();
    try {
        *Value = FEngine->SamplesPerSec();
        return S_OK;
    } catch (...) {
        return SafeCallException();
    }
}

HRESULT TSonvarizerX::put_SamplesPerSecond(LONG Value) {
    try {
        FEngine->SetSamplesPerSec(Value);
        return S_OK;
    } catch (...) {
        return SafeCallException();
    }
}

HRESULT TSonvarizerX::get_SamplesPerBlock(LONG* Value) {
    if (!Value) return BadPointerResult();
    try {
        *Value = FEngine->DataBlockSize();
        return S_OK;
    } catch (...) {
        return SafeCallException();
    }
}

HRESULT TSonvarizerX::put_SamplesPerBlock(LONG Value) {
    try {
        FEngine->SetDataBlockSize(Value);
        return S_OK;
    } catch (...) {
        return SafeCallException();
    }
}

HRESULT TSonvarizerX::LoadProfile(BSTR AFileName) {
    try {
        LoadVoiceProfile(*FEngine, FileNameFromBstr(AFileName), FOutputGain);
        return S_OK;
    } catch (...) {
        return SafeCallException();
    }
}

HRESULT TSonvarizerX::Reset() {
    try {
        FEngine->Reset();
        return S_OK;
    } catch (...) {
        return SafeCallException();
    }
}

HRESULT TSonvarizerX::Process(float* AData) {
    if (!AData) return BadPointerResult();
    try {
        if (FEngine->DataBlockSize() <= 0) throw ERangeError();
        // In place through the real-time entry point, without a copy or an allocation: it reads
        // and writes exactly DataBlockSize floats, and writes them only once the block has gone
        // through, so a failure leaves the caller's buffer as it was.
        FEngine->ProcessBlockInto(AData, AData);
        return S_OK;
    } catch (...) {
        return SafeCallException();
    }
}

HRESULT TSonvarizerX::Invoke(DISPID ADispID, REFIID AIID, LCID ALocale, WORD AFlags, DISPPARAMS* AParams,
                             VARIANT* AResult, EXCEPINFO* AExcepInfo, UINT* AArgErr) {
    // Only what the type information would take as a call of the method: a property write goes on
    // as PUT|PUTREF alone, and flags it does not know are its to refuse.
    const bool methodCall = (AFlags & DISPATCH_METHOD) && (AFlags & ~(DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0;
    if (ADispID == DISPID_Process && methodCall && AParams && AParams->cArgs == 1 && AParams->rgvarg) {
        const VARIANT& arg = AParams->rgvarg[0];
        // The array by reference, either directly or in a variant passed by reference (as
        // scripting hosts pass their variables).
        const VARIANT* inner = arg.vt == (VT_BYREF | VT_VARIANT) ? arg.pvarVal : nullptr;
        SAFEARRAY* const* byRef = nullptr;
        if (arg.vt == (VT_BYREF | VT_ARRAY | VT_R4)) byRef = arg.pparray;
        else if (inner && inner->vt == (VT_ARRAY | VT_R4)) byRef = &inner->parray;
        else if (inner && inner->vt == (VT_BYREF | VT_ARRAY | VT_R4)) byRef = inner->pparray;
        if (byRef || arg.vt == (VT_BYREF | VT_ARRAY | VT_R4)) {
            if (AParams->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
            return InvokeProcessArray(byRef ? *byRef : nullptr, AResult, AExcepInfo, AArgErr);
        }
        // Any other argument would reach Process as a pointer to one float.
        if (FEngine->DataBlockSize() != 1) {
            if (AArgErr) *AArgErr = 0;
            return DISP_E_TYPEMISMATCH;
        }
    }
    return TAutoObject::Invoke(ADispID, AIID, ALocale, AFlags, AParams, AResult, AExcepInfo, AArgErr);
}

HRESULT TSonvarizerX::InvokeProcessArray(SAFEARRAY* AArray, VARIANT* AResult, EXCEPINFO* AExcepInfo,
                                         UINT* AArgErr) {
    VARTYPE vt = VT_EMPTY;
    LONG lower = 0, upper = -1;
    const bool shapeOk = AArray && SafeArrayGetDim(AArray) == 1 && SUCCEEDED(SafeArrayGetVartype(AArray, &vt)) &&
                         vt == VT_R4 && SafeArrayGetElemsize(AArray) == sizeof(float) &&
                         SUCCEEDED(SafeArrayGetLBound(AArray, 1, &lower)) &&
                         SUCCEEDED(SafeArrayGetUBound(AArray, 1, &upper)) &&
                         int64_t(upper) - lower + 1 == FEngine->DataBlockSize();
    if (!shapeOk) {
        if (AArgErr) *AArgErr = 0;
        return DISP_E_TYPEMISMATCH;
    }
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(AArray, &data)) || !data) {
        if (AArgErr) *AArgErr = 0;
        return DISP_E_TYPEMISMATCH;
    }
    const HRESULT hr = Process(static_cast<float*>(data));
    SafeArrayUnaccessData(AArray);
    if (AResult) VariantInit(AResult);
    if (SUCCEEDED(hr)) return S_OK;
    if (!AExcepInfo) return hr;
    FillExcepInfo(AExcepInfo, hr);
    return DISP_E_EXCEPTION;
}
