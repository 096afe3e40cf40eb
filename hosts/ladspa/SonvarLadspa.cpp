// LADSPA plugin "sonvar_voice": the voice engine live in any LADSPA host.
//
// Ports: Input, Output, the controls of the shared table in its order, then the output
// control "latency". The stream (FIFO, crossfade, bypass) is the one the LV2 plugin uses; the
// rebuild after a control change runs on a thread of the plugin's own.
#include <ladspa.h>

#include <array>
#include <cstdint>
#include <memory>

#include "hosts/plugin/PluginControls.h"
#include "hosts/plugin/RebuildThread.h"
#include "hosts/plugin/VoiceStream.h"

#define SONVAR_LADSPA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace sonvarplugin;

// Not registered with the LADSPA ID authority (which no longer hands them out); chosen to
// stay clear of the ranges the SDK and the well-known plugin collections use.
constexpr unsigned long UniqueId = 4738;

constexpr unsigned long PortInput = 0;
constexpr unsigned long PortOutput = 1;
constexpr unsigned long FirstControl = 2;
constexpr unsigned long PortLatency = FirstControl + ControlCount;
constexpr unsigned long PortCount = PortLatency + 1;

constexpr LADSPA_PortRangeHintDescriptor DefaultHint(TLadspaDefault ADefault) {
    switch (ADefault) {
        case TLadspaDefault::Minimum: return LADSPA_HINT_DEFAULT_MINIMUM;
        case TLadspaDefault::Low: return LADSPA_HINT_DEFAULT_LOW;
        case TLadspaDefault::Middle: return LADSPA_HINT_DEFAULT_MIDDLE;
        case TLadspaDefault::High: return LADSPA_HINT_DEFAULT_HIGH;
        case TLadspaDefault::Maximum: return LADSPA_HINT_DEFAULT_MAXIMUM;
        case TLadspaDefault::Zero: return LADSPA_HINT_DEFAULT_0;
        case TLadspaDefault::One: return LADSPA_HINT_DEFAULT_1;
    }
    return LADSPA_HINT_DEFAULT_NONE;
}

constexpr std::array<LADSPA_PortDescriptor, PortCount> MakeDescriptors() {
    std::array<LADSPA_PortDescriptor, PortCount> d{};
    d[PortInput] = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
    d[PortOutput] = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
    for (int c = 0; c < ControlCount; ++c) d[FirstControl + c] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
    d[PortLatency] = LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL;
    return d;
}

constexpr std::array<const char*, PortCount> MakeNames() {
    std::array<const char*, PortCount> n{};
    n[PortInput] = "Input";
    n[PortOutput] = "Output";
    for (int c = 0; c < ControlCount; ++c) n[FirstControl + c] = ControlTable[c].Symbol;
    n[PortLatency] = "latency";  // Audacity takes an output control of this name as the latency
    return n;
}

constexpr std::array<LADSPA_PortRangeHint, PortCount> MakeHints() {
    std::array<LADSPA_PortRangeHint, PortCount> h{};
    for (int c = 0; c < ControlCount; ++c) {
        const TControlInfo& info = ControlTable[c];
        LADSPA_PortRangeHintDescriptor d = DefaultHint(info.LadspaDefault);
        if (info.Toggled) {
            d |= LADSPA_HINT_TOGGLED;
        } else {
            d |= LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;
            if (info.Integer) d |= LADSPA_HINT_INTEGER;
            if (info.Logarithmic) d |= LADSPA_HINT_LOGARITHMIC;
        }
        float upper = info.Max;
        if (info.Integer && info.Logarithmic && info.LadspaDefault == TLadspaDefault::Middle)
            // A host that forms the logarithmic middle in float and truncates it to an integer
            // (GStreamer's LADSPA element) would show 299 for 300: the upper bound sits 20 ppm
            // above the exact one, so the middle lands 10 ppm above the default. Values above
            // the table's bound are held at it all the same.
            upper = float(double(info.Default) * info.Default / info.Min * (1 + 2e-5));
        h[FirstControl + c] = {d, info.Toggled ? 0.0f : info.Min, info.Toggled ? 0.0f : upper};
    }
    return h;
}

constexpr std::array<LADSPA_PortDescriptor, PortCount> PortDescriptors = MakeDescriptors();
constexpr std::array<const char*, PortCount> PortNames = MakeNames();
constexpr std::array<LADSPA_PortRangeHint, PortCount> PortRangeHints = MakeHints();

class TVoicePlugin {
public:
    explicit TVoicePlugin(int32_t ASampleRate) : FStream(ASampleRate), FWorker(FStream) {}

    void Connect(unsigned long APort, LADSPA_Data* ALocation) noexcept {
        if (APort < PortCount) FPorts[APort] = ALocation;
    }

    // Not real-time: the controls as connected now are designed in at once.
    void Activate() noexcept {
        FStream.Activate(ReadControls());
        FActive = true;
    }
    void Deactivate() noexcept { FActive = false; }

    // Real-time safe: reads the controls, hands a change to the worker, filters (see TVoiceStream).
    void Run(unsigned long ACount) noexcept {
        if (!FActive) Activate();  // a host that skipped activate(): not real-time, but safe
        const TSettings wanted = ReadControls();
        const LADSPA_Data* input = FPorts[PortInput];
        LADSPA_Data* output = FPorts[PortOutput];
        if (input && output) {
            // LADSPA counts frames in unsigned long; the stream takes at most 2^32 - 1 per call.
            while (ACount > 0) {
                const uint32_t n = uint32_t(std::min<unsigned long>(ACount, UINT32_MAX));
                FStream.Run(input, output, n, wanted);
                input += n;
                output += n;
                ACount -= n;
            }
        }
        if (FPorts[PortLatency]) *FPorts[PortLatency] = float(FStream.Latency());
    }

private:
    // An unconnected control keeps its default.
    TSettings ReadControls() const noexcept {
        TSettings s = TSettings::Defaults();
        for (int c = 0; c < ControlCount; ++c)
            if (const LADSPA_Data* p = FPorts[FirstControl + c]) s.Values[c] = HoldControl(TControlId(c), *p);
        return s;
    }

    TVoiceStream FStream;
    TRebuildThread FWorker;  // after the stream: stopped before it is destroyed
    LADSPA_Data* FPorts[PortCount] = {};
    bool FActive = false;
};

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

void Activate(LADSPA_Handle AInstance) { static_cast<TVoicePlugin*>(AInstance)->Activate(); }

void Run(LADSPA_Handle AInstance, unsigned long ACount) { static_cast<TVoicePlugin*>(AInstance)->Run(ACount); }

void Deactivate(LADSPA_Handle AInstance) { static_cast<TVoicePlugin*>(AInstance)->Deactivate(); }

void Cleanup(LADSPA_Handle AInstance) { delete static_cast<TVoicePlugin*>(AInstance); }

const LADSPA_Descriptor Descriptor = {
    UniqueId,
    "sonvar_voice",
    // run() allocates nothing, takes no lock and never waits, also while controls change: the
    // rebuild runs on the plugin's worker thread. In-place processing works.
    LADSPA_PROPERTY_HARD_RT_CAPABLE,
    "Sonvar voice cleaner (band-pass, 7-band equalizer, dynamics)",
    "Sonvar developers",
    "None",
    PortCount,
    PortDescriptors.data(),
    PortNames.data(),
    PortRangeHints.data(),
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
