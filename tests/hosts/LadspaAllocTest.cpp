// Counts heap allocations inside the plugin's run() by interposing the allocator of this
// process: the plugin, dlopened here, resolves malloc and operator new to the definitions below.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "LadspaTestHost.h"

#if defined(__SANITIZE_ADDRESS__)
#define SONVAR_COUNTING 0  // the sanitizer owns the allocator; its own build runs this suite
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
__attribute__((visibility("default"))) void* operator new[](size_t n) {
    Note();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((visibility("default"))) void* operator new(size_t n, const std::nothrow_t&) noexcept {
    Note();
    return __libc_malloc(n ? n : 1);
}
__attribute__((visibility("default"))) void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    Note();
    return __libc_malloc(n ? n : 1);
}
__attribute__((visibility("default"))) void operator delete(void* p) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
#endif

using namespace testladspa;

TEST(LadspaAlloc, RunAllocatesNothingAfterTheFirstCall) {
    if (!SONVAR_COUNTING) GTEST_SKIP() << "the sanitizer replaces the allocator";
    TPluginLibrary lib;
    // The counter itself must see allocations, or a zero below would prove nothing.
    GCounting = true;
    ::operator delete(::operator new(sizeof(int)));  // a call, not a new-expression: never elided
    GCounting = false;
    ASSERT_GT(GAllocations.load(), 0);

    std::vector<float> x(20000);
    for (size_t n = 0; n < x.size(); ++n) x[n] = float(0.3 * std::sin(0.05 * double(n)) + 0.01 * std::sin(0.9 * double(n)));
    for (bool clipper : {false, true}) {
        SCOPED_TRACE(clipper ? "dynamics on" : "dynamics off");
        // The plugin's own allocations reach the counter: making an engine allocates.
        GAllocations = 0;
        GCounting = true;
        auto made = std::make_unique<TInstance>(lib, 48000);
        GCounting = false;
        ASSERT_GT(GAllocations.load(), 0);
        TInstance& inst = *made;
        inst.Set("Clipper", clipper ? 1.0f : 0.0f);
        inst.Activate();
        std::vector<float> first(x.begin(), x.begin() + 1);
        inst.Run(first, [](size_t) { return 1ul; });
        // Varying lengths, from 1 frame to several engine blocks, in place and not.
        const unsigned long lengths[] = {1, 7, 256, 255, 257, 4096, 3, 1000, 8192, 64};
        std::vector<float> y(8192);
        GAllocations = 0;
        GCounting = true;
        size_t pos = 0;
        for (int call = 0; call < 400; ++call) {
            unsigned long n = lengths[call % std::size(lengths)];
            if (pos + n > x.size()) pos = 0;
            const LADSPA_Descriptor* d = lib.Descriptor();
            d->connect_port(inst.Handle(), lib.Port("Input"), x.data() + pos);
            d->connect_port(inst.Handle(), lib.Port("Output"), call % 2 ? x.data() + pos : y.data());
            if (call % 50 == 0) d->run(inst.Handle(), 0);  // a call of no frames is legal too
            d->run(inst.Handle(), n);
            pos += n;
        }
        GCounting = false;
        EXPECT_EQ(GAllocations.load(), 0);
    }
}

// The descriptor claims hard real-time capability only if run() allocates nothing even when
// a control has changed, which makes the engine rebuild its response.
TEST(LadspaAlloc, HardRealTimeFlagMatchesWhatRunDoes) {
    if (!SONVAR_COUNTING) GTEST_SKIP() << "the sanitizer replaces the allocator";
    TPluginLibrary lib;
    TInstance inst(lib, 16000);
    inst.Activate();
    std::vector<float> x(1024, 0.25f), y(1024);
    const LADSPA_Descriptor* d = lib.Descriptor();
    d->connect_port(inst.Handle(), lib.Port("Input"), x.data());
    d->connect_port(inst.Handle(), lib.Port("Output"), y.data());
    d->run(inst.Handle(), 1024);
    inst.Set("Band2", 6.0f);
    GAllocations = 0;
    GCounting = true;
    d->run(inst.Handle(), 1024);
    GCounting = false;
    const bool rebuildAllocates = GAllocations.load() > 0;
    EXPECT_EQ(LADSPA_IS_HARD_RT_CAPABLE(d->Properties) != 0, !rebuildAllocates)
        << GAllocations.load() << " allocations in the run() after a control change";
}
