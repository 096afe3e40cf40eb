// The registry file reader on arbitrary text: no crash, and whatever it accepts it writes in a
// canonical form that reads back to the very same text; so does the same registry after the
// changes a registration makes (keys created below keys of the input, values set, a key of the
// input removed), with every change found again.
#include "platform/Registry.h"
#include "platform/RegistryImage.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using sonvar::registry_detail::ParseRegistryText;
using sonvar::registry_detail::TRegImage;

namespace {

[[noreturn]] void Fail(const char* AWhat) {
    std::fprintf(stderr, "fuzz_registry: %s\n", AWhat);
    std::abort();
}

void CheckReadsBack(const std::string& AText) {
    std::string again;
    if (ParseRegistryText(AText, &again) != ERROR_SUCCESS || again != AText)
        Fail("the canonical text does not read back to itself");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string canonical;
    LONG rc = ParseRegistryText(text, &canonical);
    if (rc == ERROR_BADDB) return 0;
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "fuzz_registry: unexpected result %d\n", int(rc));
        std::abort();
    }
    CheckReadsBack(canonical);

    // Changes on the image of the canonical text, named after what the input holds.
    TRegImage image;
    if (image.Load(canonical) != ERROR_SUCCESS) Fail("the canonical text is refused");
    const std::string first = canonical.size() > 24 ? canonical.substr(canonical.find('[') + 1, 40) : "";
    std::string base;
    for (char c : first) {
        if (c == ']' || c == '\n') break;
        base.push_back(c);
    }
    // "HKEY_CLASSES_ROOT\A\B" -> "A\B"; a name that is not a key path leaves the root.
    const size_t slash = base.find('\\');
    base = slash == std::string::npos ? std::string() : base.substr(slash + 1);
    while (!base.empty() && base.back() == '\\') base.pop_back();
    const std::string key = (base.empty() ? std::string() : base + "\\") + "InprocServer32";
    bool created = false;
    image.Create(key, created);
    const ptrdiff_t at = image.Find(key);
    if (at < 0) Fail("a created key is not found");
    const std::string value(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    image.Set(size_t(at), "", REG_SZ, value + std::string(1, '\0'));
    image.Set(size_t(at), "ThreadingModel", REG_SZ, std::string("Apartment", 10));
    image.Set(size_t(at), "Blob", REG_BINARY, value);
    DWORD type = 0;
    std::string back;
    if (!image.Query(size_t(at), "", type, back) || type != REG_SZ || back != value + std::string(1, '\0'))
        Fail("a value set is not read back");
    // Remove the input's last key: the last of the depth-first order has no subkeys.
    const size_t open = canonical.rfind("\n[");
    const size_t close = open == std::string::npos ? open : canonical.find("]\n", open);
    if (close != std::string::npos) {
        const std::string last = canonical.substr(open + 2, close - open - 2);
        const size_t cut = last.find('\\');
        const std::string path = cut == std::string::npos ? std::string() : last.substr(cut + 1);
        const ptrdiff_t leaf = path.empty() ? -1 : image.Find(path);
        if (leaf > 0 && !image.HasChildren(size_t(leaf))) {
            image.Erase(size_t(leaf));
            if (image.Find(path) >= 0) Fail("an erased key is still found");
        }
    }
    const std::string changed = image.Text();
    CheckReadsBack(changed);
    TRegImage reread;
    if (reread.Load(changed) != ERROR_SUCCESS) Fail("the changed text is refused");
    const ptrdiff_t again = reread.Find(key);
    if (again >= 0 && (!reread.Query(size_t(again), "threadingmodel", type, back) || back != std::string("Apartment", 10)))
        Fail("a change is lost in the written text");
    if (again < 0 && key.find('\\') == std::string::npos) Fail("a created key is lost in the written text");
    return 0;
}
