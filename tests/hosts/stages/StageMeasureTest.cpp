// The noise and hum stages measured through `sonvar process` on a corpus made here: three
// synthetic voices (espeak-ng), with white noise, pink noise and mains hum mixed in by sox at
// known levels. Every comparison is in the telephone band, 300 to 3400 Hz, against the clean
// voice through the same command, so the profile's own shaping is not counted as noise. OUT
// lines up with IN (the delays are taken off), which the SNR figures depend on: a shift of a
// few samples would cost them tens of dB.
#include <gtest/gtest.h>

#include <fftw3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../CommandRunner.h"
#include "../TestAudio.h"
#include "StageSignals.h"

namespace fs = std::filesystem;
using testcmd::Quote;

namespace {

constexpr int32_t Rate = 16000;
constexpr double BandLo = 300.0, BandHi = 3400.0;

struct TVoice {
    const char* Name;
    const char* Voice;
    int Speed;
    const char* Text;
};
const TVoice Voices[] = {
    {"us male", "en-us", 150,
     "The committee met on Tuesday to discuss the budget for next year. After a long debate, they agreed "
     "to fund the new library, but only if the city council approves the plan before the end of March."},
    {"british female", "en-gb+f3", 140,
     "Please remember to bring your passport and a printed copy of the ticket. The train leaves platform "
     "nine at a quarter past seven, and the journey to the coast takes a little under three hours."},
    {"scottish male", "en-gb-scotland+m4", 160,
     "Weather for the weekend: a bright start on Saturday with showers spreading from the west by the "
     "afternoon, then a cold and windy Sunday, with snow possible over the higher ground in the north."},
};

// Hum as the corpus carries it: the mains frequency and its harmonics, in dBFS (peak of each sine).
const struct {
    double Hz, Dbfs;
} HumLines[] = {{50, -38}, {100, -49}, {150, -42}, {200, -52}, {250, -45}, {300, -55}, {350, -48}};

std::vector<float> Lane(const std::string& APath) {
    const testaudio::TSound s = testaudio::ReadSound(APath);
    EXPECT_EQ(s.SampleRate, Rate) << APath;
    EXPECT_EQ(s.Channels, 1) << APath;
    std::vector<float> out(size_t(s.Frames()));
    for (int64_t n = 0; n < s.Frames(); ++n) out[size_t(n)] = float(s.At(n, 0) * stagetest::FullScale);
    return out;
}

double Rms(const std::vector<float>& AData) { return stagetest::Rms(AData, 0, AData.size()); }

// Power of AData in the band, from its spectrum.
double BandPower(const std::vector<float>& AData);

// Spectra of whole signals through FFTW: the band's power and cross terms are sums over its bins.
class TSpectrum {
public:
    explicit TSpectrum(const std::vector<float>& AData) {
        size_t n = 1;
        while (n < AData.size()) n *= 2;
        std::vector<double> in(n, 0.0);
        std::copy(AData.begin(), AData.end(), in.begin());
        Bins.resize(n / 2 + 1);
        fftw_plan plan = fftw_plan_dft_r2c_1d(int(n), in.data(), reinterpret_cast<fftw_complex*>(Bins.data()),
                                              FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
        Size = n;
    }
    size_t First() const { return size_t(std::ceil(BandLo * double(Size) / Rate)); }
    size_t Last() const { return size_t(std::floor(BandHi * double(Size) / Rate)); }
    std::vector<std::complex<double>> Bins;
    size_t Size = 0;
};

double BandPower(const std::vector<float>& AData) {
    const TSpectrum x(AData);
    double p = 0.0;
    for (size_t k = x.First(); k <= x.Last(); ++k) p += std::norm(x.Bins[k]);
    return p;
}

// In-band SNR of AOut against AReference: the part of AOut along the reference (least squares
// over the band) is signal, the rest noise.
double BandSnrDb(const std::vector<float>& AOut, const std::vector<float>& AReference) {
    const TSpectrum y(AOut), r(AReference);
    std::complex<double> cross = 0.0;
    double rr = 0.0;
    for (size_t k = r.First(); k <= r.Last(); ++k) {
        cross += y.Bins[k] * std::conj(r.Bins[k]);
        rr += std::norm(r.Bins[k]);
    }
    const std::complex<double> g = cross / rr;
    double signal = 0.0, noise = 0.0;
    for (size_t k = r.First(); k <= r.Last(); ++k) {
        signal += std::norm(g * r.Bins[k]);
        noise += std::norm(y.Bins[k] - g * r.Bins[k]);
    }
    return 10.0 * std::log10(signal / noise);
}

// The lag (within +-AMax) at which AOut matches AReference best, from the cross-correlation.
int BestLag(const std::vector<float>& AOut, const std::vector<float>& AReference, int AMax) {
    int best = 0;
    double bestValue = -1e300;
    for (int lag = -AMax; lag <= AMax; ++lag) {
        double sum = 0.0;
        for (size_t n = size_t(std::max(0, lag)); n < AOut.size() && n - size_t(lag) < AReference.size(); n += 3)
            sum += double(AOut[n]) * AReference[n - size_t(lag)];
        if (sum > bestValue) bestValue = sum, best = lag;
    }
    return best;
}

// Mean log-spectral distance in the band between two renderings of the same speech: 32 ms Hann
// frames, half overlapping, over the frames within 40 dB of the loudest (the speech, not the
// pauses, where both are near silence and a log ratio means nothing).
double LogSpectralDistanceDb(const std::vector<float>& AA, const std::vector<float>& AB) {
    const size_t frame = 512, hop = 256;
    std::vector<double> in(frame);
    std::vector<std::complex<double>> out(frame / 2 + 1);
    fftw_plan plan =
        fftw_plan_dft_r2c_1d(int(frame), in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    const size_t first = size_t(std::ceil(BandLo * frame / Rate)), last = size_t(std::floor(BandHi * frame / Rate));
    std::vector<std::vector<double>> pa, pb;
    std::vector<double> energy;
    for (size_t at = 0; at + frame <= std::min(AA.size(), AB.size()); at += hop) {
        for (int which = 0; which < 2; ++which) {
            const std::vector<float>& x = which ? AB : AA;
            for (size_t i = 0; i < frame; ++i)
                in[i] = x[at + i] * (0.5 - 0.5 * std::cos(2.0 * stagetest::Pi * double(i) / double(frame)));
            fftw_execute(plan);
            std::vector<double> p;
            for (size_t k = first; k <= last; ++k) p.push_back(std::norm(out[k]));
            (which ? pb : pa).push_back(p);
        }
        double e = 0.0;
        for (double v : pa.back()) e += v;
        energy.push_back(e);
    }
    fftw_destroy_plan(plan);
    const double loudest = *std::max_element(energy.begin(), energy.end());
    // A floor 100 dB under the loudest frame's mean bin keeps empty bins from dominating.
    const double floor = loudest / double(last - first + 1) * 1e-10;
    double sum = 0.0;
    int frames = 0;
    for (size_t f = 0; f < energy.size(); ++f) {
        if (energy[f] < loudest * 1e-4) continue;
        double d2 = 0.0;
        for (size_t k = 0; k < pa[f].size(); ++k) {
            const double d = 10.0 * std::log10((pa[f][k] + floor) / (pb[f][k] + floor));
            d2 += d * d;
        }
        sum += std::sqrt(d2 / double(pa[f].size()));
        ++frames;
    }
    return sum / frames;
}

class StageMeasure : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/sonvar-stage-corpus-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        GDir = dir;
        ASSERT_EQ(testcmd::Run("command -v espeak-ng").Status, 0) << "espeak-ng is missing (scripts/install-deps.sh)";
        ASSERT_EQ(testcmd::Run("command -v sox").Status, 0) << "sox is missing (scripts/install-deps.sh)";
        for (size_t v = 0; v < std::size(Voices); ++v) MakeVoice(v);
    }
    static void TearDownTestSuite() { fs::remove_all(GDir); }

    static std::string File(size_t AVoice, const std::string& AWhat) {
        return (fs::path(GDir) / ("v" + std::to_string(AVoice) + "-" + AWhat + ".wav")).string();
    }

    // v<i>-clean.wav: the voice at 16 kHz, peaks at -3 dBFS, with half a second of silence at each
    // end; v<i>-white.wav and v<i>-pink.wav: with noise at 10 dB SNR in the band (the measure
    // below; over the whole file the white noise is then 3.5 dB stronger); v<i>-hum.wav: with
    // HumLines. All 32-bit float, so that nothing is lost to rounding.
    static void MakeVoice(size_t AVoice) {
        const TVoice& v = Voices[AVoice];
        const std::string raw = File(AVoice, "raw"), clean = File(AVoice, "clean");
        const std::string f32 = " -r 16000 -c 1 -b 32 -e floating-point ";
        ASSERT_EQ(testcmd::Run("espeak-ng -v " + std::string(v.Voice) + " -s " + std::to_string(v.Speed) + " -w " +
                               Quote(raw) + " " + Quote(v.Text))
                      .Status,
                  0);
        ASSERT_EQ(testcmd::Run("sox -V1 " + Quote(raw) + f32 + Quote(clean) + " norm -3 pad 0.5 0.5").Status, 0);
        const std::vector<float> speech = Lane(clean);
        const double seconds = double(speech.size()) / Rate;
        const double speechBand = BandPower(speech);
        for (const char* kind : {"white", "pink"}) {
            const std::string noise = File(AVoice, std::string(kind) + "-only");
            ASSERT_EQ(testcmd::Run("sox -V1 -R -n" + f32 + Quote(noise) + " synth " + std::to_string(seconds) + " " +
                                   kind + "noise vol 0.1")
                          .Status,
                      0);
            std::vector<float> noiseLane = Lane(noise);
            noiseLane.resize(speech.size());
            const double scale = std::sqrt(speechBand / BandPower(noiseLane) / 10.0);  // 10 dB under the speech
            ASSERT_EQ(testcmd::Run("sox -V1 -m -v 1 " + Quote(clean) + " -v " + std::to_string(scale) + " " + Quote(noise) +
                                   f32 + Quote(File(AVoice, kind)))
                          .Status,
                      0);
        }
        std::string synth = " synth " + std::to_string(seconds), remix = " remix";
        int channel = 1;
        for (const auto& line : HumLines) {
            synth += " sine " + std::to_string(int(line.Hz));
            remix += std::string(channel > 1 ? "," : " ") + std::to_string(channel) + "v" +
                     std::to_string(std::pow(10.0, line.Dbfs / 20.0));
            ++channel;
        }
        const std::string hum = File(AVoice, "hum-only");
        // One channel per sine from synth, mixed down to one by remix.
        ASSERT_EQ(testcmd::Run("sox -V1 -n" + f32 + Quote(hum) + synth + remix).Status, 0);
        ASSERT_EQ(testcmd::Run("sox -V1 -m -v 1 " + Quote(clean) + " -v 1 " + Quote(hum) + f32 + Quote(File(AVoice, "hum")))
                      .Status,
                  0);
    }

    // `sonvar process IN OUT --profile telephone.ini --float AOptions`, OUT read back; its summary
    // line goes to ASummary.
    static std::vector<float> Sonvar(const std::string& AIn, const std::string& AOptions,
                                     std::string* ASummary = nullptr) {
        const std::string out = (fs::path(GDir) / "out.wav").string();
        const testcmd::TResult r = testcmd::Run(testcmd::Sonvar() + " process " + Quote(AIn) + " " + Quote(out) +
                                                " --no-progress --float --profile " +
                                                Quote(std::string(SONVAR_SOURCE_DIR) + "/examples/telephone.ini") + " " +
                                                AOptions);
        EXPECT_EQ(r.Status, 0) << r.Output;
        if (ASummary) *ASummary = r.Output;
        return Lane(out);
    }

    static std::string GDir;
};
std::string StageMeasure::GDir;

}  // namespace

// With the telephone profile, --denoise gains at least 4 dB of in-band SNR on white noise at
// 10 dB SNR: the mean, over the voices, of what adding it to the command gains. Measured from
// the input instead, the gain is about 1 dB less: the profile's presence boost alone costs about
// that much on white noise (it lifts the band where the noise outweighs the voice most).
TEST_F(StageMeasure, DenoiseGainsInBandSnrOnWhiteNoise) {
    double flagGains = 0.0, inputGains = 0.0;
    for (size_t v = 0; v < std::size(Voices); ++v) {
        const std::vector<float> clean = Lane(File(v, "clean"));
        const std::vector<float> reference = Sonvar(File(v, "clean"), "");
        std::printf("%-16s", Voices[v].Name);
        for (const char* kind : {"white", "pink"}) {
            const std::vector<float> noisy = Lane(File(v, kind));
            const double in = BandSnrDb(noisy, clean);
            const double plain = BandSnrDb(Sonvar(File(v, kind), ""), reference);
            const std::vector<float> denoised = Sonvar(File(v, kind), "--denoise");
            const double with = BandSnrDb(denoised, reference);
            std::printf("  %s: in %.1f dB, telephone %+.1f, with --denoise %+.1f (the flag %+.1f)", kind, in,
                        plain - in, with - in, with - plain);
            EXPECT_EQ(BestLag(denoised, reference, 1000), 0) << Voices[v].Name << ", " << kind;
            EXPECT_GT(with, plain + 3.0) << Voices[v].Name << ", " << kind;
            if (std::string(kind) == "white") flagGains += with - plain, inputGains += with - in;
        }
        std::printf("\n");
    }
    const double flag = flagGains / std::size(Voices), input = inputGains / std::size(Voices);
    std::printf("white noise, mean in-band SNR gain: --denoise with the telephone profile %+.2f dB over the profile "
                "alone, %+.2f dB over the input\n",
                flag, input);
    EXPECT_GE(flag, 4.0);
}

// On clean speech --denoise changes the band's spectrum by less than 5 dB (log-spectral distance).
TEST_F(StageMeasure, DenoiseKeepsCleanSpeech) {
    for (size_t v = 0; v < std::size(Voices); ++v) {
        const std::vector<float> plain = Sonvar(File(v, "clean"), "");
        const std::vector<float> denoised = Sonvar(File(v, "clean"), "--denoise");
        const double lsd = LogSpectralDistanceDb(plain, denoised);
        std::printf("%-16s log-spectral distance added by --denoise: %.2f dB\n", Voices[v].Name, lsd);
        EXPECT_LT(lsd, 5.0) << Voices[v].Name;
    }
}

// With --hum 50 every harmonic from 50 to 350 Hz ends below -80 dBFS. The command is linear
// here (no dynamics stage), so the hum's own path is OUT(voice + hum) - OUT(voice); its lines
// are read from the first second on, once the notches have settled. --hum auto finds 50 Hz in
// the hummed voice, and gives the same OUT as --hum 50, and no hum in the clean one.
TEST_F(StageMeasure, HumCombSinksEveryHarmonic) {
    for (size_t v = 0; v < std::size(Voices); ++v) {
        for (const char* options : {"", "--hum 50"}) {
            const std::vector<float> withHum = Sonvar(File(v, "hum"), options);
            const std::vector<float> without = Sonvar(File(v, "clean"), options);
            ASSERT_GE(withHum.size(), without.size());
            std::vector<float> residual(without.size());
            for (size_t n = 0; n < residual.size(); ++n) residual[n] = withHum[n] - without[n];
            const size_t first = size_t(Rate), count = residual.size() - first;
            std::printf("%-16s %-10s", Voices[v].Name, *options ? options : "no stage");
            for (const auto& line : HumLines) {
                const double level = stagetest::Dbfs(stagetest::ToneAmplitude(residual, Rate, line.Hz, first, count));
                std::printf(" %3.0f Hz %6.1f", line.Hz, level);
                if (*options) EXPECT_LT(level, -80.0) << Voices[v].Name << ", " << options << ", " << line.Hz << " Hz";
            }
            std::printf(" dBFS\n");
        }
        std::string found, none;
        EXPECT_EQ(Sonvar(File(v, "hum"), "--hum auto", &found), Sonvar(File(v, "hum"), "--hum 50")) << Voices[v].Name;
        EXPECT_NE(found.find("50 Hz hum notched (found)"), std::string::npos) << found;
        Sonvar(File(v, "clean"), "--hum auto", &none);
        EXPECT_NE(none.find("no mains hum found"), std::string::npos) << none;
    }
}
