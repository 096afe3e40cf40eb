// The system's message box for a failure the class library cannot return to a caller: an error
// icon, brought to the foreground, one OK button. One file per system implements it
// (ErrorBoxPosix.cpp writes "caption: text" to standard error, as Linux has no desktop to show
// it on; ErrorBoxWin32.cpp calls user32's MessageBoxA). Never throws.
#pragma once

void ShowErrorBox(const char* ACaption, const char* AText) noexcept;
