// The command's profile warnings and its reading of libsndfile's log, on any bytes: no crash,
// no read past the input, and every warning names a line that exists.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hosts/cli/HeaderClaims.h"
#include "hosts/cli/ProfileLint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::string_view text(reinterpret_cast<const char*>(AData), ASize);
    size_t lines = 1;
    for (char c : text) lines += c == '\n' || c == '\r';
    for (int32_t rate : {0, 8000}) {
        for (const TProfileWarning& w : LintProfileText(text, rate))
            if (w.Line < 1 || size_t(w.Line) > lines) __builtin_trap();
    }
    ClaimedFramesInLog(text, 1000);
    return 0;
}
