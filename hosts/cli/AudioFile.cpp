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
#include <cstring>
#include <filesystem>
#include <vector>

#include "hosts/cli/CliError.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> GInterrupted{false};

void OnInterrupt(int) { GInterrupted.store(true); }

std::string Lower(std::string AText) {
    std::transform(AText.begin(), AText.end(), AText.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return AText;
}

std::string FolderOf(const std::string& APath) {
    fs::path parent = fs::path(APath).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Opens a fresh temporary file beside ATarget with the permissions a plain create would give.
int CreateTempBeside(const std::string& ATarget, std::string& ATempPath) {
    fs::path target(ATarget);
    std::string folder = FolderOf(ATarget);
    std::string pattern = folder + "/." + target.filename().string() + ".sonvar-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        throw ECliError(TCliFailure::Output, "cannot write to folder '" + folder + "': " + std::strerror(errno));
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    ATempPath = name.data();
    return fd;
}

void RenameOver(const std::string& ATemp, const std::string& ATarget) {
    if (std::rename(ATemp.c_str(), ATarget.c_str()) != 0) {
        int err = errno;
        unlink(ATemp.c_str());
        throw ECliError(TCliFailure::Output, "cannot write '" + ATarget + "': " + std::strerror(err));
    }
}

}  // namespace

bool Interrupted() noexcept { return GInterrupted.load(); }

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// ---------------------------------------------------------------------------------------------

TInputFile::TInputFile(const std::string& APath) : FPath(APath) {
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
    if (FInfo.channels <= 0 || FInfo.samplerate <= 0) {
        sf_close(FFile);
        FFile = nullptr;
        throw ECliError(TCliFailure::Input, "input '" + APath + "' has no valid channel count or sample rate");
    }
}

TInputFile::~TInputFile() {
    if (FFile) sf_close(FFile);
}

int64_t TInputFile::Read(double* AFrames, int64_t AFrameCount) {
    sf_count_t got = sf_readf_double(FFile, AFrames, AFrameCount);
    if (got < 0 || (got < AFrameCount && sf_error(FFile) != SF_ERR_NO_ERROR))
        throw ECliError(TCliFailure::Input, "reading '" + FPath + "' failed: " + sf_strerror(FFile));
    return got;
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
    else if (ext == "oga") major = SF_FORMAT_OGG;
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
        candidates.push_back(inputSub);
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

TOutputFile::TOutputFile(const std::string& ATarget, int AFormat, int AChannels, int ASampleRate)
    : FTarget(ATarget), FChannels(AChannels) {
    struct stat st {};
    if (stat(ATarget.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw ECliError(TCliFailure::Output, "output '" + ATarget + "' is a folder");
    int fd = CreateTempBeside(ATarget, FTempPath);
    SF_INFO info{};
    info.format = AFormat;
    info.channels = AChannels;
    info.samplerate = ASampleRate;
    FFile = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!FFile) {
        std::string reason = sf_strerror(nullptr);
        close(fd);
        unlink(FTempPath.c_str());
        throw ECliError(TCliFailure::Output, "cannot write '" + ATarget + "': " + reason);
    }
    // Integer encodings clip out-of-range samples instead of wrapping them around.
    sf_command(FFile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // libsndfile turns a double into an integer sample by a shift that rounds toward minus
    // infinity; rounding here first makes its conversion exact, so no bias creeps in.
    switch (AFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: FSteps = 128.0; break;
    case SF_FORMAT_PCM_16: FSteps = 32768.0; break;
    case SF_FORMAT_PCM_24: FSteps = 8388608.0; break;
    case SF_FORMAT_PCM_32: FSteps = 2147483648.0; break;
    default: FSteps = 0.0;
    }
}

double TOutputFile::Quantised(double AValue) const {
    if (FSteps == 0.0) return AValue;
    return std::clamp(std::nearbyint(AValue * FSteps), -FSteps, FSteps - 1.0) / FSteps;
}

TOutputFile::~TOutputFile() {
    if (FFile) sf_close(FFile);
    if (!FCommitted) unlink(FTempPath.c_str());
}

void TOutputFile::Write(const double* AFrames, int64_t AFrameCount) {
    if (FSteps != 0.0) {
        const int channels = FChannels;
        FRounded.resize(size_t(AFrameCount) * size_t(channels));
        for (size_t i = 0; i < FRounded.size(); ++i) FRounded[i] = Quantised(AFrames[i]);
        AFrames = FRounded.data();
    }
    if (sf_writef_double(FFile, AFrames, AFrameCount) != AFrameCount)
        throw ECliError(TCliFailure::Output, "writing '" + FTarget + "' failed: " + sf_strerror(FFile));
}

void TOutputFile::Commit() {
    sf_write_sync(FFile);
    int err = sf_close(FFile);
    FFile = nullptr;
    if (err != 0) throw ECliError(TCliFailure::Output, "writing '" + FTarget + "' failed: " + sf_error_number(err));
    RenameOver(FTempPath, FTarget);
    FCommitted = true;
}

void WriteTextFile(const std::string& ATarget, const std::string& AText) {
    std::string temp;
    int fd = CreateTempBeside(ATarget, temp);
    size_t done = 0;
    while (done < AText.size()) {
        ssize_t n = write(fd, AText.data() + done, AText.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            unlink(temp.c_str());
            throw ECliError(TCliFailure::Output, "writing '" + ATarget + "' failed: " + std::strerror(err));
        }
        done += size_t(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        int err = errno;
        unlink(temp.c_str());
        throw ECliError(TCliFailure::Output, "writing '" + ATarget + "' failed: " + std::strerror(err));
    }
    RenameOver(temp, ATarget);
}
