/*
 * Throws assertion failures as exceptions and turns text into 32-bit integers and doubles without
 * consulting the process locale. The Try functions do the parsing, report failure by returning
 * false and write Value only on success; the Def and throwing forms are thin layers over them.
 * Float text is first rebuilt with '.' as its separator and then given to std::from_chars. The
 * separator comes from the caller or from the shared FormatSettings.
 */
#include "platform/SysUtils.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

Exception::Exception(std::string AMessage, int32_t AHelpContext)
    : FMessage(std::move(AMessage)), FHelpContext(AHelpContext) {}

void AssertErrorProc(const char* AMessage, const char* AFile, int ALine) {
    // Without a '/' the whole of AFile is already the base name. A message longer than 511
    // characters is cut, since snprintf stays within text and ends it with a zero.
    const char* base = std::strrchr(AFile, '/');
    base = base ? base + 1 : AFile;
    char text[512];
    std::snprintf(text, sizeof text, "%s (%s, line %d)", AMessage, base, ALine);
    throw EAssertionFailed(text);
}

// ---------------------------------------------------------------------------------------------
// Text to number

TFormatSettings FormatSettings;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool TryStrToInt(std::string_view S, int32_t& Value) {
    size_t i = 0;
    while (i < S.size() && S[i] == ' ') ++i;
    bool negative = false;
    if (i < S.size() && (S[i] == '+' || S[i] == '-')) negative = S[i++] == '-';

    bool hex = false;
    if (i < S.size() && S[i] == '$') {
        hex = true;
        i += 1;
    } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // A sign or a prefix with no digits after it fails here: "-", "$" and "0x".
    if (i == S.size()) return false;

    if (hex) {
        // Counts digits, not value, so "$000000001" fails with its nine.
        if (S.size() - i > 8) return false;
        uint32_t pattern = 0;
        for (; i < S.size(); ++i) {
            const int d = HexValue(S[i]);
            if (d < 0) return false;
            pattern = (pattern << 4) | uint32_t(d);
        }
        // Unsigned subtraction wraps, so "-$1" gives 0xFFFFFFFF and is stored as -1.
        if (negative) pattern = 0u - pattern;
        Value = int32_t(pattern);
        return true;
    }

    // Accumulate the magnitude in 64 bits; the limit is 2^31 for a negative number, 2^31 - 1 otherwise.
    const uint64_t limit = negative ? uint64_t(1) << 31 : (uint64_t(1) << 31) - 1;
    uint64_t magnitude = 0;
    for (; i < S.size(); ++i) {
        if (!IsDigit(S[i])) return false;
        magnitude = magnitude * 10 + uint64_t(S[i] - '0');
        // Tested after each digit, so magnitude never exceeds 2^31 before the next multiplication
        // and the 64-bit product cannot overflow however long the text is.
        if (magnitude > limit) return false;
    }
    // Negated in 64 bits because 2147483648 has no positive int32_t.
    Value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
    return true;
}

int32_t StrToIntDef(std::string_view S, int32_t Default) {
    int32_t v = Default;
    return TryStrToInt(S, v) ? v : Default;
}

int32_t StrToInt(std::string_view S) {
    int32_t v = 0;
    if (!TryStrToInt(S, v)) throw EConvertError("'" + std::string(S) + "' is not a valid integer value");
    return v;
}

bool TryStrToFloat(std::string_view S, double& Value, char ADecimalSeparator) {
    size_t i = 0;
    const size_t n = S.size();
    while (i < n && S[i] == ' ') ++i;

    // Rebuild the number in the one form std::from_chars reads, whatever the separator is:
    // [-]digits[.digits][e[-]digits]. from_chars itself never consults a locale.
    std::string text;
    text.reserve(n + 2);
    if (i < n && (S[i] == '+' || S[i] == '-')) {
        // from_chars takes no leading '+', so that sign is dropped.
        if (S[i] == '-') text += '-';
        ++i;
    }
    const size_t intStart = i;
    while (i < n && IsDigit(S[i])) text += S[i++];
    const size_t intDigits = i - intStart;
    size_t fracDigits = 0;
    size_t fracStart = i;
    if (i < n && S[i] == ADecimalSeparator) {
        ++i;
        text += '.';
        fracStart = i;
        while (i < n && IsDigit(S[i])) text += S[i++];
        fracDigits = i - fracStart;
    }
    // Rejects a lone sign or separator; "5." and ".5" pass with one digit each.
    if (intDigits + fracDigits == 0) return false;

    int64_t exponent = 0;  // saturated; only its sign matters once it is that large
    if (i < n && (S[i] == 'e' || S[i] == 'E')) {
        ++i;
        text += 'e';
        bool expNegative = false;
        if (i < n && (S[i] == '+' || S[i] == '-')) {
            expNegative = S[i] == '-';
            if (expNegative) text += '-';
            ++i;
        }
        const size_t expStart = i;
        while (i < n && IsDigit(S[i])) {
            text += S[i];
            // Stops growing at a thousand million so a long exponent cannot overflow; text still
            // receives each digit for from_chars.
            if (exponent < 1000000000) exponent = exponent * 10 + (S[i] - '0');
            ++i;
        }
        if (i == expStart) return false;
        if (expNegative) exponent = -exponent;
    }
    while (i < n && S[i] == ' ') ++i;
    if (i != n) return false;

    double v = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Overflow or underflow: tell them apart by the decimal position of the leading nonzero
        // digit. All-zero digits never get here.
        int64_t position = exponent;  // the leading digit stands for 10^(position - 1)
        // Finds the power of ten of the first nonzero digit. "12e400" gives 400 + 2 = 402 and
        // fails as too large; "0.001e-400" gives -400 - 2 = -402 and becomes zero.
        size_t k = intStart;
        while (k < intStart + intDigits && S[k] == '0') ++k;
        if (k < intStart + intDigits) {
            position += int64_t(intStart + intDigits - k);
        } else {
            size_t z = fracStart;
            while (z < fracStart + fracDigits && S[z] == '0') ++z;
            position -= int64_t(z - fracStart);
        }
        if (position > 0) return false;
        Value = text[0] == '-' ? -0.0 : 0.0;
        return true;
    }
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    Value = v;
    return true;
}

bool TryStrToFloat(std::string_view S, double& Value) {
    // The separator is loaded once, so a change on another thread cannot alter it halfway through
    // this text.
    return TryStrToFloat(S, Value, FormatSettings.DecimalSeparator.load());
}

double StrToFloatDef(std::string_view S, double Default) {
    double v = Default;
    return TryStrToFloat(S, v) ? v : Default;
}

double StrToFloat(std::string_view S) {
    double v = 0.0;
    if (!TryStrToFloat(S, v)) throw EConvertError("'" + std::string(S) + "' is not a valid floating point value");
    return v;
}
