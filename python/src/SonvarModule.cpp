// sonvar._sonvar: the engine for numpy arrays and sound files. Samples are float32 or float64
// on the [-1, 1] scale; they cross to the engine's 32-bit PCM scale as `sonvar process` takes
// a file's samples across, so results are the command's, sample for sample. The GIL is released
// whenever samples are filtered or the engines rebuild.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SND/Sonvaral.h"
#include "hosts/cli/AudioFile.h"
#include "hosts/cli/CliError.h"
#include "hosts/cli/ProcessCommand.h"
#include "python/src/VoiceCore.h"
#include "python/src/VoiceSettings.h"
#include "python/src/VoiceStream.h"

namespace py = pybind11;

namespace {

// --- Samples -----------------------------------------------------------------------------------

// A C-contiguous float32 or float64 array of shape (n,) or (n, channels), as given or copied
// into that layout.
struct TSamples {
    // Holds a reference to the array, which keeps its memory alive while raw pointers into it are
    // used without the GIL.
    py::array Array;
    // Tells which element type the data pointer must be cast to: double when set, float otherwise.
    bool Double = false;
    // Keeps (n,) apart from (n, 1), which both have Channels == 1, so that NewLike can return the
    // shape it was given.
    bool OneD = true;
    int64_t Frames = 0;
    int32_t Channels = 1;
};

// Anything that is not an array goes through numpy.asarray first, so a list of Python floats
// arrives as float64, while a list of integers becomes an integer array and is refused below.
TSamples SamplesOf(py::handle AValue) {
    py::array a = py::isinstance<py::array>(AValue) ? py::reinterpret_borrow<py::array>(AValue)
                                                    : py::array(py::module_::import("numpy").attr("asarray")(AValue));
    TSamples s;
    // The dtype is tested before ensure is called, because ensure on its own would convert other
    // types, integers for instance, without complaint. After the test it can change the memory
    // layout but not the precision.
    if (py::isinstance<py::array_t<float>>(a)) {
        s.Array = py::array_t<float, py::array::c_style>::ensure(a);
    } else if (py::isinstance<py::array_t<double>>(a)) {
        s.Double = true;
        s.Array = py::array_t<double, py::array::c_style>::ensure(a);
    } else {
        throw py::value_error("samples must be float32 or float64 on the [-1, 1] scale, not " +
                              py::str(a.dtype()).cast<std::string>());
    }
    if (a.ndim() != 1 && a.ndim() != 2)
        throw py::value_error("samples must have the shape (n,) or (n, channels), not " +
                              py::repr(a.attr("shape")).cast<std::string>());
    s.OneD = a.ndim() == 1;
    s.Frames = int64_t(a.shape(0));
    const int64_t channels = s.OneD ? 1 : int64_t(a.shape(1));
    // The upper bound also keeps the narrowing to int32_t below exact. The number of frames is not
    // restricted here, so an empty signal passes.
    if (channels < 1 || channels > 4096)
        throw py::value_error("samples of shape (n, channels) need 1 to 4096 channels, not " + std::to_string(channels));
    s.Channels = int32_t(channels);
    return s;
}

// The new array is C-contiguous, as the interleaved indexing of FromLane needs, and its contents
// are uninitialised: the caller has to write every frame before handing it to Python.
py::array NewLike(const TSamples& AShape) {
    std::vector<py::ssize_t> shape = {py::ssize_t(AShape.Frames)};
    if (!AShape.OneD) shape.push_back(AShape.Channels);
    if (AShape.Double) return py::array_t<double>(shape);
    return py::array_t<float>(shape);
}

// What the crossing onto the engine's scale had to repair.
struct TRepairs {
    int64_t NonFinite = 0;  // NaN or infinite: taken as 0
    int64_t Held = 0;       // beyond +-MaxInputLevel: held there
    TRepairs& operator+=(const TRepairs& A) {
        NonFinite += A.NonFinite;
        Held += A.Held;
        return *this;
    }
    // Lets std::accumulate in Clean add up the counts that the channels kept separately.
    friend TRepairs operator+(TRepairs A, const TRepairs& B) { return A += B; }
};

// Channel c of interleaved frames onto the engine's scale, as the command reads a float file: a
// non-finite sample is taken as 0, one beyond the engine's range is held at its edge, both
// counted; every sample is scaled in double and rounded once.
template <typename T>
TRepairs ToLane(const T* AFrames, int32_t AChannels, int32_t AChannel, int64_t ACount, float* ALane) {
    TRepairs repairs;
    for (int64_t i = 0; i < ACount; ++i) {
        // Frames are interleaved, so channel 1 of 2 is read from elements 1, 3, 5 and so on.
        double x = double(AFrames[i * AChannels + AChannel]);
        // This test has to come before the range test: an infinity also exceeds MaxInputLevel and
        // would otherwise be held at the edge and counted under Held instead of being taken as 0.
        if (!std::isfinite(x)) {
            x = 0.0;
            ++repairs.NonFinite;
        } else if (std::fabs(x) > MaxInputLevel) {
            x = std::copysign(MaxInputLevel, x);
            ++repairs.Held;
        }
        ALane[i] = float(x * SonvarFullScale);
    }
    return repairs;
}

// The inverse of ToLane's scaling, divided in double and rounded once to T. Nothing is clipped, so
// a filtered sample beyond full scale comes back beyond 1.0.
template <typename T>
void FromLane(const float* ALane, int64_t ACount, int32_t AChannels, int32_t AChannel, T* AFrames) {
    for (int64_t i = 0; i < ACount; ++i) AFrames[i * AChannels + AChannel] = T(double(ALane[i]) / SonvarFullScale);
}

// Splits the interleaved frames into one buffer per channel, the form in which TPyVoice::Process
// passes them to the stream, and returns the repairs summed over the channels. It touches no
// Python objects, only the array's memory, so it can run without the GIL.
TRepairs ToLanes(const TSamples& s, std::vector<std::vector<float>>& ALanes) {
    TRepairs replaced;
    ALanes.resize(size_t(s.Channels));
    for (int32_t c = 0; c < s.Channels; ++c) {
        ALanes[size_t(c)].resize(size_t(s.Frames));
        float* lane = ALanes[size_t(c)].data();
        replaced += s.Double ? ToLane(static_cast<const double*>(s.Array.data()), s.Channels, c, s.Frames, lane)
                             : ToLane(static_cast<const float*>(s.Array.data()), s.Channels, c, s.Frames, lane);
    }
    return replaced;
}

// AOut must come from NewLike(s): its element type is taken from s.Double and its size from s, and
// neither is checked against the array itself.
void FromLanes(const std::vector<std::vector<float>>& ALanes, const TSamples& s, py::array& AOut) {
    for (int32_t c = 0; c < s.Channels; ++c) {
        const float* lane = ALanes[size_t(c)].data();
        if (s.Double) FromLane(lane, s.Frames, s.Channels, c, static_cast<double*>(AOut.mutable_data()));
        else FromLane(lane, s.Frames, s.Channels, c, static_cast<float*>(AOut.mutable_data()));
    }
}

// Needs the GIL, so callers run it after the scope that released it. Several repairs share one
// warning, and clean input gives none.
void WarnReplaced(const TRepairs& AReplaced) {
    std::string text;
    if (AReplaced.NonFinite != 0) text = std::to_string(AReplaced.NonFinite) + " non-finite input samples taken as 0";
    if (AReplaced.Held != 0) {
        if (!text.empty()) text += "; ";
        // The limit is spelled out in the text rather than read from MaxInputLevel, so the two
        // have to be changed together.
        text += std::to_string(AReplaced.Held) + " input samples beyond 65536 times full scale held there";
    }
    if (text.empty()) return;
    // Stack level 2 attributes the warning to the caller of the Python function that called into
    // the module. A nonzero result means that a warning filter turned the warning into an
    // exception, which must be passed on; the samples have been filtered by then, so a Voice has
    // already moved forward although its output is lost.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 2) != 0) throw py::error_already_set();
}

// Runs AWork for every channel, each on a thread of its own when there are several, as the
// command runs a file's channels; raises the failure of the lowest channel that failed.
template <typename F>
void ForEachChannel(int32_t AChannels, const F& AWork) {
    // A single channel runs on the calling thread, and its exception simply propagates.
    if (AChannels == 1) return AWork(0);
    // One slot per channel: each thread writes its own slot and the slots are read after the
    // joins, so no lock is needed.
    std::vector<std::exception_ptr> failures(static_cast<size_t>(AChannels));
    std::vector<std::thread> threads;
    for (int32_t c = 0; c < AChannels; ++c)
        threads.emplace_back([&, c] {
            // An exception that left a thread's function would end the process through
            // std::terminate, so it is stored and raised again on the calling thread.
            try {
                AWork(c);
            } catch (...) {
                failures[size_t(c)] = std::current_exception();
            }
        });
    // All threads are joined before anything is rethrown, because they refer to AWork and failures
    // on this stack frame. A failure in one channel therefore does not stop the others early.
    for (auto& t : threads) t.join();
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// --- Arguments ---------------------------------------------------------------------------------

int32_t RateOf(py::handle ARate) {
    // A bool is an int to Python, so True would pass as 1 Hz without the first test. PyIndex_Check
    // admits NumPy integers as well as int, but not floats: 48000.0 is refused.
    if (PyBool_Check(ARate.ptr()) || !PyIndex_Check(ARate.ptr()))
        throw py::value_error("rate must be an integer number of samples per second, not " +
                              py::repr(ARate).cast<std::string>());
    const long long v = py::int_(py::reinterpret_borrow<py::object>(ARate)).cast<long long>();
    if (v < 1 || v > 2147483647) throw py::value_error("rate must be at least 1 Hz, not " + std::to_string(v));
    return int32_t(v);
}

// None, a str or an os.PathLike.
std::string PathOf(py::handle APath, const char* AWhat) {
    // None and an empty string both give an empty result, which callers take as "no path" and
    // either accept (the profile at construction) or refuse (CleanFile, SetProfile).
    if (APath.is_none()) return {};
    const py::object path = py::module_::import("os").attr("fspath")(APath);
    // os.fspath also lets bytes through, which are refused here; for a type that is no path at all
    // it raises TypeError itself.
    if (!PyUnicode_Check(path.ptr())) throw py::value_error(std::string(AWhat) + " must be a str or a path");
    return path.cast<std::string>();
}

// The engines for the keywords, made and set up without the GIL.
std::unique_ptr<TVoiceCore> MakeCore(int32_t ARate, int32_t AChannels, int32_t ABlock, const std::string& AProfile,
                                     const py::kwargs& ASettings) {
    // Everything that reads Python objects happens before the GIL is released. The resulting
    // changes run without it, so a TChange must not touch Python.
    const TKernelSizing sizing = SizingFrom(ASettings);
    const std::vector<TChange> changes = ParseSettings(ASettings);
    py::gil_scoped_release nogil;
    auto core = std::make_unique<TVoiceCore>(ARate, AChannels, ABlock, sizing);
    // The profile is loaded before the keywords are applied, so a keyword wins over the same
    // setting in the profile. The sizing is needed earlier still, by the constructor.
    if (!AProfile.empty()) core->LoadProfile(AProfile);
    for (const TChange& change : changes) change(*core);
    return core;
}

// --- Entry points ------------------------------------------------------------------------------

py::array Clean(py::handle AX, py::handle ARate, py::handle AProfile, const py::kwargs& ASettings) {
    // Cleans a whole array in two passes over the same input: FindMains sees the samples first,
    // then CleanLane filters each channel, pulling input through read and delivering output
    // through write. Both callbacks convert directly between the arrays and the engine's buffers,
    // so no full-length copy of a channel is made here.
    const TSamples s = SamplesOf(AX);
    const int32_t rate = RateOf(ARate);
    const std::string profile = PathOf(AProfile, "profile");
    std::unique_ptr<TVoiceCore> core = MakeCore(rate, s.Channels, TVoiceCore::CommandBlock, profile, ASettings);
    py::array out = NewLike(s);
    // One count per channel, so that the channel threads can add to their own without a lock.
    std::vector<TRepairs> replaced(size_t(s.Channels));
    {
        py::gil_scoped_release nogil;
        // The pointers are taken once, and the threads work on them alone. s and out own the
        // memory and outlive the threads, which ForEachChannel joins before it returns.
        const void* in = s.Array.data();
        void* to = out.mutable_data();
        const int64_t stride = s.Channels;
        // The repairs made in this pass are dropped on purpose: the same samples are read again
        // below, and counting them in both passes would report them twice.
        core->FindMains(s.Frames, [&](int32_t c, int64_t AFirst, int64_t ACount, float* ALane) {
            if (s.Double) ToLane(static_cast<const double*>(in) + AFirst * stride, s.Channels, c, ACount, ALane);
            else ToLane(static_cast<const float*>(in) + AFirst * stride, s.Channels, c, ACount, ALane);
        });
        auto cleanChannel = [&](int32_t c) {
            auto read = [&](int64_t AFirst, int64_t ACount, float* ALane) {
                replaced[size_t(c)] +=
                    s.Double ? ToLane(static_cast<const double*>(in) + AFirst * stride, s.Channels, c, ACount, ALane)
                             : ToLane(static_cast<const float*>(in) + AFirst * stride, s.Channels, c, ACount, ALane);
            };
            // Channels write interleaved but distinct elements of one array, so the threads share
            // out without a lock. The output is a separate array from the input, so writing never
            // alters samples still to be read.
            auto write = [&](int64_t AFirst, int64_t ACount, const float* ALane) {
                if (s.Double) FromLane(ALane, ACount, s.Channels, c, static_cast<double*>(to) + AFirst * stride);
                else FromLane(ALane, ACount, s.Channels, c, static_cast<float*>(to) + AFirst * stride);
            };
            core->CleanLane(c, s.Frames, read, write);
        };
        ForEachChannel(s.Channels, cleanChannel);
    }
    // Runs after the inner scope has ended, since raising a warning needs the GIL back.
    WarnReplaced(std::accumulate(replaced.begin(), replaced.end(), TRepairs{}));
    return out;
}

// Builds an engine for one channel, with profile and keywords applied, and copies out the response
// curve it holds; no samples are filtered.
py::tuple Response(py::handle ARate, py::handle AProfile, const py::kwargs& ASettings) {
    const int32_t rate = RateOf(ARate);
    const std::string profile = PathOf(AProfile, "profile");
    std::unique_ptr<TVoiceCore> core = MakeCore(rate, 1, TVoiceCore::EngineBlock, profile, ASettings);
    // A reference into the engine, so core has to stay alive until the loop below has copied the
    // curve into the arrays.
    const TSingleArray& curve = core->Engine().FResponseCurve;
    const py::ssize_t n = curve.Length();
    py::array_t<double> freq(n), gain(n);
    double* f = freq.mutable_data();
    double* g = gain.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        // The curve stores gains alone; the frequency of a point is worked out from its index and
        // the rate.
        f[i] = double(ResponseCurveFrequency(int32_t(i), rate));
        g[i] = double(curve.Data()[i]);
    }
    return py::make_tuple(freq, gain);
}

// One channel of `sonvar process` with the keywords applied after the profile.
class TSettingsProcessor : public TStreamProcessor {
public:
    // The parsed changes are shared and constant: CleanFile parses the keywords once, and each
    // processor the factory makes applies the same list.
    TSettingsProcessor(TKernelSizing ASizing, std::shared_ptr<const std::vector<TChange>> AChanges)
        : FSizing(ASizing), FChanges(std::move(AChanges)) {}
    // Must be called before ProcessBlock or Delay, which use FCore without a null test. Calling it
    // again replaces the engine with a new one. The order is that of MakeCore, so keywords
    // override the profile here too.
    void Configure(int32_t ASampleRate, int32_t ABlockSize, const std::string& AProfile) override {
        FCore = std::make_unique<TVoiceCore>(ASampleRate, 1, ABlockSize, FSizing);
        if (!AProfile.empty()) FCore->LoadProfile(AProfile);
        for (const TChange& change : *FChanges) change(*FCore);
    }
    // The core was made with one channel, hence channel 0 whichever channel of the file this
    // processor serves.
    void ProcessBlock(float* AData) override { FCore->ProcessBlock(0, AData); }
    std::optional<int32_t> Delay() const override { return FCore->Delay(); }

private:
    TKernelSizing FSizing;
    std::shared_ptr<const std::vector<TChange>> FChanges;
    std::unique_ptr<TVoiceCore> FCore;
};

py::dict CleanFile(py::handle AInput, py::handle AOutput, py::handle AProfile, const py::kwargs& ASettings) {
    TProcessOptions options;
    options.Input = PathOf(AInput, "inp");
    options.Output = PathOf(AOutput, "out");
    // Catches None as well as an empty string, since PathOf turns both into empty text.
    if (options.Input.empty() || options.Output.empty()) throw py::value_error("inp and out must name files");
    options.Profile = PathOf(AProfile, "profile");
    options.Kernels = SizingFrom(ASettings);
    options.Progress = false;
    options.HandleSignals = false;  // Python's own handler keeps SIGINT; it raises once the file is done
    options.Stages = StageOverridesFrom(ASettings);  // the command runs the stages around its processors
    // Parsed here, while the GIL is held, because the factory and the processors run after it has
    // been released.
    auto changes = std::make_shared<const std::vector<TChange>>(ParseSettings(ASettings));
    const TKernelSizing sizing = options.Kernels;
    SF_INFO info{};
    std::string line;
    {
        py::gil_scoped_release nogil;
        // Captures by value: the processors keep their own share of the change list and depend on
        // no local of this function.
        const TStreamProcessorFactory factory = [sizing, changes]() -> std::unique_ptr<TStreamProcessor> {
            return std::make_unique<TSettingsProcessor>(sizing, changes);
        };
        line = ProcessFile(options, factory, {});
        // ProcessFile returns just the text line, so the input is opened again for its frame
        // count, channels and rate. If either call throws, unwinding takes the GIL back before the
        // error is translated.
        info = TInputFile(options.Input).Info();
    }
    py::dict summary;
    summary["frames"] = int64_t(info.frames);
    summary["channels"] = info.channels;
    summary["rate"] = info.samplerate;
    // Example: 96000 frames at 48000 samples per second give 2.0.
    summary["seconds"] = double(info.frames) / double(info.samplerate);
    summary["summary"] = line;  // the command's line for the file
    return summary;
}

// --- Voice -------------------------------------------------------------------------------------

class TPyVoice {
public:
    TPyVoice(py::handle ARate, py::handle AChannels, py::handle AProfile, const py::kwargs& ASettings) {
        const int32_t rate = RateOf(ARate);
        if (PyBool_Check(AChannels.ptr()) || !PyIndex_Check(AChannels.ptr()))
            throw py::value_error("channels must be an integer, not " + py::repr(AChannels).cast<std::string>());
        const long long channels = py::int_(py::reinterpret_borrow<py::object>(AChannels)).cast<long long>();
        if (channels < 1 || channels > 4096)
            throw py::value_error("channels must lie in 1 .. 4096, not " + std::to_string(channels));
        const std::string profile = PathOf(AProfile, "profile");
        const TKernelSizing sizing = SizingFrom(ASettings);
        const std::vector<TChange> changes = ParseSettings(ASettings);
        // No lock is taken although the GIL is released: the object is still under construction,
        // and no other thread can reach it. Arguments are parsed above this line because that
        // needs the GIL.
        py::gil_scoped_release nogil;
        FStream = std::make_unique<TVoiceStream>(rate, int32_t(channels), sizing);
        if (!profile.empty()) FStream->Core().LoadProfile(profile);
        for (const TChange& change : changes) change(FStream->Core());
        if (!profile.empty()) FProfile = profile;
    }

    // Checks the shape, then converts, filters and converts back under the lock. The conversions
    // lie inside the scope without the GIL too, so other Python threads keep running for the whole
    // call.
    py::array Process(py::handle AX) {
        const TSamples s = SamplesOf(AX);
        const int32_t channels = FStream->Core().Channels();
        if (s.Channels != channels || (s.OneD && channels != 1))
            throw py::value_error("this Voice has " + std::to_string(channels) + " channel(s); samples of shape " +
                                  py::repr(s.Array.attr("shape")).cast<std::string>() + " do not fit " +
                                  (channels == 1 ? std::string("(n,) or (n, 1)") : "(n, " + std::to_string(channels) + ")"));
        py::array out = NewLike(s);
        TRepairs replaced;
        {
            py::gil_scoped_release nogil;
            // Declared after nogil so that it is destroyed first: FLock is given up before the GIL
            // is taken back. In the opposite order this thread could wait for the GIL while
            // holding FLock, and a thread in Get or Read could hold the GIL while waiting for
            // FLock.
            std::lock_guard<std::mutex> hold(FLock);
            std::vector<std::vector<float>> lanes;
            replaced = ToLanes(s, lanes);
            std::vector<float*> ptrs;
            for (auto& lane : lanes) ptrs.push_back(lane.data());
            // Input and output are the same pointers, so the lanes are filtered in place and
            // FromLanes reads the results from them.
            FStream->Process(ptrs.data(), ptrs.data(), s.Frames);
            FromLanes(lanes, s, out);
        }
        WarnReplaced(replaced);
        return out;
    }

    void Reset() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> hold(FLock);
        FStream->Reset();
    }

    // Waits for FLock with the GIL held, because ARow.Get builds a Python object. This relies on
    // the methods that release the GIL letting go of FLock before they ask for the GIL again.
    // Reading a setting during a long Process call therefore blocks until that call has finished
    // filtering.
    py::object Get(const TSettingRow& ARow) {
        std::lock_guard<std::mutex> hold(FLock);
        return ARow.Get(FStream->Core());
    }

    void Set(const TSettingRow& ARow, py::handle AValue) {
        // Parsing comes first, with the GIL held and before the lock, so a value that is refused
        // leaves the stream untouched.
        const TChange change = ARow.Parse(AValue);
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> hold(FLock);
        // A setting may change the engine's block size, on which the stream's own buffering
        // depends. The size is compared before and after, and the stream is told just when it
        // differs, so other settings leave the buffered samples alone.
        const int32_t block = FStream->Core().Block();
        change(FStream->Core());
        if (FStream->Core().Block() != block) FStream->Resized();
    }

    py::object Profile() const { return FProfile ? py::object(py::str(*FProfile)) : py::object(py::none()); }

    // Unlike the constructor, this refuses None and an empty path: a loaded profile can be
    // replaced but not unloaded.
    void SetProfile(py::handle APath) {
        const std::string profile = PathOf(APath, "profile");
        if (profile.empty()) throw py::value_error("profile must name a file");
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> hold(FLock);
        FStream->Core().LoadProfile(profile);
        // Reached once the load has succeeded; a failed load throws before this line and leaves
        // the previous name in place.
        FProfile = profile;
    }

    template <typename F>
    auto Read(F AFunction) {
        // Held while AFunction runs. The plain auto return type drops references, so the caller
        // gets a copy and nothing that refers into the stream escapes the lock.
        std::lock_guard<std::mutex> hold(FLock);
        return AFunction(*FStream);
    }

private:
    // One stream is filtered by one thread at a time; the GIL is not held while it runs.
    std::mutex FLock;
    std::unique_ptr<TVoiceStream> FStream;
    // Empty until a profile has been loaded, which Python sees as None.
    std::optional<std::string> FProfile;
};

void TranslateErrors() {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // An exception of neither type caught below leaves this function, and pybind11 hands
            // it to the next translator. That is how py::value_error and the standard exceptions
            // keep their usual mapping.
            if (p) std::rethrow_exception(p);
        } catch (const ESettingError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const ECliError& e) {
            switch (e.Kind()) {
            // The three kinds that concern files share one result, OSError. Kinds not listed here
            // fall to the default and become ValueError.
            case TCliFailure::Input:
            case TCliFailure::Output:
            case TCliFailure::Profile: PyErr_SetString(PyExc_OSError, e.what()); break;
            case TCliFailure::Interrupted: PyErr_SetString(PyExc_KeyboardInterrupt, e.what()); break;
            default: PyErr_SetString(PyExc_ValueError, e.what());
            }
        }
    });
}

}  // namespace

PYBIND11_MODULE(_sonvar, m) {
    m.doc() = "The Sonvar voice cleanup engine for numpy arrays and sound files (see the sonvar package).";
    // Registered with pybind11 before the functions are defined, so that errors from any of them
    // are translated.
    TranslateErrors();
    // Built once and appended to the docstrings of the functions and the class, so the list of
    // keywords comes from the same settings table everywhere.
    const std::string settings = "Settings, by keyword (after the profile, which is read first):\n" + SettingsHelp();

    m.attr("__version__") = SONVAR_VERSION;
    m.attr("FULL_SCALE") = SonvarFullScale;
    // Collected in the order of the table, then published as a tuple so that Python code cannot
    // alter the list in place.
    py::list names;
    for (const TSettingRow& row : SettingRows()) names.append(row.Name);
    m.attr("SETTINGS") = py::tuple(names);

    // The parameters arrive as plain handles, so the checks and messages of SamplesOf, RateOf and
    // PathOf apply instead of pybind11's own conversion errors. Keywords beyond the named ones are
    // gathered in ASettings. The temporary docstring lasts until the end of the statement, and
    // pybind11 copies it during the call.
    m.def("clean", &Clean, py::arg("x"), py::arg("rate"), py::arg("profile") = py::none(),
          ("Clean a whole signal, as `sonvar process` cleans a file.\n\n"
           "x: float32 or float64 samples on the [-1, 1] scale, shape (n,) or (n, channels);\n"
           "rate: samples per second; profile: a voice profile (INI file) or None.\n"
           "Returns a new array of x's shape and dtype, lined up with x sample for sample (the\n"
           "filter's delay taken off, the tail flushed), equal to what `sonvar process` writes\n"
           "for the same samples and settings. Non-finite samples are taken as 0 and samples beyond\n"
           "65536 held there, with a RuntimeWarning.\n"
           "Raises ValueError for settings, shapes and dtypes, OSError for an unreadable profile.\n\n" +
           settings)
              .c_str());

    m.def("response", &Response, py::arg("rate"), py::arg("profile") = py::none(),
          ("The filter's power response: (freq_hz, gain_db), two float64 arrays of the engine's\n"
           "512 log-spaced points from 30 Hz to just below rate / 2, as `sonvar response` writes them.\n\n" +
           settings)
              .c_str());

    m.def("process_file", &CleanFile, py::arg("inp"), py::arg("out"), py::arg("profile") = py::none(),
          ("Clean the sound file inp into out, as `sonvar process inp out` does: any format libsndfile\n"
           "reads; out's extension names its format, with inp's sample encoding where it can hold it;\n"
           "out lines up with inp and appears only once complete (a temporary file renamed over it).\n"
           "Returns {'frames', 'channels', 'rate', 'seconds'} of inp and the command's 'summary' line.\n"
           "Raises OSError for files that cannot be read or written, ValueError for settings. A Ctrl-C\n"
           "while it runs is raised once the file is done (the process keeps Python's handler).\n\n" +
           settings)
              .c_str());

    py::class_<TPyVoice> voice(m, "Voice",
                               ("A stream for live use: one engine per channel behind a FIFO of one block.\n\n"
                                "Voice(rate, channels=1, profile=None, **settings). process(x) returns as many\n"
                                "samples as it is given, `latency` samples behind the input, as a plugin does.\n"
                                "Settings are attributes; writing one rebuilds the filter at once and the stream\n"
                                "goes on (kernels start it afresh). One thread at a time filters a Voice; others wait.\n\n" +
                                settings)
                                   .c_str());
    voice.def(py::init<py::handle, py::handle, py::handle, const py::kwargs&>(), py::arg("rate"),
              py::arg("channels") = 1, py::arg("profile") = py::none());
    voice.def("process", &TPyVoice::Process, py::arg("x"),
              "Filter the next samples: float32 or float64, shape (n,) or (n, channels). Returns a new\n"
              "array of the same shape and dtype, `latency` samples behind the input.");
    voice.def("reset", &TPyVoice::Reset, "Forget the stream: silence in the FIFO and the filter, as a new Voice.");
    // This and the three getters after it go through Read, so they wait for a running Process call
    // rather than look at the stream in the middle of it.
    voice.def_property_readonly(
        "latency", [](TPyVoice& v) { return v.Read([](TVoiceStream& s) { return s.Latency(); }); },
        "Samples between input and output: the FIFO's block plus the filter's delay with the current switches.");
    voice.def_property_readonly(
        "rate", [](TPyVoice& v) { return v.Read([](TVoiceStream& s) { return s.Core().SampleRate(); }); },
        "Samples per second.");
    voice.def_property_readonly(
        "channels", [](TPyVoice& v) { return v.Read([](TVoiceStream& s) { return s.Core().Channels(); }); },
        "Channels, each its own stream.");
    voice.def_property_readonly(
        "block", [](TPyVoice& v) { return v.Read([](TVoiceStream& s) { return s.Core().Block(); }); },
        "Samples per engine block (the FIFO's depth).");
    voice.def_property("profile", &TPyVoice::Profile, &TPyVoice::SetProfile,
                       "The voice profile last loaded, or None. Writing a path loads it over the settings.");
    for (const TSettingRow& row : SettingRows()) {
        // The accessors keep this pointer for as long as the class exists, so SettingRows must
        // return a table that is neither destroyed nor moved in the meantime.
        const TSettingRow* r = &row;
        // Gives each row of the table an attribute of the same name as its keyword. Adding a row
        // is enough to extend the keyword help, SETTINGS and the attributes of Voice together.
        voice.def_property(
            row.Name, [r](TPyVoice& v) { return v.Get(*r); }, [r](TPyVoice& v, py::handle x) { v.Set(*r, x); },
            row.Doc);
    }
}
