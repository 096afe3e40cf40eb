// A private, headless PipeWire for tests: its own D-Bus session, pipewire and wireplumber,
// everything (runtime folder, configuration) in a folder of the build tree, and a null sink
// "testsink" to play into. Every daemon it starts is stopped in the destructor, also when a
// test fails, and every wait has a timeout.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CommandRunner.h"

namespace testpw {

class TPipeWireSession {
public:
    // AConfig: a pipewire.conf.d drop-in, or empty (none written); AEnv: extra environment for
    // the daemons. AFresh: start from an empty folder, else keep what an earlier session left.
    TPipeWireSession(const std::filesystem::path& ADir, const std::string& AConfig, const std::string& AEnv = "",
                     bool AFresh = true)
        : FDir(ADir) {
        if (AFresh) std::filesystem::remove_all(FDir);
        std::filesystem::create_directories(FDir / "run");
        std::filesystem::create_directories(FDir / "config/pipewire/pipewire.conf.d");
        chmod((FDir / "run").c_str(), 0700);
        if (!AConfig.empty()) std::ofstream(FDir / "config/pipewire/pipewire.conf.d/sonvar-voice.conf") << AConfig;
        FEnv = "XDG_RUNTIME_DIR=" + testcmd::Quote((FDir / "run").string()) +
               " XDG_CONFIG_HOME=" + testcmd::Quote((FDir / "config").string()) + " HOME=" + testcmd::Quote(FDir.string()) +
               " DBUS_SESSION_BUS_ADDRESS=" + testcmd::Quote("unix:path=" + (FDir / "run/bus").string()) +
               " PIPEWIRE_LOG_SYSTEMD=false DISPLAY= " + AEnv + " ";
        std::filesystem::remove(FDir / "run/bus");
        Spawn("dbus-daemon --session --nofork --address=" + testcmd::Quote("unix:path=" + (FDir / "run/bus").string()),
              "dbus.log");
        WaitFor([&] { return std::filesystem::exists(FDir / "run/bus"); }, "the D-Bus session");
        Spawn("pipewire", "pipewire.log");
        WaitFor([&] { return std::filesystem::exists(FDir / "run/pipewire-0"); }, "pipewire");
        Spawn("wireplumber", "wireplumber.log");
        const testcmd::TResult sink = Run(
            "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=testsink "
            "media.class=Audio/Sink object.linger=true audio.position=[MONO] }'");
        if (sink.Status != 0) throw std::runtime_error("no null sink: " + sink.Output);
        WaitFor([&] { return HasNode("testsink"); }, "the null sink");
    }

    ~TPipeWireSession() {
        // Newest first: wireplumber, pipewire, then the bus.
        for (auto it = FPids.rbegin(); it != FPids.rend(); ++it) Stop(*it);
    }

    TPipeWireSession(const TPipeWireSession&) = delete;
    TPipeWireSession& operator=(const TPipeWireSession&) = delete;

    // A command in the session's environment, cut off after ASeconds.
    testcmd::TResult Run(const std::string& ACommand, int ASeconds = 20) const {
        return testcmd::Run(FEnv + "timeout -k 2 " + std::to_string(ASeconds) + " " + ACommand);
    }
    std::string Env() const { return FEnv; }

    bool HasNode(const std::string& AName) const {
        return Run("pw-cli ls Node", 5).Output.find("node.name = \"" + AName + "\"") != std::string::npos;
    }

    template <typename TCondition>
    void WaitFor(TCondition ACondition, const std::string& AWhat, int ASeconds = 15) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
        while (!ACondition()) {
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error(AWhat + " did not come up within " + std::to_string(ASeconds) + " s; logs in " +
                                         FDir.string());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Starts ACommand in its own process group, in the background; returns its pid.
    pid_t Spawn(const std::string& ACommand, const std::string& ALog) {
        const std::string line = "exec env " + FEnv + ACommand + " > " + testcmd::Quote((FDir / ALog).string()) + " 2>&1";
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid);
        FPids.push_back(pid);
        return pid;
    }

    // SIGINT, then SIGTERM, then SIGKILL to the process group, each given a moment to end.
    static void Stop(pid_t APid) {
        for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
            if (kill(-APid, sig) != 0 && errno == ESRCH) break;
            for (int i = 0; i < 30; ++i) {
                int status;
                if (waitpid(APid, &status, WNOHANG) == APid) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        int status;
        waitpid(APid, &status, 0);
    }

private:
    std::filesystem::path FDir;
    std::string FEnv;
    std::vector<pid_t> FPids;
};

}  // namespace testpw
