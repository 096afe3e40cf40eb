#include "server/VoiceProfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <locale>
#include <memory>

#include "SND/Sonvaral.h"
#include "platform/SysUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr float kDefaultClip = 67909392.0f;
constexpr float kDefaultGate = 3818826.0f;

class VoiceProfile : public ::testing::Test {
protected:
    void SetUp() override {
        FDir = fs::temp_directory_path() / ("sonvar_vp_" + std::to_string(::getpid()));
        fs::create_directories(FDir);
        FEngine = std::make_unique<TSonvarizer>(nullptr);
    }
    void TearDown() override { fs::remove_all(FDir); }

    std::string Write(const std::string& text) {
        const fs::path p = FDir / "profile.ini";
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p.string();
    }
    // Loads text as a profile into a fresh engine; FGain starts at a value no profile gives.
    void Load(const std::string& text) {
        FEngine = std::make_unique<TSonvarizer>(nullptr);
        FGain = -7.0f;
        LoadVoiceProfile(*FEngine, Write(text), FGain);
    }

    fs::path FDir;
    std::unique_ptr<TSonvarizer> FEngine;
    float FGain = -7.0f;
};

// Everything a profile can set, to compare whole engine states.
struct Settings {
    float Bands[7];
    int32_t Lo, Hi;
    float Clip, Gate, Ratio;
    bool Clipper, Equalizer;
};

Settings Snapshot(const TSonvarizer& e) {
    Settings s{};
    for (int j = 0; j < 7; ++j) s.Bands[j] = e.FBands[j];
    s.Lo = e.CutoffLo();
    s.Hi = e.CutoffHi();
    s.Clip = e.FClipThreshold;
    s.Gate = e.FGateThreshold;
    s.Ratio = e.FCompression;
    s.Clipper = e.FClipperEnabled;
    s.Equalizer = e.FEqualizerEnabled;
    return s;
}

void ExpectSame(const Settings& a, const Settings& b) {
    for (int j = 0; j < 7; ++j) EXPECT_EQ(a.Bands[j], b.Bands[j]) << "band " << j;
    EXPECT_EQ(a.Lo, b.Lo);
    EXPECT_EQ(a.Hi, b.Hi);
    EXPECT_EQ(a.Clip, b.Clip);
    EXPECT_EQ(a.Gate, b.Gate);
    EXPECT_EQ(a.Ratio, b.Ratio);
    EXPECT_EQ(a.Clipper, b.Clipper);
    EXPECT_EQ(a.Equalizer, b.Equalizer);
}

bool SameResponse(const TComplexArray& a, const TComplexArray& b) {
    if (a.Length() != b.Length()) return false;
    for (int32_t i = 0; i < a.Length(); ++i)
        if (a[i].Re != b[i].Re || a[i].Im != b[i].Im) return false;
    return true;
}

class CommaLocale {
public:
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
            if (std::setlocale(LC_ALL, name) != nullptr) {
                std::locale::global(std::locale(name));
                break;
            }
        }
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
    }
    bool Active() const { return std::localeconv()->decimal_point[0] == ','; }
};

struct Row {
    const char* profile;
    std::function<void(const TSonvarizer&, float gain)> check;
};

}  // namespace

// One key at a time: how its text is read and where the value lands. Each row starts from the
// engine's defaults, so "kept" means the default.
TEST_F(VoiceProfile, ValueSyntaxTable) {
    const Row rows[] = {
        {"[Filter]\nCutoffLo=0x1F4", [](auto& e, float) { EXPECT_EQ(e.CutoffLo(), 500); }},
        {"[Filter]\nCutoffLo=$1F4", [](auto& e, float) { EXPECT_EQ(e.CutoffLo(), 500); }},
        {"[Filter]\nCutoffLo=500Hz", [](auto& e, float) { EXPECT_EQ(e.CutoffLo(), 300); }},
        {"[Filter]\nCutoffLo=  500  ", [](auto& e, float) { EXPECT_EQ(e.CutoffLo(), 500); }},
        {"[Filter]\nCutoffLo=5e2", [](auto& e, float) { EXPECT_EQ(e.CutoffLo(), 300); }},
        {"[Filter]\nCutoffLo=0x123456789", [](auto& e, float) { EXPECT_EQ(e.CutoffLo(), 300); }},
        {"[Clipper]\nCompression=1.5", [](auto& e, float) { EXPECT_EQ(e.FCompression, 1.5f); }},
        {"[Clipper]\nCompression=1,5", [](auto& e, float) { EXPECT_EQ(e.FCompression, 1.0f); }},
        {"[Clipper]\nCompression= 2.5e0 ", [](auto& e, float) { EXPECT_EQ(e.FCompression, 2.5f); }},
        {"[Clipper]\nClipThreshold=1e8", [](auto& e, float) { EXPECT_EQ(e.FClipThreshold, 1e8f); }},
        // rounded once from the parsed double to the nearest float
        {"[Clipper]\nClipThreshold=16777217", [](auto& e, float) { EXPECT_EQ(e.FClipThreshold, 16777216.0f); }},
        {"[Clipper]\nGateThreshold=1,000", [](auto& e, float) { EXPECT_EQ(e.FGateThreshold, kDefaultGate); }},
        {"[Equalizer]\nBand3=-6", [](auto& e, float) { EXPECT_EQ(e.FBands[3], -6.0f); }},
        {"[Equalizer]\nBand3=-6dB", [](auto& e, float) { EXPECT_EQ(e.FBands[3], 0.0f); }},
        {"[Clipper]\nEnabled=true", [](auto& e, float) { EXPECT_FALSE(e.FClipperEnabled); }},
        {"[Clipper]\nEnabled=2", [](auto& e, float) { EXPECT_TRUE(e.FClipperEnabled); }},
        {"[Clipper]\nEnabled=-1", [](auto& e, float) { EXPECT_TRUE(e.FClipperEnabled); }},
        {"[Clipper]\nEnabled=0x0", [](auto& e, float) { EXPECT_FALSE(e.FClipperEnabled); }},
        {"[Equalizer]\nEnabled=yes", [](auto& e, float) { EXPECT_TRUE(e.FEqualizerEnabled); }},
        {"[Output]\nGain=0.5", [](auto&, float g) { EXPECT_EQ(g, 0.01f); }},
        {"[Output]\nGain=1", [](auto&, float g) { EXPECT_EQ(g, 1.0f); }},
        {"[Output]\nGain=0", [](auto&, float g) { EXPECT_EQ(g, float(std::pow(10.0, -4.0))); }},
        {"[Output]\nGain=1.5", [](auto&, float g) { EXPECT_EQ(g, 100.0f); }},
        {"[Output]\nGain=loud", [](auto&, float g) { EXPECT_EQ(g, 1.0f); }},
        {"[Output]\nVolume=0.5", [](auto&, float g) { EXPECT_EQ(g, 1.0f); }},
        // section and key names match without regard to case; unknown keys are ignored
        {"[eQuAlIzEr]\nbAnD3=-6\nBand7=9", [](auto& e, float) {
             EXPECT_EQ(e.FBands[3], -6.0f);
             for (int j : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(e.FBands[j], 0.0f) << j;
         }},
        {"[FILTER]\ncutofflo=400\n[output]\nGAIN=0.5", [](auto& e, float g) {
             EXPECT_EQ(e.CutoffLo(), 400);
             EXPECT_EQ(g, 0.01f);
         }},
        // a key in the wrong section is not that key
        {"[Filter]\nBand3=-6\n[Equalizer]\nCutoffLo=500", [](auto& e, float) {
             EXPECT_EQ(e.FBands[3], 0.0f);
             EXPECT_EQ(e.CutoffLo(), 300);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.profile);
        Load(r.profile);
        r.check(*FEngine, FGain);
    }
}

// The process locale never decides: under a comma-decimal locale "1.5" is still 1.5 and "1,5" is still
// text, and the module's separator, set to "," by someone else, is "." again after a load.
TEST_F(VoiceProfile, CommaLocaleAndSeparatorSetting) {
    CommaLocale locale;
    ASSERT_TRUE(locale.Active()) << "no comma-decimal locale installed (Debian package locales-all)";
    FormatSettings.DecimalSeparator = ',';
    Load("[Clipper]\nCompression=1.5\n[Output]\nGain=0.5");
    EXPECT_EQ(FormatSettings.DecimalSeparator, '.');
    EXPECT_EQ(FEngine->FCompression, 1.5f);
    EXPECT_EQ(FGain, 0.01f);

    FormatSettings.DecimalSeparator = ',';
    Load("[Clipper]\nCompression=1,5");
    EXPECT_EQ(FormatSettings.DecimalSeparator, '.');
    EXPECT_EQ(FEngine->FCompression, 1.0f);
}

// Values the dynamics stage or a float cannot hold are refused: the setting in force stays.
TEST_F(VoiceProfile, UnusableValuesKeepTheCurrentSetting) {
    const Row rows[] = {
        {"[Clipper]\nClipThreshold=0", [](auto& e, float) { EXPECT_EQ(e.FClipThreshold, kDefaultClip); }},
        {"[Clipper]\nClipThreshold=-5", [](auto& e, float) { EXPECT_EQ(e.FClipThreshold, kDefaultClip); }},
        {"[Clipper]\nClipThreshold=1e-50", [](auto& e, float) { EXPECT_EQ(e.FClipThreshold, kDefaultClip); }},
        {"[Clipper]\nClipThreshold=1e39", [](auto& e, float) { EXPECT_EQ(e.FClipThreshold, kDefaultClip); }},
        {"[Clipper]\nClipThreshold=1e400", [](auto& e, float) { EXPECT_EQ(e.FClipThreshold, kDefaultClip); }},
        {"[Clipper]\nClipThreshold=inf", [](auto& e, float) { EXPECT_EQ(e.FClipThreshold, kDefaultClip); }},
        {"[Clipper]\nClipThreshold=3.4028234e38", [](auto& e, float) { EXPECT_EQ(e.FClipThreshold, 3.4028234e38f); }},
        {"[Clipper]\nGateThreshold=-1", [](auto& e, float) { EXPECT_EQ(e.FGateThreshold, kDefaultGate); }},
        {"[Clipper]\nGateThreshold=nan", [](auto& e, float) { EXPECT_EQ(e.FGateThreshold, kDefaultGate); }},
        {"[Clipper]\nGateThreshold=0", [](auto& e, float) { EXPECT_EQ(e.FGateThreshold, 0.0f); }},
        {"[Clipper]\nCompression=0", [](auto& e, float) { EXPECT_EQ(e.FCompression, 1.0f); }},
        {"[Clipper]\nCompression=-0.0", [](auto& e, float) { EXPECT_EQ(e.FCompression, 1.0f); }},
        {"[Clipper]\nCompression=1e-46", [](auto& e, float) { EXPECT_EQ(e.FCompression, 1.0f); }},  // rounds to 0
        {"[Clipper]\nCompression=-2", [](auto& e, float) { EXPECT_EQ(e.FCompression, -2.0f); }},    // gate > 0: usable
        // a gate of 0 needs a positive ratio, whichever of the two comes in first
        {"[Clipper]\nGateThreshold=0\nCompression=-2", [](auto& e, float) {
             EXPECT_EQ(e.FGateThreshold, 0.0f);
             EXPECT_EQ(e.FCompression, 1.0f);
         }},
        {"[Clipper]\nGateThreshold=0\nCompression=3", [](auto& e, float) {
             EXPECT_EQ(e.FGateThreshold, 0.0f);
             EXPECT_EQ(e.FCompression, 3.0f);
         }},
        {"[Equalizer]\nBand2=1e39\nBand4=-1e39", [](auto& e, float) {
             EXPECT_EQ(e.FBands[2], 0.0f);
             EXPECT_EQ(e.FBands[4], 0.0f);
         }},
        // an output gain beyond the float range (Gain 11 would be 800 dB) counts as missing
        {"[Output]\nGain=11", [](auto&, float g) { EXPECT_EQ(g, 1.0f); }},
        {"[Output]\nGain=-3e38", [](auto&, float g) { EXPECT_EQ(g, 1.0f); }},
        {"[Output]\nGain=-1e30", [](auto&, float g) { EXPECT_EQ(g, 0.0f); }},  // far down the fader: silence
        {"[Output]\nGain=10.5", [](auto&, float g) { EXPECT_EQ(g, float(std::pow(10.0, 38.0))); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.profile);
        Load(r.profile);
        r.check(*FEngine, FGain);
    }

    // A gate of 0 is refused while the ratio in force is negative.
    FEngine = std::make_unique<TSonvarizer>(nullptr);
    FEngine->FCompression = -2.0f;
    LoadVoiceProfile(*FEngine, Write("[Clipper]\nGateThreshold=0"), FGain);
    EXPECT_EQ(FEngine->FGateThreshold, kDefaultGate);
}

TEST_F(VoiceProfile, CutoffsGoThroughTheClampingSettersLowFirst) {
    struct Case {
        const char* profile;
        int32_t lo, hi;
    } cases[] = {
        {"[Filter]\nCutoffLo=3000", 3000, 3000},  // pushes the upper one up; no CutoffHi to undo it
        {"[Filter]\nCutoffHi=8000", 300, 6000},   // held at half of 12000 Hz
        {"[Filter]\nCutoffLo=-50", 0, 2700},
        {"[Filter]\nCutoffHi=100", 100, 100},
        {"[Filter]\nCutoffLo=1000\nCutoffHi=500", 500, 500},  // Hi is applied after Lo
        {"[Filter]\nCutoffHi=500\nCutoffLo=1000", 500, 500},  // file order does not matter
        {"[Filter]\nCutoffLo=7000\nCutoffHi=9000", 6000, 6000},
        {"[Filter]\nCutoffLo=2147483647\nCutoffHi=-2147483648", 1, 1},
    };
    for (const Case& c : cases) {
        Load(c.profile);
        EXPECT_EQ(FEngine->CutoffLo(), c.lo) << c.profile;
        EXPECT_EQ(FEngine->CutoffHi(), c.hi) << c.profile;
    }
}

TEST_F(VoiceProfile, SwitchRules) {
    struct Case {
        const char* profile;
        bool clipperBefore, equalizerBefore;
        bool clipper, equalizer;
    } cases[] = {
        {"[Clipper]\nEnabled=1\n[Equalizer]\nEnabled=0", false, true, true, true},
        {"[Clipper]\nEnabled=0\n[Equalizer]\nEnabled=0", true, true, false, false},
        {"[Clipper]\nEnabled=0\n[Equalizer]\nEnabled=1", false, false, false, true},
        {"[Equalizer]\nEnabled=0", true, true, true, true},    // clipper stays on, so the key is not read
        {"", true, false, true, true},                          // clipper on forces the filter path on
        {"", false, false, false, false},
        {"[Clipper]\nEnabled=yes\n[Equalizer]\nEnabled=0", true, true, true, true},
    };
    for (const Case& c : cases) {
        FEngine = std::make_unique<TSonvarizer>(nullptr);
        FEngine->FClipperEnabled = c.clipperBefore;
        FEngine->FEqualizerEnabled = c.equalizerBefore;
        LoadVoiceProfile(*FEngine, Write(c.profile), FGain);
        EXPECT_EQ(FEngine->FClipperEnabled, c.clipper) << c.profile;
        EXPECT_EQ(FEngine->FEqualizerEnabled, c.equalizer) << c.profile;
    }

    // Both off: blocks pass through untouched.
    Load("[Clipper]\nEnabled=0\n[Equalizer]\nEnabled=0");
    TSingleArray block(FEngine->DataBlockSize());
    for (int32_t i = 0; i < block.Length(); ++i) block[i] = float(i * 1000 - 50000);
    const TSingleArray out = FEngine->ProcessBlock(block);
    ASSERT_EQ(out.Length(), block.Length());
    for (int32_t i = 0; i < block.Length(); ++i) EXPECT_EQ(out[i], block[i]) << i;
}

// A file that does not exist is no error: everything stays but the output gain (1.0) and the
// equalizer switch, which the clipper forces on; the bands written before the load are rebuilt.
TEST_F(VoiceProfile, MissingFileKeepsSettingsAndStillRebuilds) {
    FEngine->SetCutoffLo(400);
    FEngine->FBands[1] = 6.0f;  // written without a Rebuild: the response does not show it yet
    FEngine->FClipperEnabled = true;
    FEngine->FEqualizerEnabled = false;
    FEngine->FCompression = 2.0f;
    const TComplexArray before = FEngine->FTotalResponse;
    const Settings settings = Snapshot(*FEngine);

    FGain = 0.25f;
    LoadVoiceProfile(*FEngine, (FDir / "does-not-exist.ini").string(), FGain);
    EXPECT_EQ(FGain, 1.0f);
    Settings want = settings;
    want.Equalizer = true;
    ExpectSame(Snapshot(*FEngine), want);

    TSonvarizer reference(nullptr);
    reference.FBands[1] = 6.0f;
    reference.SetCutoffLo(400);  // rebuilds with the band too
    EXPECT_FALSE(SameResponse(before, FEngine->FTotalResponse));
    EXPECT_TRUE(SameResponse(reference.FTotalResponse, FEngine->FTotalResponse));

    // An empty name and a directory are missing files too.
    for (const std::string& name : {std::string(), FDir.string()}) {
        FGain = 0.25f;
        LoadVoiceProfile(*FEngine, name, FGain);
        EXPECT_EQ(FGain, 1.0f) << name;
        ExpectSame(Snapshot(*FEngine), want);
    }
}

// A complete profile applied to an engine in a different state gives the same engine as the same
// settings applied by hand, response included.
TEST_F(VoiceProfile, FullProfileMatchesTheSettingsAppliedByHand) {
    const std::string file = std::string(SONVAR_TEST_DATA) + "/ini/voice_full.ini";
    FEngine->SetCutoffHi(5000);
    FEngine->FBands[6] = 9.0f;
    FEngine->FClipperEnabled = true;
    FGain = 3.0f;
    LoadVoiceProfile(*FEngine, file, FGain);

    TSonvarizer reference(nullptr);
    const float bands[7] = {-12, -6, 0, 3, 4.5f, 2, -3};
    for (int j = 0; j < 7; ++j) reference.FBands[j] = bands[j];
    reference.SetCutoffLo(300);
    reference.SetCutoffHi(2700);
    reference.FClipThreshold = 67909392.0f;
    reference.FGateThreshold = 3818826.0f;
    reference.FCompression = 2.5f;
    reference.FClipperEnabled = false;
    reference.FEqualizerEnabled = true;
    ExpectSame(Snapshot(*FEngine), Snapshot(reference));
    EXPECT_TRUE(SameResponse(reference.FTotalResponse, FEngine->FTotalResponse));
    EXPECT_TRUE(SameResponse(reference.FFilterResponse, FEngine->FFilterResponse));
    // Gain 0.75: d = -20 dB
    EXPECT_EQ(FGain, float(std::pow(10.0, -1.0)));
}

// A Rebuild that fails ends the load where it stands: the bands stay applied, nothing after them is
// read, and the output gain keeps its value. The separator is "." all the same.
TEST_F(VoiceProfile, FailingRebuildStopsTheLoad) {
    // N far above what the transforms serve: the setter keeps the value and its Rebuild refuses it.
    ASSERT_THROW(FEngine->SetDataBlockSize(100000), Exception);
    ASSERT_THROW(FEngine->Rebuild(), Exception);
    FormatSettings.DecimalSeparator = ',';
    FGain = 0.5f;
    const std::string file = Write("[Equalizer]\nBand0=3\n[Filter]\nCutoffLo=1000\n"
                                   "[Clipper]\nEnabled=1\nCompression=4\n[Output]\nGain=1.5");
    EXPECT_THROW(LoadVoiceProfile(*FEngine, file, FGain), Exception);
    EXPECT_EQ(FEngine->FBands[0], 3.0f);
    EXPECT_EQ(FEngine->CutoffLo(), 300);
    EXPECT_FALSE(FEngine->FClipperEnabled);
    EXPECT_EQ(FEngine->FCompression, 1.0f);
    EXPECT_EQ(FGain, 0.5f);
    EXPECT_EQ(FormatSettings.DecimalSeparator, '.');
}
