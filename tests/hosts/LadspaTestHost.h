// A small LADSPA host of our own: loads build/sonvar_ladspa.so and runs the plugin with any
// partition of the signal into run() calls.
#pragma once

#include <dlfcn.h>
#include <ladspa.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace testladspa {

inline std::string PluginPath() { return std::string(SONVAR_BUILD_DIR) + "/sonvar_ladspa.so"; }

// Owns the loaded library. The descriptor points into it, so this object must outlive each
// TInstance made from it; the destructor unmaps the code that cleanup() would run.
class TPluginLibrary {
public:
    TPluginLibrary() {
        // RTLD_NOW resolves all symbols here, so a missing one fails the load instead of a later
        // run().
        FHandle = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!FHandle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(FHandle, "ladspa_descriptor"));
        if (!entry) throw std::runtime_error("no ladspa_descriptor");
        FDescriptor = entry(0);
        if (!FDescriptor) throw std::runtime_error("no descriptor 0");
    }
    ~TPluginLibrary() { dlclose(FHandle); }
    const LADSPA_Descriptor* Descriptor() const { return FDescriptor; }
    void* Handle() const { return FHandle; }

    // Exact, case-sensitive search; an unknown name throws, so a misspelt port cannot silently set
    // another one.
    unsigned long Port(const std::string& AName) const {
        for (unsigned long p = 0; p < FDescriptor->PortCount; ++p)
            if (AName == FDescriptor->PortNames[p]) return p;
        throw std::runtime_error("no port " + AName);
    }

    // The default a host derives from the hints, as ladspa.h describes it.
    float DefaultOf(unsigned long APort) const {
        const LADSPA_PortRangeHint& h = FDescriptor->PortRangeHints[APort];
        const int d = h.HintDescriptor;
        const float lo = h.LowerBound, hi = h.UpperBound;
        // On a logarithmic port the mix is geometric: bounds 10 and 1000 give 100 for the middle
        // default, where the linear mix gives 505. Both bounds must then be above zero.
        const bool log = LADSPA_IS_HINT_LOGARITHMIC(d);
        auto mix = [&](double w) {
            return float(log ? std::exp(std::log(lo) * (1 - w) + std::log(hi) * w) : lo * (1 - w) + hi * w);
        };
        // The default hints are values of one masked field, not separate bits, so at most one of
        // these tests matches.
        if (LADSPA_IS_HINT_DEFAULT_MINIMUM(d)) return lo;
        if (LADSPA_IS_HINT_DEFAULT_LOW(d)) return mix(0.25);
        if (LADSPA_IS_HINT_DEFAULT_MIDDLE(d)) return mix(0.5);
        if (LADSPA_IS_HINT_DEFAULT_HIGH(d)) return mix(0.75);
        if (LADSPA_IS_HINT_DEFAULT_MAXIMUM(d)) return hi;
        if (LADSPA_IS_HINT_DEFAULT_0(d)) return 0;
        if (LADSPA_IS_HINT_DEFAULT_1(d)) return 1;
        if (LADSPA_IS_HINT_DEFAULT_100(d)) return 100;
        if (LADSPA_IS_HINT_DEFAULT_440(d)) return 440;
        return 0;
    }

private:
    void* FHandle = nullptr;
    const LADSPA_Descriptor* FDescriptor = nullptr;
};

// One instance with every control at its default unless set; buffers owned here.
class TInstance {
public:
    TInstance(const TPluginLibrary& ALib, unsigned long ARate) : FLib(ALib), FD(ALib.Descriptor()) {
        FHandle = FD->instantiate(FD, ARate);
        if (!FHandle) throw std::runtime_error("instantiate failed");
        // One slot per port, audio ports included, so a port number indexes it directly. The
        // plugin keeps pointers to the elements, so the vector must not be resized after this.
        FControls.assign(FD->PortCount, 0.0f);
        for (unsigned long p = 0; p < FD->PortCount; ++p)
            if (LADSPA_IS_PORT_CONTROL(FD->PortDescriptors[p])) {
                FControls[p] = ALib.DefaultOf(p);
                // Output controls are connected too, which is how Get() can read what the plugin
                // writes to "latency".
                FD->connect_port(FHandle, p, &FControls[p]);
            }
    }
    ~TInstance() { FD->cleanup(FHandle); }

    // Writes the connected memory itself, so no new connect_port() is needed before the next
    // run().
    void Set(const std::string& APort, float AValue) { FControls[FLib.Port(APort)] = AValue; }
    float Get(const std::string& APort) const { return FControls[FLib.Port(APort)]; }
    void Activate() { FD->activate(FHandle); }
    void Deactivate() { FD->deactivate(FHandle); }

    // Runs AInput through the plugin; AChunk(i) gives the length of the i-th run() call.
    // AInPlace makes input and output one buffer.
    std::vector<float> Run(const std::vector<float>& AInput, const std::function<unsigned long(size_t)>& AChunk,
                           bool AInPlace = false) {
        std::vector<float> out(AInput.size());
        // A copy, so that running in place leaves the caller's samples untouched.
        std::vector<float> in = AInput;
        const unsigned long inPort = FLib.Port("Input"), outPort = FLib.Port("Output");
        size_t done = 0;
        for (size_t call = 0; done < AInput.size(); ++call) {
            // The last call is cut to what remains: 1000 samples in chunks of 480 run as 480, 480
            // and 40. A chunk of 0 gives an empty run() call, but AChunk must not return 0 forever
            // or the loop never ends.
            unsigned long n = std::min<unsigned long>(AChunk(call), AInput.size() - done);
            float* src = in.data() + done;
            float* dst = AInPlace ? src : out.data() + done;
            // Both audio ports move on with the signal, so they are reconnected before each run().
            FD->connect_port(FHandle, inPort, src);
            FD->connect_port(FHandle, outPort, dst);
            FD->run(FHandle, n);
            done += n;
        }
        // The result is as long as the input, so a delayed tail is not flushed.
        return AInPlace ? in : out;
    }

    LADSPA_Handle Handle() const { return FHandle; }

private:
    const TPluginLibrary& FLib;
    const LADSPA_Descriptor* FD;
    LADSPA_Handle FHandle = nullptr;
    std::vector<float> FControls;
};

}  // namespace testladspa
