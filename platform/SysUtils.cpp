#include "platform/SysUtils.h"

#include <cstdio>
#include <cstring>
#include <utility>

Exception::Exception(std::string AMessage, int32_t AHelpContext)
    : FMessage(std::move(AMessage)), FHelpContext(AHelpContext) {}

void AssertErrorProc(const char* AMessage, const char* AFile, int ALine) {
    const char* base = std::strrchr(AFile, '/');
    base = base ? base + 1 : AFile;
    char text[512];
    std::snprintf(text, sizeof text, "%s (%s, line %d)", AMessage, base, ALine);
    throw EAssertionFailed(text);
}
