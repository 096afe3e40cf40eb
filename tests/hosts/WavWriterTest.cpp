// WAVE headers as the format asks for them, RF64 past the RIFF sizes, and the containers that
// are refused up front because they cannot hold a recording's length.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "TestAudio.h"
#include "hosts/cli/CliError.h"
#include "hosts/cli/ContainerLimits.h"
#include "hosts/cli/OutputFile.h"
#include "hosts/cli/WavWriter.h"

namespace fs = std::filesystem;
using testaudio::ReadSound;
using testaudio::TSound;

namespace {

// Builds recordings whose samples are known in advance, sends them through TWavWriter and
// TAtomicFile into a temporary folder, and judges the result twice: by raw bytes at fixed header
// offsets, and by what independent readers (libsndfile, sox, ffprobe) get back. The size limit is
// a parameter of the writer, so a few kilobytes are enough to drive it from RIFF into RF64. The
// container check is tested apart from this fixture, on names, formats and frame counts alone,
// without writing a recording.
class WavWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder.
        // Tests within one process share the name, which works because TearDown removes the folder
        // before the next SetUp.
        FDir = fs::temp_directory_path() / ("sonvar-wav-" + std::to_string(getpid()));
        fs::create_directories(FDir);
    }
    void TearDown() override { fs::remove_all(FDir); }
    std::string Path(const std::string& AName) const { return (FDir / AName).string(); }
    fs::path FDir;
};

// A file that cannot be opened gives an empty vector, not an error, so a caller checks the size
// before it indexes.
std::vector<uint8_t> Bytes(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Little-endian, with no bounds check: AAt + 3 must lie inside the vector. Each byte is widened to
// uint32_t before its shift, because a plain byte promotes to signed int and 0xFF << 24 does not
// fit there.
uint32_t U32(const std::vector<uint8_t>& AB, size_t AAt) {
    return uint32_t(AB[AAt]) | uint32_t(AB[AAt + 1]) << 8 | uint32_t(AB[AAt + 2]) << 16 | uint32_t(AB[AAt + 3]) << 24;
}
uint16_t U16(const std::vector<uint8_t>& AB, size_t AAt) { return uint16_t(AB[AAt] | AB[AAt + 1] << 8); }

// Samples on every encoding's steps, so that each reads back exactly: k / 128 for k in -128..127,
// spread over the channels and frames.
std::vector<double> Ramp(int AChannels, int64_t AFrames) {
    // Interleaved: value i belongs to channel i % AChannels, so swapped channels or a shifted
    // frame show up as different numbers. The cast to int comes before the subtraction, since an
    // unsigned i % 256 would wrap below 128. Index 0 gives -1.0, 128 gives 0.0 and 255 gives
    // 127/128, so +1.0, which integer encodings cannot hold, never occurs.
    std::vector<double> v(size_t(AChannels * AFrames));
    for (size_t i = 0; i < v.size(); ++i) v[i] = double(int(i % 256) - 128) / 128.0;
    return v;
}

// ALimit is the file size up to which the writer may stay with RIFF. Finish must precede Commit,
// and IsRf64 is asked last, when all the data has been through the writer.
void Write(const std::string& APath, int ASubtype, int AChannels, int64_t AFrames, uint64_t ALimit,
           bool* ARf64 = nullptr) {
    TAtomicFile file(APath);
    TWavWriter wav(file, ASubtype, AChannels, 16000, ALimit);
    const std::vector<double> samples = Ramp(AChannels, AFrames);
    // In two calls, so the data is not written in one piece.
    const int64_t half = AFrames / 2;
    wav.WriteDoubles(samples.data(), half);
    // The offset counts samples, not frames: 2000 frames of 4 channels split at frame 1000, which
    // is sample 4000. An odd count leaves the extra frame to this call, 500 and then 501 for 1001.
    wav.WriteDoubles(samples.data() + half * AChannels, AFrames - half);
    wav.Finish();
    file.Commit();
    if (ARf64) *ARf64 = wav.IsRf64();
}

}  // namespace

TEST_F(WavWriter, HeadersReadBackExactlyAndWithoutWarnings) {
    struct Case {
        int Subtype, Channels;
        uint16_t Tag;
        uint32_t FmtSize;
        int ReadFormat;  // as libsndfile reports the file
    };
    // Integer PCM keeps the plain tag up to two channels and 16 bits; more of either calls for the
    // extensible tag 0xFFFE with its 40-byte chunk. Float keeps tag 3 even with four channels, and
    // its 18 bytes are the basic 16 plus a two-byte extension length.
    const Case cases[] = {
        {SF_FORMAT_PCM_16, 1, 0x0001, 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {SF_FORMAT_PCM_16, 2, 0x0001, 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {SF_FORMAT_PCM_U8, 1, 0x0001, 16, SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {SF_FORMAT_PCM_16, 6, 0xFFFE, 40, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
        {SF_FORMAT_PCM_24, 1, 0xFFFE, 40, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {SF_FORMAT_PCM_24, 8, 0xFFFE, 40, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {SF_FORMAT_PCM_32, 2, 0xFFFE, 40, SF_FORMAT_WAVEX | SF_FORMAT_PCM_32},
        {SF_FORMAT_FLOAT, 1, 0x0003, 18, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {SF_FORMAT_FLOAT, 4, 0x0003, 18, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {SF_FORMAT_DOUBLE, 2, 0x0003, 18, SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "subtype 0x" << std::hex << c.Subtype << std::dec << ", " << c.Channels
                                        << " ch");
        const std::string path = Path("t.wav");
        const int64_t frames = 1001;  // odd, so 8-bit mono data needs its pad byte
        // Starts at the opposite of what is expected, so the check fails if Write leaves it
        // untouched.
        bool rf64 = true;
        Write(path, c.Subtype, c.Channels, frames, 0xFFFFFFFFu, &rf64);
        EXPECT_FALSE(rf64);
        const std::vector<uint8_t> b = Bytes(path);
        ASSERT_GT(b.size(), 80u);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        // The RIFF size leaves out the first 8 bytes, the tag and the size field itself: a file of
        // 2082 bytes must say 2074.
        EXPECT_EQ(U32(b, 4), b.size() - 8);
        EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "JUNK");
        EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 52), "fmt ");
        EXPECT_EQ(U32(b, 52), c.FmtSize);
        EXPECT_EQ(U16(b, 56), c.Tag);
        EXPECT_EQ(b.size() % 2, 0u);

        const TSound s = ReadSound(path);
        EXPECT_EQ(s.Format, c.ReadFormat);
        ASSERT_EQ(s.Channels, c.Channels);
        ASSERT_EQ(s.Frames(), frames);
        EXPECT_EQ(s.Samples, Ramp(c.Channels, frames));

        // sox reads it without a word, and sees every sample.
        testcmd::TResult r = testcmd::Run("sox " + testcmd::Quote(path) + " -n");
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_EQ(r.Output, "");
        r = testcmd::Run("soxi -s " + testcmd::Quote(path));
        EXPECT_EQ(r.Output, std::to_string(frames) + "\n");
    }
}

// The RIFF limit lowered to 1000 bytes stands for 4 GiB: the same writer turns the file into
// RF64 once its data outgrows it, and readers then see every frame.
TEST_F(WavWriter, OutgrowingRiffGivesRf64) {
    for (int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24}) {
        SCOPED_TRACE(subtype);
        const std::string path = Path("big.wav");
        bool rf64 = false;
        Write(path, subtype, 4, 2000, 1000, &rf64);
        EXPECT_TRUE(rf64);
        const std::vector<uint8_t> b = Bytes(path);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RF64");
        // In RF64 this 32-bit field is only a marker; the real size stands in the ds64 chunk. That
        // chunk is expected at offset 12, just where the RIFF files carry JUNK, so the space is
        // there before the writer knows which form it needs.
        EXPECT_EQ(U32(b, 4), 0xFFFFFFFFu);
        EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "ds64");
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
        EXPECT_EQ(info.frames, 2000);
        std::vector<double> back(size_t(4 * 2000));
        EXPECT_EQ(sf_readf_double(f, back.data(), 2000), 2000);
        sf_close(f);
        EXPECT_EQ(back, Ramp(4, 2000));
        testcmd::TResult r = testcmd::Run("ffprobe -v error -count_frames -select_streams a:0 -show_entries "
                                          "stream=duration_ts -of csv=p=0 " + testcmd::Quote(path));
        EXPECT_EQ(r.Output, "2000\n") << r.Output;
    }
    // Just below the limit it stays RIFF.
    bool rf64 = true;
    // 400 mono frames of 16 bits are 800 bytes of data, which leaves 200 of the 1000 for the
    // headers.
    Write(Path("small.wav"), SF_FORMAT_PCM_16, 1, 400, 1000, &rf64);
    EXPECT_FALSE(rf64);
}

TEST(ContainerLimits, RecordingsTooLongForAContainerAreRefusedUpFront) {
    // Two hours of four 48 kHz channels of float: 5.5 GB.
    const int64_t twoHours = int64_t(2) * 3600 * 48000;
    struct Case {
        const char* Out;
        int Format, Channels;
        int64_t Frames;
        bool Refused;
    };
    const Case cases[] = {
        {"out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 4, twoHours, false},     // RF64 past 4 GiB
        {"out.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 4, twoHours, false},  // 4 bits: 0.7 GB
        {"out.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 16, twoHours, true},       // libsndfile's RIFF: 5.5 GB
        {"out.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, 4, twoHours, false},
        {"out.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 4, twoHours, false},
        {"out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 4, twoHours, false},
        {"out.rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 4, twoHours, false},
        {"out.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 4, twoHours, true},
        {"out.au", SF_FORMAT_AU | SF_FORMAT_FLOAT, 4, twoHours, true},
        {"out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, twoHours / 2, false},  // 1.4 GB
        {"out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, (int64_t(1) << 31) - (1 << 20), false},  // room for a header
        {"out.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, int64_t(1) << 31, true},                 // exactly 4 GiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Out << ", " << c.Channels << " ch, " << c.Frames << " frames");
        // Float and A-law WAV both come to 5.5 GB here, yet only A-law is refused, so the
        // container alone does not decide. The encoding is looked at only for WAV: float in W64 or
        // CAF is not the writer's own.
        const bool own = (c.Format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV &&
                         TWavWriter::Handles(c.Format & SF_FORMAT_SUBMASK);
        if (!c.Refused) {
            EXPECT_NO_THROW(CheckContainerHolds(c.Out, c.Format, own, c.Channels, c.Frames));
            continue;
        }
        try {
            CheckContainerHolds(c.Out, c.Format, own, c.Channels, c.Frames);
            ADD_FAILURE() << "accepted";
        } catch (const ECliError& e) {
            EXPECT_EQ(e.ExitStatus(), 4);
            EXPECT_NE(std::string(e.what()).find("holds at most 4 GiB"), std::string::npos) << e.what();
        }
    }
}
