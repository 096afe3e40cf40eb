/*
 * Reads INI values as text and converts them afterwards. The integer and real reads ask for the
 * text with an empty default, so that a missing key and an unconvertible value end in the same
 * numeric default; the boolean read goes through the integer one.
 */
#include "platform/IniFiles.h"

#include "platform/ProfileString.h"
#include "platform/SysUtils.h"

std::string TIniFile::ReadString(const std::string& ASection, const std::string& AIdent,
                                 const std::string& ADefault) const {
    char buffer[2048];
    const uint32_t n = GetPrivateProfileStringA(ASection.c_str(), AIdent.c_str(), ADefault.c_str(), buffer,
                                                sizeof buffer, FFileName.c_str());
    // Takes the length from the service's count, not from the terminating zero.
    return std::string(buffer, n);
}

int32_t TIniFile::ReadInteger(const std::string& ASection, const std::string& AIdent, int32_t ADefault) const {
    return StrToIntDef(ReadString(ASection, AIdent, ""), ADefault);
}

bool TIniFile::ReadBool(const std::string& ASection, const std::string& AIdent, bool ADefault) const {
    return ReadInteger(ASection, AIdent, ADefault ? 1 : 0) != 0;
}

double TIniFile::ReadFloat(const std::string& ASection, const std::string& AIdent, double ADefault) const {
    const std::string text = ReadString(ASection, AIdent, "");
    if (text.empty()) return ADefault;
    return StrToFloatDef(text, ADefault);
}
