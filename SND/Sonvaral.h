// TSonvarizer: the voice engine. It band-passes and equalizes a stream of float sample blocks
// (on the 32-bit PCM scale) by FFT overlap-add, and optionally evens out its loudness.
//
// Settings are written through the setters, each of which rebuilds the responses at once; the
// band gains, the dynamics values and the two switches are plain fields that the profile loader
// writes (a change of FBands takes effect at the next Rebuild). Rebuild refuses settings the
// transforms cannot serve; while the responses do not match the settings, processing refuses too.
//
// One engine is used from one thread at a time; it takes no locks.
#pragma once

#include <cstdint>

#include "SND/SndTypes.h"
#include "platform/Classes.h"

// --- Facts of the engine that hosts read instead of deriving their own ---

// Samples are on the 32-bit integer PCM scale: a host's 1.0 is this many engine units.
inline constexpr double SonvarFullScale = 2147483647.0;

// The equalizer's bands: band j is centred at 75 * 2^j Hz.
inline constexpr int32_t SonvarBandCount = 7;
inline constexpr double SonvarBandCentres[SonvarBandCount] = {75, 150, 300, 600, 1200, 2400, 4800};

// FResponseCurve has this many points, log-spaced from 30 Hz toward half the rate.
inline constexpr int32_t SonvarResponseCurvePoints = 512;
// Frequency of curve point AIndex at ASampleRate, Hz, exactly as the engine places it.
float ResponseCurveFrequency(int32_t AIndex, int32_t ASampleRate);

// The kernels' default lengths are designed around the default rate.
inline constexpr int32_t SonvarDesignRate = 12000;
inline constexpr int32_t DefaultFiltKernelLen = 256;
inline constexpr int32_t DefaultEquKernelLen = 512;

// Kernel lengths that last as long at ASampleRate as the defaults do at SonvarDesignRate, so
// the response in Hz is the same at every rate: round(256 R / 12000) and round(512 R / 12000),
// never fewer than the defaults.
int32_t ScaledFiltKernelLen(int32_t ASampleRate);
int32_t ScaledEquKernelLen(int32_t ASampleRate);

// Samples between input and output for the given settings: each kernel delays by half its
// length, and the dynamics stage's second band-pass by half the band-pass again. 384 with the
// defaults, 512 with the dynamics stage on, 0 with both switches off (the block passes).
int32_t FilterDelay(int32_t AFiltKernelLen, int32_t AEquKernelLen, bool AEqualizerEnabled, bool AClipperEnabled);

// Sign of the output against the input in the passband: the band-pass has a gain of -1, so
// every pass through it inverts. -1 with the filter path alone, +1 with the dynamics stage
// (which filters with the band-pass again) and in bypass.
int32_t FilterPolarity(bool AEqualizerEnabled, bool AClipperEnabled);

// 0.5 + 0.5 cos(pi x) for |x| < 1, else 0: the band crossfade weight of the equalizer.
float RaisedCosine(float x);

// Selects the per-block loops for tests and benchmarks, through the one path of every kernel
// (SimdPath.h): AVX2 (the default where the processor has it) or scalar, transforms included;
// both give bit-identical results. Returns false, changing nothing, when AVX2 is not available.
// Not to be switched while engines run.
bool SetSonvarizerVectorPath(bool AEnabled);

class TSonvarizer : public TComponent {
public:
    // Largest spectrum the 65536-entry work tables serve.
    static constexpr int32_t MaxBinCount = 32768;
    static constexpr int32_t FftTableSize = 65536;

    explicit TSonvarizer(TComponent* AOwner);

    // --- Fields, in declaration order. Other code reads and writes them directly. ---
    TIntegerArray FFftIp;              // transform work area, FftTableSize entries
    TSingleArray FFftW;                // transform tables, FftTableSize entries
    int32_t FSamplesPerSec = 12000;    // Hz
    int32_t FCutoffLo = 300;           // Hz
    int32_t FCutoffHi = 2700;          // Hz
    TComplexArray FFilterResponse;     // band-pass spectrum / N
    TComplexArray FTotalResponse;      // band-pass times equalizer spectrum / N
    int32_t FFiltKernelLen = 256;      // taps
    int32_t FEquKernelLen = 512;       // taps
    int32_t FDataBlockSize = 128;      // B, samples per block
    int32_t FBinCount = 0;             // N; the real transform length is 2N
    TSingleArray FOverlap;             // output overlap-add buffer, 2N while in use
    TComplexArray FAnalyticOverlap;    // dynamics overlap-add history, 2N while in use
    float FBands[7] = {};              // equalizer gains in dB, band j centred at 75 * 2^j Hz
    float FClipThreshold = 0;          // level mapped to 2^30 (sample units)
    float FGateThreshold = 0;          // level below which the expansion law holds
    float FCompression = 1;            // compression ratio above the gate
    bool FClipperEnabled = false;      // dynamics stage on
    bool FEqualizerEnabled = true;     // filter path on
    TSingleArray FResponseCurve;       // 512 points of the power response, dB
    TSingleArray FEnvelope;            // envelope of the current block, B entries
    float FLevel = 0;                  // smoothed envelope level, positive

    // --- Properties ---
    int32_t SamplesPerSec() const noexcept { return FSamplesPerSec; }
    int32_t DataBlockSize() const noexcept { return FDataBlockSize; }
    int32_t CutoffLo() const noexcept { return FCutoffLo; }
    int32_t CutoffHi() const noexcept { return FCutoffHi; }
    int32_t FiltKernelLen() const noexcept { return FFiltKernelLen; }
    int32_t EquKernelLen() const noexcept { return FEquKernelLen; }
    // FilterDelay and FilterPolarity of the current settings and switches.
    int32_t FilterDelay() const noexcept;
    int32_t FilterPolarity() const noexcept;

    // Each stores its value, then rebuilds. A value Rebuild refuses stays stored; the exception
    // passes to the caller and processing refuses until a Rebuild succeeds.
    void SetSamplesPerSec(int32_t AValue);
    void SetDataBlockSize(int32_t AValue);
    void SetFiltKernelLen(int32_t AValue);
    void SetEquKernelLen(int32_t AValue);
    // Clamp to 0 <= CutoffLo <= CutoffHi <= SamplesPerSec div 2, store both, rebuild.
    void SetCutoffLo(int32_t AValue);
    void SetCutoffHi(int32_t AValue);
    void SetCutoffs(int32_t ALo, int32_t AHi);

    // --- Operation ---
    // Clears the state carried between blocks (overlap buffers, smoothed level).
    void Reset();

    // Filters one block of exactly DataBlockSize() samples (EAssertionFailed otherwise) into a
    // new array; AData is not modified. A change of DataBlockSize that keeps N continues the
    // stream sample for sample; a change of N starts the overlap buffers afresh, as Reset would.
    // Non-finite samples, and blocks whose result leaves the float range, are refused
    // (Exception) with the stream left as it was.
    TSingleArray ProcessBlock(const TSingleArray& AData);

    // Real-time entry point: reads DataBlockSize() samples from AInput and writes as many to
    // AOutput (the two may be the same buffer). Results are identical to ProcessBlock. Once a
    // block with the current settings has run, it allocates nothing. AOutput is written only
    // after the block has gone through: a refused block leaves it untouched.
    void ProcessBlockInto(const float* AInput, float* AOutput);

    // Recomputes N, the responses and the response curve from the settings. Does nothing while
    // loading or designing. Refuses (Exception) settings the transforms cannot serve.
    void Rebuild();

    // End of streaming: leaves the loading state and rebuilds once.
    void Loaded() override;

    // --- Design steps, public for tests and tools ---
    TComplexArray KernelToSpectrum(const TSingleArray& AKernel);
    void CalcResponseCurve();
    TSingleArray LowPassKernel(int32_t ACutoff) const;
    TSingleArray NormalizeKernel(const TSingleArray& AKernel) const;
    TSingleArray InvertKernel(const TSingleArray& AKernel) const;
    TSingleArray AddKernels(const TSingleArray& A, const TSingleArray& B) const;
    TSingleArray BandPassKernel() const;
    TSingleArray EqualizerKernel();
    // Dynamics stage on a packed block spectrum of N entries, replaced in place.
    void ProcessDynamics(TComplexArray& Spectrum);

private:
    struct TBuiltSettings {
        int32_t SamplesPerSec = 0, CutoffLo = 0, CutoffHi = 0, FiltKernelLen = 0, EquKernelLen = 0,
                DataBlockSize = 0, BinCount = 0;
        bool operator==(const TBuiltSettings&) const = default;
    };
    TBuiltSettings CurrentSettings() const noexcept;
    void CheckSettings() const;
    void CheckReadyToProcess() const;
    void CheckDynamicsValues() const;
    void PrepareBuffers();
    // Both transforms go through these: they refuse tables shorter than FftTableSize entries.
    void RealTransform(int32_t n, int32_t dir, float* a);
    void ComplexTransform(int32_t n, int32_t dir, float* a);
    // The whole block path; the caller has checked the length and the settings.
    void FilterBlock(const float* AInput, float* AOutput);

    // How far each overlap buffer moves at the next block: the length of the block that last
    // advanced it, so a change of B within one N continues the stream without losing samples.
    int32_t FOverlapAdvance = 0;
    int32_t FAnalyticAdvance = 0;
    bool FResponsesValid = false;       // the responses were built for FBuilt
    TBuiltSettings FBuilt;
    TComplexArray FWork;                // block spectrum, N
    TSingleArray FOverlapNext;          // the next FOverlap, formed beside it, 2N
    TComplexArray FDynWork;             // analytic signal / new history, 2N
    TComplexArray FDynGained;           // gained samples and their spectrum, 2N
    TSingleArray FDynLevels;            // smoothed level at each sample of the block, B
};
