// Build-time generator: writes the compiled type library of Sonvar (the description of
// Sonvar_TLB in the MSFT format) to the file named on the command line. The bytes are read back
// and compared with the description before they are written, so a build never embeds a library
// that does not say what the code says.
#include "platform/TypeLibDesc.h"
#include "platform/TypeLibMSFT.h"
#include "server/Sonvar_TLB.h"

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.tlb>\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    std::vector<uint8_t> bytes;
    HRESULT hr = sonvar::msft::WriteTypeLib(SonvarTypeLibDesc(), bytes);
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s: the library description cannot be written (0x%08X)\n", argv[0], unsigned(hr));
        return 1;
    }
    TypeLibDesc back;
    hr = sonvar::msft::ReadTypeLib(bytes.data(), bytes.size(), back);
    if (FAILED(hr) || !(back == SonvarTypeLibDesc())) {
        std::fprintf(stderr, "%s: the written library does not read back as its description (0x%08X)\n", argv[0],
                     unsigned(hr));
        return 1;
    }
    // Written beside the target and renamed, so a failed run leaves no half file for the build to embed.
    const std::string tmp = out + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = f && std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::perror(out.c_str());
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}
