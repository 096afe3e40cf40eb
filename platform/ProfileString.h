// The profile-string service: reads one value from an INI file, with the contract of the Windows
// call GetPrivateProfileStringA that TIniFile is built on.
//
// Contract of GetPrivateProfileStringA(ASection, AKey, ADefault, AReturned, ASize, AFileName):
//   - Copies the value of AKey in section ASection of file AFileName into AReturned, truncated to
//     ASize - 1 characters, always NUL-terminated, and returns the number of characters copied
//     (without the NUL). A value that did not fit returns ASize - 1.
//   - When the file cannot be read, the section or the key is missing, or ASection or AKey is null,
//     it copies ADefault instead (null means empty; trailing spaces of the default are dropped, as
//     Windows drops them). The enumeration forms of the Windows call (null section or key listing
//     names) are not provided.
//   - ASize 0 or a null AReturned copies nothing and returns 0.
//   - AFileName is used as the path it is, relative to the working directory when it is relative; no
//     folder is added to a bare name. The file is read afresh at every call, never written, and
//     files above MaxProfileFileSize bytes are not read (the default applies).
//
// How the text is read (these are our rules where Windows leaves the form open):
//   - Bytes are taken as they stand, in the narrow code page: no conversion. A UTF-8 byte-order mark
//     at the start is skipped. A file that starts with a UTF-16 byte-order mark (FF FE or FE FF) is
//     not decoded: it holds no sections, so every lookup gives the default.
//   - The text ends at its first NUL byte; whatever follows is ignored.
//   - Lines end at LF, CR LF or a lone CR. No line is too long: a long value is only truncated to
//     the caller's buffer.
//   - Blanks are space and tab. They are trimmed around section names, keys and values.
//   - A line whose first non-blank character is ';' or '#' is a comment. Comments take whole lines
//     only: "500 ; ms" is the value "500 ; ms".
//   - A line whose first non-blank character is '[' is a section line. The name runs to the first
//     ']'; text after it is ignored. A section line without ']' is malformed: it ends the current
//     section, and the keys that follow it belong to no section until the next good section line.
//   - Any other line with '=' is a key line: the key is the text before the first '=', the value
//     the text after it ("a=b=c" is key "a", value "b=c"). A line with an empty key, a line without
//     '=', a blank line and key lines before the first section are ignored.
//   - One pair of matching quotes (" or ') around the whole trimmed value is removed: "\" 5 \"" reads
//     as " 5 ". Quotes anywhere else stay.
//   - Section and key names match without regard to ASCII case; bytes above 127 match exactly.
//   - Sections of the same name are one section. A key given twice (in one section or in two of the
//     same name) keeps its first value, as the Windows service finds the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t MaxProfileFileSize = 16u * 1024u * 1024u;

#include "platform/WinDefs.h"
#if !SONVAR_OS_WINDOWS  // Windows's own service (kernel32) serves TIniFile there
uint32_t GetPrivateProfileStringA(const char* ASection, const char* AKey, const char* ADefault,
                                  char* AReturned, uint32_t ASize, const char* AFileName);
#endif

// What the service sees in a file: its sections in order of first appearance, each with its keys in
// order of first appearance and their values (the first one where a key is given twice).
struct TProfileKey {
    std::string Name;
    std::string Value;
};
struct TProfileSection {
    std::string Name;
    std::vector<TProfileKey> Keys;
};

// Splits profile text by the rules above. Never fails: malformed lines are skipped.
std::vector<TProfileSection> ParseProfileText(std::string_view AText);

// Reads a whole profile file; false when it is missing, unreadable or above MaxProfileFileSize.
bool ReadProfileFile(const char* AFileName, std::string& AText);
