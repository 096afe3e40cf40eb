// Random sequences of settings, resets and blocks: no crash, no out-of-range access (the
// sanitizer build watches), no NaN or infinity in any output, and every refusal an Exception.
#include "SND/Sonvaral.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The list must not be empty, since its size is the modulus. The caller builds the whole list
// first, so an in(...) entry advances the generator even when another value is picked.
template <typename T>
T Pick(std::mt19937& g, std::initializer_list<T> AValues) {
    return AValues.begin()[g() % AValues.size()];
}

}  // namespace

// Each seed drives one engine through 250 steps, and its state carries over from step to step,
// refused settings included, so later blocks run under whatever mix has built up. A failure can be
// replayed from its seed and step.
TEST(SonvarizerProperty, RandomSequences) {
    int processed = 0, refused = 0;
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        std::mt19937 g(seed);
        // Both ends are included: in(-40, 40) takes g() modulo 81 and adds -40.
        auto in = [&](int lo, int hi) { return lo + int(g() % uint32_t(hi - lo + 1)); };
        TSonvarizer e(nullptr);
        for (int step = 0; step < 250; ++step) {
            try {
                // Cases 0 to 9 change settings or state; the other 8 of 18 draws fall to default
                // and run a block.
                switch (g() % 18) {
                    case 0: e.SetSamplesPerSec(Pick(g, {-1, 0, 1, 67, 68, 8000, 11025, 12000, 48000, in(2, 96000)})); break;
                    case 1: e.SetDataBlockSize(Pick(g, {-3, 0, 1, 2, 3, 64, 128, 258, 259, in(1, 1200)})); break;
                    case 2: e.SetFiltKernelLen(Pick(g, {-1, 0, 1, 2, 255, 256, in(1, 900)})); break;
                    case 3: e.SetEquKernelLen(Pick(g, {0, 1, 2, 511, 512, in(1, 900)})); break;
                    case 4: e.SetCutoffLo(in(-100, 30000)); break;
                    case 5: e.SetCutoffHi(in(-100, 30000)); break;
                    case 6: e.Reset(); break;
                    case 7:
                        e.FClipperEnabled = g() % 2;
                        e.FEqualizerEnabled = g() % 3 != 0;
                        e.FClipThreshold = Pick(g, {67909392.0f, 1e4f, 0.0f, -1.0f, float(in(1, 1 << 30))});
                        e.FGateThreshold = Pick(g, {3818826.0f, 0.0f, -1.0f, float(in(0, 1 << 28))});
                        e.FCompression = Pick(g, {1.0f, 2.0f, 0.5f, 0.0f, -1.0f, 10.0f});
                        break;
                    case 8:
                        for (float& b : e.FBands) b = float(in(-40, 40));
                        e.Rebuild();
                        break;
                    case 9:  // a stream read, or design mode, around a few settings
                        if (g() % 2) {
                            e.BeginLoading();
                            e.SetFiltKernelLen(in(1, 700));
                            e.SetCutoffLo(in(0, 3000));
                            // One time in four the engine is left loading, so later steps also
                            // meet an engine whose rebuild is still pending.
                            if (g() % 4) e.EndLoading();
                        } else {
                            e.SetDesigning(g() % 2);
                        }
                        break;
                    default: {
                        const int32_t b = e.DataBlockSize();
                        // One block in eight is a sample too short or too long, to exercise the
                        // length check.
                        const int32_t len = g() % 8 == 0 ? b + Pick(g, {-1, 1}) : b;
                        // A refused block size stays stored, so b can be 0 or negative here; a
                        // negative length is skipped and counts as neither processed nor refused.
                        if (len < 0 || len > 4096) break;
                        const double amp = std::pow(10.0, in(0, 9));
                        std::uniform_real_distribution<double> d(-amp, amp);
                        // A wrong length has to go through the array call, because the pointer
                        // call carries no length and would run past the end of a short buffer.
                        if (g() % 2 || len != b) {
                            TSingleArray x(len);
                            for (int32_t i = 0; i < len; ++i) x[i] = float(d(g));
                            const TSingleArray y = e.ProcessBlock(x);
                            ASSERT_EQ(y.Length(), b);
                            for (int32_t i = 0; i < b; ++i) ASSERT_TRUE(std::isfinite(y[i])) << seed << ":" << step;
                        } else {
                            std::vector<float> x(static_cast<size_t>(b));
                            for (float& v : x) v = float(d(g));
                            e.ProcessBlockInto(x.data(), x.data());
                            for (float v : x) ASSERT_TRUE(std::isfinite(v)) << seed << ":" << step;
                        }
                        // Reached only when the call returned and its output was finite; a throw
                        // goes to the handler instead.
                        ++processed;
                    }
                }
            } catch (const Exception&) {
                ++refused;  // refusals are the expected outcome of many random settings
            }
        }
    }
    EXPECT_GT(processed, 100) << "the sequences must reach the block path often";
    EXPECT_GT(refused, 10);
}
