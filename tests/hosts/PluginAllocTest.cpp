// Counts heap allocations inside the plugins' run() by interposing the allocator of this
// process: the plugins, dlopened here, resolve malloc and operator new to the counter's definitions.
// Only the test's own thread counts, so the plugins' workers may allocate as they rebuild.
#include <gtest/gtest.h>

#include "tests/AllocationCounter.h"

#include <cmath>
#include <memory>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "LadspaTestHost.h"
#include "Lv2TestHost.h"

using testalloc::GAllocations;
using testalloc::GCounting;

using namespace testladspa;

TEST(PluginAlloc, LadspaRunAllocatesNothingAfterTheFirstCall) {
    if (!testalloc::CountsMalloc) GTEST_SKIP() << "the sanitizer replaces the allocator";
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

// A control changes every few calls, each kind in turn, while the worker rebuilds beside the
// audio thread. ARun(i, frames) makes the i-th call; AChange(k) sets the k-th change.
template <typename TRunCall, typename TChange, typename TLatency>
void ChangeControlsWhileRunning(TRunCall ARun, TChange AChange, TLatency ALatency) {
    GAllocations = 0;
    int latencyChanges = 0;
    float lastLatency = ALatency();
    for (int call = 0; call < 400; ++call) {
        if (call % 10 == 5) AChange(call / 10);
        const uint32_t frames = uint32_t(call % 3 == 0 ? 64 : 300);
        GCounting = true;
        ARun(call, frames);
        GCounting = false;
        if (ALatency() != lastLatency) ++latencyChanges, lastLatency = ALatency();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_EQ(GAllocations.load(), 0);
    // The changes came through: the dynamics switch toggles the latency the plugin reports.
    EXPECT_GE(latencyChanges, 4);
}

// The LADSPA descriptor claims hard real-time capability, which holds only because run()
// allocates nothing even when a control has changed.
TEST(PluginAlloc, LadspaRunAllocatesNothingWhileControlsChange) {
    if (!testalloc::CountsMalloc) GTEST_SKIP() << "the sanitizer replaces the allocator";
    TPluginLibrary lib;
    const LADSPA_Descriptor* d = lib.Descriptor();
    EXPECT_TRUE(LADSPA_IS_HARD_RT_CAPABLE(d->Properties));
    TInstance inst(lib, 48000);
    inst.Activate();
    std::vector<float> x(300), y(300);
    for (size_t n = 0; n < x.size(); ++n) x[n] = float(0.3 * std::sin(0.05 * double(n)));
    d->connect_port(inst.Handle(), lib.Port("Input"), x.data());
    d->connect_port(inst.Handle(), lib.Port("Output"), y.data());
    const char* ports[] = {"Band3", "Clipper", "CutoffLo", "Bypass", "Equalizer", "Compression"};
    ChangeControlsWhileRunning([&](int, uint32_t n) { d->run(inst.Handle(), n); },
                               [&](int k) {
                                   const char* port = ports[k % std::size(ports)];
                                   const bool odd = (k / int(std::size(ports))) % 2;
                                   const float value = std::string(port) == "Band3" ? (odd ? -12.0f : 12.0f)
                                                       : std::string(port) == "CutoffLo" ? (odd ? 300.0f : 700.0f)
                                                       : std::string(port) == "Compression" ? (odd ? 1.0f : 3.0f)
                                                       : std::string(port) == "Equalizer" ? 1.0f
                                                                                          : (odd ? 0.0f : 1.0f);
                                   inst.Set(port, value);
                               },
                               [&] { return inst.Get("latency"); });
}

// The LV2 plugin, with the host's worker (work runs between cycles, uncounted; its response is
// delivered in the audio context and counted) and with its own thread.
TEST(PluginAlloc, Lv2RunAllocatesNothingWhileControlsChange) {
    if (!testalloc::CountsMalloc) GTEST_SKIP() << "the sanitizer replaces the allocator";
    std::ifstream ttl(testlv2::BundleDir() + "/sonvar.ttl");
    std::stringstream text;
    text << ttl.rdbuf();
    EXPECT_NE(text.str().find("lv2:hardRTCapable"), std::string::npos);
    testlv2::TLv2Library lib;
    for (bool hostWorker : {true, false}) {
        SCOPED_TRACE(hostWorker ? "host worker" : "own thread");
        testlv2::TLv2Instance inst(lib, 48000, hostWorker);
        inst.Activate();
        std::vector<float> x(300), y(300);
        for (size_t n = 0; n < x.size(); ++n) x[n] = float(0.3 * std::sin(0.05 * double(n)));
        ChangeControlsWhileRunning(
            [&](int, uint32_t n) {
                inst.DeliverResponses();
                inst.RunOnce(x.data(), y.data(), n);
                GCounting = false;
                inst.DoWork();
            },
            [&](int k) {
                switch (k % 3) {
                    case 0: inst.Control(testlv2::Band3) = (k / 3) % 2 ? -12.0f : 12.0f; break;
                    case 1: inst.Control(testlv2::Clipper) = (k / 3) % 2 ? 0.0f : 1.0f; break;
                    default: inst.Control(testlv2::Enabled) = (k / 3) % 2 ? 1.0f : 0.0f; break;
                }
            },
            [&] { return inst.Control(testlv2::Latency); });
    }
}
