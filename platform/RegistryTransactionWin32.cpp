// Windows's form of the transaction: the system's registry applies each call as it is made and
// keeps its own consistency, so there is nothing to hold and nothing to write at the end.
#include "platform/RegistryTransaction.h"

#include <string>

TRegistryTransaction::~TRegistryTransaction() = default;

LONG TRegistryTransaction::Begin() {
    FOpen = true;
    return ERROR_SUCCESS;
}

LONG TRegistryTransaction::Commit() {
    FOpen = false;
    return ERROR_SUCCESS;
}

std::string RegistryLocation() { return "the Windows registry"; }

std::string RegistryErrorText(LONG ACode) {
    char text[512];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(ACode), 0,
                                   text, sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return (out.empty() ? std::string("error") : out) + " (error " + std::to_string(ACode) + ")";
}
