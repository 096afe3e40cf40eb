/*
 * Refuses an output whose estimated size passes what its container can state. CheckContainerHolds
 * takes the limit from ContainerByteLimit, where 0 means none, and compares it with EstimatedBytes
 * plus room for headers. Container and encoding are separate bit fields of one libsndfile format
 * number, so each is masked out where it is needed.
 */
#include "hosts/cli/ContainerLimits.h"

#include <sndfile.h>

#include <cstdio>

#include "hosts/cli/CliError.h"

namespace {

// Room left for a header and its chunks below the 32-bit sizes.
constexpr uint64_t HeaderRoom = 1u << 20;

// Bits per sample of an encoding; compressed ones by their rate.
double BitsPerSample(int ASubtype) {
    switch (ASubtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 8;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_DWVW_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_VOX_ADPCM:
    case SF_FORMAT_G721_32: return 4;
    case SF_FORMAT_G723_24: return 3;
    case SF_FORMAT_G723_40: return 5;
    // A GSM 6.10 frame packs 160 samples into 33 bytes: 264 / 160 = 1.65 bits.
    case SF_FORMAT_GSM610: return 1.65;
    case SF_FORMAT_DWVW_12: return 12;
    // Right for 16-bit PCM; an encoding not listed above is reckoned at the same rate.
    default: return 16;
    }
}

std::string Gigabytes(uint64_t ABytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", double(ABytes) / 1e9);
    return text;
}

}  // namespace

uint64_t ContainerByteLimit(int AFormat, bool AOwnWavWriter) {
    switch (AFormat & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64:
    case SF_FORMAT_CAF:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_MPEG:
    case SF_FORMAT_RAW: return 0;
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
        if (AOwnWavWriter) return 0;
        [[fallthrough]];
    // A container not listed above is taken to have 32-bit sizes.
    default: return 0xFFFFFFFFu;
    }
}

uint64_t EstimatedBytes(int AFormat, int AChannels, int64_t AFrames) {
    // 48000 stereo frames of 24-bit PCM give 48000 * 2 * 24 / 8 = 288000 bytes. Working in double
    // keeps long files from overflowing an integer product.
    return uint64_t(double(AFrames) * AChannels * BitsPerSample(AFormat & SF_FORMAT_SUBMASK) / 8.0);
}

void CheckContainerHolds(const std::string& APath, int AFormat, bool AOwnWavWriter, int AChannels, int64_t AFrames) {
    const uint64_t limit = ContainerByteLimit(AFormat, AOwnWavWriter);
    if (limit == 0 || AFrames <= 0) return;
    const uint64_t bytes = EstimatedBytes(AFormat, AChannels, AFrames);
    if (bytes + HeaderRoom <= limit) return;
    throw ECliError(TCliFailure::Output, "output '" + APath + "' would need about " + Gigabytes(bytes) +
                                             ", and its format holds at most 4 GiB; write .wav (RF64 past 4 GiB), "
                                             ".w64, .caf or .flac instead");
}
