// The "MSFT" compiled type-library format. Layout of a file, as written here:
//
//   header (0x54 bytes), one offset per type info, the directory of 15 segments (16 bytes each),
//   the segments in directory order, then one block of function records per type info.
//
// Segments: 0 type infos (0x64 bytes each), 1 import infos (12 bytes: flags, import file, GUID),
// 2 import files, 3 implemented-interface records (16 bytes), 4 GUID hash, 5 GUIDs (24 bytes:
// GUID, owner, next in hash chain), 6 name hash, 7 names (owner, next, length; the text padded to
// 4 bytes), 8 strings (16-bit length; the text padded to 4 bytes), 9 type descriptors (8 bytes),
// 10-14 array descriptors, custom data and three unused ones, all empty here.
//
// A type is encoded in 32 bits: a base type as 0x80000000 | vt << 16 | vt, anything else as the
// offset of its descriptor in segment 9. A reference to a type (HREFTYPE) is the offset of its type
// info in segment 0, or the offset of an import info with the low bit set.
#include "platform/TypeLibMSFT.h"

#include "platform/TypeLibDesc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>


namespace sonvar::msft {
namespace {

constexpr int32_t Magic1 = 0x5446534D; // "MSFT"
constexpr int32_t Magic2 = 0x00010002;
constexpr int32_t Sltg = 0x47544C53;   // "SLTG", the older format
// The 21 32-bit values that Writer::Run puts out from Magic1 to the import-info count: 21 * 4 = 84
// = 0x54.
constexpr size_t HeaderSize = 0x54;
// Each type info is written as 24 32-bit values and one pair of 16-bit ones, 100 bytes. Because
// 100 is a multiple of 4, the offset of a type info has its two low bits clear, which lets a
// reference use the low bit as the import mark.
constexpr size_t TypeInfoSize = 0x64;
constexpr size_t SegmentCount = 15;
constexpr size_t SegDirSize = SegmentCount * 16;
// When set, one more 32-bit value stands between the header and the type info offsets, which moves
// the directory by 4 bytes. The writer does not set it; the reader allows for it.
constexpr int32_t HelpDllFlag = 0x100;
constexpr int32_t HelpFileFlag = 0x10;
// Says that the third field of an import info is the offset of a GUID. The reader refuses an
// import info without it.
constexpr int32_t ImpInfoByGuid = 0x10000;
constexpr int32_t FuncHasDefaults = 0x1000;
// Derived from the parameter flags when writing. The reader ignores it, since PARAMFLAG_FRETVAL on
// the parameter says the same.
constexpr int32_t FuncHasRetval = 0x4000;
// Occupies bits 11 to 13 of a name's length word, between the length in the low 8 bits and the
// hash from bit 16 up.
constexpr int32_t NameIsTypeName = 0x3800;
// Hash table sizes are in bytes: 0x80 / 4 gives 32 GUID buckets, 0x200 / 4 gives 128 name buckets.
constexpr size_t GuidHashSize = 0x80;
constexpr size_t NameHashSize = 0x200;
// Bounds the recursion of Reader::Type, which a descriptor that refers back to itself would
// otherwise keep going without end.
constexpr int MaxTypeDepth = 32;

// The order is the directory order in the file, and both Writer and Reader index their Seg arrays
// with it, so an enumerator cannot move without changing the format. Writer::Run also counts on
// the type infos being the first segment.
enum Segment {
    SegTypeInfo, SegImpInfo, SegImpFiles, SegRefTab, SegGuidHash, SegGuid, SegNameHash, SegName,
    SegString, SegTypeDesc, SegArrayDesc, SegCustData, SegCDGuids, SegRes0E, SegRes0F
};

// Slots are kept as numbers in the description and as byte offsets in the file; this is the factor
// between them. Slot 7 is stored as 28 for a 32-bit system and as 56 for SYS_WIN64.
uint32_t PtrSize(SYSKIND k) { return k == SYS_WIN64 ? 8 : 4; }

// The GUID hash: the eight 16-bit words of the GUID's bytes folded with exclusive or, one of 32
// buckets.
size_t GuidBucket(const GUID& g) {
    // The bytes are laid out by hand in the order PutGuid stores them, so the bucket does not
    // depend on the byte order of the host.
    uint8_t b[16];
    b[0] = uint8_t(g.Data1), b[1] = uint8_t(g.Data1 >> 8), b[2] = uint8_t(g.Data1 >> 16), b[3] = uint8_t(g.Data1 >> 24);
    b[4] = uint8_t(g.Data2), b[5] = uint8_t(g.Data2 >> 8), b[6] = uint8_t(g.Data3), b[7] = uint8_t(g.Data3 >> 8);
    memcpy(b + 8, g.Data4, 8);
    uint32_t h = 0;
    for (int i = 0; i < 16; i += 2) h ^= uint32_t(b[i] | b[i + 1] << 8);
    return h % (GuidHashSize / 4);
}

// The low word of the system's name hash (LHashValOfNameSysA) of an ASCII name: 37 times the
// running value plus the character's weight, from 0x0DEADBEE, taken modulo 65599. A weight is the
// character's upper-case code, except for the few characters the system's table folds further
// ('W' and 'w' weigh as 'V', 'Y' and 'y' as 'U', '/' nothing). False for a byte above 0x7F,
// whose weight depends on the library's code page.
bool NameHash(const std::string& s, uint32_t& out) {
    // Unsigned on purpose: the running value wraps modulo 2^32, and the reduction by 65599 comes
    // once, after the last character.
    uint32_t h = 0x0DEADBEE;
    for (unsigned char c : s) {
        if (c > 0x7F) return false;
        uint32_t w = c >= 'a' && c <= 'z' ? c - 32u : c;
        if (w == 'W') w = 'V';
        else if (w == 'Y') w = 'U';
        else if (w == '/') w = 0;
        h = 37u * h + w;
    }
    // The remainder can be as large as 65598, which needs 17 bits, so 65536 to 65598 fold to 0 to
    // 62. AddName shifts the result into the upper half of a word and relies on it having 16 bits.
    out = (h % 65599u) & 0xFFFF;
    return true;
}

// The excluded types need a descriptor for what they refer to. The upper bound also refuses values
// with VT_ARRAY or VT_BYREF set, because those flags lie above VT_TYPEMASK.
bool IsBaseVt(VARTYPE vt) {
    return vt != VT_PTR && vt != VT_SAFEARRAY && vt != VT_USERDEFINED && vt != VT_CARRAY && vt <= VT_TYPEMASK;
}

// ---- Writer -------------------------------------------------------------------------------
void Put32(std::vector<uint8_t>& v, int32_t x) {
    // Writes little-endian on any host, through uint32_t so that negative values shift as plain
    // bits. Magic1, 0x5446534D, comes out as 4D 53 46 54.
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(uint32_t(x) >> (8 * i)));
}
// Keeps the low 16 bits and drops the rest, so a caller whose value could be larger checks it
// first, as AddString does with a length.
void Put16(std::vector<uint8_t>& v, int32_t x) {
    v.push_back(uint8_t(uint32_t(x)));
    v.push_back(uint8_t(uint32_t(x) >> 8));
}
// Overwrites four bytes that must already exist. Run uses it for the directory and the function
// block offsets, whose values are known only after their place has been laid out.
void Set32(std::vector<uint8_t>& v, size_t at, int32_t x) {
    for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(uint32_t(x) >> (8 * i));
}
void PutGuid(std::vector<uint8_t>& v, const GUID& g) {
    Put32(v, int32_t(g.Data1));
    Put16(v, g.Data2);
    Put16(v, g.Data3);
    v.insert(v.end(), g.Data4, g.Data4 + 8);
}
// Pads to a multiple of 4 from the start of the vector, so offsets within a segment stay aligned.
// A five-letter name takes 12 + 5 = 17 bytes and gets 3 bytes of filler.
void Pad4(std::vector<uint8_t>& v) {
    while (v.size() % 4) v.push_back(0x57); // the filler compilers use
}

// A byte order with no numeric meaning, enough for map lookups. GUID has no padding, so equal
// GUIDs compare as equal bytes.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// The import index is part of the key: the same GUID taken from two imported libraries gives two
// import infos.
struct ImportRefLess {
    bool operator()(const std::pair<int32_t, GUID>& a, const std::pair<int32_t, GUID>& b) const {
        if (a.first != b.first) return a.first < b.first;
        return GuidLess()(a.second, b.second);
    }
};

struct Invalid {}; // thrown inside the writer for a description it cannot carry

// Collects the segments in memory. The Add functions, Href and Encode append an entry the first
// time they see it and return its offset within its segment; Run drives them and joins the
// segments at the end. The tables only grow, so one Writer serves one Run, and the description
// must outlive it because D is a reference.
struct Writer {
    explicit Writer(const TypeLibDesc& ADesc) : D(ADesc), Ptr(PtrSize(ADesc.SysKind)) {}
    const TypeLibDesc& D;
    uint32_t Ptr;
    std::vector<uint8_t> Seg[SegmentCount];
    // Offsets of the names already stored. Its size also becomes the name count in the header.
    std::map<std::string, int32_t> Names;
    std::map<std::string, int32_t> Strings;
    std::map<GUID, int32_t, GuidLess> Guids;
    std::map<std::pair<int32_t, int32_t>, int32_t> TypeDescs;
    std::map<std::pair<int32_t, GUID>, int32_t, ImportRefLess> ImpInfos;
    // Offset of each import file record by import index. Run fills it before it handles any type,
    // since Href reads it.
    std::vector<int32_t> ImpFileOffsets;
    // Reference to the imported IDispatch for the header, or -1 if no type refers to it.
    int32_t DispatchHref = -1;
    // Total length of the distinct names, without record heads and padding.
    int32_t NameChars = 0;
    // Offset of the newest entry in each bucket. -1 marks an empty bucket and, stored in an entry,
    // the end of its chain.
    std::vector<int32_t> GuidHead = std::vector<int32_t>(GuidHashSize / 4, -1);
    std::vector<int32_t> NameHead = std::vector<int32_t>(NameHashSize / 4, -1);

    // The exception leaves the writer at any depth, and WriteTypeLib turns it into E_INVALIDARG.
    static void Check(bool ok) {
        if (!ok) throw Invalid{};
    }

    // Each new entry goes to the head of its hash bucket's chain.
    int32_t AddGuid(const GUID& g, int32_t owner) {
        auto it = Guids.find(g);
        // A GUID that is already stored keeps the owner it was first given; the new owner is
        // ignored.
        if (it != Guids.end()) return it->second;
        int32_t off = int32_t(Seg[SegGuid].size());
        // A reference, so that the old head can be stored as the entry's next link before it is
        // replaced. With two GUIDs of one bucket at 0 and 24, the second stores 0 as its link and
        // the bucket ends up holding 24.
        int32_t& head = GuidHead[GuidBucket(g)];
        PutGuid(Seg[SegGuid], g);
        Put32(Seg[SegGuid], owner);
        Put32(Seg[SegGuid], head);
        head = off;
        Guids.emplace(g, off);
        return off;
    }
    // A type's own name carries the type-name mark beside its length; owner is the type info
    // for type and member names, -1 for the library's and the parameters' names.
    int32_t AddName(const std::string& s, int32_t owner, bool typeName = false) {
        // The length has 8 bits in the record, and Reader::Name masks it with 0xFF.
        Check(s.size() <= 255);
        auto it = Names.find(s);
        // A repeated name shares the first record whole, so the first use decides the owner and
        // the type-name mark.
        if (it != Names.end()) return it->second;
        uint32_t hash = 0;
        // A name with a byte above 0x7F has no hash here, so the whole description is refused.
        Check(NameHash(s, hash));
        std::vector<uint8_t>& t = Seg[SegName];
        int32_t off = int32_t(t.size());
        int32_t& head = NameHead[hash % (NameHashSize / 4)];
        Put32(t, owner);
        Put32(t, head);
        // Three values share the word: for a type name of 4 letters the low half is 0x3804 and the
        // upper half is the hash.
        Put32(t, int32_t(s.size() | (typeName ? NameIsTypeName : 0) | (hash << 16)));
        t.insert(t.end(), s.begin(), s.end());
        Pad4(t);
        head = off;
        Names.emplace(s, off);
        NameChars += int32_t(s.size());
        return off;
    }
    int32_t AddString(const std::string& s) {
        // -1 stands for no string; Reader::String turns it back into an empty one.
        if (s.empty()) return -1;
        Check(s.size() <= 0xFFFF);
        auto it = Strings.find(s);
        if (it != Strings.end()) return it->second;
        std::vector<uint8_t>& t = Seg[SegString];
        int32_t off = int32_t(t.size());
        Put16(t, int32_t(s.size()));
        t.insert(t.end(), s.begin(), s.end());
        Pad4(t);
        Strings.emplace(s, off);
        return off;
    }
    // Gives the HREFTYPE for a reference. A local type needs no lookup, because its offset follows
    // from its index: type 2 is 200. An imported type gets one import info per library and GUID,
    // and the low bit is set on return but not in the map.
    int32_t Href(const TypeRefDesc& r) {
        if (r.Import == -1) {
            Check(r.Index < D.Types.size());
            return int32_t(r.Index * TypeInfoSize);
        }
        Check(r.Import >= 0 && size_t(r.Import) < D.Imports.size());
        auto key = std::make_pair(r.Import, r.Guid);
        auto it = ImpInfos.find(key);
        if (it != ImpInfos.end()) return it->second | 1;
        int32_t off = int32_t(Seg[SegImpInfo].size());
        // The kind of an imported type is not in the description; the types a library imports
        // for its interfaces (IUnknown, IDispatch) are interfaces.
        Put32(Seg[SegImpInfo], ImpInfoByGuid | (TKIND_INTERFACE << 24));
        Put32(Seg[SegImpInfo], ImpFileOffsets[size_t(r.Import)]);
        // The GUID goes into its own segment, so adding it halfway through does not break up the
        // 12 bytes of this record.
        Put32(Seg[SegImpInfo], AddGuid(r.Guid, off | 1));
        ImpInfos.emplace(key, off);
        if (r.Guid == IID_IDispatch) DispatchHref = off | 1;
        return off | 1;
    }
    // The inner type is encoded first, so a descriptor refers to one already written. VT_I4 is
    // 0x80030003 without a descriptor; a pointer to it is the pair 0x7FFE001A, 0x80030003, say at
    // offset 0, and a pointer to that pointer is 0x7FFE001A, 0 at offset 8.
    int32_t Encode(const ElemTypeDesc& t) {
        int32_t first, second;
        if (t.Vt == VT_PTR || t.Vt == VT_SAFEARRAY) {
            // A pointer or array that also names a user type has no place for it in the file, so
            // it is refused rather than silently dropped.
            Check(t.Inner.size() == 1 && t.UserType == TypeRefDesc{});
            first = int32_t(0x7FFE0000u | t.Vt);
            second = Encode(t.Inner[0]);
        } else if (t.Vt == VT_USERDEFINED) {
            Check(t.Inner.empty());
            first = int32_t(0x7FFF0000u | VT_USERDEFINED);
            second = Href(t.UserType);
        } else {
            Check(IsBaseVt(t.Vt) && t.Inner.empty() && t.UserType == TypeRefDesc{});
            // The top bit makes the value negative, which is how Reader::Type tells a base type
            // from a descriptor offset.
            return int32_t(0x80000000u | (uint32_t(t.Vt) << 16) | t.Vt);
        }
        auto key = std::make_pair(first, second);
        auto it = TypeDescs.find(key);
        if (it != TypeDescs.end()) return it->second;
        int32_t off = int32_t(Seg[SegTypeDesc].size());
        Put32(Seg[SegTypeDesc], first);
        Put32(Seg[SegTypeDesc], second);
        TypeDescs.emplace(key, off);
        return off;
    }

    // What a reader of the target system allocates for the member's FUNCDESC: the FUNCDESC, one
    // ELEMDESC per parameter and one TYPEDESC per level of VT_PTR or VT_SAFEARRAY below them.
    int32_t ReadSize(const FuncInfoDesc& f) const {
        const int32_t funcDesc = Ptr == 8 ? 88 : 52, elemDesc = Ptr == 8 ? 32 : 16, typeDesc = Ptr == 8 ? 16 : 8;
        // Counts the pointer and array levels and stops at the first other type, so BSTR has 0 and
        // BSTR** has 2.
        auto nodes = [](const ElemTypeDesc& e) {
            int32_t n = 0;
            for (const ElemTypeDesc* c = &e; (c->Vt == VT_PTR || c->Vt == VT_SAFEARRAY) && !c->Inner.empty();
                 c = &c->Inner[0])
                ++n;
            return n;
        };
        // For a 64-bit target, a method that returns HRESULT and takes a BSTR and a BSTR* needs 88
        // + 32 + (32 + 16) = 168 bytes.
        int32_t size = funcDesc + nodes(f.Return) * typeDesc;
        for (const ParamInfoDesc& p : f.Params) size += elemDesc + nodes(p.Type) * typeDesc;
        Check(size <= 0xFFFF);
        return size;
    }

    // The function records of one type: the size of the records, the records, then the member
    // ids, the name offsets and the record offsets.
    std::vector<uint8_t> FuncBlock(const TypeInfoDesc& t, int32_t self) {
        // The records go into recs, and the three arrays grow in step, one entry per function, so
        // entry j of each belongs to function j.
        std::vector<uint8_t> recs, ids, names, offsets;
        for (size_t j = 0; j < t.Funcs.size(); ++j) {
            const FuncInfoDesc& f = t.Funcs[j];
            Check(f.FuncKind >= FUNC_VIRTUAL && f.FuncKind <= FUNC_DISPATCH);
            Check(f.InvKind == INVOKE_FUNC || f.InvKind == INVOKE_PROPERTYGET || f.InvKind == INVOKE_PROPERTYPUT ||
                  f.InvKind == INVOKE_PROPERTYPUTREF);
            Check(f.CallConv >= 0 && f.CallConv < CC_MAX);
            // The byte offset is stored in a signed 16-bit field. With 8-byte pointers slot 4095
            // gives 32760 and fits, while slot 4096 gives 32768 and is refused.
            Check(f.VtblSlot >= 0 && int32_t(f.VtblSlot) * int32_t(Ptr) <= 0x7FFF);
            Check(f.Params.size() <= 0x7FFF && j <= 0xFFFF);
            // The optional fields are told apart by position alone, so a help string brings the
            // help context with it even when that is 0.
            int attrs = !f.HelpString.empty() ? 2 : f.HelpContext ? 1 : 0;
            size_t start = recs.size();
            // Two parameters and a help string give 24 + 8 + 24 = 56. The reader works back from
            // this size: 56 - 24 puts the parameters at 32, and (32 - 24) / 4 finds two optional
            // fields.
            int32_t size = int32_t(0x18 + 4 * attrs + 12 * f.Params.size());
            Check(size <= 0xFFFF);
            // The record's size is in the low half, the function's index in the high half; hence
            // the limits on both.
            Put32(recs, size | int32_t(j << 16));
            Put32(recs, Encode(f.Return));
            Put32(recs, f.FuncFlags);
            Put16(recs, f.VtblSlot * int32_t(Ptr));
            Put16(recs, ReadSize(f));
            bool retval = false;
            for (const ParamInfoDesc& p : f.Params) retval = retval || (p.Flags & PARAMFLAG_FRETVAL);
            // The kind takes bits 0 to 2, the invoke kind starts at bit 3 and the calling
            // convention at bit 8. A pure virtual property get with CC_STDCALL is 1 + (2 << 3) +
            // (4 << 8) = 0x411, or 0x4411 with a [retval].
            Put32(recs, int32_t(f.FuncKind) | (int32_t(f.InvKind) << 3) | (int32_t(f.CallConv) << 8) |
                            (retval ? FuncHasRetval : 0));
            Put16(recs, int32_t(f.Params.size()));
            Put16(recs, f.OptParams);
            if (attrs >= 1) Put32(recs, int32_t(f.HelpContext));
            if (attrs >= 2) Put32(recs, AddString(f.HelpString));
            for (const ParamInfoDesc& p : f.Params) {
                Put32(recs, Encode(p.Type));
                Put32(recs, p.Name.empty() ? -1 : AddName(p.Name, -1));
                Put32(recs, p.Flags);
            }
            Put32(ids, f.MemId);
            Put32(names, AddName(f.Name, self));
            // Counted from the first record, not from the size word that opens the block.
            Put32(offsets, int32_t(start));
        }
        std::vector<uint8_t> block;
        Put32(block, int32_t(recs.size()));
        block.insert(block.end(), recs.begin(), recs.end());
        block.insert(block.end(), ids.begin(), ids.end());
        block.insert(block.end(), names.begin(), names.end());
        block.insert(block.end(), offsets.begin(), offsets.end());
        return block;
    }

    // Builds the file in two stages. The first fills the segments: imports before types, since
    // Href needs their offsets, and the hash tables last, since every name and GUID can change a
    // chain head. The second joins the parts and fills in the positions.
    std::vector<uint8_t> Run() {
        Check(D.SysKind >= SYS_WIN16 && D.SysKind <= SYS_WIN64);
        Check(D.Types.size() <= 0xFFFF);
        const int32_t libGuid = AddGuid(D.Guid, -2); // the library's own GUID comes first
        for (const ImportLibDesc& imp : D.Imports) {
            std::vector<uint8_t>& t = Seg[SegImpFiles];
            Check(imp.FileName.size() <= 0x3FFF);
            ImpFileOffsets.push_back(int32_t(t.size()));
            Put32(t, AddGuid(imp.Guid, -1));
            Put32(t, int32_t(imp.Lcid));
            // Versions have the major number in the low half and the minor in the high half: 1.3
            // is 0x00030001.
            Put32(t, int32_t(imp.MajorVer | (uint32_t(imp.MinorVer) << 16)));
            // The length starts at bit 2 of a 16-bit field, which is why file names are limited to
            // 0x3FFF bytes.
            Put16(t, int32_t(imp.FileName.size() << 2));
            t.insert(t.end(), imp.FileName.begin(), imp.FileName.end());
            Pad4(t);
        }
        int32_t libName = AddName(D.Name, -1);
        int32_t libHelp = AddString(D.HelpString);
        int32_t libHelpFile = AddString(D.HelpFile);

        std::vector<std::vector<uint8_t>> blocks;
        for (size_t i = 0; i < D.Types.size(); ++i) {
            const TypeInfoDesc& t = D.Types[i];
            // The offset this type info is going to have. It holds because each pass appends
            // exactly TypeInfoSize bytes to the segment.
            const int32_t self = int32_t(i * TypeInfoSize);
            const bool dual = (t.TypeFlags & TYPEFLAG_FDUAL) != 0;
            int32_t kind = t.Kind;
            if (t.Kind == TKIND_INTERFACE && dual) kind = TKIND_DISPATCH; // kept as compilers keep it
            // A dispinterface marked dual is refused: stored like that it would be read back as an
            // interface.
            Check(t.Kind == TKIND_INTERFACE || t.Kind == TKIND_COCLASS || t.Kind == TKIND_ALIAS ||
                  (t.Kind == TKIND_DISPATCH && !dual));
            Check(t.Kind == TKIND_ALIAS ? t.AliasOf.Vt != VT_EMPTY : t.AliasOf == ElemTypeDesc{});
            Check(t.Funcs.empty() || t.Kind == TKIND_INTERFACE || t.Kind == TKIND_DISPATCH);
            // One field with a meaning for each kind: the first interface record of a coclass, the
            // encoded target of an alias, or the reference to the base of an interface. -1 means
            // there is none.
            int32_t datatype1 = -1;
            if (t.Kind == TKIND_COCLASS) {
                std::vector<uint8_t>& r = Seg[SegRefTab];
                for (size_t k = 0; k < t.ImplTypes.size(); ++k) {
                    int32_t at = int32_t(r.size());
                    if (k == 0) datatype1 = at;
                    Put32(r, Href(t.ImplTypes[k].Ref));
                    Put32(r, t.ImplTypes[k].Flags);
                    Put32(r, -1);
                    // The records of a coclass are adjacent but still linked: three of them
                    // starting at 0 hold 16, 32 and -1.
                    Put32(r, k + 1 < t.ImplTypes.size() ? at + 16 : -1);
                }
            } else if (t.Kind == TKIND_ALIAS) {
                Check(t.ImplTypes.empty());
                datatype1 = Encode(t.AliasOf);
            } else {
                Check(t.ImplTypes.size() <= 1);
                if (!t.ImplTypes.empty()) {
                    // A base interface is stored as a bare reference with no field for flags, so
                    // flags on it cannot be kept.
                    Check(t.ImplTypes[0].Flags == 0);
                    datatype1 = Href(t.ImplTypes[0].Ref);
                }
            }
            int maxSlot = -1;
            for (const FuncInfoDesc& f : t.Funcs) maxSlot = std::max(maxSlot, int(f.VtblSlot));
            // The table's size in the target system's pointers: a dual interface keeps its whole
            // table (IDispatch's seven slots and its own), a pure dispinterface IDispatch's.
            int slots = 0;
            if (kind == TKIND_DISPATCH && !dual) {
                slots = 7;
            } else if (t.Kind == TKIND_INTERFACE) {
                bool overDispatch = !t.ImplTypes.empty() && t.ImplTypes[0].Ref.Import >= 0 &&
                                    t.ImplTypes[0].Ref.Guid == IID_IDispatch;
                // The highest slot decides, wherever its function stands in the list: slot 8 means
                // 9 slots, or 72 bytes with 8-byte pointers. An interface without functions of its
                // own has just its base's slots.
                slots = maxSlot >= 0 ? maxSlot + 1 : overDispatch ? 7 : 3;
            }

            // The calls below append to other segments while this record is being written, so its
            // fields stay adjacent. Reader::Run reads them by fixed offsets, so a field added or
            // moved here must change there too.
            std::vector<uint8_t>& ti = Seg[SegTypeInfo];
            Put32(ti, kind | int32_t(Ptr << 11));
            Put32(ti, 0); // function block offset, set once the layout is known
            Put32(ti, t.Funcs.empty() ? 0 : int32_t(t.Funcs.size() * 0x40));
            Put32(ti, t.Funcs.empty() ? -1 : int32_t((t.Funcs.size() - 1) * 0x38));
            Put32(ti, 3);
            Put32(ti, 0);
            Put32(ti, int32_t(t.Funcs.size())); // functions; variables (none) in the high half
            Put32(ti, 0);
            Put32(ti, 0);
            Put32(ti, 0);
            Put32(ti, 0);
            // A type with a zero GUID gets no GUID entry; the reader turns -1 back into a zero
            // GUID.
            Put32(ti, t.Guid == GUID{} ? -1 : AddGuid(t.Guid, self));
            Put32(ti, t.TypeFlags);
            Put32(ti, AddName(t.Name, self, true));
            Put32(ti, int32_t(t.MajorVer | (uint32_t(t.MinorVer) << 16)));
            Put32(ti, AddString(t.HelpString));
            Put32(ti, 0);
            Put32(ti, int32_t(t.HelpContext));
            Put32(ti, -1);
            Check(t.ImplTypes.size() <= 0x7FFF);
            Put16(ti, int32_t(t.ImplTypes.size()));
            Put16(ti, slots * int32_t(Ptr));
            Put32(ti, t.Kind == TKIND_ALIAS ? 0 : int32_t(Ptr)); // a coclass's instance is its default interface pointer
            Put32(ti, datatype1);
            Put32(ti, 0);
            Put32(ti, 0);
            Put32(ti, -1);
            // Types without functions still add an empty block, so that blocks[i] belongs to type
            // i.
            blocks.push_back(t.Funcs.empty() ? std::vector<uint8_t>{} : FuncBlock(t, self));
        }
        for (int32_t head : GuidHead) Put32(Seg[SegGuidHash], head);
        for (int32_t head : NameHead) Put32(Seg[SegNameHash], head);

        std::vector<uint8_t> out;
        Put32(out, Magic1);
        Put32(out, Magic2);
        Put32(out, libGuid);
        Put32(out, int32_t(D.Lcid));
        Put32(out, int32_t(D.Lcid));
        Put32(out, int32_t(D.SysKind) | 0x40 | (libHelpFile >= 0 ? HelpFileFlag : 0));
        Put32(out, int32_t(D.MajorVer | (uint32_t(D.MinorVer) << 16)));
        Put32(out, D.LibFlags);
        Put32(out, int32_t(D.Types.size()));
        Put32(out, libHelp);
        Put32(out, 0);
        Put32(out, int32_t(D.HelpContext));
        Put32(out, int32_t(Names.size()));
        Put32(out, NameChars);
        Put32(out, libName);
        Put32(out, libHelpFile);
        Put32(out, -1);
        Put32(out, int32_t(GuidHashSize / 4));
        Put32(out, int32_t(NameHashSize / 4));
        Put32(out, DispatchHref);
        Put32(out, int32_t(Seg[SegImpInfo].size() / 12));
        for (size_t i = 0; i < D.Types.size(); ++i) Put32(out, int32_t(i * TypeInfoSize));
        // The directory is reserved first and filled in by the loop below. That loop works out
        // each position from the segment sizes alone, so the segments must then be appended in the
        // same order.
        size_t dir = out.size();
        out.resize(out.size() + SegDirSize);
        size_t pos = out.size();
        for (size_t s = 0; s < SegmentCount; ++s) {
            size_t e = dir + 16 * s;
            // An empty segment gets -1 as its position, and the reader skips it.
            Set32(out, e, Seg[s].empty() ? -1 : int32_t(pos));
            Set32(out, e + 4, int32_t(Seg[s].size()));
            Set32(out, e + 8, -1);
            Set32(out, e + 12, 0x0F);
            pos += Seg[s].size();
        }
        const size_t typeInfoAt = dir + SegDirSize; // segment 0 comes first
        for (size_t s = 0; s < SegmentCount; ++s) out.insert(out.end(), Seg[s].begin(), Seg[s].end());
        size_t end = out.size();
        for (const auto& b : blocks) end += b.size();
        // The position is taken before the block is appended, so it is where the block starts,
        // counted from the start of the file.
        for (size_t i = 0; i < blocks.size(); ++i) {
            // A type without functions points past the file, as compilers write it.
            Set32(out, typeInfoAt + i * TypeInfoSize + 4, int32_t(blocks[i].empty() ? end : out.size()));
            out.insert(out.end(), blocks[i].begin(), blocks[i].end());
        }
        // Positions are signed 32-bit values.
        Check(out.size() <= 0x7FFFFFFF);
        return out;
    }
};

// ---- Reader -------------------------------------------------------------------------------
struct Bad {
    HRESULT Hr;
};
// The default means broken content. Callers pass TYPE_E_UNSUPFORMAT for content that may be valid
// but that this reader does not handle.
[[noreturn]] void Fail(HRESULT hr = TYPE_E_INVDATAREAD) { throw Bad{hr}; }

// A borrowed range of bytes with checked little-endian reads: reading outside it ends the whole
// parse through Fail. The bytes must outlive the span.
struct Span {
    const uint8_t* P = nullptr;
    size_t N = 0;
    // With both values known to be non-negative, their unsigned 64-bit sum cannot wrap around, so
    // the comparison with N holds for huge offsets too.
    bool Has(int64_t at, int64_t len) const { return at >= 0 && len >= 0 && uint64_t(at) + uint64_t(len) <= N; }
    int32_t I32(int64_t at) const {
        if (!Has(at, 4)) Fail();
        const uint8_t* q = P + at;
        return int32_t(uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24);
    }
    int16_t I16(int64_t at) const {
        if (!Has(at, 2)) Fail();
        return int16_t(uint16_t(P[at] | P[at + 1] << 8));
    }
    // The low half passes through uint32_t so that its top bit does not spread into the upper
    // half.
    uint64_t U64(int64_t at) const { return uint32_t(I32(at)) | uint64_t(uint32_t(I32(at + 4))) << 32; }
    std::string Text(int64_t at, int64_t len) const {
        if (!Has(at, len)) Fail();
        return std::string(reinterpret_cast<const char*>(P + at), size_t(len));
    }
    GUID Guid(int64_t at) const {
        if (!Has(at, 16)) Fail();
        GUID g;
        g.Data1 = uint32_t(I32(at));
        g.Data2 = uint16_t(I16(at + 4));
        g.Data3 = uint16_t(I16(at + 6));
        memcpy(g.Data4, P + at + 8, 8);
        return g;
    }
};

// The counterpart of Writer. Run sets up File, Ptr, TypeCount, the segments and ImportAt before it
// reads a type, because the helper functions resolve offsets through them. Results build up in Out
// and Stored.
struct Reader {
    Span File;
    Span Seg[SegmentCount];
    uint32_t Ptr = 4;
    size_t TypeCount = 0;
    // Import infos name their library by the offset of its record, while the description uses an
    // index.
    std::map<int32_t, int32_t> ImportAt; // import file offset -> index
    TypeLibDesc Out;
    // One entry per type, in step with Out.Types, with values as the file has them.
    std::vector<StoredTypeInfo> Stored;

    // Skips the 12 bytes before the text and masks the type-name mark and the hash out of the
    // length word. -1 has no special meaning here, so Funcs tests for it before it reads a
    // parameter's optional name.
    std::string Name(int32_t off) const {
        const Span& s = Seg[SegName];
        return s.Text(int64_t(off) + 12, s.I32(int64_t(off) + 8) & 0xFF);
    }
    std::string String(int32_t off) const {
        if (off == -1) return std::string();
        const Span& s = Seg[SegString];
        return s.Text(int64_t(off) + 2, uint16_t(s.I16(off)));
    }
    GUID Guid(int32_t off) const { return off == -1 ? GUID{} : Seg[SegGuid].Guid(off); }

    TypeRefDesc Ref(int32_t h) const {
        if ((h & 3) == 0) {
            // The offset must be that of a whole type info: 200 is type 2, while 104 is refused
            // although its low bits are clear.
            if (h < 0 || h % int32_t(TypeInfoSize) != 0 || size_t(h) / TypeInfoSize >= TypeCount) Fail();
            return TypeRefDesc::Local(uint32_t(h / int32_t(TypeInfoSize)));
        }
        int32_t off = h & ~3;
        const Span& s = Seg[SegImpInfo];
        int32_t flags = s.I32(off);
        if (!(flags & ImpInfoByGuid)) Fail(TYPE_E_UNSUPFORMAT); // by index into a library we cannot see
        // The offset must be exactly where an import file record starts; one that points inside a
        // record is not found.
        auto it = ImportAt.find(s.I32(int64_t(off) + 4));
        if (it == ImportAt.end()) Fail();
        return TypeRefDesc::Imported(it->second, Seg[SegGuid].Guid(s.I32(int64_t(off) + 8)));
    }

    ElemTypeDesc Type(int32_t enc, int depth) const {
        if (depth > MaxTypeDepth) Fail();
        if (enc < 0) {
            VARTYPE vt = VARTYPE(enc & VT_TYPEMASK);
            if (!IsBaseVt(vt)) Fail();
            return ElemTypeDesc::Base(vt);
        }
        const Span& s = Seg[SegTypeDesc];
        if (enc % 8 != 0) Fail();
        // Only the low half names the type; the upper half of the descriptor's first word is
        // ignored.
        VARTYPE vt = VARTYPE(s.I32(enc) & 0xFFFF);
        int32_t second = s.I32(int64_t(enc) + 4);
        if (vt == VT_PTR) return ElemTypeDesc::Ptr(Type(second, depth + 1));
        if (vt == VT_SAFEARRAY) return ElemTypeDesc::SafeArray(Type(second, depth + 1));
        if (vt == VT_USERDEFINED) return ElemTypeDesc::User(Ref(second));
        if (vt == VT_CARRAY) Fail(TYPE_E_UNSUPFORMAT);
        if (!IsBaseVt(vt)) Fail();
        // Accepts a base type stored as a descriptor too, although the writer encodes those
        // without one.
        return ElemTypeDesc::Base(vt);
    }

    // Reads the block that FuncBlock lays out. at is a position in the file rather than in a
    // segment, as the blocks follow the segments.
    void Funcs(TypeInfoDesc& t, int32_t at, size_t count) {
        const Span& f = File;
        int64_t recSize = f.I32(at);
        int64_t recs = int64_t(at) + 4;
        int64_t arrays = recs + recSize;
        // The arrays come after the records, so finding them inside the file also proves that the
        // records are.
        if (recSize < 0 || !f.Has(arrays, int64_t(count) * 12)) Fail();
        // Narrowing to the records, and below to one record, keeps a wrong offset or size from
        // reading into whatever follows.
        Span r{f.P + recs, size_t(recSize)};
        for (size_t j = 0; j < count; ++j) {
            FuncInfoDesc fn;
            fn.MemId = f.I32(arrays + int64_t(j) * 4);
            // With two functions the ids are at 0 and 4 of the arrays, the names at 8 and 12, and
            // the record offsets at 16 and 20.
            fn.Name = Name(f.I32(arrays + int64_t(count + j) * 4));
            int32_t o = f.I32(arrays + int64_t(2 * count + j) * 4);
            int32_t len = r.I32(o) & 0xFFFF;
            // 0x18 is the part that all records have, so a shorter one cannot hold the fields read
            // below.
            if (len < 0x18 || !r.Has(o, len)) Fail();
            Span rec{r.P + o, size_t(len)};
            fn.Return = Type(rec.I32(4), 0);
            fn.FuncFlags = uint16_t(rec.I32(8));
            int32_t oVft = rec.I16(12);
            int32_t bits = rec.I32(16);
            int32_t nargs = rec.I16(20);
            fn.OptParams = rec.I16(22);
            int32_t fk = bits & 7, ik = (bits >> 3) & 0xF, cc = (bits >> 8) & 0xF;
            if (fk > FUNC_DISPATCH || (ik != INVOKE_FUNC && ik != INVOKE_PROPERTYGET && ik != INVOKE_PROPERTYPUT &&
                                       ik != INVOKE_PROPERTYPUTREF) || cc >= CC_MAX)
                Fail();
            if (bits & FuncHasDefaults) Fail(TYPE_E_UNSUPFORMAT); // default values have no place in the description
            if (oVft < 0 || oVft % int32_t(Ptr) != 0 || nargs < 0) Fail();
            fn.FuncKind = FUNCKIND(fk);
            fn.InvKind = INVOKEKIND(ik);
            fn.CallConv = CALLCONV(cc);
            fn.VtblSlot = int16_t(oVft / int32_t(Ptr));
            // The parameters end the record, so their start is found from the end. Whatever lies
            // between 0x18 and that point is optional fields, and those after the second are
            // ignored.
            int32_t params = len - nargs * 12;
            if (params < 0x18) Fail();
            int32_t attrs = (params - 0x18) / 4;
            if (attrs >= 1) fn.HelpContext = uint32_t(rec.I32(0x18));
            if (attrs >= 2) fn.HelpString = String(rec.I32(0x1C));
            for (int32_t k = 0; k < nargs; ++k) {
                int32_t p = params + 12 * k;
                ParamInfoDesc pd;
                pd.Type = Type(rec.I32(p), 0);
                int32_t name = rec.I32(p + 4);
                if (name != -1) pd.Name = Name(name);
                pd.Flags = uint16_t(rec.I32(p + 8));
                fn.Params.push_back(std::move(pd));
            }
            t.Funcs.push_back(std::move(fn));
        }
    }

    void Run(const uint8_t* data, size_t size) {
        File = Span{data, size};
        if (size >= 4 && File.I32(0) == Sltg) Fail(TYPE_E_UNSUPFORMAT);
        // A short file that starts with the right mark is a broken library; a short file of
        // another kind is simply not this format.
        if (size < HeaderSize) Fail(size >= 4 && File.I32(0) == Magic1 ? TYPE_E_INVDATAREAD : TYPE_E_UNSUPFORMAT);
        if (File.I32(0) != Magic1 || File.I32(4) != Magic2) Fail(TYPE_E_UNSUPFORMAT);
        int32_t varflags = File.I32(0x14);
        int32_t syskind = varflags & 0xF;
        if (syskind > SYS_WIN64) Fail();
        Ptr = PtrSize(SYSKIND(syskind));
        int32_t n = File.I32(0x20);
        // Each type needs TypeInfoSize bytes, so the file's own size limits the count before
        // anything is computed from it.
        if (n < 0 || size_t(n) > size / TypeInfoSize) Fail();
        TypeCount = size_t(n);
        // With three types and no extra value, the directory starts at 84 + 12 = 96.
        int64_t dir = int64_t(HeaderSize) + ((varflags & HelpDllFlag) ? 4 : 0) + int64_t(n) * 4;
        if (!File.Has(dir, SegDirSize)) Fail();
        for (size_t s = 0; s < SegmentCount; ++s) {
            int32_t off = File.I32(dir + int64_t(16 * s)), len = File.I32(dir + int64_t(16 * s) + 4);
            // The segment stays an empty span, so any later read from it fails as broken data.
            if (off == -1) continue;
            if (!File.Has(off, len)) Fail();
            Seg[s] = Span{data + off, size_t(len)};
        }
        if (!Seg[SegTypeInfo].Has(0, int64_t(n) * int64_t(TypeInfoSize))) Fail();

        // Imported libraries, in the order they are stored.
        const Span& imp = Seg[SegImpFiles];
        for (int64_t at = 0; at < int64_t(imp.N);) {
            ImportLibDesc d;
            d.Guid = Seg[SegGuid].Guid(imp.I32(at));
            d.Lcid = LCID(imp.I32(at + 4));
            int32_t ver = imp.I32(at + 8);
            d.MajorVer = uint16_t(ver);
            d.MinorVer = uint16_t(uint32_t(ver) >> 16);
            int64_t len = uint16_t(imp.I16(at + 12)) >> 2;
            d.FileName = imp.Text(at + 14, len);
            ImportAt.emplace(int32_t(at), int32_t(Out.Imports.size()));
            Out.Imports.push_back(std::move(d));
            // Steps to the next multiple of 4: a 5-byte name makes the record 19 bytes, rounded up
            // to 20. Even an empty name moves on by 16, so the loop ends.
            at += (14 + len + 3) & ~int64_t(3);
        }

        Out.Guid = Guid(File.I32(0x08));
        Out.Lcid = LCID(File.I32(0x0C));
        Out.SysKind = SYSKIND(syskind);
        int32_t ver = File.I32(0x18);
        Out.MajorVer = uint16_t(ver);
        Out.MinorVer = uint16_t(uint32_t(ver) >> 16);
        Out.LibFlags = uint16_t(File.I32(0x1C));
        Out.HelpString = String(File.I32(0x24));
        Out.HelpContext = uint32_t(File.I32(0x2C));
        Out.Name = Name(File.I32(0x38));
        Out.HelpFile = String(File.I32(0x3C));

        const Span& ti = Seg[SegTypeInfo];
        for (size_t i = 0; i < TypeCount; ++i) {
            const int64_t b = int64_t(i * TypeInfoSize);
            TypeInfoDesc t;
            int32_t kind = ti.I32(b) & 0xF;
            int32_t elements = ti.I32(b + 0x18);
            t.TypeFlags = uint16_t(ti.I32(b + 0x30));
            if (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH && kind != TKIND_COCLASS && kind != TKIND_ALIAS)
                Fail(kind < TKIND_MAX ? TYPE_E_UNSUPFORMAT : TYPE_E_INVDATAREAD);
            // The low half counts functions and the high half variables, for which the description
            // has no place.
            if (elements >> 16) Fail(TYPE_E_UNSUPFORMAT); // variables
            // Undoes the writer's change of kind for dual interfaces.
            if (kind == TKIND_DISPATCH && (t.TypeFlags & TYPEFLAG_FDUAL)) kind = TKIND_INTERFACE;
            t.Kind = TYPEKIND(kind);
            t.Guid = Guid(ti.I32(b + 0x2C));
            t.Name = Name(ti.I32(b + 0x34));
            int32_t v = ti.I32(b + 0x38);
            t.MajorVer = uint16_t(v);
            t.MinorVer = uint16_t(uint32_t(v) >> 16);
            t.HelpString = String(ti.I32(b + 0x3C));
            t.HelpContext = uint32_t(ti.I32(b + 0x44));
            int32_t impls = ti.I16(b + 0x4C);
            int32_t datatype1 = ti.I32(b + 0x54);
            if (impls < 0) Fail();
            // Takes the kind from the file's word again, so a dual interface shows as
            // TKIND_DISPATCH here and as TKIND_INTERFACE in the description.
            Stored.push_back(StoredTypeInfo{TYPEKIND(ti.I32(b) & 0xF), t.TypeFlags, uint16_t(elements & 0xFFFF),
                                            uint16_t(impls), uint16_t(ti.I16(b + 0x4E)), ti.I32(b + 0x50)});
            if (kind == TKIND_COCLASS) {
                // Visited records. A chain that comes back to one of them is refused rather than
                // listing an interface twice.
                std::set<int32_t> seen;
                int32_t at = datatype1;
                for (int32_t k = 0; k < impls; ++k) {
                    if (!seen.insert(at).second) Fail();
                    const Span& r = Seg[SegRefTab];
                    ImplTypeDesc d;
                    d.Ref = Ref(r.I32(at));
                    d.Flags = r.I32(int64_t(at) + 4);
                    t.ImplTypes.push_back(d);
                    // The count of implemented types ends the walk, so the link in the last record
                    // is not followed.
                    at = r.I32(int64_t(at) + 12);
                }
            } else if (kind == TKIND_ALIAS) {
                if (impls != 0) Fail();
                t.AliasOf = Type(datatype1, 0);
            } else {
                if (impls > 1) Fail();
                if (impls == 1) t.ImplTypes.push_back(ImplTypeDesc{Ref(datatype1), 0});
            }
            size_t funcs = size_t(elements & 0xFFFF);
            if (funcs) {
                if (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH) Fail(TYPE_E_UNSUPFORMAT);
                // The block's position is looked at only when there are functions, since for other
                // types it points past the file.
                Funcs(t, ti.I32(b + 4), funcs);
            }
            Out.Types.push_back(std::move(t));
        }
    }
};

} // namespace

// The result is assigned only after Run has finished, so a refused description leaves out as it
// was.
HRESULT WriteTypeLib(const TypeLibDesc& desc, std::vector<uint8_t>& out) {
    try {
        Writer w(desc);
        out = w.Run();
        return S_OK;
    } catch (const Invalid&) {
        return E_INVALIDARG;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ReadTypeLib(const uint8_t* data, size_t size, TypeLibDesc& out) {
    std::vector<StoredTypeInfo> stored;
    return ReadTypeLib(data, size, out, stored);
}

HRESULT ReadTypeLib(const uint8_t* data, size_t size, TypeLibDesc& out, std::vector<StoredTypeInfo>& stored) {
    // A null pointer with size 0 passes this test and ends as an unsupported format, like any
    // other file too short to have the mark.
    if (!data && size) return E_POINTER;
    try {
        Reader r;
        r.Run(data, size);
        // Both results are moved out only after the whole file has been read, so a failure leaves
        // the caller's objects untouched.
        out = std::move(r.Out);
        stored = std::move(r.Stored);
        return S_OK;
    } catch (const Bad& b) {
        return b.Hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return TYPE_E_INVDATAREAD;
    }
}

// Finds the section table from the ELF header, then the table of section names, and compares names
// one by one; the first match wins. begin and length are set only on success, and no match gives
// TYPE_E_UNSUPFORMAT.
HRESULT FindElfSection(const uint8_t* image, size_t size, const char* name, size_t* begin, size_t* length) {
    try {
        Span f{image, size};
        if (size < 0x40 || memcmp(image, "\x7F" "ELF", 4) != 0) return TYPE_E_UNSUPFORMAT;
        if (image[4] != 2 || image[5] != 1) return TYPE_E_UNSUPFORMAT; // 64-bit little-endian only
        uint64_t shoff = f.U64(0x28);
        int32_t entsize = uint16_t(f.I16(0x3A)), count = uint16_t(f.I16(0x3C)), strndx = uint16_t(f.I16(0x3E));
        if (count == 0) return TYPE_E_UNSUPFORMAT;
        // shoff is compared with the size before it is cast to a signed type, so a huge value
        // cannot turn negative.
        if (entsize < 0x40 || shoff > size || !f.Has(int64_t(shoff), int64_t(entsize) * count) || strndx >= count)
            return TYPE_E_INVDATAREAD;
        auto header = [&](int32_t i) { return int64_t(shoff) + int64_t(entsize) * i; };
        uint64_t strOff = f.U64(header(strndx) + 0x18), strSize = f.U64(header(strndx) + 0x20);
        // Written as a subtraction because strOff + strSize could wrap around in 64 bits.
        if (strOff > size || strSize > size - strOff) return TYPE_E_INVDATAREAD;
        const size_t want = strlen(name);
        for (int32_t i = 0; i < count; ++i) {
            uint32_t nameAt = uint32_t(f.I32(header(i)));
            // The extra byte is the terminating zero. Checking it below keeps a longer name with
            // the same beginning from matching, and this test keeps both comparisons inside the
            // name table.
            if (nameAt >= strSize || strSize - nameAt < want + 1) continue;
            const uint8_t* s = image + strOff + nameAt;
            if (memcmp(s, name, want) != 0 || s[want] != 0) continue;
            if (uint32_t(f.I32(header(i) + 4)) == 8) return TYPE_E_INVDATAREAD; // SHT_NOBITS: no bytes in the file
            uint64_t off = f.U64(header(i) + 0x18), len = f.U64(header(i) + 0x20);
            if (off > size || len > size - off) return TYPE_E_INVDATAREAD;
            *begin = size_t(off);
            *length = size_t(len);
            return S_OK;
        }
        return TYPE_E_UNSUPFORMAT;
    } catch (const Bad& b) {
        return b.Hr;
    }
}

// An image that is not an ELF file is handed on whole, and it is left to ReadTypeLib to decide
// whether it is a type library.
HRESULT TypeLibBytesOfImage(const uint8_t* image, size_t size, size_t* begin, size_t* length) {
    if (size >= 4 && memcmp(image, "\x7F" "ELF", 4) == 0) return FindElfSection(image, size, TypeLibSection, begin, length);
    *begin = 0;
    *length = size;
    return S_OK;
}

} // namespace sonvar::msft
