// Registering the module into a large registry file (50 MB of other classes), against the floor
// of any registry kept as one text file: reading the file and writing it back whole (temporary
// file, fsync, rename). Reported besides the times: the peak memory of one registration, as
// the growth of a fresh process's maximum resident size, and its ratio to the file's size.
//
// `bench_registry --make-registry FILE` only writes the 50 MB file, for trying the command line
// on it.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t TargetBytes = 50u << 20;

fs::path GDir;
fs::path GSeed;  // the 50 MB registry, never changed
size_t GSeedBytes = 0;

// Classes of other vendors in the canonical form the registry writes (keys in order), so the
// file is what a registry that grew over years would hold.
void MakeRegistry(const fs::path& APath) {
    std::ofstream out(APath, std::ios::binary);
    out << "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\CLSID]\n\n";
    char line[512];
    size_t bytes = 0;
    int classes = 0;
    while (bytes < TargetBytes * 2 / 3) {  // the ProgID keys add about half as much again
        const int i = classes++;
        const int n = std::snprintf(
            line, sizeof line,
            "[HKEY_CLASSES_ROOT\\CLSID\\{%08X-1111-2222-3333-444455556666}]\n@=\"Vendor Class %d Object\"\n\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{%08X-1111-2222-3333-444455556666}\\InprocServer32]\n"
            "@=\"/opt/vendor/lib/component%d.so\"\n\"ThreadingModel\"=\"Apartment\"\n\n"
            "[HKEY_CLASSES_ROOT\\CLSID\\{%08X-1111-2222-3333-444455556666}\\ProgID]\n@=\"Vendor.Class%07d\"\n\n",
            i, i, i, i, i, i);
        out.write(line, n);
        bytes += size_t(n);
    }
    for (int i = 0; i < classes; ++i) {
        const int n = std::snprintf(line, sizeof line,
                                    "[HKEY_CLASSES_ROOT\\Vendor.Class%07d]\n@=\"Vendor Class %d Object\"\n\n"
                                    "[HKEY_CLASSES_ROOT\\Vendor.Class%07d\\Clsid]\n"
                                    "@=\"{%08X-1111-2222-3333-444455556666}\"\n\n",
                                    i, i, i, i);
        out.write(line, n);
    }
}

using TServerCall = int32_t (*)();

struct TModule {
    void* Handle = dlopen((std::string(SONVAR_BUILD_DIR) + "/Sonvar.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    TServerCall Register = Handle ? reinterpret_cast<TServerCall>(dlsym(Handle, "DllRegisterServer")) : nullptr;
    TServerCall Unregister = Handle ? reinterpret_cast<TServerCall>(dlsym(Handle, "DllUnregisterServer")) : nullptr;
};

TModule& Module() {
    static TModule module;
    return module;
}

// A fresh copy of the large registry as the registry of this process.
fs::path FreshRegistry() {
    const fs::path path = GDir / "registry.reg";
    fs::copy_file(GSeed, path, fs::copy_options::overwrite_existing);
    setenv("SONVAR_REGISTRY", path.c_str(), 1);
    return path;
}

void BM_RegisterInto50MB(benchmark::State& AState) {
    if (!Module().Register || !Module().Unregister) {
        AState.SkipWithError("cannot load build/Sonvar.so");
        return;
    }
    FreshRegistry();
    for (auto _ : AState) {
        if (Module().Register() != 0) {
            AState.SkipWithError("DllRegisterServer failed");
            break;
        }
        AState.PauseTiming();
        const int32_t hr = Module().Unregister();
        AState.ResumeTiming();
        if (hr != 0) {
            AState.SkipWithError("DllUnregisterServer failed");
            break;
        }
    }
    AState.counters["file_MB"] = double(GSeedBytes) / double(1 << 20);
}

// The peer: what any registry kept as one text file pays for a change, reading it whole and
// writing it whole, safely.
void BM_ReadAndRewrite50MB(benchmark::State& AState) {
    const fs::path path = FreshRegistry();
    std::string text;
    for (auto _ : AState) {
        {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream all;
            all << in.rdbuf();
            text = all.str();
        }
        const std::string tmp = path.string() + ".tmp";
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        size_t done = 0;
        while (fd >= 0 && done < text.size()) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        const bool ok = fd >= 0 && done == text.size() && fsync(fd) == 0;
        if (fd >= 0) close(fd);
        if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
            AState.SkipWithError("rewriting the file failed");
            break;
        }
    }
}

// One registration in a process of its own: how far its maximum resident size grows.
void BM_RegisterPeakMemory(benchmark::State& AState) {
    double growthMB = 0;
    for (auto _ : AState) {
        FreshRegistry();
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            AState.SkipWithError("pipe failed");
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            TModule module;
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            const bool ok = module.Register && module.Register() == 0;
            getrusage(RUSAGE_SELF, &after);
            const long growthKB = ok ? after.ru_maxrss - before.ru_maxrss : -1;
            (void)!write(pipeFds[1], &growthKB, sizeof growthKB);
            _exit(ok ? 0 : 1);
        }
        close(pipeFds[1]);
        long growthKB = -1;
        (void)!read(pipeFds[0], &growthKB, sizeof growthKB);
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (growthKB < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            AState.SkipWithError("the registration in the child failed");
            break;
        }
        growthMB = double(growthKB) / 1024.0;
    }
    AState.counters["peak_growth_MB"] = growthMB;
    AState.counters["peak_over_file"] = growthMB / (double(GSeedBytes) / double(1 << 20));
}

BENCHMARK(BM_RegisterInto50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndRewrite50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegisterPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--make-registry") == 0) {
        MakeRegistry(argv[2]);
        return 0;
    }
    char tmpl[] = "/tmp/sonvar-bench-registry-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    GDir = tmpl;
    GSeed = GDir / "seed.reg";
    MakeRegistry(GSeed);
    GSeedBytes = size_t(fs::file_size(GSeed));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(GDir, ec);
    return 0;
}
