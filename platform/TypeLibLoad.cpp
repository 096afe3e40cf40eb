// LoadTypeLib: a compiled type library file, or the section of an ELF module that holds one, read
// by the format codec (TypeLibMSFT.cpp) and served as type information (TypeLib.cpp).
#include "platform/ExportGuard.h"
#include "platform/TypeLib.h"
#include "platform/TypeLibDesc.h"
#include "platform/TypeLibMSFT.h"
#include "platform/WideText.h"

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

HRESULT ReadWholeFile(const char* path, std::vector<uint8_t>& out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? STG_E_FILENOTFOUND : TYPE_E_CANTLOADLIBRARY;
    struct stat st;
    // A module or library larger than this is not one of ours.
    constexpr off_t MaxSize = off_t(1) << 30;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MaxSize) {
        close(fd);
        return TYPE_E_CANTLOADLIBRARY;
    }
    out.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t r = read(fd, out.data() + done, out.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += size_t(r);
    }
    close(fd);
    out.resize(done);
    return S_OK;
}

// UTF-16 to UTF-8; false for an unpaired surrogate.
bool ToUtf8(const OLECHAR* s, std::string& out) {
    return TryUtf16ToUtf8(s ? std::u16string_view(s) : std::u16string_view(), out);
}

}  // namespace

extern "C" HRESULT LoadTypeLib(const OLECHAR* szFile, ITypeLib** pptlib) {
    using namespace sonvar::msft;
    if (!pptlib) return E_POINTER;
    *pptlib = nullptr;
    if (!szFile) return E_INVALIDARG;
    return GuardHResult([&]() -> HRESULT {
        std::string path;
        if (!ToUtf8(szFile, path) || path.empty()) return E_INVALIDARG;
        std::vector<uint8_t> image;
        HRESULT hr = ReadWholeFile(path.c_str(), image);
        if (FAILED(hr)) return hr;
        size_t begin = 0, length = 0;
        hr = TypeLibBytesOfImage(image.data(), image.size(), &begin, &length);
        if (FAILED(hr)) return hr;
        TypeLibDesc desc;
        hr = ReadTypeLib(image.data() + begin, length, desc);
        if (FAILED(hr)) return hr;
        hr = CreateTypeLibFromDesc(&desc, pptlib);
        // Bytes in the right format whose types do not fit together are broken bytes.
        return hr == E_INVALIDARG ? TYPE_E_INVDATAREAD : hr;
    });
}
