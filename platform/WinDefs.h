// Platform macros shared by every header that crosses a binary boundary, and the one place that
// decides which platform a build is for. On Windows the system's own headers declare the COM,
// OLE, registry and module services, so the service headers of platform/ defer to them (each
// has one SONVAR_OS_WINDOWS branch that includes nothing but this file); on Linux those headers
// declare our stand-ins, the calling convention of 32-bit Windows (stdcall) has no meaning and
// the convention macros are empty, and the export macro is the one way a symbol leaves a shared
// object built with -fvisibility=hidden.
#ifndef SONVAR_PLATFORM_WINDEFS_H
#define SONVAR_PLATFORM_WINDEFS_H

#ifdef __cplusplus
#define SONVAR_EXTERN_C extern "C"
#define SONVAR_BEGIN_C extern "C" {
#define SONVAR_END_C }
#else
#define SONVAR_EXTERN_C extern
#define SONVAR_BEGIN_C
#define SONVAR_END_C
#endif

#if defined(_WIN32)
#define SONVAR_OS_WINDOWS 1

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <ocidl.h>

// Exports are named by the module's .def file, with their ordinals.
#define SONVAR_EXPORT
// Folder separators of a path.
#define SONVAR_PATH_SEPARATORS "\\/"

#else

#define SONVAR_EXPORT __attribute__((visibility("default")))
#define SONVAR_PATH_SEPARATORS "/"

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

#endif
