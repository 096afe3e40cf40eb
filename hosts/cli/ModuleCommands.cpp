/*
 * Reaches the Sonvar automation object, either from a module file or by ProgID through the
 * registry, and uses it to process audio, to register or unregister the module, and to print its
 * type library. ModulePath settles which file is meant, TModule loads it and hands out its
 * exports, and TComProcessor wraps the created object as a stream processor. Failures surface as
 * ECliError, often worded by Reason, which has to run straight after the failed call because it
 * takes the thread's pending error information. The info report reads the type library first and
 * then checks the registry against the class ids it found there.
 */
#include "hosts/cli/ModuleCommands.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "hosts/cli/CliError.h"
#include "hosts/cli/ProcessCommand.h"
#include "platform/Activation.h"
#include "platform/ComTypes.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "platform/GuidText.h"
#include "platform/Registry.h"
#include "platform/RegistryTransaction.h"
#include "platform/TypeLibMSFT.h"
#include "platform/WideText.h"
#include "server/Sonvar_TLB.h"

namespace fs = std::filesystem;

namespace {

using TDllGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using TDllServerCall = HRESULT (*)();

// --- Text between the narrow (UTF-8) and the OLE (UTF-16) sides -----------------------------

std::u16string Utf16(const std::string& AText) { return Utf8ToUtf16(AText); }

// A BSTR stores its own length, so SysStringLen gives the extent and embedded zeros survive. A
// null BSTR is a valid empty string and gives an empty result.
std::string Utf8(BSTR AText) {
    return AText ? Utf16ToUtf8(std::u16string_view(AText, SysStringLen(AText))) : std::string();
}

// Owns one BSTR for the length of a scope, for handing text to a method that only borrows it.
// Copying is deleted because two owners would free the same string twice.
struct TBstr {
    BSTR Value = nullptr;
    TBstr() = default;
    explicit TBstr(const std::string& AText) {
        std::u16string w = Utf16(AText);
        // An empty text still gets an allocated BSTR of length zero, so null here means that the
        // allocation failed.
        Value = SysAllocStringLen(w.data(), UINT(w.size()));
        if (!Value) throw ECliError(TCliFailure::Module, "out of memory for a string");
    }
    ~TBstr() { SysFreeString(Value); }
    TBstr(const TBstr&) = delete;
    TBstr& operator=(const TBstr&) = delete;
};

// Holds one COM reference and gives it back at scope end, also when an exception leaves the scope.
// It does no AddRef, so it suits pointers that the callee has already counted for the caller.
template <typename T>
struct TComPtr {
    T* P = nullptr;
    ~TComPtr() {
        if (P) P->Release();
    }
    T* operator->() const { return P; }
    // For out parameters. P must still be null: a pointer already held would be overwritten
    // without its Release.
    void** Out() { return reinterpret_cast<void**>(&P); }
};

// The cast to unsigned prints a negative failure code in its usual form: E_FAIL gives 0x80004005.
// That is ten characters, well inside the buffer.
std::string Hex(HRESULT AResult) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(AResult));
    return text;
}

// The failure's own message where the object left error information, else its HRESULT.
std::string Reason(HRESULT AResult) {
    // GetErrorInfo hands over the thread's error object and clears it, so asking twice about one
    // failure gives the bare HRESULT the second time. With nothing pending it returns S_FALSE,
    // which SUCCEEDED would accept, hence the comparison with S_OK.
    TComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, reinterpret_cast<IErrorInfo**>(info.Out())) == S_OK && info.P) {
        BSTR text = nullptr;
        if (SUCCEEDED(info->GetDescription(&text)) && text) {
            std::string message = Utf8(text);
            SysFreeString(text);
            // An empty description explains nothing, so that case falls through to the plain code.
            if (!message.empty()) return message + " (" + Hex(AResult) + ")";
        }
    }
    return "HRESULT " + Hex(AResult);
}

// --- The module ------------------------------------------------------------------------------

class TModule {
public:
    // The existence check comes first so that a missing file gets its own message, and dlerror is
    // left for files that are there but do not load.
    explicit TModule(const std::string& APath) : FPath(APath) {
        if (!fs::exists(APath)) throw ECliError(TCliFailure::Module, "module '" + APath + "' does not exist");
        // RTLD_NOW resolves the functions here, so an unresolved one is reported as a load failure
        // instead of ending the process at a later call. RTLD_LOCAL keeps the module's symbols
        // from serving libraries loaded afterwards.
        FHandle = dlopen(APath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!FHandle) throw ECliError(TCliFailure::Module, "cannot load the module '" + APath + "': " + dlerror());
    }
    // The module stays loaded until the process ends, as objects from it may still be alive.
    template <typename F>
    F Export(const char* AName) const {
        // F has to match the real signature of the export, as the cast below checks nothing.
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

// Adapts one automation object to the stream interface. Configure has to run before ProcessBlock,
// since it sets the sign and the block length used there; until then FBlock is 0 and the sign loop
// would do nothing.
class TComProcessor : public TStreamProcessor {
public:
    explicit TComProcessor(ISonvarizerX* AObject) : FObject(AObject) {}
    ~TComProcessor() override { FObject->Release(); }

    // Sets the rate, then the block size, then the profile, and stops at the first refusal. FSign
    // and FBlock are stored last, so a failed call leaves their earlier values. An empty profile
    // name skips LoadProfile and leaves the object's settings as they are.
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
            // The object takes the name as UTF-16 and turns it back into bytes; a name that is not
            // UTF-8 would come back as another name, and the object would quietly load nothing.
            if (Utf16ToUtf8(Utf16(AProfile)) != AProfile)
                throw ECliError(TCliFailure::Profile, "the profile's name '" + AProfile +
                                                          "' is not valid UTF-8, so the automation object cannot open it");
            TBstr name(AProfile);
            hr = FObject->LoadProfile(name.Value);
            if (FAILED(hr))
                throw ECliError(TCliFailure::Engine, "the engine refused the profile '" + AProfile + "': " + Reason(hr));
        }
        // The object keeps the engine's sign; its switches come from the same profile.
        FSign = ProfileOutputSign(AProfile);
        // Process receives just a pointer, so the length is kept here for the loop that applies
        // the sign.
        FBlock = ABlockSize;
    }

    // Works in place on FBlock samples, which AData must hold. With a negative sign, a sample the
    // engine returns as 0.25 leaves here as -0.25; otherwise the engine's output is passed on
    // untouched.
    void ProcessBlock(float* AData) override {
        HRESULT hr = FObject->Process(AData);
        if (FAILED(hr)) throw ECliError(TCliFailure::Engine, "the engine failed on a block: " + Reason(hr));
        if (FSign < 0.0f)
            for (int32_t i = 0; i < FBlock; ++i) AData[i] = -AData[i];
    }

private:
    // The reference handed to the constructor, taken over without an AddRef and released in the
    // destructor. The creator must not release it as well.
    ISonvarizerX* FObject;
    float FSign = 1.0f;
    int32_t FBlock = 0;
};

// Asks the module's own export for the class factory, so no ProgID lookup is involved. The factory
// is released on return, while the new object carries a reference that the caller must release;
// TComProcessor takes it over.
ISonvarizerX* CreateThroughExports(const TModule& AModule) {
    auto getClassObject = AModule.Export<TDllGetClassObject>("DllGetClassObject");
    TComPtr<IClassFactory> factory;
    HRESULT hr = getClassObject(CLSID_SonvarizerX, IID_IClassFactory, factory.Out());
    // A success code with a null pointer counts as a failure too, because the factory is
    // dereferenced next.
    if (FAILED(hr) || !factory.P)
        throw ECliError(TCliFailure::Module,
                        "the module '" + AModule.Path() + "' has no class factory for SonvarizerX: " + Reason(hr));
    ISonvarizerX* object = nullptr;
    hr = factory->CreateInstance(nullptr, IID_ISonvarizerX, reinterpret_cast<void**>(&object));
    if (FAILED(hr) || !object)
        throw ECliError(TCliFailure::Module, "creating a SonvarizerX object failed: " + Reason(hr));
    return object;
}

// Shared by creation, the check after unregistering and the info report, so that they look at the
// same key.
constexpr const char* ProgId = "Sonvar.SonvarizerX";

// Why the registry can be neither read nor changed (malformed, unreadable), as a registration
// would find it; ERROR_SUCCESS when it can.
LONG RegistryProblem() {
    TRegistryTransaction probe;
    return probe.Begin();  // ends without writing anything
}

// By ProgID through the registry, as a host that does not know where the module lives.
ISonvarizerX* CreateByProgId() {
    CLSID clsid{};
    const std::u16string progId = Utf16(ProgId);
    HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
    if (FAILED(hr)) {
        // Registering helps only where the registry can be changed at all.
        const LONG rc = RegistryProblem();
        // If a transaction can begin, the registry itself is usable and the ProgID is simply
        // missing, so the advice is to register. Otherwise registering would fail as well, and the
        // message names the registry's own problem first.
        if (rc != ERROR_SUCCESS)
            throw ECliError(TCliFailure::Module, std::string("the ProgID \"") + ProgId + "\" cannot be looked up: " +
                                                     RegistryLocation() + " cannot be used: " + RegistryErrorText(rc) +
                                                     "; repair or remove it, then run 'sonvar register'");
        throw ECliError(TCliFailure::Module, std::string("the ProgID \"") + ProgId + "\" is not registered in " +
                                                 RegistryLocation() + " (run 'sonvar register' first): " + Reason(hr));
    }
    ISonvarizerX* object = nullptr;
    // Asks for an in-process server. Process takes a bare pointer to samples, which is meaningful
    // only inside this process. The returned reference belongs to the caller.
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISonvarizerX, reinterpret_cast<void**>(&object));
    if (FAILED(hr) || !object)
        throw ECliError(TCliFailure::Module, std::string("creating \"") + ProgId + "\", as registered in " +
                                                 RegistryLocation() + ", failed: " + Reason(hr));
    return object;
}

// Without braces, as IDL writes uuid(...).
std::string GuidText(const GUID& AGuid) { return GuidToText(AGuid).substr(1, 36); }

// --- `sonvar info` -----------------------------------------------------------------------------

struct TDoc {
    // Both are UTF-8, and both stay empty when the type has no documentation to give.
    std::string Name, HelpString;
    DWORD HelpContext = 0;
};

// The member id -1 asks about the type itself instead of one of its members. A failed call gives
// an empty TDoc, not an error, so a listing goes on with a blank name.
TDoc Documentation(ITypeInfo* AInfo, MEMBERID AMember) {
    BSTR name = nullptr, doc = nullptr, file = nullptr;
    TDoc d;
    if (SUCCEEDED(AInfo->GetDocumentation(AMember, &name, &doc, &d.HelpContext, &file))) {
        d.Name = Utf8(name);
        d.HelpString = Utf8(doc);
    }
    // The three strings belong to the caller. SysFreeString accepts null, so this needs no check
    // for a failed call or a missing text.
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(file);
    return d;
}

// Names a type as IDL writes it, calling itself for what a pointer or array refers to. A VT_PTR to
// a VT_PTR to VT_R4 becomes "float**": the innermost call returns "float" and each level adds a
// star.
std::string TypeText(ITypeInfo* AInfo, const TYPEDESC& AType) {
    switch (AType.vt) {
    case VT_I2: return "short";
    case VT_I4: return "long";
    case VT_R4: return "float";
    case VT_R8: return "double";
    case VT_BSTR: return "BSTR";
    case VT_BOOL: return "VARIANT_BOOL";
    case VT_VARIANT: return "VARIANT";
    case VT_UNKNOWN: return "IUnknown*";
    case VT_DISPATCH: return "IDispatch*";
    case VT_HRESULT: return "HRESULT";
    case VT_VOID: return "void";
    case VT_INT: return "int";
    case VT_UINT: return "unsigned int";
    case VT_UI1: return "unsigned char";
    case VT_UI2: return "unsigned short";
    case VT_UI4: return "unsigned long";
    case VT_PTR: return (AType.lptdesc ? TypeText(AInfo, *AType.lptdesc) : std::string("void")) + "*";
    case VT_SAFEARRAY:
        return "SAFEARRAY(" + (AType.lptdesc ? TypeText(AInfo, *AType.lptdesc) : std::string("?")) + ")";
    // The reference number has meaning only within the type info it came from, which is why AInfo
    // is passed down through the recursion.
    case VT_USERDEFINED: {
        TComPtr<ITypeInfo> ref;
        if (SUCCEEDED(AInfo->GetRefTypeInfo(AType.hreftype, reinterpret_cast<ITypeInfo**>(ref.Out()))) && ref.P)
            return Documentation(ref.P, -1).Name;
        return "?";
    }
    // Kinds not listed above are shown by number so that the line can still be printed; VT_CY, for
    // instance, gives "VARTYPE 6".
    default: return "VARTYPE " + std::to_string(AType.vt);
    }
}

// The result ends in a space so that the type can follow directly: out with retval gives "[out,
// retval] ". No known flag gives an empty string, not empty brackets.
std::string ParamFlags(USHORT AFlags) {
    std::vector<std::string> parts;
    if (AFlags & PARAMFLAG_FIN) parts.push_back("in");
    if (AFlags & PARAMFLAG_FOUT) parts.push_back("out");
    if (AFlags & PARAMFLAG_FRETVAL) parts.push_back("retval");
    if (AFlags & PARAMFLAG_FOPT) parts.push_back("optional");
    if (AFlags & PARAMFLAG_FLCID) parts.push_back("lcid");
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    return text.empty() ? std::string() : "[" + text + "] ";
}

// Puts one attribute on a line, two columns deeper than the brackets, with a comma after each but
// the last.
std::string Attributes(const std::vector<std::string>& AItems, const std::string& AIndent) {
    std::string text = AIndent + "[\n";
    for (size_t i = 0; i < AItems.size(); ++i) text += AIndent + "  " + AItems[i] + (i + 1 < AItems.size() ? ",\n" : "\n");
    return text + AIndent + "]\n";
}

std::string Version(WORD AMajor, WORD AMinor) { return std::to_string(AMajor) + "." + std::to_string(AMinor); }

// Appends one interface to AOut as IDL: attributes, a header with the base, then a line per
// function. AAttr must come from AInfo and stays the caller's to release.
void DescribeInterface(ITypeInfo* AInfo, const TYPEATTR& AAttr, std::string& AOut) {
    const TDoc doc = Documentation(AInfo, -1);
    std::vector<std::string> attrs = {"uuid(" + GuidText(AAttr.guid) + ")",
                                      "version(" + Version(AAttr.wMajorVerNum, AAttr.wMinorVerNum) + ")"};
    if (!doc.HelpString.empty()) attrs.push_back("helpstring(\"" + doc.HelpString + "\")");
    if (AAttr.wTypeFlags & TYPEFLAG_FDUAL) attrs.push_back("dual");
    if (AAttr.wTypeFlags & TYPEFLAG_FOLEAUTOMATION) attrs.push_back("oleautomation");
    if (AAttr.wTypeFlags & TYPEFLAG_FHIDDEN) attrs.push_back("hidden");
    AOut += Attributes(attrs, "    ");
    std::string base;
    HREFTYPE ref = 0;
    // For an interface, implemented type 0 is its base. A root such as IUnknown has none, and the
    // header then has no " : " part, as it also does when the lookup fails.
    if (AAttr.cImplTypes > 0 && SUCCEEDED(AInfo->GetRefTypeOfImplType(0, &ref))) {
        TComPtr<ITypeInfo> baseInfo;
        if (SUCCEEDED(AInfo->GetRefTypeInfo(ref, reinterpret_cast<ITypeInfo**>(baseInfo.Out()))) && baseInfo.P)
            base = " : " + Documentation(baseInfo.P, -1).Name;
    }
    // Only a dispatch type without the dual flag is written as a dispinterface. A dual one can
    // arrive here when RunInfo could not get its interface view, and it still reads as an
    // interface.
    AOut += std::string("    ") + (AAttr.typekind == TKIND_DISPATCH && !(AAttr.wTypeFlags & TYPEFLAG_FDUAL)
                                       ? "dispinterface "
                                       : "interface ") +
            doc.Name + base + "\n    {\n";
    // A function whose description cannot be read is left out and the listing goes on. A
    // description that was obtained has to go back through ReleaseFuncDesc.
    for (UINT f = 0; f < AAttr.cFuncs; ++f) {
        FUNCDESC* func = nullptr;
        if (FAILED(AInfo->GetFuncDesc(f, &func)) || !func) continue;
        // GetNames puts the function's own name first and the parameter names after it. The array
        // has room for the function and 31 parameters; the null start keeps unfilled entries
        // harmless to free.
        BSTR names[32] = {};
        UINT count = 0;
        AInfo->GetNames(func->memid, names, 32, &count);
        char id[24];
        // The id is printed as unsigned, so a negative one such as DISPID_NEWENUM, -4, appears as
        // id(0xFFFFFFFC).
        std::snprintf(id, sizeof id, "id(0x%08X)", unsigned(func->memid));
        std::string flags = id;
        // The accessors of a property share a name and an id, so this flag is what tells their
        // lines apart. An ordinary method gets none.
        if (func->invkind == INVOKE_PROPERTYGET) flags += ", propget";
        if (func->invkind == INVOKE_PROPERTYPUT) flags += ", propput";
        if (func->invkind == INVOKE_PROPERTYPUTREF) flags += ", propputref";
        std::string line = "        [" + flags + "] " + TypeText(AInfo, func->elemdescFunc.tdesc) + " " +
                           (count > 0 ? Utf8(names[0]) : std::string("?")) + "(";
        for (SHORT p = 0; p < func->cParams; ++p) {
            const ELEMDESC& e = func->lprgelemdescParam[p];
            // Parameter p has its name at index p + 1, behind the function's. Where GetNames
            // returned fewer names, a numbered one stands in: with count 1, the first parameter
            // becomes "Param1".
            std::string name = UINT(p + 1) < count ? Utf8(names[p + 1]) : "Param" + std::to_string(p + 1);
            line += (p ? ", " : "") + ParamFlags(e.paramdesc.wParamFlags) + TypeText(AInfo, e.tdesc) + " " + name;
        }
        AOut += line + ");\n";
        // The names belong to the caller and are freed once the line has been built from them.
        for (UINT n = 0; n < count && n < 32; ++n) SysFreeString(names[n]);
        AInfo->ReleaseFuncDesc(func);
    }
    AOut += "    };\n";
}

// Appends one class to AOut as IDL, with the interfaces it lists and their roles. An interface
// that cannot be resolved is skipped. The caller keeps ownership of AAttr.
void DescribeCoclass(ITypeInfo* AInfo, const TYPEATTR& AAttr, std::string& AOut) {
    const TDoc doc = Documentation(AInfo, -1);
    std::vector<std::string> attrs = {"uuid(" + GuidText(AAttr.guid) + ")",
                                      "version(" + Version(AAttr.wMajorVerNum, AAttr.wMinorVerNum) + ")"};
    if (!doc.HelpString.empty()) attrs.push_back("helpstring(\"" + doc.HelpString + "\")");
    AOut += Attributes(attrs, "    ");
    AOut += "    coclass " + doc.Name + "\n    {\n";
    for (UINT i = 0; i < AAttr.cImplTypes; ++i) {
        HREFTYPE ref = 0;
        INT implFlags = 0;
        TComPtr<ITypeInfo> impl;
        if (FAILED(AInfo->GetRefTypeOfImplType(i, &ref)) ||
            FAILED(AInfo->GetRefTypeInfo(ref, reinterpret_cast<ITypeInfo**>(impl.Out()))) || !impl.P)
            continue;
        // If this call fails, implFlags stays 0 and the interface is listed without a role.
        AInfo->GetImplTypeFlags(i, &implFlags);
        std::string flags;
        // Both roles together give "[default, source] ", and neither gives no brackets.
        if (implFlags & IMPLTYPEFLAG_FDEFAULT) flags += "default";
        if (implFlags & IMPLTYPEFLAG_FSOURCE) flags += std::string(flags.empty() ? "" : ", ") + "source";
        AOut += "        " + (flags.empty() ? std::string() : "[" + flags + "] ") + "interface " +
                Documentation(impl.P, -1).Name + ";\n";
    }
    AOut += "    };\n";
}

// A registry that cannot be read is no answer at all, so it fails the command.
[[noreturn]] void RegistryFailure(LONG ACode) {
    throw ECliError(TCliFailure::Module, RegistryLocation() + " cannot be read: " + RegistryErrorText(ACode));
}

// Returns the key's default value, an empty string when the key cannot be opened, or "(present)"
// when it opens but holds no readable REG_SZ value. RunInfo takes an empty result as not
// registered.
std::string RegistryDefault(const std::string& AKey) {
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExA(HKEY_CLASSES_ROOT, AKey.c_str(), 0, KEY_READ, &key);
    // ERROR_BADDB means a damaged registry, not a missing key. Treating it as missing would report
    // "not registered" without knowing.
    if (opened == ERROR_BADDB) RegistryFailure(opened);
    if (opened != ERROR_SUCCESS) return std::string();
    // One byte is held back from the size and the buffer starts zeroed, so a value stored without
    // its terminator still ends properly. A value too long for the buffer makes the query fail and
    // yields "(present)".
    char value[4096] = {};
    DWORD size = sizeof value - 1, type = 0;
    LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ ? std::string(value) : std::string("(present)");
}

// Looks at the key alone, not at its value. As in RegistryDefault, damage raises an error and
// other failures to open count as absent.
bool RegistryKeyExists(const std::string& AKey) {
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExA(HKEY_CLASSES_ROOT, AKey.c_str(), 0, KEY_READ, &key);
    if (opened == ERROR_BADDB) RegistryFailure(opened);
    if (opened != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The keys that make the class reachable, as registration writes them; those still present.
// Several lookups on one reading of the registry (each lookup alone reads the whole file): a
// transaction that writes nothing. Where it cannot be had (a registry this user may only
// read), the lookups read the file each.
struct TRegistrySnapshot {
    // Lasts as long as the snapshot does, so the snapshot has to be declared before the first
    // lookup and stay in scope until the last.
    TRegistryTransaction Transaction;
    TRegistrySnapshot() {
        const LONG rc = Transaction.Begin();
        if (rc == ERROR_BADDB) RegistryFailure(rc);
    }
};

// Looks for the class's server key, the ProgID's class key and the type library's version key. An
// empty result means that none of the three remains.
std::vector<std::string> RegisteredKeysLeft() {
    TRegistrySnapshot snapshot;
    const std::string libVersion = "1.0";
    std::vector<std::string> left;
    for (const std::string& key :
         {"CLSID\\" + GuidToText(CLSID_SonvarizerX) + "\\InprocServer32", std::string(ProgId) + "\\Clsid",
          "TypeLib\\" + GuidToText(LIBID_Sonvar) + "\\" + libVersion})
        if (RegistryKeyExists(key)) left.push_back(key);
    return left;
}

}  // namespace

// Chooses a path without promising that the file exists; TModule and RunInfo check that. An
// explicit path wins over the search. If the search finds nothing, the place beside the program is
// returned, so the error names that one.
std::string ModulePath(const TModuleOptions& AOptions) {
    // Absolute, so that the module finds its own path (for its registration) whatever the
    // current folder.
    if (!AOptions.Path.empty()) return fs::absolute(AOptions.Path).lexically_normal().string();
    // Beside the program in the build tree, in ../lib/sonvar where it is installed.
    std::error_code ec;
    // The link gives the program's real location. For /usr/bin/sonvar the folder is /usr/bin, its
    // parent /usr, and the installed module /usr/lib/sonvar/Sonvar.so. If the link cannot be read,
    // the current folder is used.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path folder = ec ? fs::path(".") : self.parent_path();
    const fs::path installed = folder.parent_path() / "lib" / "sonvar" / "Sonvar.so";
    // A copy beside the program takes precedence even when an installed one exists.
    if (!fs::exists(folder / "Sonvar.so") && fs::exists(installed)) return installed.lexically_normal().string();
    return (folder / "Sonvar.so").string();
}

// Returns a factory that makes a fresh processor on each call. The options are copied into it, so
// it may outlive the caller's AOptions.
TStreamProcessorFactory ModuleProcessorFactory(const TModuleOptions& AOptions) {
    // One slot shared by copies of the factory. The module is loaded on the first call that needs
    // it, so a bad path shows up then and not here, and later calls reuse it. A load that throws
    // leaves the slot empty, and the next call tries again.
    auto module = std::make_shared<std::unique_ptr<TModule>>();
    return [AOptions, module]() -> std::unique_ptr<TStreamProcessor> {
        // With ByProgId the registry decides which module is used, so the path and the slot play
        // no part.
        if (AOptions.ByProgId) return std::make_unique<TComProcessor>(CreateByProgId());
        if (!*module) *module = std::make_unique<TModule>(ModulePath(AOptions));
        return std::make_unique<TComProcessor>(CreateThroughExports(**module));
    };
}

// Both directions load the module and let its own export do the work. The success line is printed
// only after the export succeeded and, when unregistering, none of the checked keys is left.
void RunRegister(const TModuleOptions& AOptions, bool ARegister) {
    TModule module(ModulePath(AOptions));
    const char* name = ARegister ? "DllRegisterServer" : "DllUnregisterServer";
    // A missing export raises an error before anything is called, so the registry is then
    // untouched by this line.
    HRESULT hr = module.Export<TDllServerCall>(name)();
    if (FAILED(hr)) throw ECliError(TCliFailure::Module, std::string(name) + " in '" + module.Path() + "' failed: " + Reason(hr));
    if (!ARegister) {
        // The module passes over keys it could not delete; what is left is looked at here.
        const std::vector<std::string> left = RegisteredKeysLeft();
        if (!left.empty()) {
            std::string keys;
            for (const std::string& key : left) keys += (keys.empty() ? "" : ", ") + key;
            throw ECliError(TCliFailure::Module, std::string(name) + " in '" + module.Path() + "' left the class registered in " +
                                                     RegistryLocation() + ": " + keys + " still there");
        }
    }
    std::printf("sonvar: %s %s in %s\n", ARegister ? "registered" : "unregistered", module.Path().c_str(),
                RegistryLocation().c_str());
}

// Reads the type library by path through LoadTypeLib and needs none of the module's exports. The
// text is gathered in one string and written at the end, so an error on the way leaves no half
// report on standard output.
void RunInfo(const TModuleOptions& AOptions) {
    const std::string path = ModulePath(AOptions);
    if (!fs::exists(path)) throw ECliError(TCliFailure::Module, "module '" + path + "' does not exist");
    const std::u16string widePath = Utf16(path);
    TComPtr<ITypeLib> lib;
    HRESULT hr = LoadTypeLib(widePath.c_str(), reinterpret_cast<ITypeLib**>(lib.Out()));
    if (FAILED(hr) || !lib.P)
        throw ECliError(TCliFailure::Module, "cannot read the type library of '" + path + "': " + Reason(hr));

    std::string out = "// Type library of " + path + "\n";
    TLIBATTR* libAttr = nullptr;
    GUID libId{};
    std::string libVersion = "?";
    // If the attributes cannot be read, the zero id and "?" stay in place and the report goes on
    // with them.
    if (SUCCEEDED(lib->GetLibAttr(&libAttr)) && libAttr) {
        libId = libAttr->guid;
        libVersion = Version(libAttr->wMajorVerNum, libAttr->wMinorVerNum);
        lib->ReleaseTLibAttr(libAttr);
    }
    BSTR libName = nullptr, libDoc = nullptr, libFile = nullptr;
    DWORD libContext = 0;
    // The result is not tested: the strings start as null, and both Utf8 and SysFreeString accept
    // that.
    lib->GetDocumentation(-1, &libName, &libDoc, &libContext, &libFile);
    std::vector<std::string> attrs = {"uuid(" + GuidText(libId) + ")", "version(" + libVersion + ")"};
    if (libDoc && SysStringLen(libDoc)) attrs.push_back("helpstring(\"" + Utf8(libDoc) + "\")");
    out += Attributes(attrs, "");
    out += "library " + Utf8(libName) + "\n{\n";
    SysFreeString(libName);
    SysFreeString(libDoc);
    SysFreeString(libFile);

    // Class ids are collected while the types are listed, because the registration part below
    // reports on each class in turn.
    std::vector<GUID> classes;
    const UINT count = lib->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        TComPtr<ITypeInfo> info;
        if (FAILED(lib->GetTypeInfo(i, reinterpret_cast<ITypeInfo**>(info.Out()))) || !info.P) continue;
        TYPEATTR* attr = nullptr;
        if (FAILED(info->GetTypeAttr(&attr)) || !attr) continue;
        if (i) out += "\n";
        if (attr->typekind == TKIND_COCLASS) {
            DescribeCoclass(info.P, *attr, out);
            classes.push_back(attr->guid);
        } else if (attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL)) {
            // A dual interface is described as declared: its interface view.
            HREFTYPE view = 0;
            TComPtr<ITypeInfo> intf;
            TYPEATTR* intfAttr = nullptr;
            // For a dual interface, index -1 asks for the interface paired with this dispatch
            // view. If a step of the chain fails, the dispatch view itself is described instead.
            if (SUCCEEDED(info->GetRefTypeOfImplType(UINT(-1), &view)) &&
                SUCCEEDED(info->GetRefTypeInfo(view, reinterpret_cast<ITypeInfo**>(intf.Out()))) && intf.P &&
                SUCCEEDED(intf->GetTypeAttr(&intfAttr)) && intfAttr) {
                DescribeInterface(intf.P, *intfAttr, out);
                // The attributes go back to the type info that supplied them: these to intf, the
                // outer ones to info after the branches.
                intf->ReleaseTypeAttr(intfAttr);
            } else {
                DescribeInterface(info.P, *attr, out);
            }
        } else if (attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH) {
            DescribeInterface(info.P, *attr, out);
        } else {
            // Other kinds, such as enums and records, get a comment line with name and number; an
            // enum reads "of kind 0".
            out += "    // type " + Documentation(info.P, -1).Name + " of kind " + std::to_string(attr->typekind) + "\n";
        }
        info->ReleaseTypeAttr(attr);
    }
    out += "};\n\n";

    // Registration, as `sonvar register` writes it.
    TRegistrySnapshot snapshot;
    out += "Registration (HKEY_CLASSES_ROOT in " + RegistryLocation() + "):\n";
    for (const GUID& clsid : classes) {
        const std::string key = "CLSID\\{" + GuidText(clsid) + "}";
        const std::string server = RegistryDefault(key + "\\InprocServer32");
        // Both paths are normalised first, so /a/x/../Sonvar.so matches /a/Sonvar.so. The
        // comparison is on text alone: two links to one file count as different files.
        std::string state = server.empty() ? "not registered"
                            : fs::path(server).lexically_normal() == fs::path(path).lexically_normal()
                                ? "registered to this module"
                                : "registered to another file: " + server;
        out += "  class {" + GuidText(clsid) + "}: " + state + "\n";
    }
    // The value shown is the class id the ProgID leads to, printed as stored and not compared with
    // the classes above.
    const std::string progClsid = RegistryDefault(std::string(ProgId) + "\\Clsid");
    out += std::string("  ProgID \"") + ProgId + "\": " + (progClsid.empty() ? "not registered" : "-> " + progClsid) + "\n";
    // Checks the key for this exact version, so another version registered under the same library
    // id does not count.
    const bool libRegistered = RegistryKeyExists("TypeLib\\{" + GuidText(libId) + "}\\" + libVersion);
    out += "  type library {" + GuidText(libId) + "} " + libVersion + ": " +
           (libRegistered ? "registered" : "not registered") + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}
