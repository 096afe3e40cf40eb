// Whole-number options of the command line (--block, --rate, -j ...): one parser, one rule.
#pragma once

#include <cstdint>
#include <string_view>

// AText must be an optional '+' or '-' followed by decimal digits and nothing else: no blanks,
// no "0x" prefix, no exponent, no fraction. A value outside [AMin, AMax], or any other text
// (empty, "abc", "--", 22 digits), raises ECliError (Usage) that names AOption and the range.
int64_t ParseWholeNumber(std::string_view AText, std::string_view AOption, int64_t AMin, int64_t AMax);
