/*
 * Suppresses noise in a running stream, frame by frame. Process trades each input sample for one
 * of the last result and, when a frame is full, runs speexdsp on it or, if disabled, plays out the
 * frame held before it. Input and output share one position, so both advance together. The
 * constructor and Reset allocate the preprocessor; the other calls work on what those made.
 */
#include "hosts/stages/Denoise.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/SysUtils.h"

namespace {

// 32-bit PCM scale to the preprocessor's 16-bit scale with 6 dB of headroom: its resynthesis
// may lift a peak a little above the input's, and a frame clipped at 16 bits cannot be undone.
constexpr double ToFrame = 1.0 / 131072.0;
constexpr double FromFrame = 131072.0;

int16_t FrameSample(float AValue) noexcept {
    double v = double(AValue) * ToFrame;
    if (!(v == v)) return 0;  // NaN
    // Held in range before the conversion, since a larger value would not fit int16_t. Full scale,
    // 2^31, becomes 16384, half of the 16-bit range.
    v = std::clamp(v, -32768.0, 32767.0);
    return int16_t(std::lrint(v));
}

// Needs a value above 0: zero divides evenly forever. 225 reduces to 1 and passes, 220 leaves 11
// and fails.
bool FiveSmooth(int32_t AValue) noexcept {
    for (int32_t p : {2, 3, 5})
        while (AValue % p == 0) AValue /= p;
    return AValue == 1;
}

}  // namespace

void TDenoiser::TStateDeleter::operator()(SpeexPreprocessState_* AState) const noexcept {
    speex_preprocess_state_destroy(AState);
}

int32_t TDenoiser::FrameSizeFor(int32_t ASampleRate) noexcept {
    // At 44100 Hz the search starts from 221 and stops at 225; at 8000 Hz the 40 samples of 5 ms
    // are raised to 64.
    int32_t n = std::max<int32_t>(MinFrameSize, int32_t(std::lround(double(ASampleRate) * 0.005)));
    while (!FiveSmooth(n)) ++n;
    return n;
}

void TDenoiser::CheckDepth(int32_t ADepthDb) {
    if (ADepthDb < MinDepthDb || ADepthDb > MaxDepthDb)
        throw Exception("the suppression depth must be from " + std::to_string(MinDepthDb) + " to " +
                        std::to_string(MaxDepthDb) + " dB, not " + std::to_string(ADepthDb));
}

TDenoiser::TDenoiser(int32_t ASampleRate, int32_t ADepthDb) : FSampleRate(ASampleRate), FDepthDb(ADepthDb) {
    if (ASampleRate < 1000 || ASampleRate > 768000)
        throw Exception("the noise suppressor takes sample rates from 1000 to 768000 Hz, not " +
                        std::to_string(ASampleRate));
    CheckDepth(ADepthDb);
    FFrameSize = FrameSizeFor(ASampleRate);
    FFrame = std::make_unique<int16_t[]>(size_t(FFrameSize));
    FIn = std::make_unique<float[]>(size_t(FFrameSize));
    FHeld = std::make_unique<float[]>(size_t(FFrameSize));
    FOut = std::make_unique<float[]>(size_t(FFrameSize));
    // Comes last because MakeState reads the frame size, rate and depth set above.
    FState = MakeState();
}

TDenoiser::~TDenoiser() = default;

std::unique_ptr<SpeexPreprocessState_, TDenoiser::TStateDeleter> TDenoiser::MakeState() const {
    std::unique_ptr<SpeexPreprocessState_, TStateDeleter> state(
        speex_preprocess_state_init(FFrameSize, FSampleRate));
    if (!state) throw EOutOfMemory();
    // VAD is off in a new state; asking for it prints a warning, so it is left alone.
    spx_int32_t on = 1, off = 0, depth = FDepthDb;
    speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &depth);
    return state;
}

void TDenoiser::SetDepthDb(int32_t ADepthDb) {
    // Checked before anything is stored, so a refused depth leaves the old one in force.
    CheckDepth(ADepthDb);
    FDepthDb = ADepthDb;
    spx_int32_t depth = ADepthDb;
    speex_preprocess_ctl(FState.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &depth);
}

void TDenoiser::Reset() {
    // Made before the FIFO is emptied: if this throws, the old state and the stream stay as they
    // were. The new state takes the current depth.
    FState = MakeState();
    Clear();
}

void TDenoiser::Clear() noexcept {
    std::fill(FFrame.get(), FFrame.get() + FFrameSize, int16_t(0));
    std::fill(FIn.get(), FIn.get() + FFrameSize, 0.0f);
    std::fill(FHeld.get(), FHeld.get() + FFrameSize, 0.0f);
    std::fill(FOut.get(), FOut.get() + FFrameSize, 0.0f);
    FPos = 0;
}

void TDenoiser::Process(float* AData, int32_t ACount) noexcept {
    int16_t* frame = FFrame.get();
    float* in = FIn.get();
    float* held = FHeld.get();
    float* out = FOut.get();
    int32_t done = 0;
    while (done < ACount) {
        // Stops at the frame's end, so a block may be split: with frames of 240 samples, 256 from
        // an empty FIFO go as 240, then 16.
        const int32_t n = std::min(ACount - done, FFrameSize - FPos);
        float* data = AData + done;
        for (int32_t i = 0; i < n; ++i) {
            // Saved first, as the next line overwrites the same sample in place.
            in[FPos + i] = data[i];
            data[i] = out[FPos + i];
        }
        FPos += n;
        done += n;
        if (FPos < FFrameSize) continue;
        FPos = 0;
        if (FEnabled) {
            for (int32_t i = 0; i < FFrameSize; ++i) frame[i] = FrameSample(in[i]);
            speex_preprocess_run(FState.get(), frame);
            for (int32_t i = 0; i < FFrameSize; ++i) out[i] = float(double(frame[i]) * FromFrame);
        } else {
            // The preprocessor hands out the frame before the one it is given; so does this.
            for (int32_t i = 0; i < FFrameSize; ++i) out[i] = std::isfinite(held[i]) ? held[i] : 0.0f;
        }
        // Done in both modes, so that switching off finds the true previous frame in held. The
        // buffers trade places without a copy, and the local pointers must be fetched again to
        // follow them.
        std::swap(FIn, FHeld);
        in = FIn.get();
        held = FHeld.get();
    }
}
