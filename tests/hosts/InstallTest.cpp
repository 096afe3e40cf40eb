// `cmake --install` into a prefix of the test's own, moved elsewhere afterwards: the installed
// program cleans a recording, registers its module and activates it by ProgID, and sox runs the
// installed plugin, all found relative to the files themselves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "CommandRunner.h"
#include "TestAudio.h"

namespace fs = std::filesystem;
using namespace testaudio;
using testcmd::Quote;

TEST(Install, InstalledTreeWorksWhereverItIsMoved) {
    const fs::path dir = fs::temp_directory_path() / ("sonvar-install-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct TCleanup {
        fs::path Dir;
        ~TCleanup() { fs::remove_all(Dir); }
    } cleanup{dir};
    const std::string build = SONVAR_BUILD_DIR;
    testcmd::TResult r = testcmd::Run(Quote(SONVAR_CMAKE) + " --install " + Quote(build) + " --prefix " +
                                      Quote((dir / "prefix").string()));
    ASSERT_EQ(r.Status, 0) << r.Output;
    // Moved after installation: nothing may depend on where it was installed.
    fs::rename(dir / "prefix", dir / "moved");
    const fs::path p = dir / "moved";
    for (const char* file : {"bin/sonvar", "lib/sonvar/Sonvar.so", "lib/sonvar/libsonvar_ole.so",
                             "lib/ladspa/sonvar_ladspa.so", "lib/lv2/sonvar.lv2/sonvar_lv2.so",
                             "lib/lv2/sonvar.lv2/manifest.ttl", "lib/lv2/sonvar.lv2/sonvar.ttl",
                             "share/sonvar/profiles/telephone.ini",
                             "share/doc/sonvar/README.md"})
        EXPECT_TRUE(fs::is_regular_file(p / file)) << file;
    for (const char* file : {"bin/sonvar", "lib/sonvar/Sonvar.so", "lib/sonvar/libsonvar_ole.so"}) {
        r = testcmd::Run("readelf -d " + Quote((p / file).string()));
        ASSERT_EQ(r.Status, 0) << r.Output;
        EXPECT_EQ(r.Output.find(build), std::string::npos) << file << " names the build folder:\n" << r.Output;
        EXPECT_EQ(r.Output.find((dir / "prefix").string()), std::string::npos) << file << ":\n" << r.Output;
    }

    WriteSound((dir / "in.wav").string(), VoiceWithHum(16000, 1, 1.0, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const std::string in = Quote((dir / "in.wav").string());
    const std::string sonvar = Quote((p / "bin/sonvar").string());
    const std::string profile = " --profile " + Quote((p / "share/sonvar/profiles/telephone.ini").string());
    std::string env = "SONVAR_REGISTRY=" + Quote((dir / "registry.reg").string()) + " ";
#ifdef SONVAR_SANITIZER_PRELOAD
    // sox is not built with the sanitizers; its own leaks are not ours to report.
    const std::string soxEnv = "LD_PRELOAD=" + Quote(SONVAR_SANITIZER_PRELOAD) +
                               " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 ";
#else
    const std::string soxEnv;
#endif

    // The engine itself, and the module by its exports, as the build tree's program gives them.
    r = testcmd::Run(env + sonvar + " process " + in + " " + Quote((dir / "engine.wav").string()) + profile);
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = testcmd::Run(testcmd::Sonvar() + " process " + in + " " + Quote((dir / "ref.wav").string()) + profile);
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadSound((dir / "engine.wav").string()).Samples, ReadSound((dir / "ref.wav").string()).Samples);

    // register finds the installed module, and activation by ProgID loads it from there.
    r = testcmd::Run(env + sonvar + " register");
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = testcmd::Run(env + sonvar + " info");
    EXPECT_NE(r.Output.find("registered to this module"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find((p / "lib/sonvar/Sonvar.so").string()), std::string::npos) << r.Output;
    r = testcmd::Run(env + sonvar + " process " + in + " " + Quote((dir / "progid.wav").string()) + " --progid" +
                     profile);
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = testcmd::Run(testcmd::Sonvar() + " process " + in + " " + Quote((dir / "module.wav").string()) + " --module " +
                     Quote(build + "/Sonvar.so") + profile);
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadSound((dir / "progid.wav").string()).Samples, ReadSound((dir / "module.wav").string()).Samples);

    // sox finds the installed plugin on LADSPA_PATH.
    r = testcmd::Run("LADSPA_PATH=" + Quote((p / "lib/ladspa").string()) + " " + soxEnv + "sox -V1 " + in +
                     " -e floating-point " + Quote((dir / "sox.wav").string()) + " ladspa -l sonvar_ladspa.so sonvar_voice");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadSound((dir / "sox.wav").string()).Frames(), 16000);

    // lv2apply finds the installed bundle on LV2_PATH.
    r = testcmd::Run("LV2_PATH=" + Quote((p / "lib/lv2").string()) + " " + soxEnv + "lv2apply -i " + in + " -o " +
                     Quote((dir / "lv2.wav").string()) + " urn:sonvar:voice");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadSound((dir / "lv2.wav").string()).Frames(), 16000);
}
