// Runs a command line and collects its exit status and output.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace testcmd {

struct TResult {
    int Status = -1;
    std::string Output;  // standard output and standard error together
};

inline TResult Run(const std::string& ACommand) {
    TResult r;
    FILE* pipe = popen((ACommand + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.Output.append(buffer.data(), n);
    int status = pclose(pipe);
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

inline std::string Quote(const std::string& AText) {
    std::string q = "'";
    for (char c : AText) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string Sonvar() { return Quote(std::string(SONVAR_BUILD_DIR) + "/sonvar"); }

}  // namespace testcmd
