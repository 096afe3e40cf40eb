// The file-backed HKEY_CLASSES_ROOT. See Registry.h for the rules. The contents and their text
// form are platform/RegistryImage; this file keeps the file (read, locked replace), the
// transactions and the handles.
#include "platform/Registry.h"

#include "platform/ExportGuard.h"
#include "platform/RegistryImage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct HKEY__ {
    uint32_t Magic;
    std::string Path; // components joined by '\', "" for the root
};

namespace sonvar::registry_detail {
namespace {

constexpr uint32_t KeyMagic = 0x4B455931; // "KEY1"
constexpr size_t MaxFileSize = 64u << 20;  // as the image's limit: anything bigger is not ours
constexpr size_t MaxKeyNameLength = 255;   // Windows's limit for one key name
constexpr size_t MaxValueNameLength = 16383;

// Checks a key path given to an entry point and writes it without a trailing '\' (which
// Windows tolerates). An empty name anywhere else, a control character or an over-long name is
// refused.
LONG NormalizePath(std::string_view s, std::string& out) {
    out.clear();
    if (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    if (s.empty()) return ERROR_SUCCESS;
    size_t length = 0;
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') {
            if (length == 0) return ERROR_BAD_PATHNAME;
            length = 0;
        } else if (u < 0x20 || u == 0x7F) {
            return ERROR_INVALID_PARAMETER;
        } else if (++length > MaxKeyNameLength) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    if (length == 0) return ERROR_BAD_PATHNAME;
    out.assign(s);
    return ERROR_SUCCESS;
}

bool ValidValueName(std::string_view s) {
    if (s.size() > MaxValueNameLength) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string Join(const std::string& ABase, const std::string& ASub) {
    if (ABase.empty()) return ASub;
    if (ASub.empty()) return ABase;
    return ABase + '\\' + ASub;
}

// ---- The file -----------------------------------------------------------------------------
std::mutex g_hookLock;
WriteStep g_failAt = WriteStep::None;

bool ShouldFail(WriteStep step) {
    std::lock_guard<std::mutex> lock(g_hookLock);
    if (g_failAt != step) return false;
    g_failAt = WriteStep::None;
    return true;
}

// Reads the whole file. A missing file is empty text (found = false).
LONG ReadFile(const std::string& path, std::string& text, bool& found, mode_t& mode) {
    text.clear();
    found = false;
    mode = 0644;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : Win32FromErrno(errno, ERROR_CANTREAD);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ERROR_CANTREAD;
    }
    mode = st.st_mode & 07777;
    found = true;
    if (size_t(st.st_size) > MaxFileSize) {
        close(fd);
        return ERROR_BADDB;
    }
    // Read to the end, not to the size seen: the size only saves growing the buffer.
    text.resize(size_t(st.st_size) + 1);
    size_t have = 0;
    for (;;) {
        if (have == text.size()) {
            if (text.size() > MaxFileSize) {
                close(fd);
                text.clear();
                return ERROR_BADDB;
            }
            text.resize(text.size() + 65536);
        }
        const ssize_t n = read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            text.clear();
            return ERROR_CANTREAD;
        }
        if (n == 0) break;
        have += size_t(n);
    }
    close(fd);
    text.resize(have);
    return have > MaxFileSize ? ERROR_BADDB : ERROR_SUCCESS;
}

bool MakeDirs(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Streams the canonical text into a file through one buffer; remembers the first failure.
class TFileSink final : public TTextSink {
public:
    explicit TFileSink(int AFd) : FFd(AFd) { FBuffer.reserve(BufferSize); }
    void Append(std::string_view APiece) override {
        while (!APiece.empty() && FError == 0) {
            const size_t n = std::min(APiece.size(), BufferSize - FBuffer.size());
            FBuffer.append(APiece.substr(0, n));
            APiece.remove_prefix(n);
            if (FBuffer.size() == BufferSize) Flush();
        }
    }
    // The errno of the first failed write, or 0.
    int Finish() {
        if (FError == 0) Flush();
        return FError;
    }

private:
    static constexpr size_t BufferSize = 1 << 16;
    void Flush() {
        if (ShouldFail(WriteStep::Write)) {
            // A write that stops half way, as on a full disk.
            (void)!write(FFd, FBuffer.data(), FBuffer.size() / 2);
            FError = ENOSPC;
            return;
        }
        size_t done = 0;
        while (done < FBuffer.size()) {
            const ssize_t n = write(FFd, FBuffer.data() + done, FBuffer.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                FError = n < 0 ? errno : EIO;
                return;
            }
            done += size_t(n);
        }
        FBuffer.clear();
    }
    int FFd;
    int FError = 0;
    std::string FBuffer;
};

// Writes the image to a temporary file beside path and renames it over path. On failure the
// old file is untouched and the temporary file is gone.
LONG ReplaceFile(const std::string& path, const TRegImage& image, mode_t mode) {
    std::string tmpl = path + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ShouldFail(WriteStep::Create) ? (errno = EACCES, -1) : mkstemp(name.data());
    if (fd < 0) return Win32FromErrno(errno, ERROR_CANTWRITE);
    auto fail = [&](int e) {
        close(fd);
        unlink(name.data());
        return Win32FromErrno(e, ERROR_CANTWRITE);
    };
    int e = 0;
    try {
        TFileSink sink(fd);
        image.Write(sink);
        e = sink.Finish();
    } catch (...) {
        fail(0);
        throw;
    }
    if (e != 0) return fail(e);
    if (fchmod(fd, mode) != 0) return fail(errno);
    if (ShouldFail(WriteStep::Sync) || fsync(fd) != 0) return fail(EIO);
    if (close(fd) != 0) {
        unlink(name.data());
        return ERROR_CANTWRITE;
    }
    if (ShouldFail(WriteStep::Rename) || rename(name.data(), path.c_str()) != 0) {
        int e2 = errno;
        unlink(name.data());
        return Win32FromErrno(e2, ERROR_CANTWRITE);
    }
    // The rename is what makes the change; flushing the folder only makes it survive a power cut.
    std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return ERROR_SUCCESS;
}

// ---- Changes and transactions -------------------------------------------------------------
// One change, or a transaction of several: the lock, the image read under it, and where to
// write it back.
struct TChange {
    std::string Path;
    int LockFd = -1;
    bool Found = false;
    mode_t Mode = 0644;
    TRegImage Image;
    int Depth = 1; // transactions begun on this thread and not ended

    TChange() = default;
    TChange(const TChange&) = delete;
    TChange& operator=(const TChange&) = delete;
    ~TChange() {
        if (LockFd >= 0) close(LockFd); // releases the lock
    }

    // Takes the lock and reads the registry under it.
    LONG Open() {
        Path = RegistryFilePath();
        if (Path.empty()) return ERROR_PATH_NOT_FOUND;
        size_t slash = Path.find_last_of('/');
        if (slash != std::string::npos && slash > 0 && !MakeDirs(Path.substr(0, slash)))
            return Win32FromErrno(errno, ERROR_PATH_NOT_FOUND);
        LockFd = open((Path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (LockFd < 0) return Win32FromErrno(errno, ERROR_CANTOPEN);
        while (flock(LockFd, LOCK_EX) != 0)
            if (errno != EINTR) return ERROR_CANTOPEN;
        std::string text;
        LONG rc = ReadFile(Path, text, Found, Mode);
        if (rc != ERROR_SUCCESS) return rc;
        return Image.Load(std::move(text));
    }
    // Writes the image when it changed.
    LONG Commit() { return Image.Dirty() ? ReplaceFile(Path, Image, Mode) : ERROR_SUCCESS; }
};

thread_local std::unique_ptr<TChange> t_transaction;

// A child process does not inherit its parent's transaction: it drops its copy (closing its own
// descriptor of the lock file, which leaves the parent's lock held) and starts afresh.
void DropTransactionInChild() { t_transaction.reset(); }
const int g_atFork = pthread_atfork(nullptr, nullptr, DropTransactionInChild);

// Runs change on the registry under the lock and writes the result when it changed; inside a
// transaction, on the transaction's image.
template <class F>
LONG Modify(F&& change) {
    if (t_transaction) return change(t_transaction->Image);
    TChange c;
    LONG rc = c.Open();
    if (rc == ERROR_SUCCESS) rc = change(c.Image);
    if (rc == ERROR_SUCCESS) rc = c.Commit();
    return rc;
}

// Runs read on the registry as a reader sees it: a file that cannot be read is empty, a
// malformed one an error. Inside a transaction, on the transaction's image.
template <class F>
LONG Read(F&& read) {
    if (t_transaction) return read(const_cast<const TRegImage&>(t_transaction->Image));
    TRegImage image;
    std::string path = RegistryFilePath();
    std::string text;
    bool found = false;
    mode_t mode;
    if (!path.empty()) {
        LONG rc = ReadFile(path, text, found, mode);
        if (rc == ERROR_BADDB) return rc;
        if (rc != ERROR_SUCCESS) text.clear();
    }
    LONG rc = image.Load(std::move(text));
    if (rc != ERROR_SUCCESS) return rc;
    return read(const_cast<const TRegImage&>(image));
}

// ---- Handles ------------------------------------------------------------------------------
std::mutex g_handleLock;
std::set<HKEY> g_handles;

// The path of a handle, or false for a handle that is not open.
bool HandlePath(HKEY h, std::string& path) {
    if (h == HKEY_CLASSES_ROOT) {
        path.clear();
        return true;
    }
    std::lock_guard<std::mutex> lock(g_handleLock);
    if (!g_handles.count(h) || h->Magic != KeyMagic) return false;
    path = h->Path;
    return true;
}

// The handle's own path and the full path of hKey\subKey.
LONG Resolve(HKEY hKey, const char* subKey, std::string& base, std::string& full) {
    if (!HandlePath(hKey, base)) return ERROR_INVALID_HANDLE;
    if (subKey && subKey[0] == '\\') return ERROR_BAD_PATHNAME;
    std::string sub;
    LONG rc = NormalizePath(subKey ? subKey : "", sub);
    if (rc != ERROR_SUCCESS) return rc;
    full = Join(base, sub);
    return ERROR_SUCCESS;
}

HKEY NewHandle(std::string path) {
    auto h = std::make_unique<HKEY__>(HKEY__{KeyMagic, std::move(path)});
    std::lock_guard<std::mutex> lock(g_handleLock);
    g_handles.insert(h.get());
    return h.release();
}

} // namespace

LONG ParseRegistryText(std::string_view text, std::string* canonical) {
    return GuardWin32([&] {
        TRegImage image;
        LONG rc = image.Load(std::string(text));
        if (rc == ERROR_SUCCESS && canonical) *canonical = image.Text();
        return rc;
    });
}

void FailNextWriteAt(WriteStep step) {
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_failAt = step;
}

std::string RegistryFilePath() {
    const char* env = getenv("SONVAR_REGISTRY");
    if (env && *env) return env;
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/sonvar/registry.reg";
    const char* home = getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/share/sonvar/registry.reg";
    return std::string();
}

} // namespace sonvar::registry_detail

using namespace sonvar::registry_detail;

extern "C" {

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const void* lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (!lpSubKey || Reserved != 0 || (dwOptions & REG_OPTION_VOLATILE)) return ERROR_INVALID_PARAMETER;
    return GuardWin32([&] {
        std::string base, full;
        LONG rc = Resolve(hKey, lpSubKey, base, full);
        if (rc != ERROR_SUCCESS) return rc;
        bool created = false;
        rc = Modify([&](TRegImage& image) -> LONG {
            if (image.Find(base) < 0) return ERROR_KEY_DELETED;
            image.Create(full, created);
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) return rc;
        *phkResult = NewHandle(std::move(full));
        if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return LONG(ERROR_SUCCESS);
    });
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return GuardWin32([&] {
        std::string base, full;
        LONG rc = Resolve(hKey, lpSubKey, base, full);
        if (rc != ERROR_SUCCESS) return rc;
        rc = Read([&](const TRegImage& image) -> LONG {
            if (image.Find(base) < 0) return ERROR_KEY_DELETED;
            return image.Find(full) < 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) return rc;
        *phkResult = NewHandle(std::move(full));
        return LONG(ERROR_SUCCESS);
    });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    if (Reserved != 0 || (!lpData && cbData != 0)) return ERROR_INVALID_PARAMETER;
    std::string_view name = lpValueName ? lpValueName : "";
    if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
    return GuardWin32([&] {
        std::string base, full;
        LONG rc = Resolve(hKey, nullptr, base, full);
        if (rc != ERROR_SUCCESS) return rc;
        return Modify([&](TRegImage& image) -> LONG {
            const ptrdiff_t at = image.Find(full);
            if (at < 0) return ERROR_KEY_DELETED;
            image.Set(size_t(at), name, dwType, std::string_view(reinterpret_cast<const char*>(lpData), cbData));
            return ERROR_SUCCESS;
        });
    });
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return GuardWin32([&] {
        std::string base, full;
        LONG rc = Resolve(hKey, nullptr, base, full);
        if (rc != ERROR_SUCCESS) return rc;
        DWORD type = 0;
        std::string data;
        rc = Read([&](const TRegImage& image) -> LONG {
            const ptrdiff_t at = image.Find(full);
            if (at < 0) return ERROR_KEY_DELETED;
            return image.Query(size_t(at), lpValueName ? lpValueName : "", type, data) ? ERROR_SUCCESS
                                                                                         : ERROR_FILE_NOT_FOUND;
        });
        if (rc != ERROR_SUCCESS) return rc;
        if (lpType) *lpType = type;
        if (!lpcbData) return LONG(ERROR_SUCCESS);
        const DWORD size = DWORD(data.size());
        if (lpData && *lpcbData < size) {
            *lpcbData = size;
            return LONG(ERROR_MORE_DATA);
        }
        if (lpData) memcpy(lpData, data.data(), size);
        *lpcbData = size;
        return LONG(ERROR_SUCCESS);
    });
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return GuardWin32([&] {
        std::string base, full;
        LONG rc = Resolve(hKey, lpSubKey, base, full);
        if (rc != ERROR_SUCCESS) return rc;
        if (full.empty()) return LONG(ERROR_ACCESS_DENIED);
        return Modify([&](TRegImage& image) -> LONG {
            if (image.Find(base) < 0) return ERROR_KEY_DELETED;
            const ptrdiff_t at = image.Find(full);
            if (at < 0) return ERROR_FILE_NOT_FOUND;
            if (image.HasChildren(size_t(at))) return ERROR_ACCESS_DENIED;
            image.Erase(size_t(at));
            return ERROR_SUCCESS;
        });
    });
}

LONG RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    return GuardWin32([&] {
        {
            std::lock_guard<std::mutex> lock(g_handleLock);
            if (!g_handles.erase(hKey)) return LONG(ERROR_INVALID_HANDLE);
        }
        hKey->Magic = 0;
        delete hKey;
        return LONG(ERROR_SUCCESS);
    });
}

LONG SonvarRegBeginTransaction(void) {
    return GuardWin32([] {
        if (t_transaction) {
            ++t_transaction->Depth;
            return LONG(ERROR_SUCCESS);
        }
        auto change = std::make_unique<TChange>();
        const LONG rc = change->Open();
        if (rc == ERROR_SUCCESS) t_transaction = std::move(change);
        return rc;
    });
}

LONG SonvarRegEndTransaction(BOOL bCommit) {
    if (!t_transaction) return ERROR_INVALID_FUNCTION;
    if (--t_transaction->Depth > 0) return ERROR_SUCCESS;
    // Whatever the outcome, the transaction ends here and its lock is released.
    std::unique_ptr<TChange> change = std::move(t_transaction);
    if (!bCommit) return ERROR_SUCCESS;
    return GuardWin32([&] { return change->Commit(); });
}

DWORD SonvarRegGetFileName(LPSTR lpFilename, DWORD nSize) {
    if (!lpFilename || nSize == 0) return 0;
    return GuardValue(DWORD(0), [&] {
        const std::string path = RegistryFilePath();
        if (path.empty() || path.size() >= nSize) {
            lpFilename[0] = '\0';
            return path.empty() ? DWORD(0) : DWORD(path.size() + 1);
        }
        memcpy(lpFilename, path.c_str(), path.size() + 1);
        return DWORD(path.size());
    });
}

} // extern "C"
