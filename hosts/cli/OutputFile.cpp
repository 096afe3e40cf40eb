#include "hosts/cli/OutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "hosts/cli/CliError.h"

namespace {

// Bytes written between two starts of write-back.
constexpr size_t WriteBackChunk = size_t(4) << 20;

}  // namespace

namespace fs = std::filesystem;

namespace {

// Linux's own limit on the links one path may pass through.
constexpr int MaxLinks = 40;

std::string FolderOf(const std::string& APath) {
    fs::path parent = fs::path(APath).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string NameOf(const std::string& APath) { return fs::path(APath).filename().string(); }

// ".<name>.sonvar-": what every temporary of a target begins with; the writer's pid follows.
std::string TempPrefix(const std::string& AFinal) { return "." + NameOf(AFinal) + ".sonvar-"; }

// A writer is gone when no process has its pid; EPERM means the pid lives under another user.
bool WriterGone(pid_t APid) { return APid > 0 && kill(APid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::string FollowLinks(const std::string& APath) {
    std::string path = APath;
    for (int i = 0; i < MaxLinks; ++i) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> buffer(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0 || size_t(n) >= buffer.size()) return path;  // changed meanwhile: take it as it is
        std::string next(buffer.data(), size_t(n));
        path = fs::path(next).is_absolute() ? next : (fs::path(FolderOf(path)) / next).string();
    }
    throw ECliError(TCliFailure::Output, "output '" + APath + "' is a loop of symbolic links");
}

int RemoveStaleTemporaries(const std::string& ATarget) {
    const std::string final = FollowLinks(ATarget);
    const std::string folder = FolderOf(final);
    const std::string prefix = TempPrefix(final);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const char* p = name.c_str() + prefix.size();
        char* end = nullptr;
        const long pid = std::strtol(p, &end, 10);
        if (end == p || *end != '-' || !WriterGone(pid_t(pid))) continue;
        stale.push_back(name);
    }
    closedir(dir);
    int removed = 0;
    for (const std::string& name : stale) {
        const std::string path = folder + "/" + name;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // The lock settles it: a live writer holds it from the moment its file exists, so a
        // reused pid cannot make a live temporary look dead.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            unlink(path.c_str()) == 0)
            ++removed;
        close(fd);
    }
    return removed;
}

TAtomicFile::TAtomicFile(const std::string& ATarget) : FTarget(ATarget), FFinal(FollowLinks(ATarget)) {
    struct stat st {};
    if (stat(FFinal.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw ECliError(TCliFailure::Output, "output '" + ATarget + "' is a folder");
    // A rename would put a plain file in place of a device or a FIFO (/dev/null run as root).
    if (stat(FFinal.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw ECliError(TCliFailure::Output, "output '" + ATarget +
                                                 "' is not a regular file; name a file, or - for standard output");
    RemoveStaleTemporaries(FFinal);

    const std::string folder = FolderOf(FFinal);
    std::string pattern = folder + "/" + TempPrefix(FFinal) + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FFd = mkostemp(name.data(), O_CLOEXEC);
    if (FFd < 0)
        throw ECliError(TCliFailure::Output, "cannot write to folder '" + folder + "': " + std::strerror(errno));
    FTempPath = name.data();
    if (flock(FFd, LOCK_EX | LOCK_NB) != 0) Throw(errno, "lock the temporary file");
    // A new file gets what a plain create would give it; an existing one keeps its own mode,
    // which Commit() copies over.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(FFd, 0666 & ~mask) != 0) Throw(errno, "set the temporary file's mode");
}

TAtomicFile::~TAtomicFile() {
    if (FFd >= 0) close(FFd);
    if (!FCommitted && !FTempPath.empty()) unlink(FTempPath.c_str());
}

bool TAtomicFile::Write(const void* AData, size_t ASize) noexcept {
    const char* p = static_cast<const char*>(AData);
    while (ASize > 0) {
        ssize_t n = write(FFd, p, ASize);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno, "write");
            return false;
        }
        if (n == 0) {
            Fail(ENOSPC, "write");
            return false;
        }
        p += n;
        ASize -= size_t(n);
        FUnflushed += size_t(n);
    }
    // Start the write-back of what is written while the rest is still being processed, so the
    // sync at Commit waits only for the last part. Only a start: its outcome is the sync's to
    // report, and where there is nothing to write back (a pipe) it does nothing.
    if (FUnflushed >= WriteBackChunk) {
        sync_file_range(FFd, 0, 0, SYNC_FILE_RANGE_WRITE);
        FUnflushed = 0;
    }
    return true;
}

int64_t TAtomicFile::Seek(int64_t AOffset, int AWhence) noexcept {
    off_t r = lseek(FFd, off_t(AOffset), AWhence);
    if (r < 0) Fail(errno, "seek");
    return r;
}

int64_t TAtomicFile::Tell() const noexcept { return lseek(FFd, 0, SEEK_CUR); }

int64_t TAtomicFile::Length() const noexcept {
    struct stat st {};
    return fstat(FFd, &st) == 0 ? int64_t(st.st_size) : -1;
}

ssize_t TAtomicFile::Read(void* AData, size_t ASize) noexcept {
    ssize_t n;
    do n = read(FFd, AData, ASize);
    while (n < 0 && errno == EINTR);
    return n;
}

void TAtomicFile::Fail(int AErrno, const char* AWhat) noexcept {
    if (FErrno != 0) return;
    FErrno = AErrno ? AErrno : EIO;
    FWhat = AWhat;
}

void TAtomicFile::Throw(int AErrno, const std::string& AWhat) {
    const std::string reason = std::strerror(AErrno);
    if (FFd >= 0) close(FFd);
    FFd = -1;
    unlink(FTempPath.c_str());
    throw ECliError(TCliFailure::Output, "writing '" + FTarget + "' failed (" + AWhat + "): " + reason +
                                             "; '" + FTarget + "' was left as it was");
}

void TAtomicFile::CheckWrites() {
    if (FErrno != 0) Throw(FErrno, FWhat);
}

void TAtomicFile::Commit() {
    CheckWrites();
    struct stat old {};
    if (stat(FFinal.c_str(), &old) == 0) {
        // Owner first: a change of owner clears the set-id bits that the mode then restores.
        if (geteuid() == 0 && fchown(FFd, old.st_uid, old.st_gid) != 0) Throw(errno, "keep the file's owner");
        if (fchmod(FFd, old.st_mode & 07777) != 0) Throw(errno, "keep the file's mode");
    }
    if (fsync(FFd) != 0) Throw(errno, "sync");
    const int fd = FFd;
    FFd = -1;
    if (close(fd) != 0) Throw(errno, "close");
    if (std::rename(FTempPath.c_str(), FFinal.c_str()) != 0) Throw(errno, "rename");
    FCommitted = true;
    // The rename itself is durable only once the folder is synced.
    int dir = open(FolderOf(FFinal).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

TStdoutSink::TStdoutSink() {
    signal(SIGPIPE, SIG_IGN);
    struct stat st {};
    FSeekable = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && lseek(STDOUT_FILENO, 0, SEEK_CUR) >= 0;
}

bool TStdoutSink::Write(const void* AData, size_t ASize) noexcept {
    const char* p = static_cast<const char*>(AData);
    while (ASize > 0) {
        ssize_t n = write(STDOUT_FILENO, p, ASize);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (FErrno == 0) FErrno = n < 0 ? errno : EIO, FWhat = "write";
            return false;
        }
        p += n;
        ASize -= size_t(n);
    }
    return true;
}

int64_t TStdoutSink::Seek(int64_t AOffset, int AWhence) noexcept {
    if (!FSeekable) {
        if (FErrno == 0) FErrno = ESPIPE, FWhat = "seek (this format needs a file, not a pipe)";
        return -1;
    }
    return lseek(STDOUT_FILENO, off_t(AOffset), AWhence);
}

int64_t TStdoutSink::Tell() const noexcept { return FSeekable ? lseek(STDOUT_FILENO, 0, SEEK_CUR) : -1; }

int64_t TStdoutSink::Length() const noexcept {
    struct stat st {};
    return FSeekable && fstat(STDOUT_FILENO, &st) == 0 ? int64_t(st.st_size) : -1;
}

ssize_t TStdoutSink::Read(void*, size_t) noexcept { return -1; }

void TStdoutSink::Fail(int AErrno, const char* AWhat) noexcept {
    if (FErrno != 0) return;
    FErrno = AErrno ? AErrno : EIO;
    FWhat = AWhat;
}

void TStdoutSink::CheckWrites() {
    if (FErrno != 0)
        throw ECliError(TCliFailure::Output, "writing standard output failed (" + FWhat + "): " + std::strerror(FErrno));
}

void TStdoutSink::Commit() {
    CheckWrites();
    if (FSeekable && fsync(STDOUT_FILENO) != 0 && errno != EINVAL)
        throw ECliError(TCliFailure::Output, std::string("writing standard output failed (sync): ") + std::strerror(errno));
}
