// Containers whose headers state their sizes in 32 bits hold at most 4 GiB. A run that would
// outgrow one is refused before it starts, and a file that outgrows one anyway (an input that
// holds more than its header claims) fails instead of wrapping its sizes around.
#pragma once

#include <cstdint>
#include <string>

// The largest file a libsndfile format can hold, or 0 for no limit that matters (W64, RF64,
// CAF, FLAC, Ogg, MPEG, raw). WAVE of PCM or float samples is written as RF64 when it outgrows
// RIFF, so it has none either (AOwnWavWriter).
uint64_t ContainerByteLimit(int AFormat, bool AOwnWavWriter);

// About how many bytes AFrames frames of AChannels channels take in AFormat.
uint64_t EstimatedBytes(int AFormat, int AChannels, int64_t AFrames);

// Raises ECliError (Output) when AFrames frames cannot fit APath's container, naming the limit
// and containers that can hold them.
void CheckContainerHolds(const std::string& APath, int AFormat, bool AOwnWavWriter, int AChannels, int64_t AFrames);
