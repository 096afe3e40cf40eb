// A real voice through the defaults: synthetic speech with 50 Hz hum and broadband hiss.
#include "SND/Sonvaral.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "tests/SND/EngineTestUtil.h"

namespace {

// Mono 16-bit PCM samples of a RIFF/WAVE file, on the engine's 32-bit PCM scale.
std::vector<float> ReadWave16(const std::string& APath, int32_t& ARate) {
    // A file that can't be opened leaves the buffer empty, so the result is empty and ARate keeps
    // the caller's value; the test's initial 0 then fails its rate check.
    std::ifstream f(APath, std::ios::binary);
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t at) { return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return {};
    std::vector<float> x;
    bool format = false;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = u32(at + 4);
        // The comma keeps both assignments under the if, so ARate is set even when the format is
        // not mono 16-bit PCM and no samples will follow.
        if (std::memcmp(&b[at], "fmt ", 4) == 0)
            format = u16(at + 8) == 1 && u16(at + 10) == 1 && u16(at + 22) == 16, ARate = int32_t(u32(at + 12));
        // A data chunk ahead of the format chunk is skipped. The loop bound tests the high byte of
        // each sample, so a size larger than the file stops at the last whole sample.
        if (std::memcmp(&b[at], "data", 4) == 0 && format)
            for (size_t i = 0; i + 1 < size && at + 9 + i < b.size(); i += 2)
                x.push_back(float(int16_t(u16(at + 8 + i)) * 65536.0));
        // Chunks are padded to even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return x;
}

// Amplitude of the component at AFreq over [AFrom, AFrom + ACount).
double ToneAmplitude(const std::vector<float>& x, size_t AFrom, size_t ACount, double AFreq, double ARate) {
    double re = 0, im = 0;
    for (size_t i = 0; i < ACount; ++i) {
        const double p = 2 * std::numbers::pi * AFreq * double(i) / ARate;
        re += x[AFrom + i] * std::cos(p);
        im += x[AFrom + i] * std::sin(p);
    }
    // A sinusoid of amplitude A correlates to about A * ACount / 2, hence the factor 2; hypot
    // makes the result independent of phase.
    return 2 * std::hypot(re, im) / double(ACount);
}

// Energy between ALo and AHi Hz: Hann-windowed frames of 1024, hop 512 (sidelobes of the hum
// fall off fast enough not to leak into the band).
double BandEnergy(const std::vector<float>& x, size_t AFrom, size_t ACount, double ALo, double AHi, double ARate) {
    const int n = 1024;
    std::vector<double> c(n), s(n), w(n);
    for (int i = 0; i < n; ++i) {
        c[i] = std::cos(2 * std::numbers::pi * i / n);
        s[i] = std::sin(2 * std::numbers::pi * i / n);
        w[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n);
    }
    // Rounding inwards keeps the bins inside the band: 500 to 2000 Hz at 12000 Hz gives 42.67 and
    // 170.67, so bins 43 to 170.
    const int k0 = int(std::ceil(ALo * n / ARate)), k1 = int(std::floor(AHi * n / ARate));
    double energy = 0;
    for (size_t start = AFrom; start + n <= AFrom + ACount; start += n / 2)
        for (int k = k0; k <= k1; ++k) {
            double re = 0, im = 0;
            for (int i = 0; i < n; ++i) {
                const double v = w[i] * x[start + size_t(i)];
                // The tables hold one period, so the index wraps modulo n.
                re += v * c[(i * k) % n];
                im += v * s[(i * k) % n];
            }
            energy += re * re + im * im;
        }
    return energy;
}

}  // namespace

TEST(SonvarizerVoice, HumGoesAndTheVoiceStays) {
    int32_t rate = 0;
    const std::vector<float> x = ReadWave16(std::string(SONVAR_TEST_DATA) + "/voice.wav", rate);
    ASSERT_EQ(rate, 12000);
    ASSERT_GT(x.size(), size_t(3 * rate)) << "a few seconds of speech";

    TSonvarizer e(nullptr);
    const std::vector<float> y = enginetest::Stream(e, x);
    ASSERT_TRUE(enginetest::AllFinite(y));
    // The length check above keeps this unsigned subtraction from wrapping. Output windows start
    // 384 samples later, so y must reach x.size() - 1664 samples.
    const size_t delay = 384, from = 2048, count = x.size() - 2 * from;  // whole hum periods do not matter over 5 s

    const double humIn = ToneAmplitude(x, from, count, 50, rate);
    const double humOut = ToneAmplitude(y, from + delay, count, 50, rate);
    ASSERT_GT(humIn, 1e8) << "the fixture carries its hum";
    // Amplitudes take 20 * log10, so -40 dB means the hum falls below a hundredth.
    EXPECT_LT(20 * std::log10(humOut / humIn), -40.0) << "hum " << humIn << " -> " << humOut;

    const double bandIn = BandEnergy(x, from, count, 500, 2000, rate);
    const double bandOut = BandEnergy(y, from + delay, count, 500, 2000, rate);
    // Energies take 10 * log10. Both sums cover equally many frames, so no normalising is needed;
    // 1 dB allows a ratio of about 0.79 to 1.26.
    EXPECT_NEAR(10 * std::log10(bandOut / bandIn), 0.0, 1.0);
}
