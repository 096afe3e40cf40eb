/*
 * Recovers the length a header claimed from the text of libsndfile's log. ClaimedFramesInLog tries
 * the known forms on each line and keeps the largest claim; ClaimedFrames fetches the log and
 * falls back on the frames held when no claim exceeds them.
 */
#include "hosts/cli/HeaderClaims.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The whole number that follows APrefix in ALog, or -1.
int64_t NumberAfter(std::string_view ALog, std::string_view APrefix, size_t& AAt) {
    AAt = ALog.find(APrefix);
    if (AAt == std::string_view::npos) return -1;
    // A view need not end in a zero, which strtoll requires, so the digits are copied; 24
    // characters hold any 64-bit number.
    const std::string rest(ALog.substr(AAt + APrefix.size(), 24));
    char* end = nullptr;
    const long long value = std::strtoll(rest.c_str(), &end, 10);
    return end == rest.c_str() ? -1 : int64_t(value);
}

}  // namespace

int64_t ClaimedFramesInLog(std::string_view ALog, int64_t AFramesHeld) {
    int64_t claim = -1;
    size_t at = 0;
    for (size_t from = 0; from < ALog.size(); from = at + 1) {
        at = ALog.find('\n', from);
        if (at == std::string_view::npos) at = ALog.size();
        std::string_view line = ALog.substr(from, at - from);
        // On a blank line the search gives npos, and the minimum then removes the whole line.
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        size_t local = 0;
        int64_t frames = NumberAfter(line, "Frame count read from 'COMM' chunk (", local);
        if (frames < 0 && line.rfind("frames : ", 0) == 0) frames = NumberAfter(line, "frames : ", local);  // fact
        // The ratio of bytes turns into frames without knowing the frame size: "data : 32000
        // (should be 20000)" with 5000 frames held gives 32000 * 5000 / 20000 = 8000.
        if (frames < 0 && (line.rfind("data", 0) == 0 || line.rfind("Data", 0) == 0)) {
            const size_t colon = line.find(": ");
            const int64_t claimed = colon == std::string_view::npos ? -1 : NumberAfter(line.substr(colon), ": ", local);
            const int64_t held = NumberAfter(line, "(should be ", local);
            // 0xFFFFFFFF is no claim: it is how a stream's header says "unknown".
            if (claimed > 0 && claimed != 0xFFFFFFFFll && held > 0 && AFramesHeld > 0)
                frames = int64_t(double(claimed) * double(AFramesHeld) / double(held));
        }
        claim = std::max(claim, frames);
    }
    return claim;
}

int64_t ClaimedFrames(SNDFILE* AFile, const SF_INFO& AInfo) {
    // Filled with zeros, so that an unwritten buffer reads as an empty log.
    std::vector<char> log(16384, '\0');
    sf_command(AFile, SFC_GET_LOG_INFO, log.data(), int(log.size()));
    const int64_t claimed = ClaimedFramesInLog(std::string_view(log.data()), AInfo.frames);
    return claimed > AInfo.frames ? claimed : AInfo.frames;
}
