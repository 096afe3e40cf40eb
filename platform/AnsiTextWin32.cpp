/*
 * Converts UTF-16 text to the system's ANSI code page, calling the API once to measure and once to
 * fill the string.
 */
#include "platform/WideText.h"

#include <climits>
#include <new>

std::string Utf16ToAnsi(std::u16string_view AText) {
    if (AText.empty()) return std::string();
    // Even at four bytes per unit the result fits int.
    if (AText.size() > size_t(INT_MAX / 4)) throw std::bad_alloc();
    const auto* wide = reinterpret_cast<const wchar_t*>(AText.data());
    const int length = int(AText.size());
    const int n = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, length, out.data(), n, nullptr, nullptr);
    return out;
}
