// The real-time entry point allocates nothing once a block with the current settings has run.
// This executable counts every operator new of the process.
#include "SND/Sonvaral.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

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

TEST(SonvarizerRealTime, NoAllocationAfterTheFirstBlock) {
    struct Case { bool clipper, equalizer; int32_t b; } cases[] = {{false, true, 128}, {true, true, 128}, {true, false, 77}, {false, false, 128}};
    for (auto c : cases) {
        TSonvarizer e(nullptr);
        e.FClipperEnabled = c.clipper;
        e.FEqualizerEnabled = c.equalizer;
        e.SetDataBlockSize(c.b);
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> d(-1e8f, 1e8f);
        std::vector<float> buf(size_t(c.b));
        for (float& v : buf) v = d(gen);
        e.ProcessBlockInto(buf.data(), buf.data());  // sizes the buffers
        e.Reset();                                   // keeps their capacity
        const long before = Allocations.load();
        for (int k = 0; k < 50; ++k) {
            for (float& v : buf) v = k % 10 < 7 ? d(gen) : 0.0f;
            e.ProcessBlockInto(buf.data(), buf.data());
            if (k == 20) e.Reset();
        }
        EXPECT_GT(before, 0) << "the counter sees the engine's own allocations";
        EXPECT_EQ(Allocations.load(), before) << "clipper " << c.clipper << " equalizer " << c.equalizer;
    }
}
