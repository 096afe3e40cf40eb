// Failures of the command line: one table of kinds, each with its exit status.
#pragma once

#include <stdexcept>
#include <string>

enum class TCliFailure {
    Usage,        // arguments the parser accepted but the command cannot use
    Input,        // missing, unreadable, not audio, empty
    Output,       // unknown format, unwritable folder, OUT is IN, write failure
    Profile,      // profile missing or unreadable
    Engine,       // the engine refused a setting or a block
    Module,       // the module could not be loaded, activated or registered
    Interrupted,  // SIGINT, SIGTERM, SIGHUP or SIGQUIT while a file was being written
};

struct TCliFailureInfo {
    TCliFailure Kind;
    const char* Name;
    int ExitStatus;
    const char* Meaning;  // for --help
};

// Exit status 1 is left to unexpected failures; 2 is CLI11's usage error.
inline constexpr TCliFailureInfo CliFailures[] = {
    {TCliFailure::Usage, "usage", 2, "unknown option, bad number, block too large, --module with --progid"},
    {TCliFailure::Input, "input", 3, "missing or unreadable file, not a sound file, zero frames"},
    {TCliFailure::Output, "output", 4, "unknown extension, folder missing or not writable, OUT is IN, disk full"},
    {TCliFailure::Profile, "profile", 5, "the profile does not exist or cannot be read"},
    {TCliFailure::Engine, "engine", 6, "a sample rate, block or profile the engine refuses"},
    {TCliFailure::Module, "module", 7, "Sonvar.so missing or not a Sonvar module, class not registered"},
    {TCliFailure::Interrupted, "interrupted", 130, "SIGINT, SIGTERM, SIGHUP or SIGQUIT while writing"},
};

inline const TCliFailureInfo& FailureInfo(TCliFailure AKind) {
    for (const TCliFailureInfo& info : CliFailures)
        if (info.Kind == AKind) return info;
    return CliFailures[0];
}

// A failure with its one-line message; main prints "sonvar: <message>" and exits.
class ECliError : public std::runtime_error {
public:
    ECliError(TCliFailure AKind, const std::string& AMessage) : std::runtime_error(AMessage), FKind(AKind) {}
    TCliFailure Kind() const noexcept { return FKind; }
    int ExitStatus() const noexcept { return FailureInfo(FKind).ExitStatus; }

private:
    TCliFailure FKind;
};
