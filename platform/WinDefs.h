// Platform macros shared by every header that crosses a binary boundary. On Linux the calling
// convention of 32-bit Windows (stdcall) has no meaning, so the convention macros are empty; the
// export macro is the one way a symbol leaves a shared object built with -fvisibility=hidden.
// This is the only header that knows about the platform; the others use these macros.
#ifndef SONVAR_PLATFORM_WINDEFS_H
#define SONVAR_PLATFORM_WINDEFS_H

#define SONVAR_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define SONVAR_EXTERN_C extern "C"
#define SONVAR_BEGIN_C extern "C" {
#define SONVAR_END_C }
#else
#define SONVAR_EXTERN_C extern
#define SONVAR_BEGIN_C
#define SONVAR_END_C
#endif

// Calling conventions: the platform's C convention on Linux.
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define WINAPI
#define CALLBACK

// Declares an exported OLE service function with C linkage: STDAPI Foo(...) returns HRESULT.
#define WINOLEAPI SONVAR_EXTERN_C SONVAR_EXPORT HRESULT STDAPICALLTYPE
#define WINOLEAPI_(type) SONVAR_EXTERN_C SONVAR_EXPORT type STDAPICALLTYPE
#define STDAPI SONVAR_EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) SONVAR_EXTERN_C type STDAPICALLTYPE

#ifdef __cplusplus
// Interface members: pure virtual, HRESULT unless stated.
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name
#define PURE = 0
#endif

#endif
