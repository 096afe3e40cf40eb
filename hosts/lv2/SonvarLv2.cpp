// LV2 plugin urn:sonvar:voice: the voice engine in PipeWire, jalv, Ardour, Carla, GStreamer.
//
// The same stream as the LADSPA plugin. The rebuild after a control change goes to the host's
// worker when it offers one (work:schedule), else to a thread of the plugin's own; either way
// run() stays real-time safe.
#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "hosts/lv2/Lv2Ports.h"
#include "hosts/plugin/PluginControls.h"
#include "hosts/plugin/RebuildThread.h"
#include "hosts/plugin/VoiceStream.h"

#define SONVAR_LV2_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace sonvarplugin;
using namespace sonvarlv2;

class TLv2Voice final : public IRebuildScheduler {
public:
    TLv2Voice(int32_t ASampleRate, LV2_Worker_Schedule* ASchedule) : FStream(ASampleRate), FSchedule(ASchedule) {
        if (FSchedule)
            FStream.SetScheduler(this);
        else
            FOwnWorker = std::make_unique<TRebuildThread>(FStream);
    }
    ~TLv2Voice() { FOwnWorker.reset(); }  // joined before the stream goes

    void Connect(uint32_t APort, void* ALocation) noexcept {
        if (APort < PortCount) FPorts[APort] = static_cast<float*>(ALocation);
    }

    // Hosts set the controls before they activate (lv2apply, jalv, PipeWire, GStreamer all do),
    // so the values there are designed in at once; a host that sets them later gets them
    // crossfaded in at the first run().
    void Activate() noexcept { FStream.Activate(ReadControls()); }

    // Real-time safe (see TVoiceStream).
    void Run(uint32_t ACount) noexcept {
        const TSettings wanted = ReadControls();
        if (FPorts[PortInput] && FPorts[PortOutput]) FStream.Run(FPorts[PortInput], FPorts[PortOutput], ACount, wanted);
        if (FPorts[PortLatency]) *FPorts[PortLatency] = float(FStream.Latency());
    }

    bool Schedule() noexcept override {
        static const char tag = 'r';
        return FSchedule->schedule_work(FSchedule->handle, 1, &tag) == LV2_WORKER_SUCCESS;
    }

    TVoiceStream& Stream() noexcept { return FStream; }

private:
    TSettings ReadControls() const noexcept {
        TSettings s = TSettings::Defaults();
        for (int c = 0; c < ControlCount; ++c) {
            const float* p = FPorts[FirstControl + c];
            if (!p) continue;
            float v = *p;
            if (c == CtlBypass) v = std::isnan(v) ? v : (v > 0.0f ? 0.0f : 1.0f);  // "enabled" is its negation
            s.Values[c] = HoldControl(TControlId(c), v);
        }
        return s;
    }

    TVoiceStream FStream;
    LV2_Worker_Schedule* FSchedule;
    std::unique_ptr<TRebuildThread> FOwnWorker;
    float* FPorts[PortCount] = {};
};

// ---------------------------------------------------------------------------------------------
// LV2 entry points. No exception may leave them: the host is C.

LV2_Handle Instantiate(const LV2_Descriptor*, double ARate, const char*, const LV2_Feature* const* AFeatures) {
    // The engine's rate is a whole number of hertz that fits its 32-bit setting.
    if (!(ARate >= 1.0 && ARate <= 2147483647.0) || ARate != double(int32_t(ARate))) return nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    for (const LV2_Feature* const* f = AFeatures; f && *f; ++f)
        if (std::strcmp((*f)->URI, LV2_WORKER__schedule) == 0) schedule = static_cast<LV2_Worker_Schedule*>((*f)->data);
    try {
        return new TLv2Voice(int32_t(ARate), schedule);
    } catch (...) {
        return nullptr;  // a null handle is how LV2 reports a failed instantiation
    }
}

void ConnectPort(LV2_Handle AInstance, uint32_t APort, void* ALocation) {
    static_cast<TLv2Voice*>(AInstance)->Connect(APort, ALocation);
}

void Activate(LV2_Handle AInstance) { static_cast<TLv2Voice*>(AInstance)->Activate(); }

void Run(LV2_Handle AInstance, uint32_t ACount) { static_cast<TLv2Voice*>(AInstance)->Run(ACount); }

void Cleanup(LV2_Handle AInstance) { delete static_cast<TLv2Voice*>(AInstance); }

// The host's worker thread: design the requested settings, then tell the audio thread.
LV2_Worker_Status Work(LV2_Handle AInstance, LV2_Worker_Respond_Function ARespond, LV2_Worker_Respond_Handle AHandle,
                       uint32_t, const void*) {
    static_cast<TLv2Voice*>(AInstance)->Stream().BuildRequested();
    static const char tag = 'b';
    return ARespond(AHandle, 1, &tag);
}

// The audio thread, between run() calls.
LV2_Worker_Status WorkResponse(LV2_Handle AInstance, uint32_t, const void*) {
    static_cast<TLv2Voice*>(AInstance)->Stream().PublishBuilt();
    return LV2_WORKER_SUCCESS;
}

const LV2_Worker_Interface WorkerInterface = {Work, WorkResponse, nullptr};

const void* ExtensionData(const char* AUri) {
    return std::strcmp(AUri, LV2_WORKER__interface) == 0 ? &WorkerInterface : nullptr;
}

const LV2_Descriptor Descriptor = {
    PluginUri, Instantiate, ConnectPort, Activate, Run, nullptr, Cleanup, ExtensionData,
};

}  // namespace

SONVAR_LV2_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t AIndex) { return AIndex == 0 ? &Descriptor : nullptr; }
