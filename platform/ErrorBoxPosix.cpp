/*
 * Writes one line to standard error and flushes it at once.
 */
#include "platform/ErrorBox.h"

#include <cstdio>

void ShowErrorBox(const char* ACaption, const char* AText) noexcept {
    std::fprintf(stderr, "%s: %s\n", ACaption ? ACaption : "", AText ? AText : "");
    std::fflush(stderr);
}
