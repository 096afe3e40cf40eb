// Run-time exceptions of the class library (every failure inside the system is one of these) and
// its text-to-number conversions.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

class Exception : public std::exception {
public:
    explicit Exception(std::string AMessage, int32_t AHelpContext = 0);
    const char* what() const noexcept override { return FMessage.c_str(); }
    const std::string& Message() const noexcept { return FMessage; }
    int32_t HelpContext() const noexcept { return FHelpContext; }

private:
    std::string FMessage;
    int32_t FHelpContext;
};

class EAssertionFailed : public Exception {
public:
    using Exception::Exception;
};

// Raised by every checked array access that falls outside the array.
class ERangeError : public Exception {
public:
    ERangeError() : Exception("Range check error") {}
};

class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("Out of memory") {}
};

// A failed OLE or system call; ErrorCode is the HRESULT it returned.
class EOleSysError : public Exception {
public:
    EOleSysError(std::string AMessage, int32_t AErrorCode, int32_t AHelpContext = 0)
        : Exception(std::move(AMessage), AHelpContext), FErrorCode(AErrorCode) {}
    int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
    int32_t FErrorCode;
};

// Raises EAssertionFailed with "<AMessage> (<file>, line <ALine>)"; AFile is reduced to its
// base name so the message does not depend on where the tree was built.
[[noreturn]] void AssertErrorProc(const char* AMessage, const char* AFile, int ALine);

// Always checked, also in release builds: the engine relies on it for its block-length contract.
#define SONVAR_ASSERT(cond) \
    do { \
        if (!(cond)) AssertErrorProc("Assertion failure", __FILE__, __LINE__); \
    } while (0)

// ---------------------------------------------------------------------------------------------
// Text to number, in the class library's manner. None of these looks at the C or C++ locale of
// the process: the decimal separator is the one of FormatSettings (or the one passed in), so a
// host that runs under a comma-decimal locale reads the same profile as any other.


// Raised by StrToInt and StrToFloat for text that does not convert.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// The module-wide conversion settings. Shared by every object of the module, so the one field is
// atomic: LoadProfile writes "." from any apartment's thread while another may be reading it.
struct TFormatSettings {
    std::atomic<char> DecimalSeparator{'.'};
};
extern TFormatSettings FormatSettings;

// Integer syntax: optional leading spaces, an optional sign, then either decimal digits whose value
// lies in the 32-bit signed range, or a "$", "0x" or "0X" prefix and one to eight hexadecimal digits
// taken as a 32-bit two's-complement pattern (a minus sign negates that pattern, wrapping as 32-bit
// arithmetic does: "-$FFFFFFFF" is 1). Nothing may follow the digits, not even a blank. On failure
// Value is left as it was.
bool TryStrToInt(std::string_view S, int32_t& Value);
int32_t StrToIntDef(std::string_view S, int32_t Default);
int32_t StrToInt(std::string_view S);  // EConvertError "'<S>' is not a valid integer value"

// Float syntax: optional spaces, an optional sign, digits with at most one decimal separator (at
// least one digit in all, either side of it), an optional exponent "E" or "e" with an optional sign
// and at least one digit, optional spaces. No thousands separators, no words (inf, nan), no hex.
// The value is the double nearest to the decimal text; a value beyond the double range fails, one
// too small for it gives a zero of the right sign. On failure Value is left as it was.
bool TryStrToFloat(std::string_view S, double& Value, char ADecimalSeparator);
bool TryStrToFloat(std::string_view S, double& Value);  // FormatSettings.DecimalSeparator
double StrToFloatDef(std::string_view S, double Default);
double StrToFloat(std::string_view S);  // EConvertError "'<S>' is not a valid floating point value"
