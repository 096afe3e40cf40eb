// TIniFile: typed reads of an INI file over the profile-string service (platform/ProfileString.h,
// where the rules for sections, keys, comments and quotes are stated).
//
// Creating one does not touch the file: every read opens it afresh, and a missing file, section or
// key gives the default. A value that does not convert gives the default too, as in the class
// library; conversions follow platform/SysUtils.h and never depend on the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class TIniFile {
public:
    explicit TIniFile(std::string AFileName) : FFileName(std::move(AFileName)) {}

    const std::string& FileName() const noexcept { return FFileName; }

    // At most 2047 characters, as the service returns them.
    std::string ReadString(const std::string& ASection, const std::string& AIdent, const std::string& ADefault) const;
    // Decimal, or hexadecimal after "$", "0x" or "0X" (TryStrToInt).
    int32_t ReadInteger(const std::string& ASection, const std::string& AIdent, int32_t ADefault) const;
    // An integer read compared with 0: "true" or "yes" are not integers and give ADefault.
    bool ReadBool(const std::string& ASection, const std::string& AIdent, bool ADefault) const;
    // Uses the module-wide FormatSettings.DecimalSeparator; a value beyond the double range gives ADefault.
    double ReadFloat(const std::string& ASection, const std::string& AIdent, double ADefault) const;

private:
    std::string FFileName;
};
