/*
 * Blocks in MessageBoxA until dismissed; null texts are replaced by empty ones.
 */
#include "platform/ErrorBox.h"

#include "platform/WinDefs.h"

void ShowErrorBox(const char* ACaption, const char* AText) noexcept {
    MessageBoxA(nullptr, AText ? AText : "", ACaption ? ACaption : "", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}
