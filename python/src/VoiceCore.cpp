/*
 * Cleans voice samples with one engine per channel, all kept on the same settings, behind optional
 * noise and hum stages. A settings change goes through Change, which runs it on every engine or
 * rolls them all back, and then gives the stages the new top of the band. CleanLane takes a whole
 * signal block by block: stages first, then the engine, then the summed delay cut off the front.
 * Engines and stage units carry state from block to block, so a new signal needs Reset first.
 */
#include "python/src/VoiceCore.h"

#include <algorithm>

#include "SND/Sonvaral.h"
#include "hosts/cli/ProcessCommand.h"
#include "hosts/stages/HumDetector.h"
#include "hosts/stages/HumStage.h"
#include "hosts/stages/VoiceStages.h"
#include "platform/SysUtils.h"
#include "server/VoiceProfile.h"

namespace {

// Everything a setting, a profile or the kernels can change in an engine.
struct TEngineSettings {
    int32_t SamplesPerSec, CutoffLo, CutoffHi, FiltKernelLen, EquKernelLen, DataBlockSize;
    float Bands[SonvarBandCount];
    float ClipThreshold, GateThreshold, Compression;
    bool ClipperEnabled, EqualizerEnabled;
};

TEngineSettings SettingsOf(const TSonvarizer& AEngine) {
    TEngineSettings s{};
    s.SamplesPerSec = AEngine.FSamplesPerSec;
    s.CutoffLo = AEngine.FCutoffLo;
    s.CutoffHi = AEngine.FCutoffHi;
    s.FiltKernelLen = AEngine.FFiltKernelLen;
    s.EquKernelLen = AEngine.FEquKernelLen;
    s.DataBlockSize = AEngine.FDataBlockSize;
    std::copy(std::begin(AEngine.FBands), std::end(AEngine.FBands), s.Bands);
    s.ClipThreshold = AEngine.FClipThreshold;
    s.GateThreshold = AEngine.FGateThreshold;
    s.Compression = AEngine.FCompression;
    s.ClipperEnabled = AEngine.FClipperEnabled;
    s.EqualizerEnabled = AEngine.FEqualizerEnabled;
    return s;
}

// Puts the settings back and rebuilds once; the overlap buffers are not touched, so a stream
// goes on with the response it had.
void Restore(TSonvarizer& AEngine, const TEngineSettings& s) {
    // The fields are written directly and not through the setters, so no half-restored pair of
    // values is judged on the way; the single Rebuild has to come last, when all of them are back.
    AEngine.FSamplesPerSec = s.SamplesPerSec;
    AEngine.FCutoffLo = s.CutoffLo;
    AEngine.FCutoffHi = s.CutoffHi;
    AEngine.FFiltKernelLen = s.FiltKernelLen;
    AEngine.FEquKernelLen = s.EquKernelLen;
    AEngine.FDataBlockSize = s.DataBlockSize;
    std::copy(std::begin(s.Bands), std::end(s.Bands), AEngine.FBands);
    AEngine.FClipThreshold = s.ClipThreshold;
    AEngine.FGateThreshold = s.GateThreshold;
    AEngine.FCompression = s.Compression;
    AEngine.FClipperEnabled = s.ClipperEnabled;
    AEngine.FEqualizerEnabled = s.EqualizerEnabled;
    AEngine.Rebuild();
}

// Turns the two special block values into real sizes: 0 gives the size that suits the kernels at
// this rate, -1 asks a temporary engine for its default. Any other value passes through unchecked,
// for the engine to judge.
int32_t BlockFor(int32_t ABlock, int32_t ASampleRate, TKernelSizing ASizing) {
    if (ABlock == TVoiceCore::CommandBlock) {
        const TKernelLengths k = KernelLengthsFor(ASampleRate, ASizing);
        return EfficientBlockSize(k.Filt, k.Equ);
    }
    if (ABlock == TVoiceCore::EngineBlock) return TSonvarizer(nullptr).DataBlockSize();
    return ABlock;
}

}  // namespace

TVoiceCore::TVoiceCore(int32_t ASampleRate, int32_t AChannels, int32_t ABlock, TKernelSizing ASizing)
    : FSampleRate(ASampleRate), FBlock(0), FAutoBlock(ABlock == CommandBlock), FSizing(ASizing) {
    if (ASampleRate < 1) throw ESettingError("the sample rate must be at least 1 Hz, not " + std::to_string(ASampleRate));
    // One channel is the least, because Engine() reads FEngines[0] without looking.
    if (AChannels < 1) throw ESettingError("there must be at least one channel, not " + std::to_string(AChannels));
    // Worked out only after the checks above, as the kernel lengths depend on the rate.
    FBlock = BlockFor(ABlock, ASampleRate, ASizing);
    for (int32_t c = 0; c < AChannels; ++c) {
        FEngines.push_back(std::make_unique<TSonvarizer>(nullptr));
        try {
            ConfigureHostEngine(*FEngines.back(), ASampleRate, FBlock, ASizing);
        } catch (const std::exception& e) {
            const TKernelLengths k = KernelLengthsFor(ASampleRate, ASizing);
            throw ESettingError("the engine refused a sample rate of " + std::to_string(ASampleRate) + " Hz with " +
                                KernelSizingName(ASizing) + " kernels (" + std::to_string(k.Filt) + " and " +
                                std::to_string(k.Equ) + " taps): " + e.what());
        }
    }
    FLanes.assign(FEngines.size(), std::vector<float>(size_t(FBlock)));
}

// Defined here, where the engine and stage types are complete; the header only declares them, and
// unique_ptr needs the full type to delete.
TVoiceCore::~TVoiceCore() = default;

void TVoiceCore::Change(const std::function<void(TSonvarizer&)>& AChange) {
    std::vector<TEngineSettings> before;
    before.reserve(FEngines.size());
    // Every engine is recorded before the first one changes. If channel 0 accepts and channel 1
    // refuses, channel 0 can still go back, and the channels never end up with different settings.
    for (const auto& e : FEngines) before.push_back(SettingsOf(*e));
    try {
        for (const auto& e : FEngines) AChange(*e);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        for (size_t i = 0; i < FEngines.size(); ++i) Restore(*FEngines[i], before[i]);
        throw ESettingError(message);
    }
    // The comb reaches the top of the band, which the change may have moved.
    if (!FStageUnits.empty()) ApplyStages();
}

void TVoiceCore::SetStages(const TStageSettings& ASettings) {
    // Bounds are checked before anything is stored. The hum value is turned into text and parsed
    // again, so the parser's own rules decide which numbers are allowed.
    try {
        TDenoiser::CheckDepth(ASettings.DepthDb);
        ParseHumMode(HumModeText(ASettings.Hum));
    } catch (const Exception& e) {
        throw ESettingError(e.what());
    }
    const bool any = ASettings.Denoise || ASettings.Hum != 0;
    // A live core keeps units it already has even with both stages off; a file core drops them. A
    // live core with only the hum on still gets a denoiser, so switching that on later adds no
    // latency. A file core going from hum alone to hum with denoise has units of the wrong kind
    // and builds new ones.
    const bool wantUnits = any || (FLiveStages && !FStageUnits.empty());
    const bool wantDenoiser = FLiveStages || ASettings.Denoise;
    if (!wantUnits) FStageUnits.clear();
    else if (FStageUnits.empty() || FStageUnits[0]->HasDenoiser() != wantDenoiser) {
        // Built aside and moved in only when complete, so a refusal leaves the old units and
        // FStages as they were.
        std::vector<std::unique_ptr<TVoiceStages>> units;
        try {
            for (size_t c = 0; c < FEngines.size(); ++c)
                units.push_back(std::make_unique<TVoiceStages>(FSampleRate, wantDenoiser));
        } catch (const Exception& e) {
            throw ESettingError(std::string("the noise and hum stages refused the stream: ") + e.what());
        }
        FStageUnits = std::move(units);
    }
    FStages = ASettings;
    ApplyStages();
}

void TVoiceCore::ApplyStages() {
    const TSonvarizer& e = Engine();
    const double top =
        HumTopHz(FSampleRate, e.CutoffHi(), e.FEqualizerEnabled || e.FClipperEnabled, e.FFiltKernelLen);
    for (const auto& unit : FStageUnits) unit->Apply(FStages, top);
}

int32_t TVoiceCore::StageLatency() const noexcept { return FStageUnits.empty() ? 0 : FStageUnits[0]->Latency(); }

void TVoiceCore::ProcessStages(int32_t AChannel, float* AData, int32_t ACount) noexcept {
    if (!FStageUnits.empty()) FStageUnits[size_t(AChannel)]->Process(AData, ACount);
}

// Replaces Auto by what the channels show together. Each channel gets its own detector, merged
// into one result, and the lane buffer is reused between them. With no frames nothing is read, and
// the buffer still holds one sample so that its pointer is valid.
void TVoiceCore::FindMains(int64_t ACount, const TChannelRead& ARead) {
    if (FStages.Hum != THumStage::Auto) return;
    const int64_t frames = std::min<int64_t>(ACount, int64_t(THumDetector::DefaultSeconds * FSampleRate));
    std::vector<float> lane(size_t(std::max<int64_t>(frames, 1)));
    THumDetector all(FSampleRate, frames);
    for (int32_t c = 0; c < Channels(); ++c) {
        if (frames > 0) ARead(c, 0, frames, lane.data());
        THumDetector one(FSampleRate, frames);
        one.Add(lane.data(), int32_t(frames));
        all.Merge(one);
    }
    TStageSettings s = FStages;
    s.Hum = all.MainsHz();
    SetStages(s);
}

void TVoiceCore::SetSizing(TKernelSizing ASizing) {
    const TKernelLengths k = KernelLengthsFor(FSampleRate, ASizing);
    // The block follows the kernels only if the constructor was given CommandBlock; a size chosen
    // by the caller stays.
    const int32_t block = FAutoBlock ? BlockFor(CommandBlock, FSampleRate, ASizing) : FBlock;
    Change([&](TSonvarizer& e) {
        e.FFiltKernelLen = k.Filt;
        e.FEquKernelLen = k.Equ;
        e.FDataBlockSize = block;
        e.Rebuild();
        e.Reset();
    });
    // Updated after Change has succeeded, so a refusal leaves sizing, block and lanes matching the
    // restored engines.
    FSizing = ASizing;
    FBlock = block;
    for (auto& lane : FLanes) lane.resize(size_t(FBlock));
}

void TVoiceCore::LoadProfile(const std::string& APath) {
    // Stands outside the try blocks, so a file error reaches the caller with its own type.
    CheckProfile(APath);
    try {
        Change([&](TSonvarizer& e) {
            float gain = 1.0f;  // the object's fader; nothing applies it to the samples
            LoadVoiceProfile(e, APath, gain);
        });
    } catch (const ESettingError& e) {
        throw ESettingError("the engine refused the profile '" + APath + "': " + e.what());
    }
    try {
        SetStages(ReadStageSettings(APath, FStages));
    } catch (const Exception& e) {
        throw ESettingError(e.what());
    }
}

int32_t TVoiceCore::Delay() const { return Engine().FilterDelay(); }

void TVoiceCore::Reset() {
    for (const auto& e : FEngines) e->Reset();
    for (const auto& unit : FStageUnits) unit->Reset();
}

void TVoiceCore::ProcessBlock(int32_t AChannel, float* AData) {
    // A channel out of range raises std::out_of_range here, outside the try, and not
    // ESettingError.
    TSonvarizer& e = *FEngines.at(size_t(AChannel));
    try {
        e.ProcessBlockInto(AData, AData);
    } catch (const std::exception& x) {
        throw ESettingError(std::string("the engine failed on a block: ") + x.what());
    }
    if (HostOutputSign(e) < 0.0f)
        for (int32_t i = 0; i < FBlock; ++i) AData[i] = -AData[i];
}

// Example with ACount 1000, block 400 and delay 300: the passes read 400, 400, 200 and 0 samples
// and write 100, 400, 400 and 100. The last pass feeds only silence, to push out the tail. Only
// this channel's engine, stage unit and lane are used, which is what lets channels run on separate
// threads.
void TVoiceCore::CleanLane(int32_t AChannel, int64_t ACount, const TLaneRead& ARead, const TLaneWrite& AWrite) {
    // The command's loop: whole blocks, the last padded with zeros and followed by silent ones
    // until the output has ACount samples; engine frame p becomes output frame p - delay.
    const int64_t block = FBlock;
    // Taken once for the whole signal, so switches must not change while the loop runs.
    const int64_t delay = Delay() + StageLatency();
    float* lane = FLanes.at(size_t(AChannel)).data();
    int64_t read = 0, produced = 0, written = 0;
    while (written < ACount) {
        const int64_t got = std::min(block, ACount - read);
        if (got > 0) ARead(read, got, lane);
        std::fill(lane + std::max<int64_t>(got, 0), lane + block, 0.0f);
        read += std::max<int64_t>(got, 0);
        ProcessStages(AChannel, lane, int32_t(block));
        ProcessBlock(AChannel, lane);
        // Part of this block that still belongs to the delay. With block 400 and delay 900 it is
        // 400, 400, then 100, so the first two passes write nothing.
        const int64_t first = std::min(block, std::max<int64_t>(0, delay - produced));
        const int64_t count = std::min(block - first, ACount - written);
        if (count > 0) {
            AWrite(written, count, lane + first);
            written += count;
        }
        produced += block;
    }
}
