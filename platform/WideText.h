// UTF-8 <-> UTF-16 text, where the narrow (file names, messages) and the wide (OLECHAR, BSTR) sides
// of the platform meet. Both directions are total: bytes that start no valid sequence, and
// surrogates without a partner, become U+FFFD, so no input can fail or read past its end.
#pragma once

#include <string>
#include <string_view>

#include "platform/ComTypes.h"
#include "platform/OleAuto.h"

std::u16string Utf8ToUtf16(std::string_view AText);
std::string Utf16ToUtf8(std::u16string_view AText);
// A zero-terminated text; null is the empty text.
std::string Utf16ToUtf8(const char16_t* AText);
// As Utf16ToUtf8, but false (and AOut empty) for an unpaired surrogate, where a faithful
// narrow form is needed (a path that must name the same file).
bool TryUtf16ToUtf8(std::u16string_view AText, std::string& AOut);

// OLECHAR is char16_t on Linux and wchar_t on Windows, where wchar_t is two bytes: the same UTF-16
// code units either way, so the text is viewed, not converted.
static_assert(sizeof(OLECHAR) == sizeof(char16_t), "OLECHAR holds UTF-16 code units");
inline const OLECHAR* OleStr(const std::u16string& AText) { return reinterpret_cast<const OLECHAR*>(AText.c_str()); }
inline std::u16string_view OleView(const OLECHAR* AText, size_t ALength) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(AText), ALength);
}
// A BSTR's characters (null is the empty text).
inline std::u16string_view BstrView(BSTR AText) { return AText ? OleView(AText, SysStringLen(AText)) : std::u16string_view(); }

// Text in the system's narrow (ANSI) code page, as file names are passed to the narrow services:
// UTF-8 on Linux, the process's ANSI code page on Windows (characters it lacks become "?").
std::string Utf16ToAnsi(std::u16string_view AText);
