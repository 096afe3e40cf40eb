// Counts heap allocations in the stages' Process by interposing this process's allocator;
// speexdsp, a shared library, resolves malloc and calloc to the counter's definitions too.
#include <gtest/gtest.h>

#include "tests/AllocationCounter.h"

#include <vector>

#include "StageSignals.h"
#include "hosts/stages/VoiceStages.h"

using testalloc::GAllocations;
using testalloc::GCounting;

using namespace stagetest;

// Blocks of every awkward length, with the settings a live host changes between them: none of
// it may reach the heap once the stages are made.
TEST(StagesAlloc, ProcessAndSettingsAllocateNothing) {
    if (!testalloc::CountsMalloc) GTEST_SKIP() << "the sanitizer replaces the allocator";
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
