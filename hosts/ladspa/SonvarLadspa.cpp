// LADSPA plugin "sonvar_voice": the voice engine live in any LADSPA host.
//
// The engine works on fixed blocks of BlockSize samples; the host may call run() with any
// count. Input goes into a FIFO, a full FIFO is processed in one engine block, and the output
// is read from the previous block's result, so the plugin adds exactly BlockSize samples of
// latency to the engine's own filter delay. The sum is reported on the "latency" port.
//
// The kernels scale with the rate, so the response in Hz and the delay in time are those of the
// engine's 12000 Hz design at every rate; the output keeps the input's polarity.
#include <ladspa.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "SND/Sonvaral.h"
#include "hosts/common/HostEngine.h"

#define SONVAR_LADSPA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Not registered with the LADSPA ID authority (which no longer hands them out); chosen to
// stay clear of the ranges the SDK and the well-known plugin collections use.
constexpr unsigned long UniqueId = 4738;

// One engine block. Any size from 1 to 258 keeps the default transform at 1024 points; 256
// halves the per-sample cost of 128 and keeps the plugin's latency at 16 ms at 48 kHz.
constexpr int32_t BlockSize = 256;

// Host samples are on [-1, 1]; the engine works on the 32-bit integer PCM scale.
constexpr double FullScale = SonvarFullScale;

enum Port : unsigned long {
    PortInput,
    PortOutput,
    PortCutoffLo,
    PortCutoffHi,
    PortBand0,
    PortBand1,
    PortBand2,
    PortBand3,
    PortBand4,
    PortBand5,
    PortBand6,
    PortEqualizer,
    PortClipper,
    PortClipThreshold,
    PortGateThreshold,
    PortCompression,
    PortBypass,
    PortLatency,
    PortCount
};

constexpr int BandCount = 7;
constexpr unsigned long FirstControl = PortCutoffLo;
constexpr unsigned long LastInputControl = PortBypass;

constexpr LADSPA_PortDescriptor AudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor AudioOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor ControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortDescriptor ControlOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;

const LADSPA_PortDescriptor PortDescriptors[PortCount] = {
    AudioIn,   AudioOut,  ControlIn, ControlIn, ControlIn, ControlIn, ControlIn, ControlIn, ControlIn,
    ControlIn, ControlIn, ControlIn, ControlIn, ControlIn, ControlIn, ControlIn, ControlIn, ControlOut,
};

const char* const PortNames[PortCount] = {
    "Input",
    "Output",
    "CutoffLo",
    "CutoffHi",
    "Band0",
    "Band1",
    "Band2",
    "Band3",
    "Band4",
    "Band5",
    "Band6",
    "Equalizer",
    "Clipper",
    "ClipThreshold",
    "GateThreshold",
    "Compression",
    "Bypass",
    "latency",
};

// Bounds are what the plugin accepts as given; values outside them are held at the nearest
// bound. LADSPA has no hint for an arbitrary default, so each default is the engine's own
// reached through a bound pair: the logarithmic middle of [10, 9000] is 300 Hz, of [90, 81000]
// 2700 Hz; the high quarter of [-120, 0] is -30 dB and the middle of [-110, 0] is -55 dB.
// The engine holds both cutoffs at or below half the sample rate.
constexpr LADSPA_PortRangeHintDescriptor Bounded = LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;
constexpr LADSPA_PortRangeHintDescriptor BandHint = Bounded | LADSPA_HINT_DEFAULT_0;

const LADSPA_PortRangeHint PortRangeHints[PortCount] = {
    {0, 0, 0},
    {0, 0, 0},
    {Bounded | LADSPA_HINT_LOGARITHMIC | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_MIDDLE, 10.0f, 9000.0f},
    {Bounded | LADSPA_HINT_LOGARITHMIC | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_MIDDLE, 90.0f, 81000.0f},
    {BandHint, -40.0f, 40.0f},
    {BandHint, -40.0f, 40.0f},
    {BandHint, -40.0f, 40.0f},
    {BandHint, -40.0f, 40.0f},
    {BandHint, -40.0f, 40.0f},
    {BandHint, -40.0f, 40.0f},
    {BandHint, -40.0f, 40.0f},
    {LADSPA_HINT_TOGGLED | LADSPA_HINT_DEFAULT_1, 0, 0},
    {LADSPA_HINT_TOGGLED | LADSPA_HINT_DEFAULT_0, 0, 0},
    {Bounded | LADSPA_HINT_DEFAULT_HIGH, -120.0f, 0.0f},
    {Bounded | LADSPA_HINT_DEFAULT_MIDDLE, -110.0f, 0.0f},
    {Bounded | LADSPA_HINT_LOGARITHMIC | LADSPA_HINT_DEFAULT_1, 0.1f, 20.0f},
    {LADSPA_HINT_TOGGLED | LADSPA_HINT_DEFAULT_0, 0, 0},
    {0, 0, 0},
};

// The control values the engine was last set up with.
struct TControls {
    int32_t CutoffLo = 300;
    int32_t CutoffHi = 2700;
    float Bands[BandCount] = {};
    bool Equalizer = true;
    bool Clipper = false;
    float ClipThresholdDb = -30.0f;
    float GateThresholdDb = -55.0f;
    float Compression = 1.0f;

    bool operator==(const TControls&) const = default;
};

float HeldIn(float AValue, unsigned long APort) {
    const LADSPA_PortRangeHint& hint = PortRangeHints[APort];
    if (!std::isfinite(AValue)) AValue = hint.LowerBound;
    return std::clamp(AValue, hint.LowerBound, hint.UpperBound);
}

// The engine's thresholds are levels on its sample scale: dB of full scale to level.
float LevelOfDb(float ADb) { return float(std::pow(10.0, double(ADb) / 20.0) * FullScale); }

class TVoicePlugin {
public:
    explicit TVoicePlugin(int32_t ASampleRate) {
        FEngine = std::make_unique<TSonvarizer>(nullptr);
        ConfigureHostEngine(*FEngine, ASampleRate, BlockSize, TKernelSizing::Scaled);
        Apply(FApplied);
        // The bypass delay line holds the largest latency of the rate (both switches on) beside
        // the chunk of up to BlockSize samples that Run writes before it reads. Its length is a
        // power of two, so positions wrap with a mask.
        const int32_t longest = BlockSize + FilterDelay(FEngine->FiltKernelLen(), FEngine->EquKernelLen(), true, true);
        int32_t length = 1;
        while (length < longest + BlockSize) length *= 2;
        FDelayLine.assign(size_t(length), 0.0f);
        FDelayMask = length - 1;
    }

    void Connect(unsigned long APort, LADSPA_Data* ALocation) {
        if (APort < PortCount) FPorts[APort] = ALocation;
    }

    // Not real-time: applies the connected controls, runs one silent block so that the
    // engine has created every buffer it keeps, then clears the stream state.
    void Activate() {
        if (ControlsConnected()) {
            TControls wanted = ReadControls();
            if (!(wanted == FApplied)) TryApply(wanted);
        }
        std::fill(std::begin(FIn), std::end(FIn), 0.0f);
        ProcessFifo();
        FEngine->Reset();
        std::fill(std::begin(FOut), std::end(FOut), 0.0f);
        std::fill(FDelayLine.begin(), FDelayLine.end(), 0.0f);
        FFill = 0;
        FDelayPos = 0;
        FActive = true;
    }

    void Deactivate() { FActive = false; }

    // Real-time safe while the controls stay as they are: it touches only the buffers made in
    // the constructor and the engine's real-time entry point, which reuses its own buffers
    // once it has run a block with the current settings. A changed control rebuilds the
    // engine's response here, once; that rebuild is not free of allocation.
    void Run(unsigned long ACount) {
        if (!FActive) Activate();  // a host that skipped activate(): not real-time, but safe
        if (ControlsConnected()) {
            TControls wanted = ReadControls();
            if (!(wanted == FApplied)) TryApply(wanted);
        }
        const bool bypass = FPorts[PortBypass] && *FPorts[PortBypass] > 0.0f;
        const int32_t latency = Latency();
        // Undoes the engine's inversion where its path inverts: exact in float.
        const double sign = HostOutputSign(*FEngine);
        if (FPorts[PortLatency]) *FPorts[PortLatency] = float(latency);
        const LADSPA_Data* input = FPorts[PortInput];
        LADSPA_Data* output = FPorts[PortOutput];
        if (!input || !output) return;

        unsigned long done = 0;
        while (done < ACount) {
            const int32_t n = int32_t(std::min<unsigned long>(ACount - done, static_cast<unsigned long>(BlockSize - FFill)));
            // Read the whole chunk before writing any of it: input and output may be one buffer.
            for (int32_t i = 0; i < n; ++i) {
                float x = input[done + i];
                if (!std::isfinite(x)) x = 0.0f;  // one NaN would poison the filter state for good
                FDelayLine[size_t((FDelayPos + i) & FDelayMask)] = x;
                FIn[FFill + i] = float(double(x) * FullScale);
            }
            for (int32_t i = 0; i < n; ++i) {
                const int32_t pos = FDelayPos + i;
                output[done + i] = bypass ? FDelayLine[size_t((pos - latency) & FDelayMask)]
                                          : float(double(FOut[FFill + i]) * sign / FullScale);
            }
            FFill += n;
            FDelayPos = (FDelayPos + n) & FDelayMask;
            done += static_cast<unsigned long>(n);
            if (FFill == BlockSize) {
                ProcessFifo();
                FFill = 0;
            }
        }
    }

private:
    bool ControlsConnected() const {
        for (unsigned long p = FirstControl; p <= LastInputControl; ++p)
            if (!FPorts[p]) return false;
        return true;
    }

    TControls ReadControls() const {
        TControls c;
        c.CutoffLo = int32_t(std::lround(HeldIn(*FPorts[PortCutoffLo], PortCutoffLo)));
        c.CutoffHi = int32_t(std::lround(HeldIn(*FPorts[PortCutoffHi], PortCutoffHi)));
        for (int j = 0; j < BandCount; ++j) c.Bands[j] = HeldIn(*FPorts[PortBand0 + j], PortBand0 + j);
        c.Equalizer = *FPorts[PortEqualizer] > 0.0f;
        c.Clipper = *FPorts[PortClipper] > 0.0f;
        c.ClipThresholdDb = HeldIn(*FPorts[PortClipThreshold], PortClipThreshold);
        c.GateThresholdDb = HeldIn(*FPorts[PortGateThreshold], PortGateThreshold);
        c.Compression = HeldIn(*FPorts[PortCompression], PortCompression);
        return c;
    }

    void Apply(const TControls& AControls);

    // A setting the engine refuses silences the output (bypass still passes the input) until
    // the controls change again; the host has no channel for the engine's message.
    void TryApply(const TControls& AControls) {
        try {
            Apply(AControls);
            FFailed = false;
        } catch (...) {
            FApplied = AControls;
            FFailed = true;
        }
    }

    void ProcessFifo() {
        if (!FFailed) {
            try {
                FEngine->ProcessBlockInto(FIn, FOut);
                return;
            } catch (...) {
                FFailed = true;
            }
        }
        std::fill(std::begin(FOut), std::end(FOut), 0.0f);
    }

    // Delay of the engine's path with the current switches, plus the FIFO's block.
    int32_t Latency() const;

    std::unique_ptr<TSonvarizer> FEngine;
    LADSPA_Data* FPorts[PortCount] = {};
    TControls FApplied;
    bool FActive = false;
    bool FFailed = false;
    float FIn[BlockSize] = {};
    float FOut[BlockSize] = {};
    int32_t FFill = 0;
    std::vector<float> FDelayLine;
    int32_t FDelayMask = 0;
    int32_t FDelayPos = 0;
};

// One rebuild for any set of changes: the plain fields first, then either the cutoff pair
// (whose setter clamps and rebuilds) or a bare Rebuild.
void TVoicePlugin::Apply(const TControls& AControls) {
    TSonvarizer& e = *FEngine;
    for (int j = 0; j < BandCount; ++j) e.FBands[j] = AControls.Bands[j];
    e.FEqualizerEnabled = AControls.Equalizer;
    e.FClipperEnabled = AControls.Clipper;
    e.FClipThreshold = LevelOfDb(AControls.ClipThresholdDb);
    e.FGateThreshold = LevelOfDb(AControls.GateThresholdDb);
    e.FCompression = AControls.Compression;
    if (AControls.CutoffLo != e.CutoffLo() || AControls.CutoffHi != e.CutoffHi() ||
        AControls.CutoffLo != FApplied.CutoffLo || AControls.CutoffHi != FApplied.CutoffHi)
        e.SetCutoffs(AControls.CutoffLo, std::max(AControls.CutoffLo, AControls.CutoffHi));
    else
        e.Rebuild();
    FApplied = AControls;
}

int32_t TVoicePlugin::Latency() const { return BlockSize + FEngine->FilterDelay(); }

// ---------------------------------------------------------------------------------------------
// LADSPA entry points. No exception may leave them: the host is C.

LADSPA_Handle Instantiate(const LADSPA_Descriptor*, unsigned long ASampleRate) {
    // The engine's rate is a 32-bit integer; it refuses rates it cannot design filters for.
    if (ASampleRate == 0 || ASampleRate > static_cast<unsigned long>(INT32_MAX)) return nullptr;
    try {
        return new TVoicePlugin(int32_t(ASampleRate));
    } catch (...) {
        // The host has no channel for a message; a null handle is how LADSPA reports failure.
        return nullptr;
    }
}

void ConnectPort(LADSPA_Handle AInstance, unsigned long APort, LADSPA_Data* ALocation) {
    static_cast<TVoicePlugin*>(AInstance)->Connect(APort, ALocation);
}

void Activate(LADSPA_Handle AInstance) {
    try {
        static_cast<TVoicePlugin*>(AInstance)->Activate();
    } catch (...) {
    }
}

void Run(LADSPA_Handle AInstance, unsigned long ACount) {
    try {
        static_cast<TVoicePlugin*>(AInstance)->Run(ACount);
    } catch (...) {
    }
}

void Deactivate(LADSPA_Handle AInstance) { static_cast<TVoicePlugin*>(AInstance)->Deactivate(); }

void Cleanup(LADSPA_Handle AInstance) { delete static_cast<TVoicePlugin*>(AInstance); }

const LADSPA_Descriptor Descriptor = {
    UniqueId,
    "sonvar_voice",
    // Not LADSPA_PROPERTY_HARD_RT_CAPABLE: the rebuild after a control change allocates.
    // In-place processing works (no LADSPA_PROPERTY_INPLACE_BROKEN).
    0,
    "Sonvar voice cleaner (band-pass, 7-band equalizer, dynamics)",
    "Sonvar developers",
    "None",
    PortCount,
    PortDescriptors,
    PortNames,
    PortRangeHints,
    nullptr,
    Instantiate,
    ConnectPort,
    Activate,
    Run,
    nullptr,
    nullptr,
    Deactivate,
    Cleanup,
};

}  // namespace

SONVAR_LADSPA_EXPORT const LADSPA_Descriptor* ladspa_descriptor(unsigned long AIndex) {
    return AIndex == 0 ? &Descriptor : nullptr;
}
