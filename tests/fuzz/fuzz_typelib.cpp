// The compiled type-library reader on arbitrary bytes: no crash, an error or a description; a
// description the writer accepts reads back from the writer's bytes as itself, and the type
// information built over it answers without fault.
#include "platform/TypeLib.h"
#include "platform/TypeLibDesc.h"
#include "platform/TypeLibMSFT.h"
#include "tests/platform/TypeLibWalk.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace sonvar::msft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t begin = 0, length = 0;
    if (FAILED(TypeLibBytesOfImage(data, size, &begin, &length))) return 0;
    TypeLibDesc desc;
    HRESULT hr = ReadTypeLib(data + begin, length, desc);
    if (FAILED(hr)) {
        if (hr != TYPE_E_INVDATAREAD && hr != TYPE_E_UNSUPFORMAT && hr != E_OUTOFMEMORY) {
            std::fprintf(stderr, "fuzz_typelib: unexpected result 0x%08X\n", unsigned(hr));
            std::abort();
        }
        return 0;
    }
    std::vector<uint8_t> bytes;
    if (SUCCEEDED(WriteTypeLib(desc, bytes))) {
        TypeLibDesc again;
        if (FAILED(ReadTypeLib(bytes.data(), bytes.size(), again)) || !(again == desc)) {
            std::fprintf(stderr, "fuzz_typelib: the written bytes do not read back as the description\n");
            std::abort();
        }
    }
    ITypeLib* lib = nullptr;
    if (SUCCEEDED(CreateTypeLibFromDesc(&desc, &lib))) {
        WalkTypeLib(lib);
        lib->Release();
    }
    return 0;
}
