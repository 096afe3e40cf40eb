// The text form of a GUID, one helper for the whole tree: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// in upper case, as StringFromGUID2 writes it and the registry keeps class keys.
#pragma once

#include <string>
#include <string_view>

#include "platform/ComTypes.h"

std::string GuidToText(const GUID& AGuid);
// The same into 39 characters (the text and its terminating zero), without allocating.
void FormatGuid(const GUID& AGuid, char (&AText)[39]);
// Exactly the braced form, hexadecimal digits of either case, nothing around it (no blanks, no
// missing brace). False, and AGuid untouched, for anything else.
bool GuidFromText(std::string_view AText, GUID& AGuid);
bool GuidFromText(std::u16string_view AText, GUID& AGuid);
