// Sound files through libsndfile, and output that appears only when it is complete: every
// output is written to a temporary file beside its target and renamed over it at the end.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

class TInputFile {
public:
    // Raises ECliError (Input) for a missing, unreadable or non-audio file and for zero frames.
    explicit TInputFile(const std::string& APath);
    ~TInputFile();
    TInputFile(const TInputFile&) = delete;
    TInputFile& operator=(const TInputFile&) = delete;

    const SF_INFO& Info() const noexcept { return FInfo; }
    // Reads up to AFrames frames of interleaved samples on [-1, 1]; returns the frames read.
    int64_t Read(double* AFrames, int64_t AFrameCount);

private:
    std::string FPath;
    SF_INFO FInfo{};
    SNDFILE* FFile = nullptr;
};

// The libsndfile format for APath's extension: the container the extension names, with the
// input's sample encoding (or 32-bit float when AFloat is set) if the container can hold it,
// else the nearest encoding it can. Raises ECliError (Output) when no format fits.
int OutputFormatFor(const std::string& APath, int AInputFormat, bool AFloat, int AChannels, int ASampleRate);

// Raises ECliError (Output) when AOutput names the same file as AInput.
void CheckDistinct(const std::string& AInput, const std::string& AOutput);

// A sound file under a temporary name beside its target. Commit() renames it over the target;
// destruction without Commit() removes it, so a failure leaves nothing behind.
class TOutputFile {
public:
    TOutputFile(const std::string& ATarget, int AFormat, int AChannels, int ASampleRate);
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    // Interleaved frames on [-1, 1]; integer encodings clip and round to nearest.
    void Write(const double* AFrames, int64_t AFrameCount);
    void Commit();
    // The value an integer encoding stores for AValue; AValue itself for other encodings.
    double Quantised(double AValue) const;

private:
    std::string FTarget;
    std::string FTempPath;
    SNDFILE* FFile = nullptr;
    bool FCommitted = false;
    int FChannels = 0;
    double FSteps = 0.0;  // steps per unit of an integer encoding, 0 for others
    std::vector<double> FRounded;
};

// Writes AText to ATarget through a temporary file and a rename.
void WriteTextFile(const std::string& ATarget, const std::string& AText);

// Set by SIGINT and SIGTERM once InstallInterruptHandlers has run; long loops check it.
bool Interrupted() noexcept;
void InstallInterruptHandlers();
