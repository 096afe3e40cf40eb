// A type library as plain C++ data: what a compiled type library ("MSFT" format) holds, in a
// form that code writes by hand, a writer turns into bytes and a reader rebuilds from them.
// CreateTypeLibFromDesc (platform/TypeLib.h) serves ITypeLib/ITypeInfo over it.
//
// Rules the reader, the writer and the type-info service share:
// - Text is UTF-8 (the compiled format keeps 8-bit names; ASCII is the same in both).
// - A type refers to another by TypeRefDesc: a type of this library by its index in Types, a
//   type of an imported library by the import's index and the type's GUID (the compiled
//   format keeps imported references by GUID).
// - Functions are listed in the order of their vtable slots for an interface. VtblSlot is the
//   slot number, counted from the first slot of IUnknown (a dual interface's own members start
//   at 7); the byte offset that FUNCDESC::oVft and the compiled format keep is VtblSlot times
//   the pointer size of the platform (4 for SYS_WIN32 in the compiled format, 8 here in memory).
// - Interface members are described in vtable form: an HRESULT return and an [out, retval]
//   pointer parameter; the dispatch view (return value from the retval parameter) is derived.
// - An interface's first ImplTypes entry is its base interface; a coclass lists the interfaces
//   it implements with IMPLTYPEFLAG_*.
// - Every struct compares with ==, member by member, so a round trip through the compiled
//   format can be checked as description == reader(writer(description)).
//
// Only additions are made to this header; existing members keep their meaning.
#ifndef SONVAR_PLATFORM_TYPELIBDESC_H
#define SONVAR_PLATFORM_TYPELIBDESC_H

#include "platform/ComTypes.h"

#include <cstdint>
#include <string>
#include <vector>

// A type of this library (Import == -1, by Index) or of an imported library (by Guid).
struct TypeRefDesc {
    int32_t Import = -1;  // -1: this library; otherwise an index into TypeLibDesc::Imports
    uint32_t Index = 0;   // this library: index into TypeLibDesc::Types
    GUID Guid = {};       // imported: the type's GUID in that library
    bool operator==(const TypeRefDesc&) const = default;

    static TypeRefDesc Local(uint32_t AIndex) { return TypeRefDesc{-1, AIndex, {}}; }
    static TypeRefDesc Imported(int32_t AImport, const GUID& AGuid) { return TypeRefDesc{AImport, 0, AGuid}; }
};

// The type of a parameter, a return value or an alias. Vt is a base type (VT_I4, VT_R4,
// VT_BSTR, VT_VARIANT, VT_HRESULT, VT_VOID ...) or a constructor: VT_PTR and VT_SAFEARRAY
// take their element type from Inner[0]; VT_USERDEFINED names a type through UserType.
struct ElemTypeDesc {
    VARTYPE Vt = VT_EMPTY;
    std::vector<ElemTypeDesc> Inner;  // exactly one element for VT_PTR and VT_SAFEARRAY, else none
    TypeRefDesc UserType;             // VT_USERDEFINED only
    bool operator==(const ElemTypeDesc&) const = default;

    static ElemTypeDesc Base(VARTYPE AVt) { return ElemTypeDesc{AVt, {}, {}}; }
    static ElemTypeDesc Ptr(ElemTypeDesc AElem) { return ElemTypeDesc{VT_PTR, {std::move(AElem)}, {}}; }
    static ElemTypeDesc SafeArray(ElemTypeDesc AElem) { return ElemTypeDesc{VT_SAFEARRAY, {std::move(AElem)}, {}}; }
    static ElemTypeDesc User(TypeRefDesc ARef) { return ElemTypeDesc{VT_USERDEFINED, {}, ARef}; }
};

struct ParamInfoDesc {
    std::string Name;               // empty: the parameter has no name (a property put's value)
    ElemTypeDesc Type;
    uint16_t Flags = PARAMFLAG_FIN; // PARAMFLAG_*
    bool operator==(const ParamInfoDesc&) const = default;
};

struct FuncInfoDesc {
    std::string Name;
    MEMBERID MemId = 0;                 // the DISPID
    INVOKEKIND InvKind = INVOKE_FUNC;
    FUNCKIND FuncKind = FUNC_PUREVIRTUAL;
    CALLCONV CallConv = CC_STDCALL;
    int16_t VtblSlot = 0;               // slot number in the interface's table (see above)
    uint16_t FuncFlags = 0;             // FUNCFLAG_*
    ElemTypeDesc Return = ElemTypeDesc::Base(VT_HRESULT);
    std::vector<ParamInfoDesc> Params;
    int16_t OptParams = 0;              // FUNCDESC::cParamsOpt: trailing optional parameters before a retval
    std::string HelpString;
    uint32_t HelpContext = 0;
    bool operator==(const FuncInfoDesc&) const = default;
};

struct ImplTypeDesc {
    TypeRefDesc Ref;
    int32_t Flags = 0;  // IMPLTYPEFLAG_*
    bool operator==(const ImplTypeDesc&) const = default;
};

struct TypeInfoDesc {
    TYPEKIND Kind = TKIND_INTERFACE;
    std::string Name;
    GUID Guid = {};
    std::string HelpString;
    uint32_t HelpContext = 0;
    uint16_t MajorVer = 0;
    uint16_t MinorVer = 0;
    uint16_t TypeFlags = 0;            // TYPEFLAG_*
    std::vector<ImplTypeDesc> ImplTypes;
    std::vector<FuncInfoDesc> Funcs;
    ElemTypeDesc AliasOf;              // TKIND_ALIAS only
    bool operator==(const TypeInfoDesc&) const = default;
};

// An imported library, found by GUID and version ("stdole2.tlb", LIBID_stdole, 2.0, LCID 0 for
// IDispatch). FileName is the name the compiled format records.
struct ImportLibDesc {
    std::string FileName;
    GUID Guid = {};
    uint16_t MajorVer = 0;
    uint16_t MinorVer = 0;
    LCID Lcid = 0;
    bool operator==(const ImportLibDesc&) const = default;
};

struct TypeLibDesc {
    std::string Name;
    std::string HelpString;
    std::string HelpFile;
    uint32_t HelpContext = 0;
    GUID Guid = {};
    uint16_t MajorVer = 0;
    uint16_t MinorVer = 0;
    LCID Lcid = 0;
    SYSKIND SysKind = SYS_WIN32;
    uint16_t LibFlags = 0;             // LIBFLAG_*
    std::vector<ImportLibDesc> Imports;
    std::vector<TypeInfoDesc> Types;
    bool operator==(const TypeLibDesc&) const = default;
};

using TTypeLibDesc = TypeLibDesc;

#endif
