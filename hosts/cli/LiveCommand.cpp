/*
 * Sets up a filtered microphone by writing a PipeWire configuration file that loads the LADSPA
 * plugin with a profile's settings; it can also list the sources or remove that file. RunLive
 * loads the profile into a local engine, maps its values to plugin controls, and activates a
 * stream with them to learn the latency. It then finds the capture node in the running graph. The
 * file is written last, so a failure before that leaves an existing one as it was. PipeWire has to
 * be restarted by the user to pick up the change.
 */
#include "hosts/cli/LiveCommand.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "SND/Sonvaral.h"
#include "hosts/cli/CliError.h"
#include "hosts/cli/ProcessCommand.h"
#include "hosts/common/HostEngine.h"
#include "hosts/plugin/PluginControls.h"
#include "hosts/plugin/VoiceStream.h"
#include "hosts/stages/HumStage.h"
#include "hosts/stages/StageSettings.h"
#include "server/VoiceProfile.h"

namespace fs = std::filesystem;

namespace {

// PipeWire's graph runs at 48 kHz unless configured otherwise; the latency is reckoned there.
constexpr int32_t GraphRate = 48000;

// A property missing from the listing leaves its field empty; a node without a media class counts
// as neither source nor sink.
struct TNode {
    std::string Name, Description, MediaClass;
};

// Standard output of a PipeWire tool, cut off after a few seconds; nothing when it failed.
bool RunTool(const std::string& ACommand, std::string& AOutput) {
    // Callers reuse one string for several commands, so text from an earlier run must not remain.
    AOutput.clear();
    // The command passes through a shell, so callers give it fixed text. When timeout has to stop
    // the tool it exits with a nonzero status, which makes the result false.
    FILE* pipe = popen(("timeout 5 " + ACommand + " 2>/dev/null").c_str(), "r");
    if (!pipe) return false;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) AOutput.append(buffer.data(), n);
    // pclose waits for the child and gives its status. AOutput may hold partial text even when the
    // result is false.
    return pclose(pipe) == 0;
}

// `pw-cli ls Node` lists each node as "id N, type PipeWire:Interface:Node/3" and then its
// properties, one `key = "value"` a line.
std::vector<TNode> ListNodes() {
    std::string text;
    if (!RunTool("pw-cli ls Node", text) || text.find("PipeWire:Interface:Node") == std::string::npos)
        throw ECliError(TCliFailure::Input, "cannot reach PipeWire (pw-cli ls Node gave nothing): is it running for this user?");
    std::vector<TNode> nodes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Such a line opens a new node, and the properties after it go to the last node opened.
        // Properties before the first one are skipped.
        if (line.find("type PipeWire:Interface:Node") != std::string::npos) {
            nodes.emplace_back();
            continue;
        }
        const size_t eq = line.find(" = \"");
        if (nodes.empty() || eq == std::string::npos) continue;
        // A line such as node.name = "mic" gives the key node.name, without its indentation, and
        // the value mic once the closing quote is dropped.
        const size_t start = line.find_first_not_of(" \t");
        const std::string key = line.substr(start, eq - start);
        std::string value = line.substr(eq + 4);
        if (!value.empty() && value.back() == '"') value.pop_back();
        if (key == "node.name") nodes.back().Name = value;
        else if (key == "node.description") nodes.back().Description = value;
        else if (key == "media.class") nodes.back().MediaClass = value;
    }
    return nodes;
}

// Matching by prefix lets in subclasses such as Audio/Source/Virtual. The filter's own output is
// left out, or it could be offered as its own input.
bool IsSource(const TNode& ANode) { return ANode.MediaClass.rfind("Audio/Source", 0) == 0 && ANode.Name != "sonvar_voice_source"; }

// The session manager's default source, from the "default" metadata: {"name":"..."}.
std::string DefaultSource() {
    std::string text;
    // The configured default is asked for before the one in effect. A key that cannot be read,
    // holds no name or names the filter's own output gives way to the next; an empty result means
    // neither served.
    for (const char* key : {"default.configured.audio.source", "default.audio.source"}) {
        if (!RunTool(std::string("pw-metadata -n default 0 ") + key, text)) continue;
        const size_t at = text.find("\"name\":\"");
        if (at == std::string::npos) continue;
        // The pattern "name":" is 8 characters long, so the name begins at at + 8 and runs to the
        // next quote.
        const size_t end = text.find('"', at + 8);
        if (end != std::string::npos && text.substr(at + 8, end - at - 8) != "sonvar_voice_source")
            return text.substr(at + 8, end - at - 8);
    }
    return "";
}

// An empty XDG_CONFIG_HOME counts as unset. With HOME=/home/u the result is
// /home/u/.config/pipewire/pipewire.conf.d/sonvar-voice.conf. Writing and --remove both use this
// path, so they meet only under the same environment.
fs::path DropInPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (config && *config) base = config;
    else if (const char* home = std::getenv("HOME"); home && *home) base = fs::path(home) / ".config";
    else throw ECliError(TCliFailure::Output, "neither XDG_CONFIG_HOME nor HOME is set: no place for PipeWire's configuration");
    return base / "pipewire" / "pipewire.conf.d" / "sonvar-voice.conf";
}

// The LADSPA plugin beside this program (the build tree) or in ../lib/ladspa (an installation).
fs::path PluginPath() {
    std::error_code ec;
    // This link leads to the running program itself, so the search does not depend on the working
    // directory or PATH.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // For /opt/x/bin/sonvar this tries /opt/x/bin/sonvar_ladspa.so, then
        // /opt/x/lib/ladspa/sonvar_ladspa.so. The result is absolute because another process, with
        // its own working directory, will read it from the configuration.
        for (const fs::path& p : {self.parent_path() / "sonvar_ladspa.so", self.parent_path().parent_path() / "lib/ladspa/sonvar_ladspa.so"})
            if (fs::exists(p)) return fs::canonical(p);
    }
    throw ECliError(TCliFailure::Output, "the plugin sonvar_ladspa.so is neither beside this program nor in ../lib/ladspa");
}

// Full scale gives 0 dB and a tenth of it -20 dB. A level of 0 gives -infinity, which is why the
// gate is tested before it gets here.
double DbOfLevel(float ALevel) { return 20.0 * std::log10(double(ALevel) / SonvarFullScale); }

// The value a profile gives the plugin control ASymbol, in the plugin's units (Hz, dB of full
// scale, ratio, switches 0/1); nothing for a control the profile does not set (Bypass), or one
// this command does not know, which keeps the plugin's default.
std::optional<double> ProfileValue(const std::string& ASymbol, const TSonvarizer& AEngine, const TStageSettings& AStages) {
    if (ASymbol == "CutoffLo") return AEngine.CutoffLo();
    if (ASymbol == "CutoffHi") return AEngine.CutoffHi();
    // The length is tested first so that the fifth character exists, and the digit must be below
    // SonvarBandCount: Band0 reads FBands[0].
    if (ASymbol.size() == 5 && ASymbol.rfind("Band", 0) == 0 && ASymbol[4] >= '0' && ASymbol[4] < '0' + SonvarBandCount)
        return AEngine.FBands[ASymbol[4] - '0'];
    if (ASymbol == "Equalizer") return AEngine.FEqualizerEnabled ? 1 : 0;
    if (ASymbol == "Clipper") return AEngine.FClipperEnabled ? 1 : 0;
    if (ASymbol == "ClipThreshold") return DbOfLevel(AEngine.FClipThreshold);
    // A gate of 0 is -infinity dB: the plugin holds it at its lowest bound.
    if (ASymbol == "GateThreshold") return AEngine.FGateThreshold > 0 ? DbOfLevel(AEngine.FGateThreshold) : -1e9;
    if (ASymbol == "Compression") return AEngine.FCompression;
    if (ASymbol == "Denoise") return AStages.Denoise ? 1 : 0;
    if (ASymbol == "DenoiseDepth") return AStages.DepthDb;
    // The frequency becomes a choice number: 50 gives 1, 60 gives 2, automatic gives 3 and
    // anything else 0.
    if (ASymbol == "Hum") return AStages.Hum == 50 ? 1 : AStages.Hum == 60 ? 2 : AStages.Hum == THumStage::Auto ? 3 : 0;
    return std::nullopt;
}

// Lets RunLive warn about a profile section the plugin cannot carry out. The string conversion
// makes this compare text, not pointers.
bool HasControl(const char* ASymbol) {
    for (const sonvarplugin::TControlInfo& c : sonvarplugin::ControlTable)
        if (std::string(c.Symbol) == ASymbol) return true;
    return false;
}

// Writes a temporary file in the target's own folder and renames it over APath, so a reader finds
// either the old text or the new, not a part. The process id keeps two runs from sharing a
// temporary file.
void WriteAtomically(const fs::path& APath, const std::string& AText) {
    std::error_code ec;
    // An error here is not reported by itself: without the folder, the write below fails and
    // raises.
    fs::create_directories(APath.parent_path(), ec);
    const fs::path temp = APath.string() + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << AText;
        // Closing flushes the last buffered bytes; testing the stream before that would miss a
        // disk that fills up at the end.
        out.close();
        if (!out) {
            fs::remove(temp, ec);
            throw ECliError(TCliFailure::Output, "cannot write " + APath.string());
        }
    }
    fs::rename(temp, APath, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw ECliError(TCliFailure::Output, "cannot write " + APath.string() + ": " + ec.message());
    }
}

void List() {
    const std::vector<TNode> nodes = ListNodes();
    const std::string fallback = DefaultSource();
    int count = 0;
    for (const TNode& n : nodes) {
        if (!IsSource(n)) continue;
        std::printf("%s %-40s %s\n", n.Name == fallback ? "*" : " ", n.Name.c_str(), n.Description.c_str());
        ++count;
    }
    if (count == 0) std::printf("no sources (microphones) in PipeWire's graph\n");
    else std::printf("(* the default source; sonvar live --source NAME picks another)\n");
}

}  // namespace

void RunLive(const TLiveOptions& AOptions) {
    // The two switches add up as 0 or 1 each, so a sum above 1 means both were given.
    if (AOptions.List + AOptions.Remove > 1 || ((AOptions.List || AOptions.Remove) && (!AOptions.Profile.empty() || !AOptions.Source.empty())))
        throw ECliError(TCliFailure::Usage, "--list and --remove stand alone: no --profile, no --source");
    if (AOptions.List) return List();
    const fs::path dropIn = DropInPath();
    const char* restart = "restart PipeWire to apply it: systemctl --user restart pipewire pipewire-pulse wireplumber";
    if (AOptions.Remove) {
        std::error_code ec;
        if (!fs::exists(dropIn, ec)) {
            std::printf("sonvar: nothing to remove (%s does not exist)\n", dropIn.c_str());
            return;
        }
        // remove returns false without an error when the file vanished after the check above; this
        // is a failure too, only with no reason to append.
        if (!fs::remove(dropIn, ec) || ec)
            throw ECliError(TCliFailure::Output, "cannot remove " + dropIn.string() + (ec ? ": " + ec.message() : ""));
        std::printf("sonvar: removed %s; %s\n", dropIn.c_str(), restart);
        return;
    }

    // The profile as the engine and our hosts read it, at the graph's rate.
    TSonvarizer engine(nullptr);
    // Without a profile these defaults stand, and so do the engine's own values.
    TStageSettings stages;
    try {
        // This engine processes no audio here: it takes in the profile so that ProfileValue can
        // read the settings back.
        ConfigureHostEngine(engine, GraphRate, sonvarplugin::TVoiceStream::BlockSize, TKernelSizing::Scaled);
        if (!AOptions.Profile.empty()) {
            CheckProfile(AOptions.Profile);
            float gain = 1.0f;
            LoadVoiceProfile(engine, AOptions.Profile, gain);
            stages = ReadStageSettings(AOptions.Profile);
        }
    } catch (const ECliError&) {
        // ECliError is itself a std::exception, so without this clause the next one would replace
        // its kind and message with a Profile failure.
        throw;
    } catch (const std::exception& e) {
        throw ECliError(TCliFailure::Profile, std::string("the profile cannot be used: ") + e.what());
    }
    if (stages.Denoise && !HasControl("Denoise"))
        std::fprintf(stderr, "sonvar: warning: the plugin has no noise suppressor; the live filter runs without the profile's [Denoise]\n");
    if (stages.Hum != 0 && !HasControl("Hum"))
        std::fprintf(stderr, "sonvar: warning: the plugin has no mains comb; the live filter runs without the profile's [Hum]\n");

    // The plugin's controls, held as the plugin holds them, and its latency with them.
    sonvarplugin::TSettings settings = sonvarplugin::TSettings::Defaults();
    // The index serves as table position, TControlId and place in Values at once, so the three
    // must keep the same order. A control without a profile value keeps its default.
    for (int c = 0; c < sonvarplugin::ControlCount; ++c)
        if (const std::optional<double> v = ProfileValue(sonvarplugin::ControlTable[c].Symbol, engine, stages))
            settings.Values[c] = sonvarplugin::HoldControl(sonvarplugin::TControlId(c), float(*v));
    int32_t latency = 0;
    try {
        // A trial run of the plugin's own stream: it has the settings refused here, not later
        // inside PipeWire, and gives the latency they lead to.
        sonvarplugin::TVoiceStream stream(GraphRate);
        stream.Activate(settings);
        latency = stream.Latency();
    } catch (const std::exception& e) {
        throw ECliError(TCliFailure::Engine, std::string("the plugin's engine refused the settings: ") + e.what());
    }
    std::string controls;
    for (int c = 0; c < sonvarplugin::ControlCount; ++c) {
        // Bypass has no value in a profile, so the file does not pin it.
        if (c == sonvarplugin::CtlBypass) continue;
        char value[48];
        // Nine significant digits are enough to bring any float back exactly.
        std::snprintf(value, sizeof value, "%.9g", double(settings.Values[c]));
        // A blank goes before every entry but the first, giving text such as "CutoffLo" = 300
        // "CutoffHi" = 3400.
        controls += std::string(controls.empty() ? "" : " ") + "\"" + sonvarplugin::ControlTable[c].Symbol + "\" = " + value;
    }

    // The microphone, by node name; a sink stands for its monitor (what it plays).
    std::string source = AOptions.Source;
    // Raises when PipeWire cannot be reached, so the complaint below about a missing default
    // source comes only when the graph did answer.
    const std::vector<TNode> nodes = ListNodes();
    if (source.empty()) {
        source = DefaultSource();
        if (source.empty())
            throw ECliError(TCliFailure::Input, "PipeWire has no default source to clean: name one with --source (see sonvar live --list)");
    }
    // Points into nodes, which must therefore stay unchanged while target is in use.
    const TNode* target = nullptr;
    for (const TNode& n : nodes)
        if (n.Name == source) target = &n;
    if (!target) throw ECliError(TCliFailure::Input, "PipeWire has no node '" + source + "' (see sonvar live --list)");
    // A sink has no capture side of its own, so the configuration must ask for its monitor with
    // stream.capture.sink.
    const bool monitor = target->MediaClass.rfind("Audio/Sink", 0) == 0;

    // The whole text is built in memory first. PluginPath may raise while it is put together, and
    // nothing has been written by then.
    std::ostringstream conf;
    conf << "# Written by sonvar live" << (AOptions.Profile.empty() ? "" : " from " + fs::absolute(AOptions.Profile).string())
         << "; sonvar live --remove takes it out.\n"
         << "context.modules = [\n"
         << "  { name = libpipewire-module-filter-chain\n"
         << "    args = {\n"
         << "      node.description = \"Sonvar voice\"\n"
         << "      media.name       = \"Sonvar voice\"\n"
         << "      filter.graph = {\n"
         << "        nodes = [\n"
         << "          { type   = ladspa\n"
         << "            name   = sonvar\n"
         << "            plugin = \"" << PluginPath().string() << "\"\n"
         << "            label  = sonvar_voice\n"
         << "            control = { " << controls << " }\n"
         << "          }\n"
         << "        ]\n"
         << "      }\n"
         << "      audio.channels = 1\n"
         << "      audio.position = [ MONO ]\n"
         << "      capture.props = {\n"
         << "        node.name      = \"capture.sonvar_voice\"\n"
         << "        node.passive   = true\n"
         << "        target.object  = \"" << source << "\"\n"
         << (monitor ? "        stream.capture.sink = true\n" : "")
         << "      }\n"
         << "      playback.props = {\n"
         << "        node.name      = \"sonvar_voice_source\"\n"
         << "        media.class    = Audio/Source\n"
         << "      }\n"
         << "    }\n"
         << "  }\n"
         << "]\n";
    WriteAtomically(dropIn, conf.str());
    std::printf("sonvar: wrote %s\n", dropIn.c_str());
    std::printf("  source    \"Sonvar voice\" (sonvar_voice_source) cleans %s%s\n", source.c_str(), monitor ? " (its monitor)" : "");
    // 960 samples, for instance, would print as 1000 * 960 / 48000 = 20.0 ms.
    std::printf("  latency   %d samples at %d Hz (%.1f ms)\n", latency, GraphRate, 1000.0 * latency / GraphRate);
    std::printf("  %s\n", restart);
}
