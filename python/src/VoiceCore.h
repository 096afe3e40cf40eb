// The engines behind one Python object, one per channel, set up as `sonvar process` sets them up
// (HostEngine.h) and given a profile by the loader the automation object uses. Knows nothing of
// Python: the binding turns ESettingError into ValueError and the command's file errors into OSError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosts/common/HostEngine.h"
#include "hosts/stages/StageSettings.h"

class TSonvarizer;
class TVoiceStages;

// A setting, a shape or a block the engine refuses, with the engine's message.
class ESettingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TVoiceCore {
public:
    // Blocks of the size `sonvar process` chooses for the kernels (EfficientBlockSize).
    static constexpr int32_t CommandBlock = 0;
    // Blocks of the engine's own default size, as `sonvar response` leaves it.
    static constexpr int32_t EngineBlock = -1;

    // Raises ESettingError when the engine refuses the rate, the block or the kernels.
    TVoiceCore(int32_t ASampleRate, int32_t AChannels, int32_t ABlock, TKernelSizing ASizing);
    ~TVoiceCore();
    TVoiceCore(const TVoiceCore&) = delete;
    TVoiceCore& operator=(const TVoiceCore&) = delete;

    int32_t SampleRate() const noexcept { return FSampleRate; }
    int32_t Channels() const noexcept { return int32_t(FEngines.size()); }
    int32_t Block() const noexcept { return FBlock; }
    TKernelSizing Sizing() const noexcept { return FSizing; }
    // Every channel's engine has the same settings; this one answers for all.
    const TSonvarizer& Engine() const noexcept { return *FEngines[0]; }

    // Runs AChange on every channel's engine. If an engine refuses (raises), every engine gets
    // the settings it had before back and ESettingError carries the engine's message; the
    // streams go on as if nothing had been asked.
    void Change(const std::function<void(TSonvarizer&)>& AChange);
    // New kernel lengths for the rate; the stream starts afresh (N changes).
    void SetSizing(TKernelSizing ASizing);
    // Raises ECliError (Profile) unless APath is a readable regular file, as the command does;
    // ESettingError when the engine refuses what it holds (every engine keeps its settings).
    // The profile's [Denoise] and [Hum] become the stages' settings.
    void LoadProfile(const std::string& APath);

    // The host-side stages (hosts/stages: mains comb, then noise suppressor) in front of every
    // channel's engine. CleanLane and the live stream run them; ProcessBlock does not (`sonvar
    // process` runs them itself around its processors). Once any is on, each channel has them
    // for good. A live core keeps the suppressor's latency whether it is on or not, so its
    // stream never shifts when they are switched; a file core has the suppressor only while it
    // is on, as the command does, so its output equals the command's. ESettingError for a value
    // out of bounds.
    void SetStages(const TStageSettings& ASettings);
    void SetLiveStages(bool ALive) noexcept { FLiveStages = ALive; }
    const TStageSettings& Stages() const noexcept { return FStages; }
    int32_t StageLatency() const noexcept;
    void ProcessStages(int32_t AChannel, float* AData, int32_t ACount) noexcept;
    // With the hum on "auto", as the command does: listens to the first seconds of every channel
    // (ARead(channel, first, n, lane)) and notches what they show together, or nothing.
    using TChannelRead = std::function<void(int32_t AChannel, int64_t AFirst, int64_t ACount, float* ALane)>;
    void FindMains(int64_t ACount, const TChannelRead& ARead);

    // Samples between input and output of the engine path with the current switches (the
    // stages' latency not included).
    int32_t Delay() const;
    void Reset();

    // Filters Block() samples of channel AChannel in place, on the 32-bit PCM scale, with the
    // input's polarity (HostOutputSign). ESettingError when the engine refuses the block.
    void ProcessBlock(int32_t AChannel, float* AData);

    // Cleans a whole signal of ACount samples of one channel, exactly as `sonvar process`
    // lines OUT up with IN: the delay taken off the front, the tail flushed, ACount samples
    // out. ARead(first, n, lane) gives input samples first .. first + n - 1 on the engine's
    // scale; AWrite(first, n, lane) takes output samples. Block by block, so no copy of the
    // whole signal is made. Call on a fresh or Reset stream. Different channels may be cleaned
    // on different threads at once.
    using TLaneRead = std::function<void(int64_t AFirst, int64_t ACount, float* ALane)>;
    using TLaneWrite = std::function<void(int64_t AFirst, int64_t ACount, const float* ALane)>;
    void CleanLane(int32_t AChannel, int64_t ACount, const TLaneRead& ARead, const TLaneWrite& AWrite);

private:
    int32_t FSampleRate;
    int32_t FBlock;
    bool FAutoBlock;
    TKernelSizing FSizing;
    std::vector<std::unique_ptr<TSonvarizer>> FEngines;
    std::vector<std::vector<float>> FLanes;  // one block per channel, for CleanLane
    TStageSettings FStages;
    bool FLiveStages = false;
    std::vector<std::unique_ptr<TVoiceStages>> FStageUnits;  // one per channel once any stage is on
    void ApplyStages();
};
