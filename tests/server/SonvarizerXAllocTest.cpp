// Early-bound Process allocates nothing once a block with the current settings has run: it
// filters through the engine's real-time entry point. This executable counts every operator new of its thread.
#include <gtest/gtest.h>

#include "tests/AllocationCounter.h"

#include <vector>

#include "server/Sonvar_TLB.h"
#include "tests/server/SonvarTestShim.h"


TEST(SonvarizerXRealTime, ProcessAllocatesNothingAfterTheFirstBlock) {
    testalloc::GCounting = true;
    ISonvarizerX* x = static_cast<ISonvarizerX*>(SonvarTestCreateObject());
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->put_SamplesPerBlock(256), S_OK);
    std::vector<float> block(256);
    for (size_t i = 0; i < block.size(); ++i) block[i] = float((i * 7919) % 2001) - 1000.0f;
    ASSERT_EQ(x->Process(block.data()), S_OK);
    const long before = testalloc::GAllocations.load();
    for (int k = 0; k < 20; ++k) ASSERT_EQ(x->Process(block.data()), S_OK);
    EXPECT_EQ(testalloc::GAllocations.load() - before, 0);
    x->Release();
}
