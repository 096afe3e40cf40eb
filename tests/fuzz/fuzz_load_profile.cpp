// LoadVoiceProfile on arbitrary file bytes: whatever the file holds, no NaN or infinity reaches a
// setting, the dynamics settings stay usable, the cutoffs stay ordered, and a block processed with
// the loaded settings comes out finite.
#include "server/VoiceProfile.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SND/Sonvaral.h"
#include "platform/SysUtils.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_load_profile: %s\n", what);
    std::abort();
}

struct TScratchFile {
    std::string Path;
    TScratchFile() {
        const char* dir = std::getenv("TMPDIR");
        Path = std::string(dir && *dir ? dir : "/tmp") + "/sonvar_fuzz_lp_" + std::to_string(::getpid()) + ".ini";
    }
    ~TScratchFile() { std::remove(Path.c_str()); }
};

const std::string& FilePath() {
    static const TScratchFile file;
    return file.Path;
}

void CheckSettings(const TSonvarizer& e) {
    for (int j = 0; j < 7; ++j)
        if (!std::isfinite(e.FBands[j])) Fail("band gain not finite");
    if (!std::isfinite(e.FClipThreshold) || !(e.FClipThreshold > 0.0f)) Fail("clip threshold unusable");
    if (!std::isfinite(e.FGateThreshold) || e.FGateThreshold < 0.0f) Fail("gate threshold unusable");
    if (!std::isfinite(e.FCompression) || e.FCompression == 0.0f) Fail("compression unusable");
    if (e.FGateThreshold == 0.0f && !(e.FCompression > 0.0f)) Fail("gate 0 with a ratio that is not positive");
    if (!(0 <= e.CutoffLo() && e.CutoffLo() <= e.CutoffHi() && e.CutoffHi() <= e.SamplesPerSec() / 2))
        Fail("cutoffs out of order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(FilePath().c_str(), "wb");
    if (!f) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written) return 0;

    TSonvarizer engine(nullptr);
    float gain = 0.5f;
    bool loaded = true;
    try {
        LoadVoiceProfile(engine, FilePath(), gain);
    } catch (const Exception&) {
        loaded = false;  // a failing rebuild may end a load; the settings must still be sound
    }
    CheckSettings(engine);
    if (!std::isfinite(gain) || gain < 0.0f) Fail("output gain not finite");
    if (!loaded && gain != 0.5f) Fail("failed load changed the output gain");
    if (FormatSettings.DecimalSeparator != '.') Fail("decimal separator not '.'");
    if (!loaded) return 0;

    // One loud and one quiet block through the loaded settings.
    TSingleArray block(engine.DataBlockSize());
    for (int32_t i = 0; i < block.Length(); ++i) block[i] = float(1e9 * std::sin(0.3 * i));
    for (int pass = 0; pass < 2; ++pass) {
        TSingleArray out;
        try {
            out = engine.ProcessBlock(block);
        } catch (const Exception&) {
            return 0;  // refused with a clear error is an allowed outcome
        }
        for (int32_t i = 0; i < out.Length(); ++i)
            if (!std::isfinite(out[i])) Fail("processed block not finite");
        for (int32_t i = 0; i < block.Length(); ++i) block[i] = float(double(block[i]) * 1e-6);
    }
    return 0;
}
