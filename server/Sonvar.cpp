// The module Sonvar.so: Linux's form of the in-process server "Sonvar.dll". Loading the library
// sets up its class factory; its only exports are the four entry points below (server/Sonvar.map
// hides everything else); its type library lives in a section of its own, and its version data in
// an ELF note.
#include <dlfcn.h>
#include <limits.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/Activation.h"
#include "platform/ComObj.h"
#include "platform/ExportGuard.h"
#include "platform/TypeLibMSFT.h"
#include "server/SonvarModule.h"
#include "server/SonvarizerImpl.h"
#include "platform/WideText.h"

namespace {

// --- Version data ------------------------------------------------------------------------------
// ELF has no version resource. The same data travels as a note (readelf -n shows it): owner
// "Sonvar", type 1, and as descriptor the fixed part of a version resource followed by the string
// table as zero-terminated name/value pairs, ended by an empty name.

constexpr uint32_t kVersionNoteType = 1;

struct TFixedFileInfo {
    uint32_t dwSignature, dwStrucVersion;
    uint32_t dwFileVersionMS, dwFileVersionLS, dwProductVersionMS, dwProductVersionLS;
    uint32_t dwFileFlagsMask, dwFileFlags, dwFileOS, dwFileType, dwFileSubtype, dwFileDateMS, dwFileDateLS;
};

constexpr char kVersionStrings[] =
    "CompanyName\0" "\0"
    "FileDescription\0" "\0"
    "FileVersion\0" "1.0.0.0\0"
    "InternalName\0" "\0"
    "LegalCopyright\0" "\0"
    "LegalTrademarks\0" "\0"
    "OriginalFilename\0" "\0"
    "ProductName\0" "\0"
    "ProductVersion\0" "1.0.0.0\0"
    "Comments\0" "\0"
    "\0";

constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

struct TVersionNote {
    uint32_t NameSize;
    uint32_t DescSize;
    uint32_t Type;
    char Name[8];  // "Sonvar", zero-padded to 4 bytes
    TFixedFileInfo Fixed;
    char Strings[Align4(sizeof kVersionStrings)];
};

constexpr TVersionNote MakeVersionNote() {
    TVersionNote note{};
    note.NameSize = sizeof "Sonvar";
    note.DescSize = uint32_t(sizeof(TFixedFileInfo) + sizeof note.Strings);
    note.Type = kVersionNoteType;
    const char name[] = "Sonvar";
    for (size_t i = 0; i < sizeof name; ++i) note.Name[i] = name[i];
    // 1.0.0.0: major.minor in the high word, release.build in the low word; no file flags set
    // (mask 0x3F), the operating system and file type of a 32-bit Windows DLL (0x40004, 2).
    note.Fixed = TFixedFileInfo{0xFEEF04BD, 0x00010000, 0x00010000, 0, 0x00010000, 0,
                                0x3F,       0,          0x00040004, 2, 0,          0, 0};
    for (size_t i = 0; i < sizeof kVersionStrings; ++i) note.Strings[i] = kVersionStrings[i];
    return note;
}

static_assert(sizeof(TVersionNote) == 12 + 8 + sizeof(TFixedFileInfo) + Align4(sizeof kVersionStrings),
              "the note has no padding of its own");

[[gnu::section(".note.sonvar.version"), gnu::used, gnu::aligned(4)]]
const TVersionNote SonvarVersionNote = MakeVersionNote();

// --- Load and unload ---------------------------------------------------------------------------

TSonvarModule* Module = nullptr;

// The library's attach: the type library from the module's own file, then the server object and
// its factory. Nothing here may throw out of the loader.
[[gnu::constructor]] void SonvarModuleLoad() {
    ITypeLib* lib = nullptr;
    try {
        Dl_info info{};
        HMODULE self = nullptr;
        if (dladdr(reinterpret_cast<void*>(&SonvarModuleLoad), &info)) self = static_cast<HMODULE>(info.dli_fbase);
        char path[PATH_MAX + 1];
        const DWORD n = self ? GetModuleFileNameA(self, path, sizeof path) : 0;
        if (n == 0 || n >= sizeof path) {
            std::fprintf(stderr, "Sonvar: the module's own file cannot be found\n");
        } else {
            const HRESULT hr = LoadTypeLib(Utf8ToUtf16(path).c_str(), &lib);
            if (FAILED(hr) || !lib) {
                std::fprintf(stderr, "Sonvar: the type library of %s cannot be loaded (0x%08X)\n", path, unsigned(hr));
                lib = nullptr;
            }
        }
        // Without a type library the factory reports the class's type information as missing.
        Module = new TSonvarModule(self, lib, ComClassOf<TSonvarizerX>("TSonvarizerX"));
    } catch (...) {
        std::fprintf(stderr, "Sonvar: the module cannot be initialized (out of memory)\n");
    }
    if (lib) lib->Release();  // the server object holds its own reference
}

[[gnu::destructor]] void SonvarModuleUnload() {
    delete Module;
    Module = nullptr;
}

}  // namespace

// --- Exports -------------------------------------------------------------------------------------
// The identifiers arrive as pointers (a C++ REFCLSID is passed as one), so a null one from a C
// caller is answered instead of dereferenced.

extern "C" SONVAR_EXPORT HRESULT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!Module) return CLASS_E_CLASSNOTAVAILABLE;
    const HRESULT hr = GuardHResult([&] { return Module->GetClassObject(rclsid, riid, ppv); });
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

extern "C" SONVAR_EXPORT HRESULT DllCanUnloadNow(void) { return Module ? Module->CanUnloadNow() : S_OK; }

extern "C" SONVAR_EXPORT HRESULT DllRegisterServer(void) {
    return Module ? GuardHResult([] { return Module->RegisterServer(); }) : E_FAIL;
}

extern "C" SONVAR_EXPORT HRESULT DllUnregisterServer(void) {
    return Module ? GuardHResult([] { return Module->UnregisterServer(); }) : E_FAIL;
}
