// Early-bound Process allocates nothing once a block with the current settings has run: it
// filters through the engine's real-time entry point. This executable counts every operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "server/Sonvar_TLB.h"
#include "tests/server/SonvarTestShim.h"

namespace {
std::atomic<long> Allocations{0};
}

void* operator new(size_t n) {
    ++Allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    ++Allocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

TEST(SonvarizerXRealTime, ProcessAllocatesNothingAfterTheFirstBlock) {
    ISonvarizerX* x = static_cast<ISonvarizerX*>(SonvarTestCreateObject());
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->put_SamplesPerBlock(256), S_OK);
    std::vector<float> block(256);
    for (size_t i = 0; i < block.size(); ++i) block[i] = float((i * 7919) % 2001) - 1000.0f;
    ASSERT_EQ(x->Process(block.data()), S_OK);
    const long before = Allocations.load();
    for (int k = 0; k < 20; ++k) ASSERT_EQ(x->Process(block.data()), S_OK);
    EXPECT_EQ(Allocations.load() - before, 0);
    x->Release();
}
