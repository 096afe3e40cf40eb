// A file that appears under its name only when it is complete and on disk. It is written under
// a temporary name beside its target, synced, given the identity of the file it replaces
// (mode, and owner when run as root), renamed over it, and the folder is synced.
//
// - A target that is a symbolic link is written through: the file the link leads to is
//   replaced, atomically, and the link stays.
// - The temporary is named ".<name>.sonvar-<pid>-XXXXXX" and locked (flock) while it lives, so
//   a later writer of the same target can tell a temporary whose writer died (a process killed
//   by SIGKILL or a power cut) and remove it.
// - Every write, seek and sync reports its failure here; the first one is kept and Commit()
//   raises it, so no writer above can lose a failed write (a full disk) by not checking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Where a writer's bytes go: a file on disk, or a stream such as standard output. The first
// failure of any call is kept; CheckWrites() raises it.
class TByteSink {
public:
    virtual ~TByteSink() = default;
    // Write all of ASize bytes at the current offset; false (and the failure kept) otherwise.
    virtual bool Write(const void* AData, size_t ASize) noexcept = 0;
    // lseek; -1 (and the failure kept) on failure. Only for a sink that is Seekable().
    virtual int64_t Seek(int64_t AOffset, int AWhence) noexcept = 0;
    virtual bool Seekable() const noexcept = 0;
    virtual int64_t Tell() const noexcept = 0;
    virtual int64_t Length() const noexcept = 0;
    virtual ssize_t Read(void* AData, size_t ASize) noexcept = 0;
    // Keeps a failure that a layer above saw (errno value, and what failed).
    virtual void Fail(int AErrno, const char* AWhat) noexcept = 0;
    // Raises ECliError (Output) with the first failure kept.
    virtual void CheckWrites() = 0;
    // Makes the bytes final: for a file, puts it in place of its target.
    virtual void Commit() = 0;
};

// Standard output as a sink. It seeks only when it is a regular file (a redirection); a pipe
// gets the bytes in order, once. SIGPIPE is ignored, so a reader that goes away is a failed
// write (EPIPE) and an output failure, not a silent death.
class TStdoutSink final : public TByteSink {
public:
    TStdoutSink();
    bool Write(const void* AData, size_t ASize) noexcept override;
    int64_t Seek(int64_t AOffset, int AWhence) noexcept override;
    bool Seekable() const noexcept override { return FSeekable; }
    int64_t Tell() const noexcept override;
    int64_t Length() const noexcept override;
    ssize_t Read(void* AData, size_t ASize) noexcept override;
    void Fail(int AErrno, const char* AWhat) noexcept override;
    void CheckWrites() override;
    void Commit() override;

private:
    bool FSeekable = false;
    int FErrno = 0;
    std::string FWhat;
};

class TAtomicFile final : public TByteSink {
public:
    // Raises ECliError (Output) when the target is a folder or its folder cannot be written.
    explicit TAtomicFile(const std::string& ATarget);
    // Removes the temporary unless Commit() succeeded.
    ~TAtomicFile();
    TAtomicFile(const TAtomicFile&) = delete;
    TAtomicFile& operator=(const TAtomicFile&) = delete;

    // The file's own descriptor; writes through it bypass the error record, so prefer Write().
    int Fd() const noexcept { return FFd; }
    const std::string& Target() const noexcept { return FTarget; }
    const std::string& TempPath() const noexcept { return FTempPath; }

    bool Write(const void* AData, size_t ASize) noexcept override;
    int64_t Seek(int64_t AOffset, int AWhence) noexcept override;
    bool Seekable() const noexcept override { return true; }
    int64_t Tell() const noexcept override;
    int64_t Length() const noexcept override;
    ssize_t Read(void* AData, size_t ASize) noexcept override;
    void Fail(int AErrno, const char* AWhat) noexcept override;
    bool Failed() const noexcept { return FErrno != 0; }
    // Raises ECliError (Output) with the first failure kept, and removes the temporary.
    void CheckWrites() override;

    // Sync, close, mode and owner, rename over the target, sync the folder. Raises ECliError
    // (Output) with the first failure seen, in which case the target keeps its old contents.
    void Commit() override;

private:
    [[noreturn]] void Throw(int AErrno, const std::string& AWhat);

    std::string FTarget;     // as the user named it
    std::string FFinal;      // the file that is replaced: the target with its links followed
    std::string FTempPath;
    int FFd = -1;
    bool FCommitted = false;
    int FErrno = 0;
    std::string FWhat;
    size_t FUnflushed = 0;  // bytes written since write-back was last started
};

// The file a path names once its symbolic links are followed (the path itself when it is no
// link). A link that leads nowhere yet gives the path it names. Raises ECliError (Output) for a
// loop of links.
std::string FollowLinks(const std::string& APath);

// Removes the temporaries of ATarget (its links followed) whose writers are gone; returns how
// many were removed. A temporary whose writer still runs, or cannot be told dead, stays.
int RemoveStaleTemporaries(const std::string& ATarget);
