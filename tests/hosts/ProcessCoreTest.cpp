// The process loop without engine or module: a processor that only delays its stream by the
// filter delay must give OUT == IN, sample for sample and at IN's length.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "TestAudio.h"
#include "hosts/cli/CliError.h"
#include "hosts/cli/ProcessCommand.h"

namespace fs = std::filesystem;
using namespace testaudio;

namespace {

// Delays its stream by ADelay samples; the block size it is configured with is the contract.
class TDelayProcessor : public TStreamProcessor {
public:
    explicit TDelayProcessor(int32_t ADelay) : FLine(size_t(ADelay), 0.0f) {}
    void Configure(int32_t, int32_t ABlockSize, const std::string&) override { FBlock = ABlockSize; }
    void ProcessBlock(float* AData) override {
        for (int32_t i = 0; i < FBlock; ++i) {
            FLine.push_back(AData[i]);
            AData[i] = FLine.front();
            FLine.pop_front();
        }
    }

private:
    std::deque<float> FLine;
    int32_t FBlock = 0;
};

class ProcessCore : public ::testing::Test {
protected:
    void SetUp() override {
        FDir = fs::temp_directory_path() / ("sonvar-core-" + std::to_string(getpid()));
        fs::create_directories(FDir);
    }
    void TearDown() override { fs::remove_all(FDir); }
    std::string Path(const std::string& AName) const { return (FDir / AName).string(); }
    fs::path FDir;
};

std::string WriteProfile(const std::string& APath, const std::string& AText) {
    std::ofstream(APath) << AText;
    return APath;
}

}  // namespace

TEST_F(ProcessCore, DelayIsRemovedAndLengthKept) {
    struct Case {
        int Rate, Channels, Format, Block;
        const char* Profile;  // nullptr: none
        TKernelSizing Kernels;
        int32_t Delay;
    };
    constexpr TKernelSizing Fixed = TKernelSizing::Fixed, Scaled = TKernelSizing::Scaled;
    const char* const dynamics = "[Clipper]\nEnabled=1\n[Equalizer]\nEnabled=0\n";
    const Case cases[] = {
        {8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 4096, nullptr, Fixed, 384},
        {8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 4096, nullptr, Scaled, 384},  // below 12 kHz: the defaults
        {12000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, nullptr, Fixed, 384},
        {16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 100, dynamics, Fixed, 512},
        // 341 and 683 taps at 16 kHz: 170 + 341, and the second band-pass's 170.
        {16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 100, dynamics, Scaled, 681},
        {48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 333, "[Equalizer]\nEnabled=0\n", Scaled, 0},
        {48000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, AutoBlockSize, nullptr, Scaled, 1536},
        {16000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 384, "[Clipper]\nEnabled=0\n", Fixed, 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Rate << " Hz, " << c.Channels << " ch, block " << c.Block << ", "
                                        << KernelSizingName(c.Kernels) << " kernels");
        TSound in = VoiceWithHum(c.Rate, c.Channels, 0.37, c.Format);
        const bool flac = (c.Format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
        TProcessOptions o;
        o.Input = Path(flac ? "in.flac" : "in.wav");
        o.Output = Path(flac ? "out.flac" : "out.wav");
        o.Profile = c.Profile ? WriteProfile(Path("p.ini"), c.Profile) : "";
        o.BlockSize = c.Block;
        o.Kernels = c.Kernels;
        o.Progress = false;
        WriteSound(o.Input, in);
        ASSERT_EQ(StreamDelay(o.Profile, KernelLengthsFor(c.Rate, c.Kernels)), c.Delay);
        RunProcess(o, [&] { return std::make_unique<TDelayProcessor>(c.Delay); });
        TSound out = ReadSound(o.Output);
        EXPECT_EQ(out.Format, in.Format);
        ASSERT_EQ(out.Frames(), in.Frames());
        TSound ref = ReadSound(o.Input);  // as quantised in the file
        for (size_t i = 0; i < ref.Samples.size(); ++i)
            ASSERT_EQ(out.Samples[i], ref.Samples[i]) << "sample " << i;
    }
}

TEST_F(ProcessCore, KeepDelayGivesTheWholeStream) {
    TSound in = VoiceWithHum(16000, 2, 0.25, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    TProcessOptions o;
    o.Input = Path("in.wav");
    o.Output = Path("out.wav");
    o.BlockSize = 128;
    o.Kernels = TKernelSizing::Fixed;
    o.KeepDelay = true;
    o.Progress = false;
    WriteSound(o.Input, in);
    RunProcess(o, [] { return std::make_unique<TDelayProcessor>(384); });
    TSound out = ReadSound(o.Output);
    ASSERT_EQ(out.Frames(), in.Frames() + 384);
    for (int64_t n = 0; n < out.Frames(); ++n)
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(out.At(n, c), n < 384 ? 0.0 : double(float(in.At(n - 384, c))))
                << "frame " << n;
}

TEST_F(ProcessCore, FloatOptionAndClippingOfIntegerOutput) {
    // A float input beyond full scale written as 16-bit must clip, not wrap around.
    TSound in;
    in.SampleRate = 8000;
    in.Channels = 1;
    in.Format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    for (int i = 0; i < 1000; ++i) in.Samples.push_back(i % 2 ? 1.7 : -1.7);
    WriteSound(Path("in.wav"), in);
    TProcessOptions o;
    o.Input = Path("in.wav");
    o.Output = Path("out16.wav");
    o.Progress = false;
    // Pass-through profile: no delay.
    o.Profile = WriteProfile(Path("p.ini"), "[Equalizer]\nEnabled=0\n");
    RunProcess(o, [] { return std::make_unique<TDelayProcessor>(0); });
    TSound out = ReadSound(o.Output);
    EXPECT_EQ(out.Format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    WriteSound(Path("in16.wav"), VoiceWithHum(8000, 1, 0.1, info.format));
    o.Input = Path("in16.wav");
    o.Output = Path("outf.wav");
    o.Float = true;
    RunProcess(o, [] { return std::make_unique<TDelayProcessor>(0); });
    EXPECT_EQ(ReadSound(o.Output).Format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    // Gain of 2 through a scaling processor, to 16 bit: every sample ends at +-full scale.
    struct TDouble : TStreamProcessor {
        int32_t B = 0;
        void Configure(int32_t, int32_t ABlock, const std::string&) override { B = ABlock; }
        void ProcessBlock(float* AData) override {
            for (int32_t i = 0; i < B; ++i) AData[i] = float(double(AData[i]) * 2.0);
        }
    };
    in.Format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    in.Samples.assign(1000, 0.0);
    for (int i = 0; i < 1000; ++i) in.Samples[size_t(i)] = i % 2 ? 0.9 : -0.9;
    WriteSound(Path("loud.wav"), in);
    o.Input = Path("loud.wav");
    o.Output = Path("clipped.wav");
    o.Float = false;
    RunProcess(o, [] { return std::make_unique<TDouble>(); });
    TSound clipped = ReadSound(o.Output);
    for (int i = 0; i < 1000; ++i) ASSERT_GT(std::abs(clipped.Samples[size_t(i)]), 0.999) << i;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(clipped.Samples[size_t(i)] > 0, i % 2 == 1) << i;
}

// An engine failure names the channel it happened on: here only the channel that carries a
// signal (channel 1) fails, on its third block.
TEST_F(ProcessCore, FailureNamesItsChannelAndTime) {
    struct TFailsOnSignal : TStreamProcessor {
        int Blocks = 0;
        void Configure(int32_t, int32_t, const std::string&) override {}
        void ProcessBlock(float* AData) override {
            if (++Blocks == 3 && AData[0] != 0.0f) throw ECliError(TCliFailure::Engine, "block refused");
        }
    };
    TSound in;
    in.SampleRate = 8000;
    in.Channels = 2;
    in.Format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    for (int i = 0; i < 8000; ++i) in.Samples.insert(in.Samples.end(), {0.0, 0.25});
    WriteSound(Path("in.wav"), in);
    TProcessOptions o;
    o.Input = Path("in.wav");
    o.Output = Path("out.wav");
    o.BlockSize = 500;
    o.Progress = false;
    try {
        RunProcess(o, [] { return std::make_unique<TFailsOnSignal>(); });
        ADD_FAILURE() << "no failure";
    } catch (const ECliError& e) {
        EXPECT_NE(std::string(e.what()).find("(the block from frame 1000, channel 1, at 00:00:00.125"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(Path("out.wav")));
}

TEST_F(ProcessCore, FailureInTheMiddleLeavesNothing) {
    // One processor of the file fails, while configuring or at its third block; with several
    // channels it runs on a thread of its own and its failure reaches the caller all the same.
    struct TFailing : TStreamProcessor {
        bool Fails = false, InConfigure = false;
        int Blocks = 0;
        void Configure(int32_t, int32_t, const std::string&) override {
            if (Fails && InConfigure) throw ECliError(TCliFailure::Engine, "settings refused");
        }
        void ProcessBlock(float*) override {
            if (Fails && ++Blocks == 3) throw ECliError(TCliFailure::Engine, "block refused");
        }
    };
    struct Case {
        int Channels;
        bool InConfigure;
    };
    for (const Case& c : {Case{1, false}, Case{3, false}, Case{3, true}}) {
        SCOPED_TRACE(testing::Message() << c.Channels << " ch, failing in " << (c.InConfigure ? "Configure" : "a block"));
        WriteSound(Path("in.wav"), VoiceWithHum(8000, c.Channels, 1.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
        std::ofstream(Path("out.wav")) << "previous contents";
        TProcessOptions o;
        o.Input = Path("in.wav");
        o.Output = Path("out.wav");
        o.BlockSize = 1000;
        o.Progress = false;
        int made = 0;
        try {
            RunProcess(o, [&] {
                auto p = std::make_unique<TFailing>();
                p->Fails = made++ == c.Channels - 1;  // the last one made
                p->InConfigure = c.InConfigure;
                return p;
            });
            ADD_FAILURE() << "the failure did not reach the caller";
        } catch (const ECliError& e) {
            // Mid-stream, the message says where in the file: the third block starts at frame 2000, 0.25 s.
            // (Which channel's processor was made last depends on the threads.)
            const std::string what = e.what();
            if (c.InConfigure) {
                EXPECT_NE(what.find("settings refused"), std::string::npos) << what;
            } else {
                EXPECT_NE(what.find("block refused (the block from frame 2000, channel "), std::string::npos) << what;
                EXPECT_NE(what.find(", at 00:00:00.250, 1000 frames)"), std::string::npos) << what;
            }
        }
        // OUT keeps its old contents and no temporary file is left beside it.
        std::ifstream old(Path("out.wav"));
        std::string text((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "previous contents");
        int entries = 0;
        for (auto& e : fs::directory_iterator(FDir)) entries += e.is_regular_file();
        EXPECT_EQ(entries, 2);
    }
}
