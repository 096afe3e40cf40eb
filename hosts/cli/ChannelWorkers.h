// One stream processor per channel of a file. With more than one channel each processor lives
// on a thread of its own, which creates, configures and uses it, so the channels of a block are
// processed at the same time; a single channel runs on the caller's thread.
#pragma once

#include <barrier>
#include <cstdint>
#include <exception>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hosts/cli/StreamProcessor.h"

class TChannelWorkers {
public:
    // Raises the first failure of creating or configuring a processor (ECliError as they raise it).
    TChannelWorkers(int AChannels, const TStreamProcessorFactory& AFactory, int32_t ASampleRate, int32_t ABlockSize,
                    const std::string& AProfile);
    ~TChannelWorkers();
    TChannelWorkers(const TChannelWorkers&) = delete;
    TChannelWorkers& operator=(const TChannelWorkers&) = delete;

    // Processes ALanes[c] in place with processor c, every channel before it returns; raises the
    // failure of the lowest channel that failed.
    void Process(float* const* ALanes);

    // The channel whose failure the last Process raised (0 before any).
    int FailedChannel() const noexcept { return FFailedChannel; }

    // The first processor's own delay, where it knows it (TStreamProcessor::Delay).
    std::optional<int32_t> Delay() const { return FProcessors.front()->Delay(); }

private:
    void Work(size_t AChannel);
    void Stop() noexcept;
    void RaiseFailure();

    TStreamProcessorFactory FFactory;
    int FFailedChannel = 0;
    int32_t FSampleRate, FBlockSize;
    std::string FProfile;
    std::vector<std::unique_ptr<TStreamProcessor>> FProcessors;
    std::vector<std::exception_ptr> FFailures;
    std::vector<std::thread> FThreads;
    // Both with the workers and the caller as participants: FStart lets a block (or the end)
    // begin, FDone reports it finished.
    std::unique_ptr<std::barrier<>> FStart, FDone;
    float* const* FLanes = nullptr;
    bool FStopping = false;
    std::latch FLaunched{1};
    bool FAbandoned = false;
};
