// A small LV2 host of our own: loads build/lv2/sonvar.lv2/sonvar_lv2.so, connects every port
// and offers the worker extension (or not). The work the plugin schedules is kept and run
// between run() calls, as a host's worker thread would, so a test can count what run() does.
#pragma once

#include <dlfcn.h>
#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace testlv2 {

inline std::string BundleDir() { return std::string(SONVAR_BUILD_DIR) + "/lv2/sonvar.lv2"; }

// Port indices: Input, Output, the 15 controls in the LADSPA plugin's order (Bypass as
// "enabled"), latency.
enum : uint32_t { Input = 0, Output = 1, CutoffLo = 2, Band3 = 7, Equalizer = 11, Clipper = 12, Enabled = 16, Denoise = 17, DenoiseDepth = 18, Hum = 19, Latency = 20, PortCount = 21 };
// The defaults the description gives, in port order (controls only).
inline const float Defaults[PortCount] = {0, 0, 300, 2700, 0, 0, 0, 0, 0, 0, 0, 1, 0, -30, -55, 1, 1, 0};

class TLv2Library {
public:
    TLv2Library() {
        FHandle = dlopen((BundleDir() + "/sonvar_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!FHandle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(FHandle, "lv2_descriptor"));
        if (!entry || !(FDescriptor = entry(0))) throw std::runtime_error("no lv2_descriptor(0)");
    }
    ~TLv2Library() { dlclose(FHandle); }
    const LV2_Descriptor* Descriptor() const { return FDescriptor; }

private:
    void* FHandle = nullptr;
    const LV2_Descriptor* FDescriptor = nullptr;
};

class TLv2Instance {
public:
    TLv2Instance(const TLv2Library& ALib, double ARate, bool AWithWorker) : FD(ALib.Descriptor()) {
        FSchedule.handle = this;
        FSchedule.schedule_work = &TLv2Instance::ScheduleWork;
        FFeature = {LV2_WORKER__schedule, &FSchedule};
        const LV2_Feature* features[] = {&FFeature, nullptr};
        const LV2_Feature* none[] = {nullptr};
        const std::string bundle = BundleDir() + "/";
        FHandle = FD->instantiate(FD, ARate, bundle.c_str(), AWithWorker ? features : none);
        if (!FHandle) throw std::runtime_error("instantiate failed");
        FWorker = static_cast<const LV2_Worker_Interface*>(FD->extension_data(LV2_WORKER__interface));
        std::memcpy(FPorts, Defaults, sizeof FPorts);
        for (uint32_t p = CutoffLo; p < PortCount; ++p) FD->connect_port(FHandle, p, &FPorts[p]);
    }
    ~TLv2Instance() { FD->cleanup(FHandle); }

    float& Control(uint32_t APort) { return FPorts[APort]; }
    void Activate() { FD->activate(FHandle); }

    // One run() on AIn -> AOut (may be one buffer); no work is done inside it.
    void RunOnce(const float* AIn, float* AOut, uint32_t AFrames) {
        FD->connect_port(FHandle, Input, const_cast<float*>(AIn));
        FD->connect_port(FHandle, Output, AOut);
        FD->run(FHandle, AFrames);
    }
    // What a host's worker does between cycles: the scheduled work, then (in the audio
    // context, before the next run()) its responses.
    void DoWork() {
        while (FScheduled > 0) {
            --FScheduled;
            FWorker->work(FHandle, &TLv2Instance::Respond, this, 1, "r");
        }
    }
    void DeliverResponses() {
        while (FResponses > 0) {
            --FResponses;
            FWorker->work_response(FHandle, 1, "b");
        }
    }
    bool HasWorkerInterface() const { return FWorker != nullptr; }

    // The whole of AX in AChunk-frame calls, with work done after each call.
    std::vector<float> Run(const std::vector<float>& AX, uint32_t AChunk) {
        std::vector<float> y(AX.size());
        for (size_t at = 0; at < AX.size(); at += AChunk) {
            DeliverResponses();
            RunOnce(AX.data() + at, y.data() + at, uint32_t(std::min<size_t>(AChunk, AX.size() - at)));
            DoWork();
        }
        return y;
    }

private:
    static LV2_Worker_Status ScheduleWork(LV2_Worker_Schedule_Handle AHandle, uint32_t, const void*) {
        ++static_cast<TLv2Instance*>(AHandle)->FScheduled;
        return LV2_WORKER_SUCCESS;
    }
    static LV2_Worker_Status Respond(LV2_Worker_Respond_Handle AHandle, uint32_t, const void*) {
        ++static_cast<TLv2Instance*>(AHandle)->FResponses;
        return LV2_WORKER_SUCCESS;
    }

    const LV2_Descriptor* FD;
    LV2_Handle FHandle = nullptr;
    LV2_Worker_Schedule FSchedule{};
    LV2_Feature FFeature{};
    const LV2_Worker_Interface* FWorker = nullptr;
    float FPorts[PortCount] = {};
    int FScheduled = 0;
    int FResponses = 0;
};

}  // namespace testlv2
