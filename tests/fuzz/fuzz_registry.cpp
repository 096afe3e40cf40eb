// The registry file reader on arbitrary text: no crash, and whatever it accepts it writes in a
// canonical form that reads back to the very same text.
#include "platform/Registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using sonvar::registry_detail::ParseRegistryText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string canonical;
    LONG rc = ParseRegistryText(text, &canonical);
    if (rc == ERROR_BADDB) return 0;
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "fuzz_registry: unexpected result %d\n", int(rc));
        std::abort();
    }
    std::string again;
    if (ParseRegistryText(canonical, &again) != ERROR_SUCCESS || again != canonical) {
        std::fprintf(stderr, "fuzz_registry: the canonical text does not read back to itself\n");
        std::abort();
    }
    return 0;
}
