// Counts heap allocations in the stages' Process by interposing this process's allocator;
// speexdsp, a shared library, resolves malloc and calloc to the definitions below too.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "StageSignals.h"
#include "hosts/stages/VoiceStages.h"

#if defined(__SANITIZE_ADDRESS__)
#define SONVAR_COUNTING 0  // the sanitizer owns the allocator
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SONVAR_COUNTING 0
#endif
#endif
#ifndef SONVAR_COUNTING
#define SONVAR_COUNTING 1
#endif

namespace {
std::atomic<bool> GCounting{false};
std::atomic<long> GAllocations{0};
void Note() {
    if (GCounting.load(std::memory_order_relaxed)) GAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if SONVAR_COUNTING
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

__attribute__((visibility("default"))) void* malloc(size_t n) {
    Note();
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(size_t n, size_t m) {
    Note();
    return __libc_calloc(n, m);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
    Note();
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t a, size_t n) {
    Note();
    return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** p, size_t a, size_t n) {
    Note();
    *p = __libc_memalign(a, n);
    return *p ? 0 : ENOMEM;
}
__attribute__((visibility("default"))) void free(void* p) { __libc_free(p); }
}

__attribute__((visibility("default"))) void* operator new(size_t n) {
    Note();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((visibility("default"))) void* operator new(size_t n, std::align_val_t a) {
    Note();
    if (void* p = __libc_memalign(size_t(a), n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((visibility("default"))) void* operator new[](size_t n) {
    Note();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((visibility("default"))) void* operator new[](size_t n, std::align_val_t a) {
    Note();
    if (void* p = __libc_memalign(size_t(a), n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((visibility("default"))) void operator delete(void* p) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
#endif

using namespace stagetest;

// Blocks of every awkward length, with the settings a live host changes between them: none of
// it may reach the heap once the stages are made.
TEST(StagesAlloc, ProcessAndSettingsAllocateNothing) {
    if (!SONVAR_COUNTING) GTEST_SKIP() << "the sanitizer replaces the allocator";
    GAllocations = 0;
    GCounting = true;
    auto stages = std::make_unique<TVoiceStages>(48000, true);  // speexdsp's own allocations count too
    GCounting = false;
    ASSERT_GT(GAllocations.load(), 0);

    std::vector<float> x = Syllables(48000, 3.0, -8.0);
    AddTone(x, 48000, 60.0, FromDbfs(-40.0));
    const int32_t lengths[] = {1, 7, 239, 240, 241, 4096, 3, 8192, 64};
    TStageSettings settings[3];
    settings[0].Denoise = true;
    settings[0].Hum = THumStage::Auto;
    settings[1].Denoise = false;
    settings[1].Hum = 50;
    settings[2].Denoise = true;
    settings[2].DepthDb = -30;
    settings[2].Hum = 60;
    GAllocations = 0;
    GCounting = true;
    size_t pos = 0;
    for (int call = 0; call < 600; ++call) {
        if (call % 200 == 0) stages->Apply(settings[call / 200], 7000.0);
        const int32_t n = lengths[call % std::size(lengths)];
        if (pos + size_t(n) > x.size()) pos = 0;
        stages->Process(x.data() + pos, n);
        pos += size_t(n);
    }
    GCounting = false;
    EXPECT_EQ(GAllocations.load(), 0);
}
