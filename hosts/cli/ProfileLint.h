// What the command says about a profile before it runs: every key the automation object would
// ignore, and every value that would leave the output silent or inverted, one warning each with
// its file, line, key, value and why. The object itself writes no log; the same file is read
// here by the same text rules (platform/ProfileString.h) and the loader's value rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TProfileWarning {
    int Line = 0;
    std::string Section;  // as written
    std::string Key;
    std::string Value;
    std::string Why;
};

// The warnings for APath, in the order of their lines. ASampleRate (0 when not known yet) lets
// the cutoffs be held to half the rate as the engine holds them.
std::vector<TProfileWarning> LintProfile(const std::string& APath, int32_t ASampleRate);
// The same for the text of a profile.
std::vector<TProfileWarning> LintProfileText(std::string_view AText, int32_t ASampleRate);

// "sonvar: warning: FILE:LINE: [Section] Key=Value: why"
std::string FormatProfileWarning(const std::string& APath, const TProfileWarning& AWarning);

// Prints the warnings of APath to standard error, one line each.
void WarnAboutProfile(const std::string& APath, int32_t ASampleRate);
