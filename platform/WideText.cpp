/*
 * Walks text one code point at a time in either direction: UTF-16 units are paired and re-encoded
 * through Convert and AppendUtf8, while UTF-8 bytes are decoded in the loop of Utf8ToUtf16.
 * Convert also reports whether it had to substitute anything, which Utf16ToUtf8 ignores and
 * TryUtf16ToUtf8 turns into a refusal. No state is kept between calls.
 */
#include "platform/WideText.h"

#include <cstdint>

namespace {

constexpr char16_t kReplacement = u'\xFFFD';

void AppendUtf8(std::string& AOut, uint32_t c) {
    if (c < 0x80) {
        AOut.push_back(char(c));
    } else if (c < 0x800) {
        AOut.push_back(char(0xC0 | (c >> 6)));
        AOut.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        AOut.push_back(char(0xE0 | (c >> 12)));
        AOut.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        AOut.push_back(char(0x80 | (c & 0x3F)));
    } else {
        AOut.push_back(char(0xF0 | (c >> 18)));
        AOut.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        AOut.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        AOut.push_back(char(0x80 | (c & 0x3F)));
    }
}

// Converts, replacing unpaired surrogates; reports whether any was replaced.
bool Convert(std::u16string_view AText, std::string& AOut) {
    bool clean = true;
    for (size_t i = 0; i < AText.size(); ++i) {
        uint32_t c = AText[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 && AText[i + 1] <= 0xDFFF) {
            // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra
            // step of i skips the low half just used.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(AText[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
            clean = false;
        }
        AppendUtf8(AOut, c);
    }
    return clean;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view AText) {
    std::u16string out;
    out.reserve(AText.size());
    const auto* p = reinterpret_cast<const unsigned char*>(AText.data());
    const auto* end = p + AText.size();
    while (p < end) {
        uint32_t c = *p++;
        // The lead byte tells how many continuation bytes follow, -1 when it cannot lead. For 0xE2
        // that is 2, the mask 0x3F >> 2 keeps 0x2, and 0x82 0xAC then bring c to 0x20AC.
        const int more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        if (more < 0) {
            out.push_back(kReplacement);
            continue;
        }
        if (more > 0) c &= 0x3Fu >> more;
        bool ok = true;
        for (int i = 0; i < more; ++i) {
            // The byte that breaks a sequence is not consumed, so it starts the next round: 0xC3
            // 0x41 gives U+FFFD and then "A".
            if (p >= end || (*p & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (*p++ & 0x3F);
        }
        if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(kReplacement);
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view AText) {
    std::string out;
    Convert(AText, out);
    return out;
}

std::string Utf16ToUtf8(const char16_t* AText) {
    return AText ? Utf16ToUtf8(std::u16string_view(AText)) : std::string();
}

bool TryUtf16ToUtf8(std::u16string_view AText, std::string& AOut) {
    AOut.clear();
    if (Convert(AText, AOut)) return true;
    AOut.clear();
    return false;
}
