/*
 * Converts GUIDs to and from braced hexadecimal text. Reading matches the text against a character
 * pattern, gathers 32 digit values and writes the fields only after the last character has passed;
 * one template serves narrow and wide text.
 */
#include "platform/GuidText.h"

#include <cstdio>

namespace {

template <class C>
int HexDigit(C c) {
    if (c >= C('0') && c <= C('9')) return int(c - C('0'));
    if (c >= C('a') && c <= C('f')) return int(c - C('a')) + 10;
    if (c >= C('A') && c <= C('F')) return int(c - C('A')) + 10;
    return -1;
}

template <class C>
bool Parse(std::basic_string_view<C> AText, GUID& AGuid) {
    static constexpr char Pattern[] = "{........-....-....-....-............}";
    // sizeof includes the terminating zero, so the required length is 39 - 1 = 38.
    if (AText.size() != sizeof Pattern - 1) return false;
    uint8_t digits[32];
    int n = 0;
    for (size_t i = 0; i < AText.size(); ++i) {
        if (Pattern[i] == '.') {
            const int d = HexDigit(AText[i]);
            if (d < 0) return false;
            digits[n++] = uint8_t(d);
        } else if (AText[i] != C(Pattern[i])) {
            return false;
        }
    }
    auto take = [&](int at, int count) {
        uint32_t v = 0;
        // Most significant digit first: 0, 0, 1, F give 1 * 16 + 15 = 31.
        for (int i = 0; i < count; ++i) v = v * 16 + digits[at + i];
        return v;
    };
    AGuid.Data1 = take(0, 8);
    AGuid.Data2 = uint16_t(take(8, 4));
    AGuid.Data3 = uint16_t(take(12, 4));
    // Two digits make a byte: i = 7 takes digits 30 and 31.
    for (int i = 0; i < 8; ++i) AGuid.Data4[i] = uint8_t(take(16 + 2 * i, 2));
    return true;
}

} // namespace

void FormatGuid(const GUID& AGuid, char (&AText)[39]) {
    std::snprintf(AText, sizeof AText, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(AGuid.Data1),
                  unsigned(AGuid.Data2), unsigned(AGuid.Data3), AGuid.Data4[0], AGuid.Data4[1], AGuid.Data4[2],
                  AGuid.Data4[3], AGuid.Data4[4], AGuid.Data4[5], AGuid.Data4[6], AGuid.Data4[7]);
}

std::string GuidToText(const GUID& AGuid) {
    char text[39];
    FormatGuid(AGuid, text);
    return text;
}

bool GuidFromText(std::string_view AText, GUID& AGuid) { return Parse(AText, AGuid); }
bool GuidFromText(std::u16string_view AText, GUID& AGuid) { return Parse(AText, AGuid); }
