/*
 * Runs a stream's redesigns on a thread that sleeps on a semaphore between requests.
 */
#include "hosts/plugin/RebuildThread.h"

namespace sonvarplugin {

TRebuildThread::TRebuildThread(TVoiceStream& AStream) : FStream(AStream), FThread([this] { Loop(); }) {
    FStream.SetScheduler(this);
}

TRebuildThread::~TRebuildThread() {
    FStream.SetScheduler(nullptr);
    FStop.store(true, std::memory_order_release);
    // The stop flag is set before this release, so the woken thread sees it and returns; without
    // the wake, join would wait forever.
    FWake.release();
    FThread.join();
}

bool TRebuildThread::Schedule() noexcept {
    FWake.release();
    return true;
}

void TRebuildThread::Loop() noexcept {
    for (;;) {
        FWake.acquire();
        if (FStop.load(std::memory_order_acquire)) return;
        FStream.BuildRequested();
        FStream.PublishBuilt();
    }
}

}  // namespace sonvarplugin
