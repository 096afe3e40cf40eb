// sonvar: clean voice recordings, plot the filter's response, register the module.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "SND/Sonvaral.h"
#include "hosts/cli/CliError.h"
#include "hosts/cli/AudioFile.h"
#include "hosts/cli/BatchCommand.h"
#include "hosts/cli/EngineLimits.h"
#include "hosts/cli/EngineProcessor.h"
#include "hosts/cli/LiveCommand.h"
#include "hosts/cli/ModuleCommands.h"
#include "hosts/cli/NumberOption.h"
#include "hosts/cli/ProfileLint.h"
#include "hosts/cli/ProcessCommand.h"
#include "hosts/cli/ResponsePlot.h"

namespace {

// What `response` takes from the command line. The initial values are the defaults, and the help
// text of --rate prints SampleRate from here.
struct TResponseOptions {
    std::string Profile;
    int32_t SampleRate = 12000;
    std::string Output;
    TKernelSizing Kernels = TKernelSizing::Scaled;
};

// --kernels fixed|scaled, for `process` and `response`.
void AddKernelsOption(CLI::App* ACommand, TKernelSizing& ASizing, std::string& AText) {
    // AText keeps the word as typed and stays empty when the option is absent, which is how main
    // tells an explicit "scaled" from the default. The check stands before the callback, so
    // ParseKernelSizing sees only the two listed words and its result can be dereferenced. ASizing
    // and AText are bound by reference and must outlive the parse.
    ACommand
        ->add_option("--kernels", AText,
                     "kernel lengths: scaled with the rate, the same response in Hz at every rate (default), "
                     "or fixed at the engine's 256 and 512 taps")
        ->check(CLI::IsMember({"fixed", "scaled"}))
        ->each([&ASizing](const std::string& AValue) { ASizing = *ParseKernelSizing(AValue); });
}

void RunResponse(const TResponseOptions& AOptions) {
    // The extension picks the format and is compared in lower case, so PLOT.SVG is accepted. It is
    // tested first, before the profile is read or the engine set up.
    std::string ext = std::filesystem::path(AOptions.Output).extension().string();
    // The parameter is unsigned char because tolower is undefined for the negative values a plain
    // char may hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext != ".svg" && ext != ".csv")
        throw ECliError(TCliFailure::Usage, "the response goes to a .svg or a .csv file, not '" + AOptions.Output + "'");
    // The profile and the rate are both checked before the warnings, which take the two together.
    // An empty profile name skips the profile steps and leaves the engine its own settings.
    if (!AOptions.Profile.empty()) CheckProfile(AOptions.Profile);
    CheckSampleRate(AOptions.SampleRate, "--rate");
    if (!AOptions.Profile.empty()) WarnAboutProfile(AOptions.Profile, AOptions.SampleRate);

    TEngineProcessor engine(AOptions.Kernels);
    engine.ConfigureRate(AOptions.SampleRate, AOptions.Profile);
    const TSonvarizer& e = engine.Engine();
    TResponse r;
    // Rate and cutoffs are read back from the configured engine, not from the options or the
    // profile, so the plot and the message state what the engine holds.
    r.SampleRate = e.SamplesPerSec();
    r.CutoffLo = e.CutoffLo();
    r.CutoffHi = e.CutoffHi();
    // Copies the curve out of the engine, so the response no longer depends on the engine's
    // storage.
    r.Curve.assign(e.FResponseCurve.Data(), e.FResponseCurve.Data() + e.FResponseCurve.Length());
    WriteTextFile(AOptions.Output, ext == ".svg" ? ResponseSvg(r) : ResponseCsv(r));
    std::printf("sonvar: response at %d Hz (band-pass %d to %d Hz) written to %s\n", r.SampleRate, r.CutoffLo,
                r.CutoffHi, AOptions.Output.c_str());
}

// Every whole-number option goes through ParseWholeNumber, so one rule holds for all of them;
// the default is part of the description, in plain words.
CLI::Option* AddWholeNumber(CLI::App* AApp, const std::string& AName, int32_t& ATarget, const std::string& AText,
                            const std::string& ADefault, int64_t AMin, int64_t AMax) {
    // The last of the comma-separated names is the one used in messages: "-j,--jobs" gives
    // "--jobs", and "--block", without a comma, stays whole.
    const std::string option = AName.substr(AName.rfind(',') == std::string::npos ? 0 : AName.rfind(',') + 1);
    return AApp
        ->add_option_function<std::string>(
            AName,
            [&ATarget, option, AMin, AMax](const std::string& AValue) {
                // The narrowing loses nothing as long as the caller's bounds lie within int32_t.
                // The target is captured by reference and must live until parsing is done; the
                // option name is a copy, since the local one is gone by then.
                ATarget = int32_t(ParseWholeNumber(AValue, option, AMin, AMax));
            },
            AText + " (default: " + ADefault + ")")
        ->type_name("N");
}

std::string ExitStatusTable() {
    std::string text = "Exit status:\n  0    success\n  1    unexpected failure\n";
    for (const TCliFailureInfo& info : CliFailures) {
        std::string status = std::to_string(info.ExitStatus);
        // Pads the number to five columns, so a status of "2" takes the same width as the "0    "
        // and "1    " written by hand above.
        status.resize(5, ' ');
        text += "  " + status + info.Name + ": " + info.Meaning + "\n";
    }
    return text;
}

}  // namespace

// Declares the commands and their options, parses the command line and runs the one command given.
// The first try block covers reading the command line, and its messages point to --help; the
// second covers the running command, whose messages do not. A known failure returns the exit
// status it carries.
int main(int argc, char** argv) {
    CLI::App app{"Cleans up voice recordings with the Sonvar engine: band-pass, 7-band equalizer and an\n"
                 "optional dynamics stage, the same processing a host gets from the Sonvar module.",
                 "sonvar"};
    app.set_version_flag("--version", std::string("sonvar ") + SONVAR_VERSION);
    // Exactly one command must be given, so at most one branch of the dispatch at the end applies.
    // Without fallthrough, an option the command does not know is an error rather than being
    // offered to the main program.
    app.require_subcommand(1);
    app.fallthrough(false);
    app.footer(ExitStatusTable());

    // The options write into these objects by reference while app.parse runs. They live in main
    // for that reason, and before the parse they hold only their defaults.
    TProcessOptions process;
    // One object serves --module of `process` and MODULE of `register`, `unregister` and `info`.
    // They cannot collide, because a run has a single command.
    TModuleOptions module;
    auto* cmdProcess = app.add_subcommand("process", "Clean a sound file; OUT lines up with IN sample for sample");
    std::vector<std::string> processFiles;
    cmdProcess
        ->add_option("FILES", processFiles,
                     "IN OUT: the input sound file (any format libsndfile reads) and the output file, whose "
                     "extension names the format (- for standard input or output); with --out-dir, the input "
                     "files IN...")
        ->required();
    // The FILES list is shared by both forms of `process`; whether OutDir is empty decides later
    // how it is read.
    TBatchOptions batch;
    auto* outDir = cmdProcess->add_option("--out-dir", batch.OutDir,
                                          "clean every FILE into this folder, each OUT named after its IN");
    // needs() makes the parser refuse --jobs without --out-dir; --ext is tied to it in the same
    // way.
    AddWholeNumber(cmdProcess, "-j,--jobs", batch.Jobs, "with --out-dir: files at once", "one per core", 1, 1024)
        ->needs(outDir);
    cmdProcess->add_option("--ext", batch.Ext, "with --out-dir: OUT's extension (default: IN's)")->needs(outDir);
    cmdProcess->add_option("--profile", process.Profile, "voice profile (INI file)");
    AddWholeNumber(cmdProcess, "--block", process.BlockSize, "samples per engine block",
                   "the size that fills one transform of 8192 points, 7426 with the fixed kernels", 1, INT32_MAX);
    cmdProcess->add_option("--type", process.StreamType,
                           "format of standard output when OUT is -: wav (the default) or raw on a pipe, any "
                           "extension when standard output is a file; IN - reads standard input, whose format its "
                           "header tells");
    cmdProcess->add_flag("--keep-delay", process.KeepDelay,
                         "keep the filter's delay at the front and the whole tail (OUT is longer than IN)");
    cmdProcess->add_flag("--float", process.Float, "write 32-bit float samples instead of the input's format");
    cmdProcess->add_flag("--progid", module.ByProgId,
                         "drive automation objects created by ProgID \"Sonvar.SonvarizerX\" through the "
                         "registry instead of the engine itself");
    // The option is kept so that the check after the parse can ask whether --module was given at
    // all.
    auto* moduleOption = cmdProcess->add_option(
        "--module", module.Path, "drive the automation objects of this module instead of the engine itself");
    std::string processKernels;
    AddKernelsOption(cmdProcess, process.Kernels, processKernels);
    std::string denoiseText, humText;
    // A flag rather than an option, so that its value may be left out. A depth has to be attached,
    // as in --denoise=-20; after a space it would not be taken as the flag's value. The text is
    // turned into a number only after the parse, by ParseDenoiseOption.
    auto* denoiseOption = cmdProcess->add_flag(
        "--denoise{}", denoiseText,
        "suppress steady broadband noise before the engine (speexdsp's denoiser); =DB sets the depth, "
        "-90 to -1 (default -15), =0 turns off a profile's [Denoise]");
    auto* humOption = cmdProcess
                          ->add_option("--hum", humText,
                                       "notch the mains hum and its harmonics up to the top of the band: 50, 60, "
                                       "auto (found in the first two seconds) or 0 (off, over a profile's [Hum])")
                          ->type_name("50|60|auto|0");
    cmdProcess->footer(ExitStatusTable());
    // The callback runs only when the flag is given, so otherwise Progress keeps its default; the
    // count passed in is of no use here.
    cmdProcess->add_flag("--no-progress", [&](int64_t) { process.Progress = false; }, "never draw the progress bar");

    TResponseOptions response;
    auto* cmdResponse = app.add_subcommand("response", "Write the engine's 512-point response curve as SVG or CSV");
    cmdResponse->add_option("--profile", response.Profile, "voice profile (INI file)");
    AddWholeNumber(cmdResponse, "--rate", response.SampleRate, "sample rate in Hz",
                   std::to_string(response.SampleRate), 1, INT32_MAX);
    // Only gives AddKernelsOption a place for the typed word; `response` goes by response.Kernels
    // alone.
    std::string responseKernels;
    AddKernelsOption(cmdResponse, response.Kernels, responseKernels);
    cmdResponse->footer(ExitStatusTable());
    cmdResponse->add_option("-o,--output", response.Output, "FILE.svg (a plot) or FILE.csv (frequency, dB)")
        ->required();

    auto* cmdRegister = app.add_subcommand("register", "Register the module, as regsvr32 does");
    cmdRegister->add_option("MODULE", module.Path, "module file (default: Sonvar.so beside this program, or in ../lib/sonvar)");
    auto* cmdUnregister = app.add_subcommand("unregister", "Remove the module's registration");
    cmdUnregister->add_option("MODULE", module.Path, "module file (default: Sonvar.so beside this program, or in ../lib/sonvar)");
    auto* cmdInfo = app.add_subcommand("info", "Show the module's type library and whether it is registered");
    cmdInfo->add_option("MODULE", module.Path, "module file (default: Sonvar.so beside this program, or in ../lib/sonvar)");

    TLiveOptions live;
    auto* cmdLive = app.add_subcommand("live", "Clean a live microphone: write PipeWire's filter-chain for it");
    cmdLive->add_option("--profile", live.Profile, "voice profile (INI file) whose settings the filter takes");
    cmdLive->add_option("--source", live.Source, "the microphone's node name (default: PipeWire's default source)");
    cmdLive->add_flag("--list", live.List, "list PipeWire's sources");
    cmdLive->add_flag("--remove", live.Remove, "take the filter-chain out again");
    cmdLive->footer(ExitStatusTable());

    try {
        app.parse(argc, argv);
        // Tested by hand after the parse, before any module is looked for. Asking for `process`
        // first keeps the rule to the one command that has these options.
        if (cmdProcess->parsed() && module.ByProgId && moduleOption->count() > 0)
            throw ECliError(TCliFailure::Usage, "--module and --progid exclude each other: --progid finds the "
                                                "module through the registry");
        // count() tells an absent option from one set to 0. Absent leaves the optional empty and
        // the profile's word stands; --denoise=0 stores 0, which switches the stage off over the
        // profile.
        if (denoiseOption->count() > 0) process.Stages.DenoiseDb = ParseDenoiseOption(denoiseText);
        if (humOption->count() > 0) process.Stages.Hum = ParseHumOption(humText);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as a ParseError with exit code 0, and app.exit prints
        // their text. Real errors are printed below in this program's form and return its own
        // usage status instead of CLI11's codes.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::fprintf(stderr, "sonvar: %s (see --help)\n", e.what());
        return FailureInfo(TCliFailure::Usage).ExitStatus;
    } catch (const ECliError& e) {
        std::fprintf(stderr, "sonvar: %s (see --help)\n", e.what());
        return e.ExitStatus();
    }

    try {
        if (cmdProcess->parsed()) {
            // The automation interface has no kernel properties: the objects keep the engine's
            // fixed kernels, and the delay is reckoned with those.
            const bool automation = module.ByProgId || !cmdProcess->get_option("--module")->empty();
            // Scaled is also the default, so only a non-empty processKernels shows that the user
            // asked for it. An explicit request is refused, while the mere default is changed to
            // Fixed just below.
            if (automation && process.Kernels == TKernelSizing::Scaled && !processKernels.empty())
                throw ECliError(TCliFailure::Usage,
                                "--kernels scaled needs the engine itself; --module and --progid drive the "
                                "automation object, which has only the fixed kernels");
            // Must happen before the options reach RunBatch or RunProcess, so that they carry the
            // kernels the objects really use.
            if (automation) process.Kernels = TKernelSizing::Fixed;
            // Once for every file of a batch; each file's rate is not known yet.
            if (!process.Profile.empty()) {
                CheckProfile(process.Profile);
                WarnAboutProfile(process.Profile, 0);
            }
            // Both branches yield the same factory type, so what follows runs alike with the
            // engine and with the automation objects.
            const TStreamProcessorFactory factory =
                automation ? ModuleProcessorFactory(module) : EngineProcessorFactory(process.Kernels);
            // With --out-dir every name in FILES is an input, and the batch supplies the exit
            // status itself.
            if (!batch.OutDir.empty()) return RunBatch(process, processFiles, batch, factory);
            // Without --out-dir the list must be exactly IN and OUT, in that order. The parser
            // cannot check this, because a batch takes a list of another length.
            if (processFiles.size() != 2)
                throw ECliError(TCliFailure::Usage, "process takes IN and OUT (or --out-dir DIR and the inputs)");
            process.Input = processFiles[0];
            process.Output = processFiles[1];
            RunProcess(process, factory);
        }
        else if (cmdResponse->parsed()) RunResponse(response);
        else if (cmdRegister->parsed()) RunRegister(module, true);
        else if (cmdUnregister->parsed()) RunRegister(module, false);
        else if (cmdInfo->parsed()) RunInfo(module);
        else if (cmdLive->parsed()) RunLive(live);
        // Reached by a command that came back without raising; a batch has already returned its
        // own status above.
        return 0;
    } catch (const ECliError& e) {
        // Standard output may be buffered, so it is flushed first to keep earlier messages ahead
        // of the error when both streams end in the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "sonvar: %s\n", e.what());
        return e.ExitStatus();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "sonvar: unexpected failure: %s\n", e.what());
        // The same 1 that ExitStatusTable lists as "unexpected failure"; it is written by hand in
        // both places, so the two must change together.
        return 1;
    }
}
