// The compiled type library in the standard "MSFT" format: a writer from a TypeLibDesc to bytes,
// a reader from bytes back to a TypeLibDesc (this codec, TypeLibMSFT.cpp, which the generator links
// alone), and LoadTypeLib over a .tlb file or an ELF module (TypeLibLoad.cpp, in the OLE services).
//
// What the two sides cover: interfaces (a dual interface is kept as a dispatch type flagged dual,
// as compilers write it, and read back in the vtable form of TypeLibDesc), dispinterfaces,
// coclasses and aliases; functions with their parameters, flags, help strings and contexts;
// imported libraries with references by GUID. The reader refuses what a TypeLibDesc cannot hold
// (variables, enums, records, custom data that changes meaning) with TYPE_E_UNSUPFORMAT, and
// bytes that break the format (an offset or count outside its table, a cycle, a truncated
// record) with TYPE_E_INVDATAREAD. Every offset and count is checked before it is followed.
//
// The writer fills the name and GUID hash tables as system readers expect them (names hashed
// as LHashValOfNameSysA hashes ASCII, so it refuses a name with a byte above 0x7F); this reader
// never consults them. A dual interface is stored with its whole table's size (14 slots of 4
// bytes for ISonvarizerX on SYS_WIN32), from which a system reader derives both views.
#ifndef SONVAR_PLATFORM_TYPELIBMSFT_H
#define SONVAR_PLATFORM_TYPELIBMSFT_H

#include "platform/ComTypes.h"

#if !SONVAR_OS_WINDOWS  // Windows declares these itself (platform/WinDefs.h)
SONVAR_BEGIN_C

// Loads the type library of szFile: a compiled type library file, or an ELF module whose section
// ".sonvar.typelib" (the module's resource "TYPELIB" 1) holds one. The import of the OLE
// automation library resolves to the built-in one. STG_E_FILENOTFOUND for a missing file,
// TYPE_E_CANTLOADLIBRARY for one that cannot be read, TYPE_E_UNSUPFORMAT for a file that is
// neither, TYPE_E_INVDATAREAD for broken bytes. *pptlib is null on failure.
SONVAR_EXPORT HRESULT LoadTypeLib(/*in*/ const OLECHAR* szFile, /*out*/ ITypeLib** pptlib);

SONVAR_END_C
#endif

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TypeLibDesc;

namespace sonvar::msft {

// The ELF section that carries a module's type library.
inline constexpr const char* TypeLibSection = ".sonvar.typelib";

// desc to bytes. E_INVALIDARG when desc holds what the format or this writer cannot carry (a
// reference to a type or import that does not exist, a name longer than 255 bytes, a dual
// dispinterface, an interface with more than one base).
HRESULT WriteTypeLib(const TypeLibDesc& desc, std::vector<uint8_t>& out);

// bytes to desc; see the top of this file for the results.
HRESULT ReadTypeLib(const uint8_t* data, size_t size, TypeLibDesc& out);

// Fields of a type info record as the file stores them, where the description derives its own:
// the kind (TKIND_DISPATCH for a dual interface), the counts, and the table and instance sizes
// in bytes of the target system.
struct StoredTypeInfo {
    TYPEKIND Kind = TKIND_ENUM;
    uint16_t TypeFlags = 0;
    uint16_t Funcs = 0;
    uint16_t ImplTypes = 0;
    uint16_t VtblBytes = 0;
    int32_t InstanceBytes = 0;
    bool operator==(const StoredTypeInfo&) const = default;
};
// As ReadTypeLib, and the stored fields of every type info, in order.
HRESULT ReadTypeLib(const uint8_t* data, size_t size, TypeLibDesc& out, std::vector<StoredTypeInfo>& stored);

// The bytes of section name in an ELF file image: S_OK and [*begin, *begin + *length), or
// TYPE_E_UNSUPFORMAT when the image is no ELF file or lacks the section, TYPE_E_INVDATAREAD
// when its headers are broken.
HRESULT FindElfSection(const uint8_t* image, size_t size, const char* name, size_t* begin, size_t* length);

// The bytes of a type library held in a file image: the image itself for a .tlb, the section
// for an ELF module.
HRESULT TypeLibBytesOfImage(const uint8_t* image, size_t size, size_t* begin, size_t* length);

} // namespace sonvar::msft
#endif

#endif
