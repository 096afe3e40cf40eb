// WAVE files of integer PCM and IEEE float samples, written by us rather than by libsndfile for
// two reasons: past 4 GiB the file becomes RF64 (EBU Tech 3306) instead of wrapping its 32-bit
// RIFF sizes, and every header is the form the format asks for:
// - integer PCM of more than 16 bits or more than two channels: WAVE_FORMAT_EXTENSIBLE;
// - IEEE float: the 18-byte fmt chunk with its cbSize, and a fact chunk (a 16-byte fmt chunk
//   for a non-PCM tag is what sox warns about);
// - other integer PCM: the plain 16-byte PCM fmt chunk.
// A 28-byte JUNK chunk after "WAVE" holds the place of RF64's ds64 chunk, so a file that
// outgrows RIFF is turned into RF64 by rewriting its header alone. On a sink that cannot seek
// (a pipe), the sizes stay at 0x7FFFF000, which sox and libsndfile take as "read to the end".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class TByteSink;

class TWavWriter {
public:
    // The libsndfile sample encodings this writer takes.
    static bool Handles(int ASubtype) noexcept;

    // ARiffLimit is the largest RIFF or data size a plain WAVE file may state; only tests lower it.
    TWavWriter(TByteSink& ASink, int ASubtype, int AChannels, int ASampleRate, uint64_t ARiffLimit = 0xFFFFFFFFu);

    // Interleaved frames. Shorts only for 16-bit PCM and floats only for float files; doubles
    // (on [-1, 1], already on an integer encoding's steps) for every encoding. A failed write is
    // kept by the sink.
    void WriteShorts(const int16_t* AData, int64_t AFrames);
    void WriteFloats(const float* AData, int64_t AFrames);
    void WriteDoubles(const double* AData, int64_t AFrames);

    // Pads the data to an even length and writes the final sizes (RF64 when they outgrow RIFF).
    void Finish();

    bool IsRf64() const noexcept { return FRf64; }

private:
    std::vector<uint8_t> Header(bool AFinal) const;
    void Put(const void* AData, size_t ASize);

    TByteSink& FSink;
    int FSubtype;
    int FChannels;
    int FSampleRate;
    int FBytes;          // bytes per sample
    bool FFloat;
    bool FExtensible;
    uint64_t FRiffLimit;
    uint64_t FDataBytes = 0;
    bool FRf64 = false;
    std::vector<uint8_t> FBuffer;
};
