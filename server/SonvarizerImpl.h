// TSonvarizerX: the automation object a host sees. It owns one engine for its whole life and turns
// each ISonvarizerX call into one engine operation; no failure leaves a member as an exception.
// Apartment model: called only on the thread that created it, so it takes no lock.
#pragma once

#include <memory>

#include "platform/ComObj.h"
#include "server/Sonvar_TLB.h"

class TSonvarizer;

class TSonvarizerX : public TAutoObject<ISonvarizerX, IID_ISonvarizerX> {
public:
    TSonvarizerX(TComObjectFactory& AFactory, IUnknown* AController);
    ~TSonvarizerX() override;

    // Base initialization first (binds the dispatch type information), then a new engine with no
    // owner and its defaults, then an output gain of 1.0.
    void Initialize() override;

    // ISonvarizerX. A null Value or AData answers E_UNEXPECTED with no error information.
    HRESULT STDMETHODCALLTYPE get_SamplesPerSecond(/*out*/ LONG* Value) override;
    HRESULT STDMETHODCALLTYPE put_SamplesPerSecond(/*in*/ LONG Value) override;
    HRESULT STDMETHODCALLTYPE get_SamplesPerBlock(/*out*/ LONG* Value) override;
    HRESULT STDMETHODCALLTYPE put_SamplesPerBlock(/*in*/ LONG Value) override;
    // A null AFileName is the empty name.
    HRESULT STDMETHODCALLTYPE LoadProfile(/*in*/ BSTR AFileName) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    // Filters SamplesPerBlock floats at AData in place; AData is written only after the engine
    // returned, so a failure leaves it as it was.
    HRESULT STDMETHODCALLTYPE Process(/*in,out*/ float* AData) override;

    // Late-bound Process is refused for a float reference unless SamplesPerBlock is 1 (the type
    // information describes one float, the object would touch a whole block); a one-dimensional
    // VT_R4 SAFEARRAY passed by reference (directly, or in a variant passed by reference),
    // SamplesPerBlock long, is filtered in place instead.
    // Everything else goes to the type information's Invoke.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID ADispID, REFIID AIID, LCID ALocale, WORD AFlags,
                                     DISPPARAMS* AParams, VARIANT* AResult, EXCEPINFO* AExcepInfo,
                                     UINT* AArgErr) override;

    TSonvarizer* Engine() const noexcept { return FEngine.get(); }
    float OutputGain() const noexcept { return FOutputGain; }

private:
    HRESULT InvokeProcessArray(SAFEARRAY* AArray, VARIANT* AResult, EXCEPINFO* AExcepInfo, UINT* AArgErr);

    std::unique_ptr<TSonvarizer> FEngine;
    float FOutputGain = 1.0f;
};
