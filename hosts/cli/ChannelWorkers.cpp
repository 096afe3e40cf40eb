#include "hosts/cli/ChannelWorkers.h"

#include <mutex>

namespace {

// Factories may load a module on their first call and need not be thread-safe; creation is
// rare, so one lock for all of them.
std::mutex GFactoryLock;

std::unique_ptr<TStreamProcessor> Create(const TStreamProcessorFactory& AFactory) {
    std::lock_guard<std::mutex> lock(GFactoryLock);
    return AFactory();
}

}  // namespace

TChannelWorkers::TChannelWorkers(int AChannels, const TStreamProcessorFactory& AFactory, int32_t ASampleRate,
                                 int32_t ABlockSize, const std::string& AProfile)
    : FFactory(AFactory), FSampleRate(ASampleRate), FBlockSize(ABlockSize), FProfile(AProfile),
      FProcessors(size_t(AChannels)), FFailures(size_t(AChannels)) {
    if (AChannels == 1) {
        FProcessors[0] = Create(FFactory);
        FProcessors[0]->Configure(FSampleRate, FBlockSize, FProfile);
        return;
    }
    FStart = std::make_unique<std::barrier<>>(AChannels + 1);
    FDone = std::make_unique<std::barrier<>>(AChannels + 1);
    // The workers wait for FLaunched before they touch a barrier, so that a thread that cannot
    // be started leaves the others free to end instead of waiting for it for ever.
    try {
        for (size_t c = 0; c < size_t(AChannels); ++c) FThreads.emplace_back([this, c] { Work(c); });
    } catch (...) {
        FAbandoned = true;
        FLaunched.count_down();
        for (std::thread& t : FThreads) t.join();
        FThreads.clear();
        throw;
    }
    FLaunched.count_down();
    FDone->arrive_and_wait();  // every processor made and configured, or failed
    try {
        RaiseFailure();
    } catch (...) {
        Stop();
        throw;
    }
}

TChannelWorkers::~TChannelWorkers() { Stop(); }

void TChannelWorkers::Work(size_t AChannel) {
    FLaunched.wait();
    if (FAbandoned) return;
    try {
        FProcessors[AChannel] = Create(FFactory);
        FProcessors[AChannel]->Configure(FSampleRate, FBlockSize, FProfile);
    } catch (...) {
        FFailures[AChannel] = std::current_exception();
    }
    FDone->arrive_and_wait();
    for (;;) {
        FStart->arrive_and_wait();
        if (FStopping) break;
        if (!FFailures[AChannel]) {
            try {
                FProcessors[AChannel]->ProcessBlock(FLanes[AChannel]);
            } catch (...) {
                FFailures[AChannel] = std::current_exception();
            }
        }
        FDone->arrive_and_wait();
    }
    // The processor goes with the thread that made it.
    FProcessors[AChannel].reset();
}

void TChannelWorkers::Process(float* const* ALanes) {
    if (FThreads.empty()) {
        FProcessors[0]->ProcessBlock(ALanes[0]);
        return;
    }
    FLanes = ALanes;
    FStart->arrive_and_wait();
    FDone->arrive_and_wait();
    RaiseFailure();
}

void TChannelWorkers::RaiseFailure() {
    for (size_t c = 0; c < FFailures.size(); ++c)
        if (FFailures[c]) {
            FFailedChannel = int(c);
            std::rethrow_exception(FFailures[c]);
        }
}

void TChannelWorkers::Stop() noexcept {
    if (FThreads.empty()) return;
    FStopping = true;
    FStart->arrive_and_wait();
    for (std::thread& t : FThreads) t.join();
    FThreads.clear();
}
