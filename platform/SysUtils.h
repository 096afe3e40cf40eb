// Run-time exceptions of the class library: every failure inside the system is one of these.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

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
