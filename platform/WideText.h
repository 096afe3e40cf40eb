// UTF-8 <-> UTF-16 text, where the narrow (file names, messages) and the wide (OLECHAR, BSTR) sides
// of the platform meet. Both directions are total: bytes that start no valid sequence, and
// surrogates without a partner, become U+FFFD, so no input can fail or read past its end.
#pragma once

#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view AText);
std::string Utf16ToUtf8(std::u16string_view AText);
// A zero-terminated text; null is the empty text.
std::string Utf16ToUtf8(const char16_t* AText);
// As Utf16ToUtf8, but false (and AOut empty) for an unpaired surrogate, where a faithful
// narrow form is needed (a path that must name the same file).
bool TryUtf16ToUtf8(std::u16string_view AText, std::string& AOut);
