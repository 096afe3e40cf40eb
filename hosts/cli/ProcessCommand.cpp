#include "hosts/cli/ProcessCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "hosts/cli/AudioFile.h"
#include "hosts/cli/ChannelWorkers.h"
#include "hosts/cli/CliError.h"
#include "hosts/cli/ContainerLimits.h"
#include "hosts/cli/ProgressBar.h"
#include "SND/Sonvaral.h"
#include "hosts/cli/EngineLimits.h"
#include "hosts/stages/HumDetector.h"
#include "hosts/stages/HumStage.h"
#include "platform/IniFiles.h"

void CheckProfile(const std::string& AProfile) {
    struct stat st {};
    if (stat(AProfile.c_str(), &st) != 0)
        throw ECliError(TCliFailure::Profile, "cannot read profile '" + AProfile + "': " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw ECliError(TCliFailure::Profile, "profile '" + AProfile + "' is not a file");
    std::ifstream probe(AProfile);
    if (!probe) throw ECliError(TCliFailure::Profile, "cannot read profile '" + AProfile + "': " + std::strerror(errno));
}

TProfileSwitches ProfileSwitches(const std::string& AProfile) {
    TProfileSwitches s;
    if (!AProfile.empty()) {
        // The same keys, rules and precedence as the profile loader: the dynamics switch
        // forces the filter path on.
        TIniFile ini(AProfile);
        s.Clipper = ini.ReadBool("Clipper", "Enabled", s.Clipper);
        s.Equalizer = s.Clipper || ini.ReadBool("Equalizer", "Enabled", s.Equalizer);
    }
    return s;
}

int32_t StreamDelay(const std::string& AProfile, TKernelLengths AKernels) {
    const TProfileSwitches s = ProfileSwitches(AProfile);
    return FilterDelay(AKernels.Filt, AKernels.Equ, s.Equalizer, s.Clipper);
}

float ProfileOutputSign(const std::string& AProfile) {
    const TProfileSwitches s = ProfileSwitches(AProfile);
    return FilterPolarity(s.Equalizer, s.Clipper) < 0 ? -1.0f : 1.0f;
}

// A recording whose header promises more than it holds was cut off (a full disk, a copy that
// stopped): the run goes on with what is there, and says so.
void WarnIfCutShort(const std::string& AInput, int64_t AClaimed, int64_t ARead, int32_t ARate) {
    if (AClaimed <= ARead || AClaimed >= SF_COUNT_MAX / 2) return;  // unknown lengths (pipes) claim nothing
    std::fprintf(stderr,
                 "sonvar: warning: input '%s' is cut short: its header promises %lld frames (%.2f s), it holds %lld "
                 "(%.2f s); those were processed\n",
                 AInput.c_str(), static_cast<long long>(AClaimed), double(AClaimed) / ARate,
                 static_cast<long long>(ARead), double(ARead) / ARate);
}

namespace {

// The first seconds of IN, read before the loop to find the mains frequency in, and handed to
// the loop before anything else is read.
struct TReadAhead {
    std::vector<std::vector<float>> Lanes;
    int64_t Count = 0, Pos = 0;
};

// Reads the first seconds of every channel into AAhead and returns the mains frequency the
// channels show together: 50, 60, or 0 for none.
int32_t FindMains(TInputFile& AInput, int AChannels, int32_t ARate, TReadAhead& AAhead, TLevels& ALevels,
                  int64_t& AReplaced) {
    const int64_t frames = int64_t(THumDetector::DefaultSeconds * ARate);
    AAhead.Lanes.assign(size_t(AChannels), std::vector<float>(size_t(frames)));
    std::vector<float*> lanes;
    for (auto& lane : AAhead.Lanes) lanes.push_back(lane.data());
    AAhead.Count = AInput.ReadLanes(lanes.data(), frames, ALevels, AReplaced);
    THumDetector all(ARate, AAhead.Count);
    for (const auto& lane : AAhead.Lanes) {
        THumDetector one(ARate, AAhead.Count);
        one.Add(lane.data(), int32_t(AAhead.Count));
        all.Merge(one);
    }
    return all.MainsHz();
}

// ReadLanes, served from AAhead first.
int64_t ReadBlock(TInputFile& AInput, TReadAhead& AAhead, float* const* ALanes, int AChannels, int64_t ACount,
                  TLevels& ALevels, int64_t& AReplaced) {
    const int64_t served = std::min(ACount, AAhead.Count - AAhead.Pos);
    for (int c = 0; c < AChannels && served > 0; ++c)
        std::copy_n(AAhead.Lanes[size_t(c)].data() + AAhead.Pos, served, ALanes[c]);
    AAhead.Pos += served;
    if (served == ACount) return served;
    std::vector<float*> rest(ALanes, ALanes + AChannels);
    for (float*& lane : rest) lane += served;
    return served + AInput.ReadLanes(rest.data(), ACount - served, ALevels, AReplaced);
}

}  // namespace

std::string ProcessFile(const TProcessOptions& AOptions, const TStreamProcessorFactory& AFactory,
                        const TProgressSink& AProgress) {
    if (AOptions.BlockSize < 1 && AOptions.BlockSize != AutoBlockSize)
        throw ECliError(TCliFailure::Usage, "the block size must be at least 1");
    if (!AOptions.Profile.empty()) CheckProfile(AOptions.Profile);
    TInputFile input(AOptions.Input);
    CheckDistinct(AOptions.Input, AOptions.Output);
    const SF_INFO& info = input.Info();
    const int channels = info.channels;
    CheckSampleRate(info.samplerate, "IN");
    const TKernelLengths kernels = KernelLengthsFor(info.samplerate, AOptions.Kernels);
    const int32_t block =
        AOptions.BlockSize == AutoBlockSize ? EfficientBlockSize(kernels.Filt, kernels.Equ) : AOptions.BlockSize;
    CheckBlockSize(block, kernels.Filt, kernels.Equ);
    // Standard output ("-") has no extension: --type names its format.
    const std::string formatName = AOptions.Output == "-" ? "-." + AOptions.StreamType : AOptions.Output;
    const int format = OutputFormatFor(formatName, info.format, AOptions.Float, channels, info.samplerate);
    if (info.frames < SF_COUNT_MAX)  // a stream's length is unknown until it ends
        CheckContainerHolds(AOptions.Output, format, UsesOwnWavWriter(format), channels,
                            info.frames + (AOptions.KeepDelay ? StreamDelay(AOptions.Profile, kernels) : 0));

    TLevels levelsIn, levelsOut;
    int64_t replaced = 0;       // non-finite input samples fed as 0
    // The noise and hum stages in front of the engine, with the mains frequency found first
    // when it is to be found.
    TStageSettings stages = CommandStageSettings(AOptions.Profile, AOptions.Stages);
    TReadAhead ahead;
    const bool findMains = stages.Hum == THumStage::Auto;
    if (findMains) stages.Hum = FindMains(input, channels, info.samplerate, ahead, levelsIn, replaced);
    TStreamProcessorFactory factory = AFactory;
    if (stages.Denoise || stages.Hum != 0) {
        const double top = HumTopHz(info.samplerate, ProfileCutoffHi(AOptions.Profile),
                                    ProfileSwitches(AOptions.Profile).Equalizer, kernels.Filt);
        factory = StagedProcessorFactory(AFactory, stages, top, StreamDelay(AOptions.Profile, kernels));
    }

    TChannelWorkers streams(channels, factory, info.samplerate, block, AOptions.Profile);
    const int64_t delay = streams.Delay().value_or(StreamDelay(AOptions.Profile, kernels));
    const int64_t skip = AOptions.KeepDelay ? 0 : delay;

    TOutputFile output(AOptions.Output, format, channels, info.samplerate);
    if (AOptions.HandleSignals) InstallInterruptHandlers();
    const auto start = std::chrono::steady_clock::now();

    std::vector<std::vector<float>> lanes(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(block)));
    std::vector<float*> lanePtrs;
    for (auto& lane : lanes) lanePtrs.push_back(lane.data());
    int64_t framesIn = 0;       // frames read from IN
    int64_t streamPos = 0;      // engine output frames produced so far
    int64_t framesOut = 0;      // frames written to OUT
    bool ended = false;
    int64_t target = -1;        // OUT's length, known once IN has ended

    while (target < 0 || framesOut < target) {
        if (Interrupted())
            throw ECliError(TCliFailure::Interrupted, AOptions.Output == "-"
                                                          ? "interrupted; standard output holds part of the stream"
                                                          : "interrupted; '" + AOptions.Output + "' was not written");
        int64_t got = ended ? 0 : ReadBlock(input, ahead, lanePtrs.data(), channels, block, levelsIn, replaced);
        if (got < block && !ended) {
            ended = true;
            target = framesIn + got + (AOptions.KeepDelay ? delay : 0);
        }
        framesIn += got;
        if (ended && framesIn == 0)
            throw ECliError(TCliFailure::Input, "input '" + AOptions.Input + "' has no audio frames");

        for (float* lane : lanePtrs) std::fill(lane + got, lane + block, 0.0f);
        // The engine refuses a block whose result is not finite, so the lanes need no scan here.
        try {
            streams.Process(lanePtrs.data());
        } catch (const ECliError& e) {
            // Where in the file: the block's first input frame (the engine's output lags it).
            throw ECliError(e.Kind(), std::string(e.what()) + " (the block from " +
                                          SamplePlace(framesIn - got, streams.FailedChannel(), info.samplerate) +
                                          ", " + std::to_string(block) + " frames)");
        }

        // Engine frame streamPos + i goes to OUT frame streamPos + i - skip.
        const int64_t first = std::min<int64_t>(block, std::max<int64_t>(0, skip - streamPos));
        int64_t count = block - first;
        if (target >= 0) count = std::min(count, target - framesOut);
        if (count > 0) output.WriteLanes(lanePtrs.data(), first, count, levelsOut);
        framesOut += std::max<int64_t>(count, 0);
        streamPos += block;
        if (AProgress) AProgress(framesIn, info.frames);
    }
    output.Commit();
    // A stream's header is written before its length is known, so its claim says nothing.
    if (AOptions.Input != "-") WarnIfCutShort(AOptions.Input, input.ClaimedFrames(), framesIn, info.samplerate);

    const double seconds = double(framesIn) / info.samplerate;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char speed[32];
    std::snprintf(speed, sizeof speed, "%.0fx", elapsed > 0 ? seconds / elapsed : 0.0);
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.2f s", seconds);
    std::string line = "sonvar: " + AOptions.Input + " -> " + AOptions.Output + ": " + duration + ", " +
                       std::to_string(channels) + " ch, " + std::to_string(info.samplerate) + " Hz, " + speed +
                       " real time; peak " + levelsIn.PeakDb() + " -> " + levelsOut.PeakDb() + " dBFS, RMS " +
                       levelsIn.RmsDb() + " -> " + levelsOut.RmsDb() + " dBFS";
    if (stages.Denoise) line += "; denoised, " + std::to_string(stages.DepthDb) + " dB";
    if (stages.Hum != 0) line += "; " + std::to_string(stages.Hum) + " Hz hum notched" + (findMains ? " (found)" : "");
    else if (findMains) line += "; no mains hum found";
    if (AOptions.KeepDelay) line += "; delay of " + std::to_string(delay) + " samples kept";
    const TSampleRepairs& repairs = input.Repairs();
    if (repairs.NonFinite.Count > 0)
        line += "; " + std::to_string(repairs.NonFinite.Count) + " non-finite input samples taken as 0 (the first at " +
                SamplePlace(repairs.NonFinite.FirstFrame, repairs.NonFinite.FirstChannel, info.samplerate) + ")";
    if (repairs.Clipped.Count > 0) {
        char value[32];
        std::snprintf(value, sizeof value, "%g", repairs.Clipped.FirstValue);
        line += "; " + std::to_string(repairs.Clipped.Count) +
                " input samples beyond 65536 times full scale held there (the first, " + value + ", at " +
                SamplePlace(repairs.Clipped.FirstFrame, repairs.Clipped.FirstChannel, info.samplerate) + ")";
    }
    return line;
}

void RunProcess(const TProcessOptions& AOptions, const TStreamProcessorFactory& AFactory) {
    TProgressBar progress(AOptions.Progress);
    const std::string line = ProcessFile(AOptions, AFactory, [&](int64_t ARead, int64_t ATotal) {
        if (ATotal > 0) progress.Show(double(ARead) / double(ATotal));
    });
    progress.Clear();
    // Standard output may be the recording itself; the summary then goes to standard error.
    std::fprintf(AOptions.Output == "-" ? stderr : stdout, "%s\n", line.c_str());
}
