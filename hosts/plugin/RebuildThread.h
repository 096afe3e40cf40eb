// A worker thread of the plugin's own, for hosts that offer none (LADSPA; LV2 hosts without the
// worker extension): it designs the requested settings while the audio thread goes on.
#pragma once

#include <atomic>
#include <semaphore>
#include <thread>

#include "hosts/plugin/VoiceStream.h"

namespace sonvarplugin {

class TRebuildThread final : public IRebuildScheduler {
public:
    // Not real-time: starts the thread and registers it with the stream.
    explicit TRebuildThread(TVoiceStream& AStream);
    // Stops and joins the thread; the stream outlives it.
    ~TRebuildThread();
    TRebuildThread(const TRebuildThread&) = delete;
    TRebuildThread& operator=(const TRebuildThread&) = delete;

    // Real-time safe: one semaphore release, no lock, no allocation.
    bool Schedule() noexcept override;

private:
    void Loop() noexcept;

    TVoiceStream& FStream;
    std::counting_semaphore<1024> FWake{0};
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

}  // namespace sonvarplugin
