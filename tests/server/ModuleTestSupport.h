// Helpers of the module suites: a temporary folder with a registry of its own, the module loaded
// with dlopen, standard error captured, registry values read back, and a small reader of the ELF
// tables (sections, dynamic symbols, notes) of a file.
#pragma once

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Activation.h"
#include "platform/ComTypes.h"
#include "platform/Registry.h"

namespace moduletest {

namespace fs = std::filesystem;

inline std::string ModulePath() { return std::string(SONVAR_BUILD_DIR) + "/Sonvar.so"; }

// A file that cannot be opened gives an empty string, the same as an empty file. Callers that need
// to tell the two apart have to check for existence first.
inline std::string ReadFileBytes(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the whole content of the file. The stream is flushed and closed when it goes out of
// scope, so a ReadFileBytes after the return reads the new bytes.
inline void WriteFileBytes(const std::string& APath, const std::string& ABytes) {
    std::ofstream out(APath, std::ios::binary | std::ios::trunc);
    out << ABytes;
}

// A fresh folder (its name may carry a space) with SONVAR_REGISTRY pointing into it; both are
// undone at the end.
class TTempRegistry {
public:
    // ASuffix lands before the random part of the name: " x" gives a folder like "sonvar-module
    // x-Ab12Cd". The registry file itself is not created here, so Bytes() is empty until something
    // writes it.
    explicit TTempRegistry(const std::string& ASuffix = "") {
        std::string pattern = (fs::temp_directory_path() / ("sonvar-module" + ASuffix + "-XXXXXX")).string();
        // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated
        // buffer.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) std::abort();
        FDir = buf.data();
        FRegistry = FDir + "/registry.reg";
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // A variable that was not set leaves FOldRegistry empty, and the destructor then unsets it
        // instead of setting it to "".
        const char* old = std::getenv("SONVAR_REGISTRY");
        if (old) FOldRegistry = old;
        setenv("SONVAR_REGISTRY", FRegistry.c_str(), 1);
    }
    ~TTempRegistry() {
        if (FOldRegistry)
            setenv("SONVAR_REGISTRY", FOldRegistry->c_str(), 1);
        else
            unsetenv("SONVAR_REGISTRY");
        std::error_code ec;
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        fs::remove_all(FDir, ec);
    }
    const std::string& Dir() const { return FDir; }
    const std::string& File() const { return FRegistry; }
    std::string Bytes() const { return ReadFileBytes(FRegistry); }

private:
    std::string FDir;
    std::string FRegistry;
    std::optional<std::string> FOldRegistry;
};

// Standard error written to a file while the object lives.
class TCaptureStderr {
public:
    // The flush comes first, so text already buffered still goes to the old destination. A
    // duplicate of descriptor 2 is then kept in FSaved before dup2 points descriptor 2 at the
    // temporary file.
    TCaptureStderr() {
        std::fflush(stderr);
        char name[] = "/tmp/sonvar-stderr-XXXXXX";
        FFd = mkstemp(name);
        FName = name;
        FSaved = dup(2);
        dup2(FFd, 2);
    }
    ~TCaptureStderr() {
        // Restore does nothing after an earlier Text(). The file is removed here and not in
        // Restore, because Text() reads it after restoring.
        Restore();
        unlink(FName.c_str());
    }
    // Ends the capture and returns what was written.
    std::string Text() {
        Restore();
        return ReadFileBytes(FName);
    }

private:
    // A negative FSaved marks a finished capture, so a second call returns at once and closes no
    // descriptor twice. The flush has to run while descriptor 2 still points at the file; after
    // dup2 the buffered text would go to the real standard error and be lost to Text().
    void Restore() {
        if (FSaved < 0) return;
        std::fflush(stderr);
        dup2(FSaved, 2);
        close(FSaved);
        close(FFd);
        FSaved = -1;
    }
    int FFd = -1;
    int FSaved = -1;
    std::string FName;
};

// The module's four exports, from one dlopen of it.
struct TModule {
    void* Handle = nullptr;
    HRESULT (*DllGetClassObject)(const CLSID*, const IID*, void**) = nullptr;
    HRESULT (*DllCanUnloadNow)() = nullptr;
    HRESULT (*DllRegisterServer)() = nullptr;
    HRESULT (*DllUnregisterServer)() = nullptr;

    // RTLD_NOW resolves all function references during the load, so an unresolved symbol shows up
    // here as a null Handle and not at a later call. RTLD_LOCAL keeps the module's symbols from
    // being used by libraries loaded afterwards. On failure the function pointers stay null and
    // Complete() is false.
    explicit TModule(const std::string& APath = ModulePath()) {
        Handle = dlopen(APath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!Handle) {
            std::fprintf(stderr, "dlopen %s: %s\n", APath.c_str(), dlerror());
            return;
        }
        DllGetClassObject = reinterpret_cast<decltype(DllGetClassObject)>(dlsym(Handle, "DllGetClassObject"));
        DllCanUnloadNow = reinterpret_cast<decltype(DllCanUnloadNow)>(dlsym(Handle, "DllCanUnloadNow"));
        DllRegisterServer = reinterpret_cast<decltype(DllRegisterServer)>(dlsym(Handle, "DllRegisterServer"));
        DllUnregisterServer = reinterpret_cast<decltype(DllUnregisterServer)>(dlsym(Handle, "DllUnregisterServer"));
    }
    ~TModule() {
        // Function pointers and objects obtained from the module must not be used after this,
        // since their code may be unmapped.
        if (Handle) dlclose(Handle);
    }
    // A copy would hold the same Handle and close it a second time.
    TModule(const TModule&) = delete;
    TModule& operator=(const TModule&) = delete;
    bool Complete() const {
        return Handle && DllGetClassObject && DllCanUnloadNow && DllRegisterServer && DllUnregisterServer;
    }
};

// The default (AName empty) or named string value of HKEY_CLASSES_ROOT\AKey; nullopt when the
// key or value is missing.
inline std::optional<std::string> RegString(const std::string& AKey, const std::string& AName = "") {
    HKEY key = nullptr;
    // A failed open returns before there is a key to close; the later outcomes all pass through
    // the RegCloseKey below.
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, AKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    // A null name selects the key's default value.
    const char* name = AName.empty() ? nullptr : AName.c_str();
    std::optional<std::string> result;
    // The value is read twice: first without a buffer to learn its type and size, then into a
    // string of that size. "abc" is stored as 4 bytes and comes back with length 3. A value of
    // another type than REG_SZ gives nullopt.
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
        std::string data(size, '\0');
        if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS) {
            // REG_SZ is stored with its terminating zero.
            if (!data.empty() && data.back() == '\0') data.pop_back();
            result = data;
        }
    }
    RegCloseKey(key);
    return result;
}

inline bool RegKeyExists(const std::string& AKey) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, AKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Creates the key when it is missing and opens it otherwise. A key that cannot be created aborts
// the run, as no test could go on without its setup.
inline void RegPutString(const std::string& AKey, const std::string& AName, const std::string& AValue) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, AKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        std::abort();
    // The size counts the terminating zero: "abc" is written as 4 bytes, the form RegString
    // expects.
    RegSetValueExA(key, AName.empty() ? nullptr : AName.c_str(), 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(AValue.c_str()), DWORD(AValue.size() + 1));
    RegCloseKey(key);
}

// Braced upper-case form with the first two bytes of Data4 in a group of their own. Data1
// 0x12345678, Data2 and Data3 0x1234 and Data4 1 to 8 give {12345678-1234-1234-0102-030405060708}.
// That is 38 characters plus the zero, so the 40-byte buffer suffices.
inline std::string GuidText(const GUID& AGuid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(AGuid.Data1),
                  unsigned(AGuid.Data2), unsigned(AGuid.Data3), AGuid.Data4[0], AGuid.Data4[1], AGuid.Data4[2],
                  AGuid.Data4[3], AGuid.Data4[4], AGuid.Data4[5], AGuid.Data4[6], AGuid.Data4[7]);
    return text;
}

inline std::string RealPath(const std::string& APath) {
    // With a null second argument realpath allocates the result, which is freed below after the
    // copy. A path that does not resolve gives an empty string.
    char* p = realpath(APath.c_str(), nullptr);
    std::string out = p ? p : "";
    std::free(p);
    return out;
}

// --- ELF ---------------------------------------------------------------------------------------

struct TElfSection {
    std::string Name;
    uint32_t Type = 0;
    uint64_t Offset = 0;
    uint64_t Size = 0;
    // Index of a related section; for .dynsym it is the string table with the symbol names.
    uint32_t Link = 0;
    uint64_t EntSize = 0;
};

// The section headers of a 64-bit little-endian ELF file; empty when the bytes are not one.
class TElfFile {
public:
    explicit TElfFile(std::string ABytes) : FBytes(std::move(ABytes)) {
        if (FBytes.size() < sizeof(Elf64_Ehdr)) return;
        Elf64_Ehdr eh;
        // The header is copied out because the string's bytes carry no promise of the alignment
        // Elf64_Ehdr needs.
        std::memcpy(&eh, FBytes.data(), sizeof eh);
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return;
        // The table is copied below as an array of Elf64_Shdr, so the entry size in the file has
        // to match that structure.
        if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr) > FBytes.size())
            return;
        std::vector<Elf64_Shdr> headers(eh.e_shnum);
        std::memcpy(headers.data(), FBytes.data() + eh.e_shoff, headers.size() * sizeof(Elf64_Shdr));
        if (eh.e_shstrndx >= headers.size()) return;
        const Elf64_Shdr& names = headers[eh.e_shstrndx];
        // The null section at index 0 is kept too. Positions in FSections therefore equal the
        // file's section indexes, which the lookup through Link depends on. A section that fails a
        // check ends the reading and leaves those before it in the list.
        for (const Elf64_Shdr& h : headers) {
            if (names.sh_offset + h.sh_name >= FBytes.size()) return;
            TElfSection s;
            s.Name = FBytes.c_str() + names.sh_offset + h.sh_name;
            s.Type = h.sh_type;
            s.Offset = h.sh_offset;
            // A SHT_NOBITS section such as .bss takes no bytes in the file, whatever size its
            // header gives, so Contents returns an empty string for it.
            s.Size = h.sh_type == SHT_NOBITS ? 0 : h.sh_size;
            s.Link = h.sh_link;
            s.EntSize = h.sh_entsize;
            if (s.Offset + s.Size > FBytes.size()) return;
            FSections.push_back(s);
        }
    }

    const std::vector<TElfSection>& Sections() const { return FSections; }
    // The first section of that name, or null. The pointer leads into FSections and is valid only
    // while this object lives.
    const TElfSection* Find(const std::string& AName) const {
        for (const TElfSection& s : FSections)
            if (s.Name == AName) return &s;
        return nullptr;
    }
    std::string Contents(const TElfSection& ASection) const { return FBytes.substr(ASection.Offset, ASection.Size); }

    // Names of the dynamic symbols the file defines with global or weak binding (its exports).
    std::vector<std::string> DefinedDynamicSymbols() const {
        std::vector<std::string> out;
        const TElfSection* dynsym = Find(".dynsym");
        // The table is walked in steps of sizeof(Elf64_Sym), so another entry size gives an empty
        // list, as does a missing table or a Link outside the sections.
        if (!dynsym || dynsym->Link >= FSections.size() || dynsym->EntSize != sizeof(Elf64_Sym)) return out;
        const TElfSection& strtab = FSections[dynsym->Link];
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= dynsym->Size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, FBytes.data() + dynsym->Offset + off, sizeof sym);
            const int bind = ELF64_ST_BIND(sym.st_info);
            // SHN_UNDEF marks a symbol the file imports. STB_GNU_UNIQUE is accepted as well, since
            // the dynamic linker exports such symbols like global ones.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE)) continue;
            if (sym.st_name >= strtab.Size) continue;
            out.emplace_back(FBytes.c_str() + strtab.Offset + sym.st_name);
        }
        return out;
    }

private:
    std::string FBytes;
    std::vector<TElfSection> FSections;
};

// Runs a shell command; returns its exit status.
inline int RunCommand(const std::string& ACommand) {
    // std::system returns a wait status, not the exit code: a command ending with exit 3 gives
    // 0x300, from which WEXITSTATUS takes 3. A command killed by a signal gives -1.
    const int rc = std::system(ACommand.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Inside single quotes the shell treats each character literally except the quote itself, so a
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty
// text becomes '', still one argument.
inline std::string ShellQuote(const std::string& AText) {
    std::string out = "'";
    for (char c : AText) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

}  // namespace moduletest
