// The file-backed HKEY_CLASSES_ROOT. See Registry.h for the rules; this file keeps them in three
// layers: the tree (keys and values, case-blind), the text form (parse, write), and the file
// (read, locked replace).
#include "platform/Registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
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
constexpr const char* RootName = "HKEY_CLASSES_ROOT";
constexpr size_t MaxFileSize = 64u << 20;  // far beyond any registration; anything bigger is not ours
constexpr size_t MaxKeyNameLength = 255;   // Windows's limit for one key name
constexpr size_t MaxValueNameLength = 16383;

std::string Fold(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

// ---- The tree -----------------------------------------------------------------------------
struct Value {
    std::string Name;
    DWORD Type = REG_NONE;
    std::string Data;
    bool operator==(const Value&) const = default;
};

struct Key {
    std::string Name;
    std::map<std::string, Value> Values; // by folded name; "" (the default) sorts first
    std::map<std::string, Key> Children; // by folded name
};

Key* Find(Key& root, const std::vector<std::string>& path) {
    Key* k = &root;
    for (const std::string& part : path) {
        auto it = k->Children.find(Fold(part));
        if (it == k->Children.end()) return nullptr;
        k = &it->second;
    }
    return k;
}

// Splits a key path at '\'. A trailing '\' is tolerated as Windows does; an empty name anywhere
// else, a control character or an over-long name is refused.
LONG SplitPath(std::string_view s, std::vector<std::string>& out) {
    out.clear();
    if (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    if (s.empty()) return ERROR_SUCCESS;
    size_t start = 0;
    for (;;) {
        size_t end = s.find('\\', start);
        std::string_view part = s.substr(start, end == std::string_view::npos ? s.size() - start : end - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > MaxKeyNameLength) return ERROR_INVALID_PARAMETER;
        for (unsigned char c : part)
            if (c < 0x20 || c == 0x7F) return ERROR_INVALID_PARAMETER;
        out.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

bool ValidValueName(std::string_view s) {
    if (s.size() > MaxValueNameLength) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// ---- The text form ------------------------------------------------------------------------
struct Parser {
    std::string_view Text;
    size_t Pos = 0;

    bool NextLine(std::string_view& line) {
        if (Pos >= Text.size()) return false;
        size_t end = Text.find('\n', Pos);
        if (end == std::string_view::npos) end = Text.size();
        line = Text.substr(Pos, end - Pos);
        Pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
    }
};

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}
std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Reads a quoted string at s[0] == '"'; the escapes are "\\" and "\"". Leaves s after the quote.
bool ParseQuoted(std::string_view& s, std::string& out) {
    out.clear();
    if (s.empty() || s[0] != '"') return false;
    size_t i = 1;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
            out.push_back(s[++i]);
        } else {
            if ((unsigned char)c < 0x20 && c != '\t') return false;
            out.push_back(c);
        }
    }
    if (i >= s.size()) return false;
    s.remove_prefix(i + 1);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "bb,bb,...": pairs of hex digits separated by commas; a line ending in '\' continues on the next.
bool ParseHexBytes(std::string_view s, Parser& p, std::string& out) {
    out.clear();
    for (;;) {
        s = TrimLeft(TrimRight(s));
        bool more = !s.empty() && s.back() == '\\';
        if (more) s = TrimRight(s.substr(0, s.size() - 1));
        size_t i = 0;
        while (i < s.size()) {
            if (i + 1 >= s.size()) return false;
            int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(char(hi * 16 + lo));
            i += 2;
            while (i < s.size() && s[i] == ' ') ++i;
            if (i < s.size()) {
                if (s[i] != ',') return false;
                ++i;
                while (i < s.size() && s[i] == ' ') ++i;
                if (i >= s.size() && !more) return false; // "aa," with nothing after it
            }
        }
        if (!more) return true;
        if (!p.NextLine(s)) return false;
    }
}

LONG ParseText(std::string_view text, Key& root) {
    root = Key{RootName, {}, {}};
    if (text.size() > MaxFileSize) return ERROR_BADDB;
    if (text.find('\0') != std::string_view::npos) return ERROR_BADDB;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Parser p{text};
    std::string_view line;
    bool header = false;
    Key* current = nullptr;
    std::vector<std::string> path;
    std::string name, data;
    while (p.NextLine(line)) {
        std::string_view t = TrimRight(line);
        if (TrimLeft(t).empty()) continue;
        if (!header) {
            if (t != "REGEDIT4") return ERROR_BADDB;
            header = true;
            continue;
        }
        if (t[0] == ';') continue;
        if (t[0] == '[') {
            if (t.back() != ']') return ERROR_BADDB;
            std::string_view full = t.substr(1, t.size() - 2);
            if (full.size() < strlen(RootName) || Fold(full.substr(0, strlen(RootName))) != Fold(RootName))
                return ERROR_BADDB;
            std::string_view rest = full.substr(strlen(RootName));
            if (!rest.empty()) {
                if (rest[0] != '\\' || rest.size() == 1 || rest.back() == '\\') return ERROR_BADDB;
                rest.remove_prefix(1);
            }
            if (SplitPath(rest, path) != ERROR_SUCCESS) return ERROR_BADDB;
            current = &root;
            for (const std::string& part : path) {
                auto [it, added] = current->Children.try_emplace(Fold(part));
                if (added) it->second.Name = part;
                current = &it->second;
            }
            continue;
        }
        if (t[0] != '@' && t[0] != '"') return ERROR_BADDB;
        if (!current) return ERROR_BADDB;
        std::string_view s = t;
        if (s[0] == '@') {
            name.clear();
            s.remove_prefix(1);
        } else if (!ParseQuoted(s, name) || name.empty() || !ValidValueName(name)) {
            return ERROR_BADDB;
        }
        if (s.empty() || s[0] != '=') return ERROR_BADDB;
        s.remove_prefix(1);
        Value v;
        v.Name = name;
        if (!s.empty() && s[0] == '"') {
            if (!ParseQuoted(s, data) || !s.empty()) return ERROR_BADDB;
            v.Type = REG_SZ;
            v.Data = data;
            v.Data.push_back('\0');
        } else if (s.substr(0, 6) == "dword:") {
            s.remove_prefix(6);
            if (s.size() != 8) return ERROR_BADDB;
            uint32_t x = 0;
            for (char c : s) {
                int d = HexDigit(c);
                if (d < 0) return ERROR_BADDB;
                x = x * 16 + uint32_t(d);
            }
            v.Type = REG_DWORD;
            for (int i = 0; i < 4; ++i) v.Data.push_back(char((x >> (8 * i)) & 0xFF));
        } else if (s.substr(0, 4) == "hex:") {
            v.Type = REG_BINARY;
            if (!ParseHexBytes(s.substr(4), p, v.Data)) return ERROR_BADDB;
        } else if (s.substr(0, 4) == "hex(") {
            s.remove_prefix(4);
            size_t close = s.find("):");
            if (close == std::string_view::npos || close == 0 || close > 8) return ERROR_BADDB;
            uint32_t type = 0;
            for (char c : s.substr(0, close)) {
                int d = HexDigit(c);
                if (d < 0) return ERROR_BADDB;
                type = type * 16 + uint32_t(d);
            }
            v.Type = type;
            if (!ParseHexBytes(s.substr(close + 2), p, v.Data)) return ERROR_BADDB;
        } else {
            return ERROR_BADDB;
        }
        // A repeated value: the later data holds, the first spelling stays.
        auto [it, added] = current->Values.try_emplace(Fold(name), v);
        if (!added) {
            it->second.Type = v.Type;
            it->second.Data = std::move(v.Data);
        }
    }
    return header || text.find_first_not_of(" \t\r\n") == std::string_view::npos ? ERROR_SUCCESS : ERROR_BADDB;
}

void AppendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

void AppendHex(std::string& out, std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        unsigned char b = (unsigned char)bytes[i];
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
}

// A REG_SZ goes out quoted when the quoted form reads back to exactly the same bytes.
bool QuotableString(const Value& v) {
    if (v.Type != REG_SZ || v.Data.empty() || v.Data.back() != '\0') return false;
    for (size_t i = 0; i + 1 < v.Data.size(); ++i) {
        unsigned char c = (unsigned char)v.Data[i];
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

void AppendValue(std::string& out, const Value& v) {
    if (v.Name.empty())
        out.push_back('@');
    else
        AppendQuoted(out, v.Name);
    out.push_back('=');
    char buf[32];
    if (QuotableString(v)) {
        AppendQuoted(out, std::string_view(v.Data).substr(0, v.Data.size() - 1));
    } else if (v.Type == REG_DWORD && v.Data.size() == 4) {
        uint32_t x = 0;
        for (int i = 3; i >= 0; --i) x = x * 256 + (unsigned char)v.Data[size_t(i)];
        snprintf(buf, sizeof buf, "dword:%08x", x);
        out += buf;
    } else {
        if (v.Type == REG_BINARY) {
            out += "hex:";
        } else {
            snprintf(buf, sizeof buf, "hex(%x):", unsigned(v.Type));
            out += buf;
        }
        AppendHex(out, v.Data);
    }
    out.push_back('\n');
}

void AppendKey(std::string& out, const Key& k, const std::string& path, bool isRoot) {
    if (!isRoot || !k.Values.empty()) {
        out += '[';
        out += path;
        out += "]\n";
        for (const auto& [folded, v] : k.Values) AppendValue(out, v);
        out.push_back('\n');
    }
    for (const auto& [folded, child] : k.Children) AppendKey(out, child, path + '\\' + child.Name, false);
}

std::string WriteText(const Key& root) {
    std::string out = "REGEDIT4\n\n";
    AppendKey(out, root, RootName, true);
    return out;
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

LONG ErrnoToError(int e, LONG otherwise) {
    switch (e) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return otherwise;
    }
}

// Reads the whole file. A missing file is empty text (found = false).
LONG ReadFile(const std::string& path, std::string& text, bool& found, mode_t& mode) {
    text.clear();
    found = false;
    mode = 0644;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : ErrnoToError(errno, ERROR_CANTREAD);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ERROR_CANTREAD;
    }
    mode = st.st_mode & 07777;
    found = true;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return ERROR_CANTREAD;
        }
        if (n == 0) break;
        if (text.size() + size_t(n) > MaxFileSize) {
            close(fd);
            return ERROR_BADDB;
        }
        text.append(buf, size_t(n));
    }
    close(fd);
    return ERROR_SUCCESS;
}

// The registry as a reader sees it: a file that cannot be read is empty, a malformed one an error.
LONG LoadForReading(Key& root) {
    root = Key{RootName, {}, {}};
    std::string path = RegistryFilePath();
    if (path.empty()) return ERROR_SUCCESS;
    std::string text;
    bool found;
    mode_t mode;
    LONG rc = ReadFile(path, text, found, mode);
    if (rc == ERROR_BADDB) return rc;
    if (rc != ERROR_SUCCESS) return ERROR_SUCCESS;
    return ParseText(text, root);
}

bool MakeDirs(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Writes text to a temporary file beside path and renames it over path. On failure the old file
// is untouched and the temporary file is gone.
LONG ReplaceFile(const std::string& path, const std::string& text, mode_t mode) {
    std::string tmpl = path + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ShouldFail(WriteStep::Create) ? (errno = EACCES, -1) : mkstemp(name.data());
    if (fd < 0) return ErrnoToError(errno, ERROR_CANTWRITE);
    auto fail = [&](int e) {
        close(fd);
        unlink(name.data());
        return ErrnoToError(e, ERROR_CANTWRITE);
    };
    if (ShouldFail(WriteStep::Write)) {
        // A write that stops half way, as on a full disk.
        (void)!write(fd, text.data(), text.size() / 2);
        return fail(ENOSPC);
    }
    if (!WriteAll(fd, text)) return fail(errno);
    if (fchmod(fd, mode) != 0) return fail(errno);
    if (ShouldFail(WriteStep::Sync) || fsync(fd) != 0) return fail(EIO);
    if (close(fd) != 0) {
        unlink(name.data());
        return ERROR_CANTWRITE;
    }
    if (ShouldFail(WriteStep::Rename) || rename(name.data(), path.c_str()) != 0) {
        int e = errno;
        unlink(name.data());
        return ErrnoToError(e, ERROR_CANTWRITE);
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

// Runs change on the registry under the lock and writes the result when the text changed.
template <class F>
LONG Modify(F&& change) {
    std::string path = RegistryFilePath();
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) return ErrnoToError(errno, ERROR_PATH_NOT_FOUND);
    int lockFd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) return ErrnoToError(errno, ERROR_CANTOPEN);
    while (flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lockFd);
            return ERROR_CANTOPEN;
        }
    }
    LONG rc;
    try {
        std::string text;
        bool found;
        mode_t mode;
        Key root;
        rc = ReadFile(path, text, found, mode);
        if (rc == ERROR_SUCCESS) rc = ParseText(text, root);
        if (rc == ERROR_SUCCESS) rc = change(root);
        if (rc == ERROR_SUCCESS) {
            std::string next = WriteText(root);
            if (!found || next != text) rc = ReplaceFile(path, next, mode);
        }
    } catch (const std::bad_alloc&) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    close(lockFd); // releases the lock
    return rc;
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

// The full path of hKey\subKey, split into names.
LONG Resolve(HKEY hKey, const char* subKey, std::vector<std::string>& base, std::vector<std::string>& full) {
    std::string hp;
    if (!HandlePath(hKey, hp)) return ERROR_INVALID_HANDLE;
    LONG rc = SplitPath(hp, base);
    if (rc != ERROR_SUCCESS) return rc;
    if (subKey && subKey[0] == '\\') return ERROR_BAD_PATHNAME;
    std::vector<std::string> sub;
    rc = SplitPath(subKey ? subKey : "", sub);
    if (rc != ERROR_SUCCESS) return rc;
    full = base;
    full.insert(full.end(), sub.begin(), sub.end());
    return ERROR_SUCCESS;
}

HKEY NewHandle(const std::vector<std::string>& path) {
    std::string joined;
    for (const std::string& part : path) {
        if (!joined.empty()) joined.push_back('\\');
        joined += part;
    }
    HKEY h = new HKEY__{KeyMagic, std::move(joined)};
    std::lock_guard<std::mutex> lock(g_handleLock);
    g_handles.insert(h);
    return h;
}

template <class F>
LONG Guard(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

} // namespace

LONG ParseRegistryText(std::string_view text, std::string* canonical) {
    return Guard([&] {
        Key root;
        LONG rc = ParseText(text, root);
        if (rc == ERROR_SUCCESS && canonical) *canonical = WriteText(root);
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
    return Guard([&] {
        std::vector<std::string> base, full;
        LONG rc = Resolve(hKey, lpSubKey, base, full);
        if (rc != ERROR_SUCCESS) return rc;
        DWORD disposition = REG_OPENED_EXISTING_KEY;
        rc = Modify([&](Key& root) -> LONG {
            Key* k = Find(root, base);
            if (!k) return ERROR_KEY_DELETED;
            for (size_t i = base.size(); i < full.size(); ++i) {
                auto [it, added] = k->Children.try_emplace(Fold(full[i]));
                if (added) {
                    it->second.Name = full[i];
                    disposition = REG_CREATED_NEW_KEY;
                }
                k = &it->second;
            }
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) return rc;
        *phkResult = NewHandle(full);
        if (lpdwDisposition) *lpdwDisposition = disposition;
        return ERROR_SUCCESS;
    });
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return Guard([&] {
        std::vector<std::string> base, full;
        LONG rc = Resolve(hKey, lpSubKey, base, full);
        if (rc != ERROR_SUCCESS) return rc;
        Key root;
        rc = LoadForReading(root);
        if (rc != ERROR_SUCCESS) return rc;
        if (!Find(root, base)) return LONG(ERROR_KEY_DELETED);
        if (!Find(root, full)) return LONG(ERROR_FILE_NOT_FOUND);
        *phkResult = NewHandle(full);
        return LONG(ERROR_SUCCESS);
    });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    if (Reserved != 0 || (!lpData && cbData != 0)) return ERROR_INVALID_PARAMETER;
    std::string_view name = lpValueName ? lpValueName : "";
    if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
    return Guard([&] {
        std::vector<std::string> base, full;
        LONG rc = Resolve(hKey, nullptr, base, full);
        if (rc != ERROR_SUCCESS) return rc;
        return Modify([&](Key& root) -> LONG {
            Key* k = Find(root, full);
            if (!k) return ERROR_KEY_DELETED;
            std::string folded = Fold(name);
            auto it = k->Values.find(folded);
            Value v{it == k->Values.end() ? std::string(name) : it->second.Name, dwType,
                    std::string(reinterpret_cast<const char*>(lpData), cbData)};
            k->Values[folded] = std::move(v);
            return ERROR_SUCCESS;
        });
    });
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return Guard([&] {
        std::vector<std::string> base, full;
        LONG rc = Resolve(hKey, nullptr, base, full);
        if (rc != ERROR_SUCCESS) return rc;
        Key root;
        rc = LoadForReading(root);
        if (rc != ERROR_SUCCESS) return rc;
        Key* k = Find(root, full);
        if (!k) return LONG(ERROR_KEY_DELETED);
        auto it = k->Values.find(Fold(lpValueName ? lpValueName : ""));
        if (it == k->Values.end()) return LONG(ERROR_FILE_NOT_FOUND);
        const Value& v = it->second;
        if (lpType) *lpType = v.Type;
        if (!lpcbData) return LONG(ERROR_SUCCESS);
        DWORD size = DWORD(v.Data.size());
        if (lpData && *lpcbData < size) {
            *lpcbData = size;
            return LONG(ERROR_MORE_DATA);
        }
        if (lpData) memcpy(lpData, v.Data.data(), size);
        *lpcbData = size;
        return LONG(ERROR_SUCCESS);
    });
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return Guard([&] {
        std::vector<std::string> base, full;
        LONG rc = Resolve(hKey, lpSubKey, base, full);
        if (rc != ERROR_SUCCESS) return rc;
        if (full.empty()) return LONG(ERROR_ACCESS_DENIED);
        return Modify([&](Key& root) -> LONG {
            if (!Find(root, base)) return ERROR_KEY_DELETED;
            std::vector<std::string> parentPath(full.begin(), full.end() - 1);
            Key* parent = Find(root, parentPath);
            if (!parent) return ERROR_FILE_NOT_FOUND;
            auto it = parent->Children.find(Fold(full.back()));
            if (it == parent->Children.end()) return ERROR_FILE_NOT_FOUND;
            if (!it->second.Children.empty()) return ERROR_ACCESS_DENIED;
            parent->Children.erase(it);
            return ERROR_SUCCESS;
        });
    });
}

LONG RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(g_handleLock);
        if (!g_handles.erase(hKey)) return ERROR_INVALID_HANDLE;
    }
    hKey->Magic = 0;
    delete hKey;
    return ERROR_SUCCESS;
}

} // extern "C"
