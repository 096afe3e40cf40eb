// The real-time entry point allocates nothing once a block with the current settings has run.
// This executable counts every operator new of its thread.
#include "SND/Sonvaral.h"

#include <gtest/gtest.h>

#include "tests/AllocationCounter.h"

#include <random>
#include <vector>

TEST(SonvarizerRealTime, NoAllocationAfterTheFirstBlock) {
    testalloc::GCounting = true;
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
        const long before = testalloc::GAllocations.load();
        for (int k = 0; k < 50; ++k) {
            for (float& v : buf) v = k % 10 < 7 ? d(gen) : 0.0f;
            e.ProcessBlockInto(buf.data(), buf.data());
            if (k == 20) e.Reset();
        }
        EXPECT_GT(before, 0) << "the counter sees the engine's own allocations";
        EXPECT_EQ(testalloc::GAllocations.load(), before) << "clipper " << c.clipper << " equalizer " << c.equalizer;
    }
}
