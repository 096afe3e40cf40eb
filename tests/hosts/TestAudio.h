// Small helpers of the host tests: generated recordings and reading them back.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testaudio {

struct TSound {
    int SampleRate = 0;
    int Channels = 0;
    int Format = 0;
    std::vector<double> Samples;  // interleaved, on [-1, 1]
    int64_t Frames() const { return Channels ? int64_t(Samples.size()) / Channels : 0; }
    double At(int64_t AFrame, int AChannel) const { return Samples[size_t(AFrame * Channels + AChannel)]; }
};

inline void WriteSound(const std::string& APath, const TSound& ASound) {
    SF_INFO info{};
    info.samplerate = ASound.SampleRate;
    info.channels = ASound.Channels;
    info.format = ASound.Format;
    SNDFILE* f = sf_open(APath.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + APath + ": " + sf_strerror(nullptr));
    sf_writef_double(f, ASound.Samples.data(), ASound.Frames());
    sf_close(f);
}

inline TSound ReadSound(const std::string& APath) {
    SF_INFO info{};
    SNDFILE* f = sf_open(APath.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("cannot read " + APath + ": " + sf_strerror(nullptr));
    TSound s;
    s.SampleRate = info.samplerate;
    s.Channels = info.channels;
    s.Format = info.format;
    s.Samples.resize(size_t(info.frames * info.channels));
    sf_readf_double(f, s.Samples.data(), info.frames);
    sf_close(f);
    return s;
}

// A voice-like test signal: a 220 Hz buzz with harmonics up to 2.5 kHz, syllable-shaped,
// with 50 Hz hum on top. Channel c is shifted in pitch so that channels differ.
inline TSound VoiceWithHum(int ARate, int AChannels, double ASeconds, int AFormat, double AHum = 0.1) {
    TSound s;
    s.SampleRate = ARate;
    s.Channels = AChannels;
    s.Format = AFormat;
    const int64_t frames = int64_t(ASeconds * ARate);
    s.Samples.resize(size_t(frames * AChannels));
    const double pi = 3.14159265358979323846;
    for (int64_t n = 0; n < frames; ++n) {
        const double t = double(n) / ARate;
        const double syllable = 0.5 - 0.5 * std::cos(2 * pi * 3.0 * t);
        for (int c = 0; c < AChannels; ++c) {
            const double f0 = 220.0 * (1.0 + 0.1 * c);
            double v = 0;
            for (int h = 2; f0 * h < std::min(2500.0, ARate / 2.0); ++h) v += std::sin(2 * pi * f0 * h * t) / h;
            s.Samples[size_t(n * AChannels + c)] = 0.3 * syllable * v + AHum * std::sin(2 * pi * 50.0 * t);
        }
    }
    return s;
}

// Amplitude of the AHz component of channel AChannel over frames [AFrom, ATo), by correlation.
inline double ToneAmplitude(const TSound& ASound, int AChannel, double AHz, int64_t AFrom, int64_t ATo) {
    const double pi = 3.14159265358979323846;
    double re = 0, im = 0;
    for (int64_t n = AFrom; n < ATo; ++n) {
        const double w = 2 * pi * AHz * double(n) / ASound.SampleRate;
        re += ASound.At(n, AChannel) * std::cos(w);
        im += ASound.At(n, AChannel) * std::sin(w);
    }
    return 2.0 * std::sqrt(re * re + im * im) / double(ATo - AFrom);
}

}  // namespace testaudio
