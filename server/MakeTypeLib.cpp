// Build-time generator: writes the compiled type library of Sonvar (the description of
// Sonvar_TLB in the MSFT format) to the file named on the command line. The bytes are read back
// and compared with the description before they are written, so a build never embeds a library
// that does not say what the code says.
#include "platform/TypeLibDesc.h"
#include "platform/TypeLibMSFT.h"
#include "server/Sonvar_TLB.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// What each type info record must store for a system reader, from the description alone: a dual
// interface is kept as a dispatch type whose table covers every slot up to its last member's, so
// that the reader can derive both the dispatch view and the interface view from it.
std::vector<sonvar::msft::StoredTypeInfo> ExpectedRecords(const TypeLibDesc& ALib) {
    const uint16_t ptr = ALib.SysKind == SYS_WIN64 ? 8 : 4;
    std::vector<sonvar::msft::StoredTypeInfo> out;
    for (const TypeInfoDesc& t : ALib.Types) {
        sonvar::msft::StoredTypeInfo s;
        const bool dual = t.Kind == TKIND_INTERFACE && (t.TypeFlags & TYPEFLAG_FDUAL);
        s.Kind = dual ? TKIND_DISPATCH : t.Kind;
        s.TypeFlags = t.TypeFlags;
        s.Funcs = uint16_t(t.Funcs.size());
        s.ImplTypes = uint16_t(t.ImplTypes.size());
        int slots = 0;
        for (const FuncInfoDesc& f : t.Funcs) slots = std::max(slots, f.VtblSlot + 1);
        if (t.Kind == TKIND_DISPATCH) slots = 7;
        s.VtblBytes = uint16_t(slots * ptr);
        s.InstanceBytes = t.Kind == TKIND_ALIAS ? 0 : ptr;
        out.push_back(s);
    }
    return out;
}

}  // namespace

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
    std::vector<sonvar::msft::StoredTypeInfo> stored;
    hr = sonvar::msft::ReadTypeLib(bytes.data(), bytes.size(), back, stored);
    if (FAILED(hr) || !(back == SonvarTypeLibDesc()) || stored != ExpectedRecords(SonvarTypeLibDesc())) {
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
