/*
 * Turns an option's text into a bounded int64_t in one pass, and raises a usage error naming the
 * option, the text and the range otherwise.
 */
#include "hosts/cli/NumberOption.h"

#include <string>

#include "hosts/cli/CliError.h"

namespace {

std::string RangeText(int64_t AMin, int64_t AMax) {
    return "a whole number from " + std::to_string(AMin) + " to " + std::to_string(AMax);
}

}  // namespace

int64_t ParseWholeNumber(std::string_view AText, std::string_view AOption, int64_t AMin, int64_t AMax) {
    const std::string option(AOption);
    auto refuse = [&](const std::string& AWhy) -> int64_t {
        throw ECliError(TCliFailure::Usage, option + " '" + std::string(AText) + "' " + AWhy);
    };
    size_t i = 0;
    bool negative = false;
    if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) negative = AText[i++] == '-';
    // Catches both empty text and a lone sign.
    if (i == AText.size()) return refuse("is not a number; give " + RangeText(AMin, AMax));
    // Accumulated as a negative magnitude, which reaches INT64_MIN; every step is checked, so
    // any number of digits is refused cleanly instead of overflowing.
    int64_t value = 0;
    // Only a flag, so the scan goes on and "99999999999999999999x" is still reported as no whole
    // number.
    bool tooLarge = false;
    for (; i < AText.size(); ++i) {
        const char c = AText[i];
        if (c < '0' || c > '9') return refuse("is not a whole number; give " + RangeText(AMin, AMax));
        const int digit = c - '0';
        // Division truncates toward zero: after 922337203685477580, digit 8 still fits and gives
        // INT64_MIN, while 9 does not.
        if (value < (INT64_MIN + digit) / 10) tooLarge = true;
        else value = value * 10 - digit;
    }
    // Without a minus sign, 9223372036854775808 has no int64_t value, and negating INT64_MIN below
    // would overflow.
    if (!tooLarge && !negative && value == INT64_MIN) tooLarge = true;
    if (tooLarge) return refuse("is out of range; give " + RangeText(AMin, AMax));
    if (!negative) value = -value;
    if (value < AMin || value > AMax) return refuse("is out of range; give " + RangeText(AMin, AMax));
    return value;
}
