#include "hosts/cli/AudioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "hosts/cli/CliError.h"
#include "hosts/cli/ContainerLimits.h"
#include "hosts/cli/HeaderClaims.h"
#include "hosts/cli/SampleKernels.h"
#include "hosts/cli/OutputFile.h"
#include "hosts/cli/WavWriter.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> GInterrupted{false};

std::string Db(double APower) {
    if (!(APower > 0.0)) return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 10.0 * std::log10(APower));
    return text;
}

void OnInterrupt(int) { GInterrupted.store(true); }

std::string Lower(std::string AText) {
    std::transform(AText.begin(), AText.end(), AText.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return AText;
}

// libsndfile writes through these, so every write, seek and sync of every format reaches the
// atomic file, which keeps the first failure: some encoders (MPEG, Vorbis) drop a failed write
// of their own buffers without telling their caller.
sf_count_t SinkLength(void* AUser) { return static_cast<TByteSink*>(AUser)->Length(); }
sf_count_t SinkSeek(sf_count_t AOffset, int AWhence, void* AUser) {
    return static_cast<TByteSink*>(AUser)->Seek(AOffset, AWhence);
}
sf_count_t SinkRead(void* AData, sf_count_t ACount, void* AUser) {
    return static_cast<TByteSink*>(AUser)->Read(AData, size_t(ACount));
}
sf_count_t SinkWrite(const void* AData, sf_count_t ACount, void* AUser) {
    return static_cast<TByteSink*>(AUser)->Write(AData, size_t(ACount)) ? ACount : 0;
}
sf_count_t SinkTell(void* AUser) { return static_cast<TByteSink*>(AUser)->Tell(); }

SF_VIRTUAL_IO SinkIo{SinkLength, SinkSeek, SinkRead, SinkWrite, SinkTell};

// Round to nearest, ties to even, for |AValue| < 2^51: adding and taking away 1.5 * 2^52 leaves
// no fraction bits, in the default rounding mode. Much faster than nearbyint's library call.
inline double RoundToInteger(double AValue) {
    constexpr double Magic = 6755399441055744.0;
    const double shifted = AValue + Magic;  // exact IEEE arithmetic keeps both steps (no fast-math)
    return shifted - Magic;
}

// Sum of squares in four running parts, so that the additions need not wait for each other;
// the order is fixed, so the result is the same on every run.
template <typename T>
double SumOfSquares(const T* AData, size_t ACount) {
    double part[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= ACount; i += 4)
        for (int k = 0; k < 4; ++k) part[k] += double(AData[i + k]) * double(AData[i + k]);
    for (; i < ACount; ++i) part[0] += double(AData[i]) * double(AData[i]);
    return (part[0] + part[1]) + (part[2] + part[3]);
}

template <typename T>
double PeakOf(const T* AData, size_t ACount, double APeak) {
    for (size_t i = 0; i < ACount; ++i) APeak = std::max(APeak, std::fabs(double(AData[i])));
    return APeak;
}

}  // namespace

std::string TLevels::PeakDb() const { return Db(Peak * Peak); }
std::string TLevels::RmsDb() const { return Db(Count ? SumSquares / double(Count) : 0.0); }

bool Interrupted() noexcept { return GInterrupted.load(); }

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) end the run as Ctrl-C does: cleanly.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
}

// ---------------------------------------------------------------------------------------------

TInputFile::TInputFile(const std::string& APath) : FPath(APath) {
    if (APath == "-") {
        // Standard input: libsndfile tells the format from the stream's header.
        FFile = sf_open_fd(STDIN_FILENO, SFM_READ, &FInfo, SF_FALSE);
        if (!FFile)
            throw ECliError(TCliFailure::Input,
                            "standard input is not a sound stream libsndfile can read: " + std::string(sf_strerror(nullptr)));
        if (FInfo.frames <= 0) FInfo.frames = SF_COUNT_MAX;  // a stream's length is known at its end
        OpenedStream();
        return;
    }
    struct stat st {};
    if (stat(APath.c_str(), &st) != 0)
        throw ECliError(TCliFailure::Input, "cannot open input '" + APath + "': " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw ECliError(TCliFailure::Input, "input '" + APath + "' is a folder");
    FFile = sf_open(APath.c_str(), SFM_READ, &FInfo);
    if (!FFile) {
        if (access(APath.c_str(), R_OK) != 0)
            throw ECliError(TCliFailure::Input, "cannot open input '" + APath + "': " + std::strerror(errno));
        throw ECliError(TCliFailure::Input,
                        "input '" + APath + "' is not a sound file libsndfile can read: " + sf_strerror(nullptr));
    }
    if (FInfo.frames <= 0) {
        sf_close(FFile);
        FFile = nullptr;
        throw ECliError(TCliFailure::Input, "input '" + APath + "' has no audio frames");
    }
    OpenedStream();
}

void TInputFile::OpenedStream() {
    const std::string& APath = FPath;
    switch (FInfo.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: FShorts = true; break;
    default: FShorts = false;
    }
    FClaimedFrames = ::ClaimedFrames(FFile, FInfo);
    if (FInfo.channels <= 0 || FInfo.samplerate <= 0) {
        sf_close(FFile);
        FFile = nullptr;
        throw ECliError(TCliFailure::Input, "input '" + APath + "' has no valid channel count or sample rate");
    }
}

TInputFile::~TInputFile() {
    if (FFile) sf_close(FFile);
}

int64_t TInputFile::ReadLanes(float* const* ALanes, int64_t AFrameCount, TLevels& ALevels, int64_t& AReplaced) {
    const int channels = FInfo.channels;
    const size_t samples = size_t(AFrameCount) * size_t(channels);
    sf_count_t got;
    size_t read = 0;
    if (FShorts) {
        FShortBuffer.resize(samples);
        got = sf_readf_short(FFile, FShortBuffer.data(), AFrameCount);
        read = size_t(std::max<sf_count_t>(got, 0)) * channels;
        const int16_t* in = FShortBuffer.data();
        TShortLevels levels;
        for (int c = 0; c < channels; ++c) ShortsToLane(in + c, size_t(channels), std::max<sf_count_t>(got, 0), ALanes[c], levels);
        ALevels.Peak = std::max(ALevels.Peak, levels.Peak / 32768.0);
        ALevels.SumSquares += double(levels.SumSquares) / (32768.0 * 32768.0);
    } else {
        FDoubleBuffer.resize(samples);
        got = sf_readf_double(FFile, FDoubleBuffer.data(), AFrameCount);
        read = size_t(std::max<sf_count_t>(got, 0)) * channels;
        double* in = FDoubleBuffer.data();
        RepairSamples(in, read, AReplaced);
        if (channels == 1) {
            // Conversion and levels in one pass.
            ALevels.SumSquares += DoublesToLane(in, std::max<sf_count_t>(got, 0), ALanes[0], ALevels.Peak, AReplaced);
        } else {
            for (int c = 0; c < channels; ++c) {
                float* lane = ALanes[c];
                for (sf_count_t i = 0; i < got; ++i) lane[i] = float(in[size_t(i) * channels + c] * FullScale);
            }
            ALevels.Peak = PeakOf(in, read, ALevels.Peak);
            ALevels.SumSquares += SumOfSquares(in, read);
        }
    }
    if (got < 0 || (got < AFrameCount && sf_error(FFile) != SF_ERR_NO_ERROR))
        throw ECliError(TCliFailure::Input, "reading '" + FPath + "' failed: " + sf_strerror(FFile));
    ALevels.Count += int64_t(read);
    FFramesRead += got;
    return got;
}

// Holds samples beyond MaxInputLevel at it, takes non-finite ones as 0 (counted in AReplaced),
// and notes both. A branch-free check of the block goes first, so a block without such samples
// (every block of a sane file) costs one cheap pass, the only finiteness scan of the block.
void TInputFile::RepairSamples(double* AIn, size_t ACount, int64_t& AReplaced) {
    bool inRange = true;
    for (size_t i = 0; i < ACount; ++i) inRange &= std::fabs(AIn[i]) <= MaxInputLevel;  // false for NaN too
    if (inRange) return;
    const size_t channels = size_t(FInfo.channels);
    for (size_t i = 0; i < ACount; ++i) {
        if (std::fabs(AIn[i]) <= MaxInputLevel) continue;
        const bool finite = std::isfinite(AIn[i]);
        FRepairs.Note(finite ? FRepairs.Clipped : FRepairs.NonFinite, FFramesRead + int64_t(i / channels),
                      int(i % channels), AIn[i]);
        if (finite) {
            AIn[i] = std::copysign(MaxInputLevel, AIn[i]);
        } else {
            AIn[i] = 0.0;
            ++AReplaced;
        }
    }
}

void TSampleRepairs::Note(TRepair& AKind, int64_t AFrame, int AChannel, double AValue) noexcept {
    if (AKind.Count++ == 0) {
        AKind.FirstFrame = AFrame;
        AKind.FirstChannel = AChannel;
        AKind.FirstValue = AValue;
    }
}

std::string SamplePlace(int64_t AFrame, int AChannel, int32_t ASampleRate) {
    const double t = ASampleRate > 0 ? double(AFrame) / ASampleRate : 0.0;
    const int64_t ms = int64_t(t * 1000.0 + 0.5);
    char time[48];
    std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return "frame " + std::to_string(AFrame) + (AChannel >= 0 ? ", channel " + std::to_string(AChannel) : "") +
           ", at " + time;
}

// ---------------------------------------------------------------------------------------------

int OutputFormatFor(const std::string& APath, int AInputFormat, bool AFloat, int AChannels, int ASampleRate) {
    std::string ext = Lower(fs::path(APath).extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    if (ext.empty())
        throw ECliError(TCliFailure::Output, "output '" + APath + "' has no extension to tell its format (.wav, .flac, ...)");

    int major = 0;
    int preferred = 0;  // an encoding the extension implies, such as Opus for .opus
    if (ext == "aif" || ext == "aifc") major = SF_FORMAT_AIFF;
    else if (ext == "ogg" || ext == "oga") major = SF_FORMAT_OGG, preferred = SF_FORMAT_VORBIS;
    else if (ext == "opus") major = SF_FORMAT_OGG, preferred = SF_FORMAT_OPUS;
    else if (ext == "mp3") major = SF_FORMAT_MPEG, preferred = SF_FORMAT_MPEG_LAYER_III;
    else {
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
        for (int i = 0; i < count && major == 0; ++i) {
            SF_FORMAT_INFO info{};
            info.format = i;
            if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof(info)) == 0 && info.extension &&
                Lower(info.extension) == ext)
                major = info.format & SF_FORMAT_TYPEMASK;
        }
    }
    if (major == 0) throw ECliError(TCliFailure::Output, "no sound format is known for the extension '." + ext + "'");

    const int inputSub = AInputFormat & SF_FORMAT_SUBMASK;
    std::vector<int> candidates;
    if (AFloat) {
        candidates = {SF_FORMAT_FLOAT};
    } else {
        if (preferred) candidates.push_back(preferred);
        // A lossy codec's stream is not carried into another container (MPEG in WAVE passes the
        // format check but cannot be written); those inputs get the nearest PCM below.
        const bool lossy = inputSub == SF_FORMAT_VORBIS || inputSub == SF_FORMAT_OPUS ||
                           inputSub == SF_FORMAT_MPEG_LAYER_I || inputSub == SF_FORMAT_MPEG_LAYER_II ||
                           inputSub == SF_FORMAT_MPEG_LAYER_III;
        if (!lossy) candidates.push_back(inputSub);
        const bool floatIn = inputSub == SF_FORMAT_FLOAT || inputSub == SF_FORMAT_DOUBLE;
        if (floatIn) candidates.push_back(SF_FORMAT_FLOAT);
        for (int sub : {SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_PCM_S8, SF_FORMAT_VORBIS, SF_FORMAT_OPUS,
                        SF_FORMAT_MPEG_LAYER_III, SF_FORMAT_ALAC_24, SF_FORMAT_ALAC_16, SF_FORMAT_FLOAT})
            candidates.push_back(sub);
    }
    for (int sub : candidates) {
        SF_INFO info{};
        info.format = major | sub;
        info.channels = AChannels;
        info.samplerate = ASampleRate;
        if (sf_format_check(&info)) return info.format;
    }
    throw ECliError(TCliFailure::Output, std::string("the format of '") + APath + "' cannot hold " +
                                             (AFloat ? "float samples" : "these samples") + " at " +
                                             std::to_string(ASampleRate) + " Hz with " + std::to_string(AChannels) +
                                             " channel(s)");
}

void CheckDistinct(const std::string& AInput, const std::string& AOutput) {
    struct stat in {}, out {};
    if (stat(AInput.c_str(), &in) == 0 && stat(AOutput.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino)
        throw ECliError(TCliFailure::Output, "output '" + AOutput + "' is the input file; name another output");
}

// ---------------------------------------------------------------------------------------------

bool UsesOwnWavWriter(int AFormat) {
    const int major = AFormat & SF_FORMAT_TYPEMASK;
    return (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) && TWavWriter::Handles(AFormat & SF_FORMAT_SUBMASK);
}

TOutputFile::TOutputFile(const std::string& ATarget, int AFormat, int AChannels, int ASampleRate)
    : FTarget(ATarget), FChannels(AChannels) {
    // "-" is standard output: no file to put in place, bytes in order where it is a pipe.
    if (ATarget == "-") FSink = std::make_unique<TStdoutSink>();
    else FSink = std::make_unique<TAtomicFile>(ATarget);
    FByteLimit = ContainerByteLimit(AFormat, UsesOwnWavWriter(AFormat));
    if (UsesOwnWavWriter(AFormat)) {
        FWav = std::make_unique<TWavWriter>(*FSink, AFormat & SF_FORMAT_SUBMASK, AChannels, ASampleRate);
    } else {
        SF_INFO info{};
        info.format = AFormat;
        info.channels = AChannels;
        info.samplerate = ASampleRate;
        FFile = sf_open_virtual(&SinkIo, SFM_WRITE, &info, FSink.get());
        if (!FFile) {
            std::string reason = sf_strerror(nullptr);
            FSink.reset();
            throw ECliError(TCliFailure::Output, "cannot write '" + ATarget + "': " + reason);
        }
        // Integer encodings clip out-of-range samples instead of wrapping them around.
        sf_command(FFile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    // libsndfile turns a double into an integer sample by a shift that rounds toward minus
    // infinity; rounding here first makes its conversion exact, so no bias creeps in.
    FSubtype = AFormat & SF_FORMAT_SUBMASK;
    switch (FSubtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: FSteps = 128.0; break;
    case SF_FORMAT_PCM_16: FSteps = 32768.0; break;
    case SF_FORMAT_PCM_24: FSteps = 8388608.0; break;
    case SF_FORMAT_PCM_32: FSteps = 2147483648.0; break;
    default: FSteps = 0.0;
    }
}


TOutputFile::~TOutputFile() {
    if (FFile) sf_close(FFile);
}

void TOutputFile::WriteLanes(const float* const* ALanes, int64_t AFirst, int64_t ACount, TLevels& ALevels) {
    const int channels = FChannels;
    const size_t samples = size_t(ACount) * size_t(channels);
    // Each lane is converted into its place in the interleaved buffer; with one channel the
    // loops run over contiguous memory.
    auto convert = [&](auto* AOut, auto AConvert) {
        for (int c = 0; c < channels; ++c) {
            const float* lane = ALanes[c] + AFirst;
            if (channels == 1)
                for (int64_t i = 0; i < ACount; ++i) AOut[i] = AConvert(lane[i]);
            else
                for (int64_t i = 0; i < ACount; ++i) AOut[size_t(i) * channels + c] = AConvert(lane[i]);
        }
    };
    sf_count_t written;
    if (FSubtype == SF_FORMAT_PCM_16) {
        FShortBuffer.resize(samples);
        int16_t* out = FShortBuffer.data();
        TShortLevels levels;
        for (int c = 0; c < channels; ++c) LaneToShorts(ALanes[c] + AFirst, ACount, out + c, size_t(channels), levels);
        ALevels.Peak = std::max(ALevels.Peak, levels.Peak / 32768.0);
        ALevels.SumSquares += double(levels.SumSquares) / (32768.0 * 32768.0);
        written = FWav ? (FWav->WriteShorts(out, ACount), ACount) : sf_writef_short(FFile, out, ACount);
    } else if (FSubtype == SF_FORMAT_FLOAT) {
        FFloatBuffer.resize(samples);
        float* out = FFloatBuffer.data();
        if (channels == 1) {
            ALevels.SumSquares += LaneToFloats(ALanes[0] + AFirst, ACount, out, ALevels.Peak);
        } else {
            convert(out, [](float v) { return float(double(v) / FullScale); });
            ALevels.Peak = PeakOf(out, samples, ALevels.Peak);
            ALevels.SumSquares += SumOfSquares(out, samples);
        }
        written = FWav ? (FWav->WriteFloats(out, ACount), ACount) : sf_writef_float(FFile, out, ACount);
    } else {
        FDoubleBuffer.resize(samples);
        double* out = FDoubleBuffer.data();
        convert(out, [this](float v) { return Quantised(double(v) / FullScale); });
        ALevels.Peak = PeakOf(out, samples, ALevels.Peak);
        ALevels.SumSquares += SumOfSquares(out, samples);
        written = FWav ? (FWav->WriteDoubles(out, ACount), ACount) : sf_writef_double(FFile, out, ACount);
    }
    // A failure below libsndfile is the one to report; the file's own error only where none is.
    FSink->CheckWrites();
    if (FByteLimit && FSink->Length() > 0 && uint64_t(FSink->Length()) > FByteLimit)
        throw ECliError(TCliFailure::Output, "writing '" + FTarget +
                                                 "' failed: its format holds at most 4 GiB; write .wav, .w64, .caf "
                                                 "or .flac instead");
    if (written != ACount) throw ECliError(TCliFailure::Output, "writing '" + FTarget + "' failed: " + sf_strerror(FFile));
    ALevels.Count += int64_t(samples);
}

// The value an integer encoding of FSteps steps per unit stores for AValue (round to nearest,
// ties to even, then clip); AValue itself for other encodings.
double TOutputFile::Quantised(double AValue) const {
    if (FSteps == 0.0) return AValue;
    return std::clamp(RoundToInteger(AValue * FSteps), -FSteps, FSteps - 1.0) / FSteps;
}

void TOutputFile::Commit() {
    if (FWav) {
        FWav->Finish();
    } else {
        int err = sf_close(FFile);
        FFile = nullptr;
        if (err != 0) FSink->Fail(EIO, sf_error_number(err));
    }
    FSink->Commit();
}

void WriteTextFile(const std::string& ATarget, const std::string& AText) {
    TAtomicFile file(ATarget);
    file.Write(AText.data(), AText.size());
    file.Commit();
}
