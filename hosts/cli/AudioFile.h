// Sound files through libsndfile, and output that appears only when it is complete: every
// output is written to a temporary file beside its target and renamed over it at the end.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TByteSink;
class TWavWriter;

// True when AFormat is WAVE that TWavWriter writes (PCM and float), rather than libsndfile.
bool UsesOwnWavWriter(int AFormat);

// Samples cross the lane interfaces below on the 32-bit integer PCM scale the engine works
// on: a file's full scale of 1.0 is 2147483647.
inline constexpr double FullScale = 2147483647.0;

// Peak and energy of the samples that went through, on the file's scale.
struct TLevels {
    double Peak = 0.0;
    double SumSquares = 0.0;
    int64_t Count = 0;
    std::string PeakDb() const;
    std::string RmsDb() const;
};

// The largest level a sample may have on the way to the engine: 2^16 times full scale
// (+96 dBFS), far beyond any recording, and low enough that no transform of the engine leaves
// the float range. A float file can hold more (1e30); such samples are held at this level.
inline constexpr double MaxInputLevel = 65536.0;

// Input samples the reader had to repair, each kind with its first place in the file.
struct TRepair {
    int64_t Count = 0;
    int64_t FirstFrame = -1;
    int FirstChannel = 0;
    double FirstValue = 0.0;
};
struct TSampleRepairs {
    TRepair NonFinite;  // NaN or infinite: read as 0
    TRepair Clipped;    // beyond +-MaxInputLevel: held at it
    void Note(TRepair& AKind, int64_t AFrame, int AChannel, double AValue) noexcept;
};

// "frame 5000, channel 1, at 00:00:00.312": where a sample is, for every message about one
// (channels count from 0; AChannel -1 leaves the channel out).
std::string SamplePlace(int64_t AFrame, int AChannel, int32_t ASampleRate);

class TInputFile {
public:
    // Raises ECliError (Input) for a missing, unreadable or non-audio file and for zero frames.
    // "-" is standard input, whose length is unknown (Info().frames is SF_COUNT_MAX).
    explicit TInputFile(const std::string& APath);
    ~TInputFile();
    TInputFile(const TInputFile&) = delete;
    TInputFile& operator=(const TInputFile&) = delete;

    const SF_INFO& Info() const noexcept { return FInfo; }
    // The frames the header claims; more than Info().frames when the file was cut off.
    int64_t ClaimedFrames() const noexcept { return FClaimedFrames; }
    const TSampleRepairs& Repairs() const noexcept { return FRepairs; }
    // Reads up to AFrameCount frames into one lane per channel, on the 32-bit PCM scale, and
    // returns the frames read. A non-finite sample (a float file can hold one) is read as 0 and
    // counted in AReplaced; one beyond MaxInputLevel is held at it. Both are noted in Repairs().
    int64_t ReadLanes(float* const* ALanes, int64_t AFrameCount, TLevels& ALevels, int64_t& AReplaced);

private:
    void RepairSamples(double* AIn, size_t ACount, int64_t& AReplaced);
    void OpenedStream();  // what every input needs once libsndfile has opened it

    std::string FPath;
    SF_INFO FInfo{};
    int64_t FClaimedFrames = 0;
    int64_t FFramesRead = 0;
    TSampleRepairs FRepairs;
    SNDFILE* FFile = nullptr;
    bool FShorts = false;  // the encoding reads losslessly as 16-bit integers
    std::vector<int16_t> FShortBuffer;
    std::vector<double> FDoubleBuffer;
};

// The libsndfile format for APath's extension: the container the extension names, with the
// input's sample encoding (or 32-bit float when AFloat is set) if the container can hold it,
// else the nearest encoding it can. Raises ECliError (Output) when no format fits.
int OutputFormatFor(const std::string& APath, int AInputFormat, bool AFloat, int AChannels, int ASampleRate);

// Raises ECliError (Output) when AOutput names the same file as AInput.
void CheckDistinct(const std::string& AInput, const std::string& AOutput);

// A sound file written through a TAtomicFile: Commit() puts it in place of the target;
// destruction without Commit() removes it, so a failure leaves nothing behind.
class TOutputFile {
public:
    TOutputFile(const std::string& ATarget, int AFormat, int AChannels, int ASampleRate);
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    // Writes frames AFirst .. AFirst + ACount - 1 of the lanes (32-bit PCM scale); integer
    // encodings round to nearest and clip. ALevels sees the values as stored.
    void WriteLanes(const float* const* ALanes, int64_t AFirst, int64_t ACount, TLevels& ALevels);
    void Commit();

private:
    double Quantised(double AValue) const;

    std::string FTarget;
    std::unique_ptr<TByteSink> FSink;  // a TAtomicFile, or standard output for "-"
    std::unique_ptr<TWavWriter> FWav;  // WAVE of PCM or float samples; libsndfile (FFile) otherwise
    SNDFILE* FFile = nullptr;
    uint64_t FByteLimit = 0;            // the container's largest file, 0 for none
    int FChannels = 0;
    int FSubtype = 0;
    double FSteps = 0.0;  // steps per unit of an integer encoding, 0 for others
    std::vector<int16_t> FShortBuffer;
    std::vector<float> FFloatBuffer;
    std::vector<double> FDoubleBuffer;
};

// Writes AText to ATarget through a temporary file and a rename.
void WriteTextFile(const std::string& ATarget, const std::string& AText);

// Set by SIGINT, SIGTERM, SIGHUP and SIGQUIT once InstallInterruptHandlers has run; long loops check it.
bool Interrupted() noexcept;
void InstallInterruptHandlers();
