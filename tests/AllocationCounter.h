// Counts heap allocations by interposing this process's allocator: every operator new and, outside
// AddressSanitizer (which owns malloc then), malloc and its kin, which shared libraries loaded into
// the process (plugins, speexdsp) resolve to as well. Only a thread that has switched counting on
// is counted, so workers may allocate freely while the thread under test is watched.
// Include this in exactly one source file of a test program: it defines the allocator.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define SONVAR_COUNTS_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SONVAR_COUNTS_MALLOC 0
#endif
#endif
#ifndef SONVAR_COUNTS_MALLOC
#define SONVAR_COUNTS_MALLOC 1
#endif

namespace testalloc {

// False under AddressSanitizer: operator new is still counted there, malloc is not.
inline constexpr bool CountsMalloc = SONVAR_COUNTS_MALLOC;

inline thread_local bool GCounting = false;
inline std::atomic<long> GAllocations{0};

inline void Note() noexcept {
    if (GCounting) GAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace testalloc

#if SONVAR_COUNTS_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

__attribute__((visibility("default"))) void* malloc(size_t n) {
    testalloc::Note();
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(size_t n, size_t m) {
    testalloc::Note();
    return __libc_calloc(n, m);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
    testalloc::Note();
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t a, size_t n) {
    testalloc::Note();
    return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** p, size_t a, size_t n) {
    testalloc::Note();
    *p = __libc_memalign(a, n);
    return *p ? 0 : ENOMEM;
}
__attribute__((visibility("default"))) void free(void* p) { __libc_free(p); }
}

namespace testalloc {
inline void* RawAlloc(size_t n) noexcept { return __libc_malloc(n ? n : 1); }
inline void* RawAligned(size_t a, size_t n) noexcept { return __libc_memalign(a, n ? n : 1); }
inline void RawFree(void* p) noexcept { __libc_free(p); }
}  // namespace testalloc
#else
namespace testalloc {
inline void* RawAlloc(size_t n) noexcept { return std::malloc(n ? n : 1); }
inline void* RawAligned(size_t a, size_t n) noexcept { return std::aligned_alloc(a, (n + a - 1) / a * a); }
inline void RawFree(void* p) noexcept { std::free(p); }
}  // namespace testalloc
#endif

__attribute__((visibility("default"))) void* operator new(size_t n) {
    testalloc::Note();
    if (void* p = testalloc::RawAlloc(n)) return p;
    throw std::bad_alloc();
}
__attribute__((visibility("default"))) void* operator new[](size_t n) { return operator new(n); }
__attribute__((visibility("default"))) void* operator new(size_t n, std::align_val_t a) {
    testalloc::Note();
    if (void* p = testalloc::RawAligned(size_t(a), n)) return p;
    throw std::bad_alloc();
}
__attribute__((visibility("default"))) void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
__attribute__((visibility("default"))) void* operator new(size_t n, const std::nothrow_t&) noexcept {
    testalloc::Note();
    return testalloc::RawAlloc(n);
}
__attribute__((visibility("default"))) void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
__attribute__((visibility("default"))) void operator delete(void* p) noexcept { testalloc::RawFree(p); }
__attribute__((visibility("default"))) void operator delete[](void* p) noexcept { testalloc::RawFree(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t) noexcept { testalloc::RawFree(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, size_t) noexcept { testalloc::RawFree(p); }
__attribute__((visibility("default"))) void operator delete(void* p, std::align_val_t) noexcept { testalloc::RawFree(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, std::align_val_t) noexcept { testalloc::RawFree(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t, std::align_val_t) noexcept {
    testalloc::RawFree(p);
}
__attribute__((visibility("default"))) void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    testalloc::RawFree(p);
}
