// `sonvar register`, `unregister`, `info` and `process --progid` where the registry is broken,
// cannot be written, or holds what a module claims to have removed: every failure names the
// registry file, and nothing is reported as done that is not.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CommandRunner.h"

namespace fs = std::filesystem;
using testcmd::Quote;
using testcmd::Sonvar;

namespace {

class SonvarRegistryCli : public ::testing::Test {
protected:
    void SetUp() override {
        FDir = fs::temp_directory_path() / ("sonvar-regcli-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(FDir);
        FRegistry = (FDir / "registry.reg").string();
    }
    void TearDown() override {
        fs::permissions(FDir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(FDir);
    }
    testcmd::TResult Run(const std::string& AArgs, const std::string& APrefix = "",
                         const std::string& AProgram = Sonvar()) const {
        return testcmd::Run("SONVAR_REGISTRY=" + Quote(FRegistry) + " " + APrefix + AProgram + " " + AArgs);
    }
    std::string Bytes() const {
        std::ifstream in(FRegistry, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void Write(const std::string& ABytes) const { std::ofstream(FRegistry, std::ios::binary) << ABytes; }
    // A tenth of a second of 16-bit mono silence at 16 kHz.
    std::string SilentWav() const {
        const std::string path = (FDir / "in.wav").string();
        auto le = [](uint32_t v, int n) {
            std::string b;
            for (int i = 0; i < n; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
            return b;
        };
        const uint32_t data = 1600 * 2;
        std::ofstream(path, std::ios::binary) << "RIFF" << le(36 + data, 4) << "WAVEfmt " << le(16, 4) << le(1, 2)
                                              << le(1, 2) << le(16000, 4) << le(32000, 4) << le(2, 2) << le(16, 2)
                                              << "data" << le(data, 4) << std::string(data, '\0');
        return path;
    }

    fs::path FDir;
    std::string FRegistry;
};

TEST_F(SonvarRegistryCli, RegisterAndInfoNameTheRegistryFile) {
    testcmd::TResult r = Run("register");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("registered"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("in the registry file " + FRegistry), std::string::npos) << r.Output;
    r = Run("info");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("HKEY_CLASSES_ROOT in the registry file " + FRegistry), std::string::npos) << r.Output;
    r = Run("unregister");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("in the registry file " + FRegistry), std::string::npos) << r.Output;
}

// A class registered to a file that is gone: the failure says where that registration lives.
TEST_F(SonvarRegistryCli, ActivationFailureNamesTheRegistryFile) {
    ASSERT_EQ(Run("register").Status, 0);
    std::string text = Bytes();
    const std::string module = fs::canonical(std::string(SONVAR_BUILD_DIR) + "/Sonvar.so").string();
    for (size_t at = text.find(module); at != std::string::npos; at = text.find(module))
        text.replace(at, module.size(), "/nonexistent/Sonvar.so");
    Write(text);
    const testcmd::TResult r =
        Run("process " + Quote(SilentWav()) + " " + Quote((FDir / "out.wav").string()) + " --progid");
    EXPECT_EQ(r.Status, 7) << r.Output;
    EXPECT_NE(r.Output.find("/nonexistent/Sonvar.so"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("registered in the registry file " + FRegistry), std::string::npos) << r.Output;
    EXPECT_FALSE(fs::exists(FDir / "out.wav"));
}

// A malformed file stops every command that reads it, says so, and stays as it was; nobody is
// sent to `register`, which cannot mend it either.
TEST_F(SonvarRegistryCli, MalformedRegistryIsNamedAndKept) {
    const std::string bad = "REGEDIT4\n[HKEY_CLASSES_ROOT\\Half\n";
    Write(bad);
    const std::string process = "process " + Quote(SilentWav()) + " " + Quote((FDir / "out.wav").string()) + " --progid";
    for (const std::string& args : {std::string("info"), std::string("register"), std::string("unregister"), process}) {
        SCOPED_TRACE(args);
        const testcmd::TResult r = Run(args);
        EXPECT_EQ(r.Status, 7) << r.Output;
        EXPECT_NE(r.Output.find(FRegistry), std::string::npos) << r.Output;
        EXPECT_NE(r.Output.find("malformed"), std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.find("run 'sonvar register' first"), std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.find("sonvar: registered"), std::string::npos) << r.Output;
        EXPECT_EQ(Bytes(), bad);
    }
}

// A registry folder this user cannot write: the module cannot remove the class, and the
// command says so instead of "unregistered". As root (who may write anywhere) the command runs
// as the user nobody; otherwise the folder is made read-only.
TEST_F(SonvarRegistryCli, UnregisterThatCannotBeWrittenFails) {
    ASSERT_EQ(Run("register").Status, 0);
    const std::string registered = Bytes();
    std::string prefix, program = Sonvar();
    if (geteuid() == 0) {
        ASSERT_EQ(testcmd::Run("command -v setpriv").Status, 0) << "setpriv (util-linux) is needed as root";
        fs::permissions(FDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(FRegistry, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
        // The lock file is taken for writing before anything else.
        std::ofstream(FRegistry + ".lock").close();
        fs::permissions(FRegistry + ".lock", fs::perms::all);
        // nobody may not reach the build tree: the program, its module and libsonvar_ole.so run
        // from a copy in this folder, where they find each other as beside the build's.
        const fs::path bin = FDir / "bin";
        fs::create_directories(bin);
        for (const char* name : {"sonvar", "Sonvar.so", "libsonvar_ole.so"})
            fs::copy_file(fs::path(SONVAR_BUILD_DIR) / name, bin / name);
        fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        program = Quote((bin / "sonvar").string());
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        ASSERT_EQ(Run("--version", prefix, program).Status, 0) << "the user nobody cannot run the copy";
    } else {
        fs::permissions(FDir, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const testcmd::TResult r = Run("unregister", prefix, program);
    EXPECT_EQ(r.Status, 7) << r.Output;
    EXPECT_EQ(r.Output.find("sonvar: unregistered"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find(FRegistry), std::string::npos) << r.Output;
    EXPECT_EQ(Bytes(), registered);
}

// A module that answers S_OK without removing anything: the command looks for itself.
TEST_F(SonvarRegistryCli, UnregisterChecksWhatIsLeft) {
    ASSERT_EQ(Run("register").Status, 0);
    const testcmd::TResult r = Run("unregister " + Quote(FAKE_MODULE));
    EXPECT_EQ(r.Status, 7) << r.Output;
    EXPECT_NE(r.Output.find("left the class registered"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("InprocServer32"), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find(FRegistry), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("sonvar: unregistered"), std::string::npos) << r.Output;
}

}  // namespace
