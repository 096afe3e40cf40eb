// Type information in memory: ITypeLib and ITypeInfo over a TypeLibDesc, the dispatch helpers
// built on them, and the built-in description of the OLE automation library (stdole2.tlb 2.0:
// IUnknown, IDispatch) that a dual interface's base resolves to.
//
// A library made here owns a copy of its description; it and its type infos live until the last
// reference to any of them is released (a type info holds its library). Everything is read-only
// after creation, so the objects may be used from any thread.
#ifndef SONVAR_PLATFORM_TYPELIB_H
#define SONVAR_PLATFORM_TYPELIB_H

#include "platform/ComTypes.h"

#if !SONVAR_OS_WINDOWS  // Windows declares these itself (platform/WinDefs.h)

#ifdef __cplusplus
struct TypeLibDesc;
#else
typedef struct TypeLibDesc TypeLibDesc;
#endif

SONVAR_BEGIN_C

// Builds an ITypeLib over a copy of *desc. A dual interface has two views there, as the system's
// reader gives them: the library lists its dispatch view (TKIND_DISPATCH, every member of the
// table as FUNC_DISPATCH), to which references and GetTypeInfoOfGuid lead; its interface view,
// the description as written, is behind GetRefTypeOfImplType(-1) of the dispatch view. E_POINTER for null arguments, E_INVALIDARG when the
// description is inconsistent (a reference to a type or import that does not exist, a base
// interface that is not an interface, a duplicate member id), E_OUTOFMEMORY.
SONVAR_EXPORT HRESULT CreateTypeLibFromDesc(/*in*/ const TypeLibDesc* desc, /*out*/ ITypeLib** pptlib);

// The built-in OLE automation library (LIBID_stdole, 2.0): IUnknown and IDispatch. One
// reference for the caller.
SONVAR_EXPORT HRESULT GetStdOleTypeLib(/*out*/ ITypeLib** pptlib);

// GetIDsOfNames of ptinfo: the first name is a member (matched without regard to case), the
// others its parameters (their DISPIDs are their positions). Unknown names get DISPID_UNKNOWN
// and the result DISP_E_UNKNOWNNAME.
SONVAR_EXPORT HRESULT DispGetIDsOfNames(/*in*/ ITypeInfo* ptinfo, /*in*/ OLECHAR** rgszNames, UINT cNames,
                                        /*out*/ DISPID* rgdispid);
// ptinfo->Invoke(_this, ...): _this is the interface whose table ptinfo describes.
SONVAR_EXPORT HRESULT DispInvoke(/*in*/ void* _this, /*in*/ ITypeInfo* ptinfo, DISPID dispidMember,
                                 WORD wFlags, /*in,out*/ DISPPARAMS* pparams, /*out*/ VARIANT* pvarResult,
                                 /*out*/ EXCEPINFO* pexcepinfo, /*out*/ UINT* puArgErr);

SONVAR_END_C

#endif

#endif
