/*
 * Writes a WAVE file front to back into a byte sink. The constructor sends a provisional header,
 * the Write methods append little-endian samples through Put, which counts them in FDataBytes, and
 * Finish pads the data and, where the sink can seek, overwrites the header with the true sizes.
 * Both headers have the same length, because their chunks depend only on the encoding and the
 * channel count, so the rewrite leaves the samples alone. Finish belongs after the last write.
 */
#include "hosts/cli/WavWriter.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hosts/cli/OutputFile.h"

namespace {

constexpr uint16_t TagPcm = 0x0001;
constexpr uint16_t TagFloat = 0x0003;
constexpr uint16_t TagExtensible = 0xFFFE;
constexpr uint32_t Unknown = 0xFFFFFFFFu;  // RF64's "see ds64"
// What a stream's header states before its length is known: the value sox writes to pipes and
// takes as "read to the end"; libsndfile reads on to the end of the data as well.
constexpr uint32_t Streaming = 0x7FFFF000u;
constexpr uint32_t Ds64Size = 28;  // riff, data and sample counts (8 bytes each), table length (4)
// The GUID of KSDATAFORMAT_SUBTYPE_PCM, as it is stored.
constexpr uint8_t SubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Shifting puts the lowest byte first whatever the host's byte order: 0x1234 goes out as 34 12.
void Put16(std::vector<uint8_t>& AOut, uint16_t AValue) {
    AOut.push_back(uint8_t(AValue));
    AOut.push_back(uint8_t(AValue >> 8));
}
void Put32(std::vector<uint8_t>& AOut, uint32_t AValue) {
    for (int i = 0; i < 4; ++i) AOut.push_back(uint8_t(AValue >> (8 * i)));
}
void Put64(std::vector<uint8_t>& AOut, uint64_t AValue) {
    for (int i = 0; i < 8; ++i) AOut.push_back(uint8_t(AValue >> (8 * i)));
}
void PutId(std::vector<uint8_t>& AOut, const char* AId) { AOut.insert(AOut.end(), AId, AId + 4); }

// 0 stands for an encoding the writer does not take. Handles has to be true before a writer is
// built, because Header divides by the bytes per frame.
int BytesOf(int ASubtype) {
    switch (ASubtype) {
    case SF_FORMAT_PCM_U8: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 0;
    }
}

// Speaker positions for an extensible header: front centre for mono, else the first positions
// in their standard order; beyond the 18 defined positions none is claimed.
uint32_t ChannelMask(int AChannels) {
    if (AChannels == 1) return 0x4;
    // Two channels give (1 << 2) - 1 = 0x3, front left and right; six give 0x3F.
    return AChannels <= 18 ? (uint32_t(1) << AChannels) - 1 : 0;
}

}  // namespace

bool TWavWriter::Handles(int ASubtype) noexcept { return BytesOf(ASubtype) > 0; }

// FExtensible is worked out from FFloat and FBytes, so those two must stay declared before it in
// the class.
TWavWriter::TWavWriter(TByteSink& ASink, int ASubtype, int AChannels, int ASampleRate, uint64_t ARiffLimit)
    : FSink(ASink), FSubtype(ASubtype), FChannels(AChannels), FSampleRate(ASampleRate), FBytes(BytesOf(ASubtype)),
      FFloat(ASubtype == SF_FORMAT_FLOAT || ASubtype == SF_FORMAT_DOUBLE),
      FExtensible(!FFloat && (FBytes > 2 || AChannels > 2)), FRiffLimit(ARiffLimit) {
    const std::vector<uint8_t> header = Header(false);
    FSink.Write(header.data(), header.size());
}

std::vector<uint8_t> TWavWriter::Header(bool AFinal) const {
    const uint64_t frames = FDataBytes / uint64_t(FBytes * FChannels);
    const uint32_t fmtSize = FExtensible ? 40 : FFloat ? 18 : 16;
    // The RIFF head, the ds64 or JUNK chunk, fmt, fact for floats, and the head of the data chunk:
    // 12 + 36 + 24 + 8 = 80 bytes for plain PCM. It must match what is put below.
    const uint64_t headerBytes = 12 + (8 + Ds64Size) + (8 + fmtSize) + (FFloat ? 12 : 0) + 8;
    // The RIFF size leaves out its own first 8 bytes but counts the pad byte: 3 bytes of plain PCM
    // data give 80 - 8 + 3 + 1 = 76.
    const uint64_t riffBytes = headerBytes - 8 + FDataBytes + (FDataBytes & 1);
    const bool rf64 = AFinal && (riffBytes > FRiffLimit || FDataBytes > FRiffLimit);
    // In RF64 both 32-bit sizes become Unknown and the true ones stand in ds64, even if only one
    // of them is over the limit.
    auto fits = [&](uint64_t AValue) { return !AFinal ? Streaming : !rf64 ? uint32_t(AValue) : Unknown; };

    std::vector<uint8_t> h;
    PutId(h, rf64 ? "RF64" : "RIFF");
    Put32(h, fits(riffBytes));
    PutId(h, "WAVE");
    PutId(h, rf64 ? "ds64" : "JUNK");
    Put32(h, Ds64Size);
    Put64(h, rf64 ? riffBytes : 0);
    Put64(h, rf64 ? FDataBytes : 0);
    Put64(h, rf64 ? frames : 0);
    Put32(h, 0);

    PutId(h, "fmt ");
    Put32(h, fmtSize);
    Put16(h, FExtensible ? TagExtensible : FFloat ? TagFloat : TagPcm);
    Put16(h, uint16_t(FChannels));
    Put32(h, uint32_t(FSampleRate));
    Put32(h, uint32_t(FSampleRate) * uint32_t(FBytes * FChannels));
    Put16(h, uint16_t(FBytes * FChannels));
    Put16(h, uint16_t(8 * FBytes));
    if (FFloat) Put16(h, 0);
    if (FExtensible) {
        // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of GUID.
        Put16(h, 22);
        Put16(h, uint16_t(8 * FBytes));  // every bit is valid
        Put32(h, ChannelMask(FChannels));
        h.insert(h.end(), std::begin(SubtypePcm), std::end(SubtypePcm));
    }
    if (FFloat) {
        PutId(h, "fact");
        Put32(h, 4);
        // The frame count is known only in the final header; in RF64 the 64-bit count in ds64
        // takes its place.
        Put32(h, AFinal && !rf64 && frames <= Unknown ? uint32_t(frames) : Unknown);
    }
    PutId(h, "data");
    Put32(h, fits(FDataBytes));
    return h;
}

void TWavWriter::Put(const void* AData, size_t ASize) {
    FSink.Write(AData, ASize);
    FDataBytes += ASize;
}

void TWavWriter::WriteShorts(const int16_t* AData, int64_t AFrames) {
    const size_t n = size_t(AFrames) * size_t(FChannels);
    // Here the samples already lie in memory as the file wants them, so they go out without a copy
    // in FBuffer.
    if constexpr (std::endian::native == std::endian::little) {
        Put(AData, n * 2);
    } else {
        FBuffer.resize(n * 2);
        for (size_t i = 0; i < n; ++i) {
            FBuffer[2 * i] = uint8_t(uint16_t(AData[i]));
            FBuffer[2 * i + 1] = uint8_t(uint16_t(AData[i]) >> 8);
        }
        Put(FBuffer.data(), FBuffer.size());
    }
}

void TWavWriter::WriteFloats(const float* AData, int64_t AFrames) {
    const size_t n = size_t(AFrames) * size_t(FChannels);
    if constexpr (std::endian::native == std::endian::little) {
        Put(AData, n * 4);
    } else {
        FBuffer.resize(n * 4);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t bits = std::bit_cast<uint32_t>(AData[i]);
            for (int k = 0; k < 4; ++k) FBuffer[4 * i + k] = uint8_t(bits >> (8 * k));
        }
        Put(FBuffer.data(), FBuffer.size());
    }
}

void TWavWriter::WriteDoubles(const double* AData, int64_t AFrames) {
    const size_t n = size_t(AFrames) * size_t(FChannels);
    FBuffer.resize(n * size_t(FBytes));
    uint8_t* out = FBuffer.data();
    for (size_t i = 0; i < n; ++i) {
        uint64_t bits;
        if (FSubtype == SF_FORMAT_DOUBLE) {
            bits = std::bit_cast<uint64_t>(AData[i]);
        } else if (FSubtype == SF_FORMAT_FLOAT) {
            bits = std::bit_cast<uint32_t>(float(AData[i]));
        } else {
            // Integer steps: the value is already on them, so the product is a whole number;
            // clipping keeps a full-scale +1.0 from wrapping around.
            const double steps = double(int64_t(1) << (8 * FBytes - 1));
            // For 16 bits steps is 32768: 0.5 gives 16384, and 1.0 gives 32768, which is clipped
            // to 32767.
            const double k = std::clamp(std::nearbyint(AData[i] * steps), -steps, steps - 1.0);
            int64_t v = int64_t(k);
            if (FSubtype == SF_FORMAT_PCM_U8) v += 128;  // 8-bit WAVE is unsigned
            bits = uint64_t(v);
        }
        // The low FBytes bytes of the two's complement value, lowest first: -2 in 24 bits goes out
        // as FE FF FF.
        for (int k = 0; k < FBytes; ++k) *out++ = uint8_t(bits >> (8 * k));
    }
    Put(FBuffer.data(), FBuffer.size());
}

void TWavWriter::Finish() {
    // RIFF chunks start on even offsets. The pad byte bypasses Put, so the data size leaves it out
    // while the RIFF size counts it.
    if (FDataBytes & 1) {
        const uint8_t pad = 0;
        FSink.Write(&pad, 1);
    }
    // A pipe keeps the streaming sizes of the first header, and IsRf64 stays false.
    if (!FSink.Seekable()) return;
    const std::vector<uint8_t> header = Header(true);
    FRf64 = std::memcmp(header.data(), "RF64", 4) == 0;
    if (FSink.Seek(0, SEEK_SET) == 0) FSink.Write(header.data(), header.size());
}
