// ReadStageSettings on arbitrary file bytes, and ParseHumMode on arbitrary text: a profile either
// gives settings every stage takes (a depth in bounds, a mains mode of 0, 50, 60 or auto) or is
// refused with Exception; nothing else escapes. A stage set from what was read filters a block
// into finite samples.
#include "hosts/stages/StageSettings.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hosts/stages/HumStage.h"
#include "hosts/stages/VoiceStages.h"
#include "platform/SysUtils.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_stage_settings: %s\n", what);
    std::abort();
}

struct TScratchFile {
    std::string Path;
    TScratchFile() {
        const char* dir = std::getenv("TMPDIR");
        Path = std::string(dir && *dir ? dir : "/tmp") + "/sonvar_fuzz_ss_" + std::to_string(::getpid()) + ".ini";
    }
    ~TScratchFile() { std::remove(Path.c_str()); }
};

bool ValidMode(int32_t AMode) { return AMode == 0 || AMode == 50 || AMode == 60 || AMode == THumStage::Auto; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TScratchFile file;
    static TVoiceStages stages(8000, true);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        if (!ValidMode(ParseHumMode(text))) Fail("a mode no stage takes was parsed");
    } catch (const Exception&) {
    }
    FILE* f = std::fopen(file.Path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        const TStageSettings s = ReadStageSettings(file.Path);
        if (s.DepthDb < TDenoiser::MinDepthDb || s.DepthDb > TDenoiser::MaxDepthDb) Fail("depth out of bounds");
        if (!ValidMode(s.Hum)) Fail("mains mode out of bounds");
        stages.Apply(s, 3650.0);
        float block[97];
        for (int i = 0; i < 97; ++i) block[i] = float(1e8 * std::sin(0.3 * i));
        stages.Process(block, 97);
        for (float v : block)
            if (!std::isfinite(v)) Fail("a stage made a non-finite sample");
    } catch (const Exception&) {
    }
    return 0;
}
