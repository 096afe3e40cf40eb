#include "platform/WideText.h"

// Linux's narrow code page is UTF-8.
std::string Utf16ToAnsi(std::u16string_view AText) { return Utf16ToUtf8(AText); }
