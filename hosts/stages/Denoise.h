// The noise suppressor our hosts can put in front of the engine: speexdsp's preprocessor with
// its denoiser only (no AGC, VAD or dereverberation), behind a FIFO that adapts any block size
// to the preprocessor's fixed frames.
//
// Samples are on the engine's 32-bit integer PCM scale. The preprocessor takes 16-bit frames,
// so the stage's output has 16-bit resolution, 6 dB below full scale: about -92 dBFS of
// rounding noise, far under what a suppression depth of at most 90 dB leaves of any noise.
#pragma once

#include <cstdint>
#include <memory>

struct SpeexPreprocessState_;

class TDenoiser {
public:
    static constexpr int32_t DefaultDepthDb = -15;
    static constexpr int32_t MinDepthDb = -90;  // the 16-bit frames hold no deeper a floor
    static constexpr int32_t MaxDepthDb = -1;

    // Raises Exception for a sample rate outside 1000 to 768000 Hz or a depth outside
    // MinDepthDb to MaxDepthDb. Allocates; Process then never does.
    TDenoiser(int32_t ASampleRate, int32_t ADepthDb = DefaultDepthDb);
    ~TDenoiser();
    TDenoiser(const TDenoiser&) = delete;
    TDenoiser& operator=(const TDenoiser&) = delete;

    // Samples per preprocessor frame: 5 ms, at least MinFrameSize, rounded up to a length whose
    // only prime factors are 2, 3 and 5, which the preprocessor's transform handles best. Short
    // frames follow speech onsets closely: on voices at 10 dB SNR, 5 ms frames gain about 1 dB
    // more SNR than 20 ms frames and change clean speech less (log-spectral distance 3.8 dB
    // against 4.8). Below 64 bins its band filters would be thinner than one bin.
    static constexpr int32_t MinFrameSize = 64;
    int32_t FrameSize() const noexcept { return FFrameSize; }
    // Samples between a sample going in and the same sample coming out: one frame in the FIFO
    // and one inside the preprocessor, whose window overlaps the previous frame.
    int32_t Latency() const noexcept { return 2 * FFrameSize; }
    int32_t DepthDb() const noexcept { return FDepthDb; }

    // Takes effect at the next frame; no allocation. Raises Exception outside the bounds.
    void SetDepthDb(int32_t ADepthDb);

    // Off, frames pass through the FIFO untouched with the same latency, so a live host can
    // switch without its stream shifting; the preprocessor then sees no frames. No allocation.
    void SetEnabled(bool AEnabled) noexcept { FEnabled = AEnabled; }
    bool Enabled() const noexcept { return FEnabled; }

    // Filters ACount samples in place, any count from 0 up. Real-time safe: no allocation, no
    // lock, no system call. A non-finite sample is taken as 0; on the way to the preprocessor
    // values beyond 6 dB over full scale are held there.
    void Process(float* AData, int32_t ACount) noexcept;

    // Forgets the noise estimate and empties the FIFO (allocates: it makes a new preprocessor).
    void Reset();
    // Empties the FIFO only, keeping the noise estimate; no allocation. For a live host that
    // takes the stage out of its path and puts it back.
    void Clear() noexcept;

    static int32_t FrameSizeFor(int32_t ASampleRate) noexcept;
    // Raises Exception unless ADepthDb is from MinDepthDb to MaxDepthDb.
    static void CheckDepth(int32_t ADepthDb);

private:
    struct TStateDeleter {
        void operator()(SpeexPreprocessState_* AState) const noexcept;
    };
    std::unique_ptr<SpeexPreprocessState_, TStateDeleter> MakeState() const;

    int32_t FSampleRate;
    int32_t FFrameSize;
    int32_t FDepthDb;
    std::unique_ptr<SpeexPreprocessState_, TStateDeleter> FState;
    bool FEnabled = true;
    std::unique_ptr<int16_t[]> FFrame;  // the frame being filled, then processed in place
    std::unique_ptr<float[]> FIn;       // the same frame as given, for the bypass
    std::unique_ptr<float[]> FHeld;     // the frame before it, as given: the bypass's second frame
    std::unique_ptr<float[]> FOut;      // the previous frame's result, being handed out
    int32_t FPos = 0;
};
