#include "hosts/cli/ModuleCommands.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "hosts/cli/CliError.h"
#include "platform/ComTypes.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "server/Sonvar_TLB.h"

namespace fs = std::filesystem;

namespace {

using TDllGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using TDllServerCall = HRESULT (*)();

// --- Text between the narrow (UTF-8) and the OLE (UTF-16) sides -----------------------------

std::u16string Utf16(const std::string& AText) {
    std::u16string out;
    for (size_t i = 0; i < AText.size();) {
        unsigned char c = static_cast<unsigned char>(AText[i]);
        uint32_t cp = c;
        size_t extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        if (i + extra >= AText.size()) extra = 0;  // a cut-off sequence: keep the byte as it is
        if (extra) cp = c & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(AText[i + k]) & 0x3F);
        i += 1 + extra;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

std::string Utf8(const OLECHAR* AText, size_t ALength) {
    std::string out;
    for (size_t i = 0; i < ALength; ++i) {
        uint32_t cp = AText[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < ALength && AText[i + 1] >= 0xDC00 && AText[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (AText[++i] - 0xDC00);
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string Utf8(BSTR AText) { return AText ? Utf8(AText, SysStringLen(AText)) : std::string(); }

struct TBstr {
    BSTR Value = nullptr;
    TBstr() = default;
    explicit TBstr(const std::string& AText) {
        std::u16string w = Utf16(AText);
        Value = SysAllocStringLen(w.data(), UINT(w.size()));
        if (!Value) throw ECliError(TCliFailure::Module, "out of memory for a string");
    }
    ~TBstr() { SysFreeString(Value); }
    TBstr(const TBstr&) = delete;
    TBstr& operator=(const TBstr&) = delete;
};

template <typename T>
struct TComPtr {
    T* P = nullptr;
    ~TComPtr() {
        if (P) P->Release();
    }
    T* operator->() const { return P; }
    void** Out() { return reinterpret_cast<void**>(&P); }
};

std::string Hex(HRESULT AResult) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(AResult));
    return text;
}

// The failure's own message where the object left error information, else its HRESULT.
std::string Reason(HRESULT AResult) {
    TComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, reinterpret_cast<IErrorInfo**>(info.Out())) == S_OK && info.P) {
        BSTR text = nullptr;
        if (SUCCEEDED(info->GetDescription(&text)) && text) {
            std::string message = Utf8(text);
            SysFreeString(text);
            if (!message.empty()) return message + " (" + Hex(AResult) + ")";
        }
    }
    return "HRESULT " + Hex(AResult);
}

// --- The module ------------------------------------------------------------------------------

class TModule {
public:
    explicit TModule(const std::string& APath) : FPath(APath) {
        if (!fs::exists(APath)) throw ECliError(TCliFailure::Module, "module '" + APath + "' does not exist");
        FHandle = dlopen(APath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!FHandle) throw ECliError(TCliFailure::Module, "cannot load the module '" + APath + "': " + dlerror());
    }
    // The module stays loaded until the process ends, as objects from it may still be alive.
    template <typename F>
    F Export(const char* AName) const {
        void* symbol = dlsym(FHandle, AName);
        if (!symbol)
            throw ECliError(TCliFailure::Module, "the module '" + FPath + "' does not export " + AName +
                                                     "; it is not a Sonvar automation server");
        return reinterpret_cast<F>(symbol);
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    void* FHandle = nullptr;
};

class TComProcessor : public TStreamProcessor {
public:
    explicit TComProcessor(ISonvarizerX* AObject) : FObject(AObject) {}
    ~TComProcessor() override { FObject->Release(); }

    void Configure(int32_t ASampleRate, int32_t ABlockSize, const std::string& AProfile) override {
        HRESULT hr = FObject->put_SamplesPerSecond(ASampleRate);
        if (FAILED(hr))
            throw ECliError(TCliFailure::Engine, "the engine refused the sample rate of " +
                                                     std::to_string(ASampleRate) + " Hz: " + Reason(hr));
        hr = FObject->put_SamplesPerBlock(ABlockSize);
        if (FAILED(hr))
            throw ECliError(TCliFailure::Engine, "the engine refused the block size of " +
                                                     std::to_string(ABlockSize) + ": " + Reason(hr));
        if (!AProfile.empty()) {
            TBstr name(AProfile);
            hr = FObject->LoadProfile(name.Value);
            if (FAILED(hr))
                throw ECliError(TCliFailure::Engine, "the engine refused the profile '" + AProfile + "': " + Reason(hr));
        }
    }

    void ProcessBlock(float* AData) override {
        HRESULT hr = FObject->Process(AData);
        if (FAILED(hr)) throw ECliError(TCliFailure::Engine, "the engine failed on a block: " + Reason(hr));
    }

private:
    ISonvarizerX* FObject;
};

ISonvarizerX* CreateThroughExports(const TModule& AModule) {
    auto getClassObject = AModule.Export<TDllGetClassObject>("DllGetClassObject");
    TComPtr<IClassFactory> factory;
    HRESULT hr = getClassObject(CLSID_SonvarizerX, IID_IClassFactory, factory.Out());
    if (FAILED(hr) || !factory.P)
        throw ECliError(TCliFailure::Module,
                        "the module '" + AModule.Path() + "' has no class factory for SonvarizerX: " + Reason(hr));
    ISonvarizerX* object = nullptr;
    hr = factory->CreateInstance(nullptr, IID_ISonvarizerX, reinterpret_cast<void**>(&object));
    if (FAILED(hr) || !object)
        throw ECliError(TCliFailure::Module, "creating a SonvarizerX object failed: " + Reason(hr));
    return object;
}

// By ProgID through the registry, as a host that does not know where the module lives.
ISonvarizerX* CreateByProgId() {
    throw ECliError(TCliFailure::Module, "activation by ProgID is not available in this build");
}

}  // namespace

std::string ModulePath(const TModuleOptions& AOptions) {
    // Absolute, so that the module finds its own path (for its registration) whatever the
    // current folder.
    if (!AOptions.Path.empty()) return fs::absolute(AOptions.Path).lexically_normal().string();
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ((ec ? fs::path(".") : self.parent_path()) / "Sonvar.so").string();
}

TStreamProcessorFactory ModuleProcessorFactory(const TModuleOptions& AOptions) {
    auto module = std::make_shared<std::unique_ptr<TModule>>();
    return [AOptions, module]() -> std::unique_ptr<TStreamProcessor> {
        if (AOptions.ByProgId) return std::make_unique<TComProcessor>(CreateByProgId());
        if (!*module) *module = std::make_unique<TModule>(ModulePath(AOptions));
        return std::make_unique<TComProcessor>(CreateThroughExports(**module));
    };
}

void RunRegister(const TModuleOptions& AOptions, bool ARegister) {
    TModule module(ModulePath(AOptions));
    const char* name = ARegister ? "DllRegisterServer" : "DllUnregisterServer";
    HRESULT hr = module.Export<TDllServerCall>(name)();
    if (FAILED(hr)) throw ECliError(TCliFailure::Module, std::string(name) + " in '" + module.Path() + "' failed: " + Reason(hr));
    std::printf("sonvar: %s %s\n", ARegister ? "registered" : "unregistered", module.Path().c_str());
}

void RunInfo(const TModuleOptions& AOptions) {
    throw ECliError(TCliFailure::Module, "reading type libraries is not available in this build; module " +
                                             ModulePath(AOptions));
}
