// How long a sound file says it is. libsndfile trims a WAVE or AIFF header that claims more
// data than the file holds to what is there, and keeps the claim only in its log; the claim is
// what tells a cut-off recording from a short one.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string_view>

// The frames AFile's header claims: the claim found in libsndfile's log (AInfo.frames being
// what the file holds), else AInfo.frames itself.
int64_t ClaimedFrames(SNDFILE* AFile, const SF_INFO& AInfo);

// The same from the text of a log, for the forms it takes: a data chunk or size line
// "data : 32000 (should be 20000)" (bytes claimed and held; WAVE, AU), a fact chunk's
// "frames : 16000" (W64, float WAVE) and "Frame count read from 'COMM' chunk (16000)" (AIFF).
// The largest claim, or -1 when there is none.
int64_t ClaimedFramesInLog(std::string_view ALog, int64_t AFramesHeld);
