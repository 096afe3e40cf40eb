// Declarations of the type library Sonvar 1.0: its three GUIDs, the dual interface ISonvarizerX
// and the library's description, from which the in-memory type information and the compiled
// type library are both built.
#pragma once

#include "platform/ComTypes.h"
#include "platform/TypeLibDesc.h"

// Fixed once; the type library, the code and the registry entries all carry these values.
inline constexpr GUID LIBID_Sonvar = {0x8683D9BC, 0x5220, 0x44F1, {0xA4, 0x58, 0xCB, 0xE2, 0xE4, 0x82, 0x7E, 0xC2}};
inline constexpr GUID IID_ISonvarizerX = {0x392DA2A7, 0xA9BD, 0x42C9, {0x95, 0x31, 0x80, 0x6A, 0xCF, 0x1D, 0x1B, 0x6E}};
inline constexpr GUID CLSID_SonvarizerX = {0xD0A84CD5, 0x74FE, 0x4287, {0xBD, 0xD1, 0x32, 0xF4, 0xCE, 0x3F, 0x8E, 0x05}};

inline constexpr WORD Sonvar_MajorVersion = 1;
inline constexpr WORD Sonvar_MinorVersion = 0;

// Dual interface: slots 0..2 are IUnknown's, 3..6 IDispatch's, 7..13 the members below, in this
// order. Every member returns an HRESULT and lets no failure escape.
struct ISonvarizerX : IDispatch {
    /* 7, DISPID 1 */ virtual HRESULT STDMETHODCALLTYPE get_SamplesPerSecond(/*out*/ LONG* Value) = 0;
    /* 8, DISPID 1 */ virtual HRESULT STDMETHODCALLTYPE put_SamplesPerSecond(/*in*/ LONG Value) = 0;
    /* 9, DISPID 2 */ virtual HRESULT STDMETHODCALLTYPE get_SamplesPerBlock(/*out*/ LONG* Value) = 0;
    /* 10, DISPID 2 */ virtual HRESULT STDMETHODCALLTYPE put_SamplesPerBlock(/*in*/ LONG Value) = 0;
    /* 11, DISPID 3 */ virtual HRESULT STDMETHODCALLTYPE LoadProfile(/*in*/ BSTR AFileName) = 0;
    /* 12, DISPID 4 */ virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    // AData addresses SamplesPerBlock floats, filtered in place; its length is the caller's to
    // guarantee.
    /* 13, DISPID 5 */ virtual HRESULT STDMETHODCALLTYPE Process(/*in,out*/ float* AData) = 0;
};

// The description of library Sonvar: attributes, the interface ISonvarizerX and the coclass
// SonvarizerX with its one default interface.
const TTypeLibDesc& SonvarTypeLibDesc();
