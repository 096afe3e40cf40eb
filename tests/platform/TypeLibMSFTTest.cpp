// The compiled type library: round trips through the bytes, the header fields of Sonvar.tlb,
// every attribute of the library read back through ITypeLib/ITypeInfo, LoadTypeLib on a .tlb and
// on an ELF module, and broken bytes.
#include "platform/TypeLibMSFT.h"

#include "platform/OleAuto.h"
#include "platform/TypeLib.h"
#include "platform/TypeLibDesc.h"
#include "server/Sonvar_TLB.h"
#include "tests/platform/TypeLibWalk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using sonvar::msft::FindElfSection;
using sonvar::msft::ReadTypeLib;
using sonvar::msft::WriteTypeLib;

namespace {

// The GUIDs of the hand-made library and its types are all different, so a reader that mixes up
// two GUID offsets cannot pass unnoticed.
constexpr GUID GuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID GuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};
constexpr GUID GuidC = {0x0C0C0C0C, 0x0D0D, 0x0E0E, {9, 9, 9, 9, 9, 9, 9, 9}};
constexpr GUID GuidD = {0xDDDDDDDD, 0x1234, 0x5678, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr GUID GuidE = {0xEEEEEEEE, 0x1234, 0x5678, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr GUID GuidOther = {0x0F0F0F0F, 0x0F0F, 0x0F0F, {1, 1, 1, 1, 1, 1, 1, 1}};

// Everything the format and the description share, each at a value other than its default.
TypeLibDesc RichDesc(SYSKIND ASys) {
    TypeLibDesc lib;
    lib.Name = "Rich";
    lib.HelpString = "Rich library \"quoted\"";
    lib.HelpFile = "rich.hlp";
    lib.HelpContext = 77;
    lib.Guid = GuidA;
    lib.MajorVer = 3;
    lib.MinorVer = 14;
    lib.Lcid = 0x409;
    lib.SysKind = ASys;
    lib.LibFlags = LIBFLAG_FHIDDEN | LIBFLAG_FCONTROL;
    // Imported(0, ...) below refers to stdole2.tlb and Imported(1, ...) to other.tlb, so the order
    // of this list matters.
    lib.Imports = {{"stdole2.tlb", LIBID_stdole, 2, 0, 0}, {"other.tlb", GuidOther, 1, 2, 9}};

    TypeInfoDesc alias;
    alias.Kind = TKIND_ALIAS;
    alias.Name = "COUNT_T";
    alias.AliasOf = ElemTypeDesc::Base(VT_UI4);
    alias.HelpString = "a count";

    FuncInfoDesc method;
    method.Name = "Method";
    method.MemId = 0x60010000;
    // Slots 0 to 2 belong to IUnknown, which makes 3 the first free one for IBase.
    method.VtblSlot = 3;
    method.FuncFlags = FUNCFLAG_FHIDDEN | FUNCFLAG_FRESTRICTED;
    // The parameters cover nested type descriptors: a SAFEARRAY of BSTR, a pointer to a pointer to
    // local type 0 (the alias), and an unnamed parameter whose type comes from the second import.
    // The last one is optional, which OptParams counts.
    method.Params = {
        {"a", ElemTypeDesc::SafeArray(ElemTypeDesc::Base(VT_BSTR)), PARAMFLAG_FIN},
        {"b", ElemTypeDesc::Ptr(ElemTypeDesc::Ptr(ElemTypeDesc::User(TypeRefDesc::Local(0)))),
         PARAMFLAG_FIN | PARAMFLAG_FOUT},
        {"", ElemTypeDesc::User(TypeRefDesc::Imported(1, GuidE)), PARAMFLAG_FIN | PARAMFLAG_FOPT},
    };
    method.OptParams = 1;
    method.HelpString = "does a thing";
    method.HelpContext = 5;
    // Differs from method in function kind, calling convention and return type, so those fields
    // are seen to survive as well.
    FuncInfoDesc cdecl;
    cdecl.Name = "CDecl";
    cdecl.MemId = 7;
    cdecl.FuncKind = FUNC_VIRTUAL;
    cdecl.CallConv = CC_CDECL;
    cdecl.VtblSlot = 4;
    cdecl.Return = ElemTypeDesc::Base(VT_VOID);
    cdecl.HelpContext = 9;
    TypeInfoDesc base;
    base.Kind = TKIND_INTERFACE;
    base.Name = "IBase";
    base.Guid = GuidB;
    base.MajorVer = 2;
    base.TypeFlags = TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FHIDDEN;
    base.ImplTypes = {{TypeRefDesc::Imported(0, IID_IUnknown), 0}};
    base.Funcs = {method, cdecl};
    base.HelpContext = 11;

    FuncInfoDesc fire;
    fire.Name = "Fire";
    fire.MemId = 1;
    fire.FuncKind = FUNC_DISPATCH;
    fire.Return = ElemTypeDesc::Base(VT_VOID);
    fire.Params = {{"v", ElemTypeDesc::Base(VT_VARIANT), PARAMFLAG_FIN}};
    TypeInfoDesc events;
    events.Kind = TKIND_DISPATCH;
    events.Name = "DEvents";
    events.Guid = GuidC;
    events.ImplTypes = {{TypeRefDesc::Imported(0, IID_IDispatch), 0}};
    events.Funcs = {fire};

    // Builds one accessor of the property Item. The three accessors share name and member id and
    // differ in invoke kind, slot and parameter; their slots start at 7, after the seven of
    // IDispatch.
    auto prop = [](INVOKEKIND AKind, int16_t ASlot, ParamInfoDesc AParam) {
        FuncInfoDesc f;
        f.Name = "Item";
        f.MemId = DISPID_VALUE;
        f.InvKind = AKind;
        f.VtblSlot = ASlot;
        f.Params = {std::move(AParam)};
        return f;
    };
    TypeInfoDesc dual;
    dual.Kind = TKIND_INTERFACE;
    dual.Name = "IDual";
    dual.Guid = GuidD;
    dual.MinorVer = 1;
    dual.TypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    dual.ImplTypes = {{TypeRefDesc::Imported(0, IID_IDispatch), 0}};
    dual.Funcs = {prop(INVOKE_PROPERTYGET, 7, {"Value", ElemTypeDesc::Ptr(ElemTypeDesc::Base(VT_DISPATCH)),
                                                PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}),
                  prop(INVOKE_PROPERTYPUT, 8, {"", ElemTypeDesc::Base(VT_DISPATCH), PARAMFLAG_FIN}),
                  prop(INVOKE_PROPERTYPUTREF, 9, {"", ElemTypeDesc::Base(VT_DISPATCH), PARAMFLAG_FIN})};

    TypeInfoDesc thing;
    thing.Kind = TKIND_COCLASS;
    thing.Name = "Thing";
    thing.Guid = GuidE;
    thing.TypeFlags = TYPEFLAG_FCANCREATE | TYPEFLAG_FAPPOBJECT;
    // Three references, so the coclass needs a chain of reference records: IDual as default
    // interface, DEvents as default event source, and IBase without flags.
    thing.ImplTypes = {{TypeRefDesc::Local(3), IMPLTYPEFLAG_FDEFAULT},
                       {TypeRefDesc::Local(2), IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
                       {TypeRefDesc::Local(1), 0}};
    // This order fixes the type indices: 0 alias, 1 IBase, 2 DEvents, 3 IDual, 4 Thing. The
    // Local(n) references above and the tests that index Types or the stored records depend on it.
    lib.Types = {alias, base, events, dual, thing};
    return lib;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT; after a failed write the
// test goes on with whatever is in out.
std::vector<uint8_t> Bytes(const TypeLibDesc& d) {
    std::vector<uint8_t> out;
    EXPECT_EQ(WriteTypeLib(d, out), S_OK);
    return out;
}

// memcpy allows an offset that is not aligned. The value is taken in host byte order, so the
// expected numbers hold on a little-endian machine. There is no bounds check; the caller must keep
// at + 4 within the vector.
int32_t At32(const std::vector<uint8_t>& b, size_t at) {
    int32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
void Put32(std::vector<uint8_t>& b, size_t at, int32_t v) { memcpy(b.data() + at, &v, 4); }

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Takes the length from SysStringLen, so a null BSTR gives an empty string. Only the low byte of
// each character is kept, and the BSTR stays the caller's to free.
std::string Narrow(BSTR b) {
    std::string s;
    for (UINT i = 0; i < SysStringLen(b); ++i) s.push_back(char(b[i]));
    return s;
}

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TypeLibMSFT, RoundTripGivesTheSameDescription) {
    // The real library, the rich one for both pointer sizes, and a default description in which
    // nothing is filled in.
    const TypeLibDesc cases[] = {SonvarTypeLibDesc(), RichDesc(SYS_WIN32), RichDesc(SYS_WIN64), TypeLibDesc{}};
    for (const TypeLibDesc& d : cases) {
        SCOPED_TRACE(d.Name);
        std::vector<uint8_t> bytes = Bytes(d);
        TypeLibDesc back;
        ASSERT_EQ(ReadTypeLib(bytes.data(), bytes.size(), back), S_OK);
        EXPECT_TRUE(back == d);
        // Writing is a function of the description alone.
        EXPECT_EQ(Bytes(back), bytes);
    }
}

// What each type info record stores, as a system reader takes it: the dual interface as a dispatch
// type with its whole table (it derives both views from that), a pure dispinterface with
// IDispatch's seven slots, an interface with its slots up to its last member's, in pointers of
// the target system.
TEST(TypeLibMSFT, RecordsStoreTheTableSizeOfTheTargetSystem) {
    for (SYSKIND sys : {SYS_WIN32, SYS_WIN64}) {
        // The stored sizes follow the library's system kind, not the machine that runs the test.
        const uint16_t ptr = sys == SYS_WIN64 ? 8 : 4;
        SCOPED_TRACE(ptr);
        const std::vector<uint8_t> bytes = Bytes(RichDesc(sys));
        TypeLibDesc back;
        std::vector<sonvar::msft::StoredTypeInfo> stored;
        ASSERT_EQ(ReadTypeLib(bytes.data(), bytes.size(), back, stored), S_OK);
        // Must hold before the loop below indexes stored by row.
        ASSERT_EQ(stored.size(), 5u);
        struct Row {
            TYPEKIND kind;
            uint16_t funcs, slots;
        } rows[] = {
            {TKIND_ALIAS, 0, 0},      // alias
            {TKIND_INTERFACE, 2, 5},  // base: slots 3 and 4 after IUnknown's
            {TKIND_DISPATCH, 1, 7},   // events: a pure dispinterface
            {TKIND_DISPATCH, 3, 10},  // IDual: slots 7 to 9, stored as a dispatch type
            {TKIND_COCLASS, 0, 0},
        };
        for (size_t i = 0; i < std::size(rows); ++i) {
            EXPECT_EQ(stored[i].Kind, rows[i].kind) << i;
            EXPECT_EQ(stored[i].Funcs, rows[i].funcs) << i;
            // Slots count the inherited ones. IDual has 7 from IDispatch plus its own 3, so 10
            // slots take 40 bytes for Win32 and 80 for Win64.
            EXPECT_EQ(stored[i].VtblBytes, rows[i].slots * ptr) << i;
            // The stored instance size is one pointer for the interfaces and the coclass, and 0
            // for the alias.
            EXPECT_EQ(stored[i].InstanceBytes, rows[i].kind == TKIND_ALIAS ? 0 : ptr) << i;
        }
    }
}

TEST(TypeLibMSFT, WriterRefusesWhatTheFormatCannotCarry) {
    // Each case makes one change to an otherwise valid description, so the refusal can only come
    // from that change. The indices are those of RichDesc: Local(9) points past its five types,
    // and import 5 past its two imports. A name of 256 bytes is one more than a one-byte length
    // can express.
    struct Case {
        const char* what;
        void (*mutate)(TypeLibDesc&);
    } cases[] = {
        {"local reference past the types", [](TypeLibDesc& d) { d.Types[4].ImplTypes[0].Ref = TypeRefDesc::Local(9); }},
        {"import that does not exist", [](TypeLibDesc& d) { d.Types[1].ImplTypes[0].Ref.Import = 5; }},
        {"name of 256 bytes", [](TypeLibDesc& d) { d.Types[0].Name = std::string(256, 'x'); }},
        {"name the ASCII hash cannot weigh", [](TypeLibDesc& d) { d.Types[0].Name = "Gr\xC3\xBC\xC3\x9F"; }},
        {"dual dispinterface", [](TypeLibDesc& d) { d.Types[2].TypeFlags |= TYPEFLAG_FDUAL; }},
        {"interface with two bases", [](TypeLibDesc& d) { d.Types[1].ImplTypes.push_back(d.Types[1].ImplTypes[0]); }},
        {"flags on an interface's base", [](TypeLibDesc& d) { d.Types[1].ImplTypes[0].Flags = IMPLTYPEFLAG_FSOURCE; }},
        {"pointer without a target", [](TypeLibDesc& d) { d.Types[1].Funcs[0].Params[0].Type = ElemTypeDesc::Base(VT_PTR); }},
        {"C array", [](TypeLibDesc& d) { d.Types[1].Funcs[0].Params[0].Type = ElemTypeDesc::Base(VT_CARRAY); }},
        {"negative slot", [](TypeLibDesc& d) { d.Types[1].Funcs[0].VtblSlot = -1; }},
        {"unknown invoke kind", [](TypeLibDesc& d) { d.Types[1].Funcs[0].InvKind = INVOKEKIND(3); }},
        {"alias of nothing", [](TypeLibDesc& d) { d.Types[0].AliasOf = ElemTypeDesc{}; }},
        {"functions on a coclass", [](TypeLibDesc& d) { d.Types[4].Funcs = d.Types[1].Funcs; }},
        {"an enum", [](TypeLibDesc& d) { d.Types[0].Kind = TKIND_ENUM; d.Types[0].AliasOf = {}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that one mutation does not leak into the next.
        TypeLibDesc d = RichDesc(SYS_WIN32);
        c.mutate(d);
        std::vector<uint8_t> out;
        EXPECT_EQ(WriteTypeLib(d, out), E_INVALIDARG);
    }
}

// Sonvar.tlb as the build wrote it.
class SonvarTlb : public ::testing::Test {
protected:
    // The whole file. Tests that damage bytes work on a copy.
    std::vector<uint8_t> B;
    void SetUp() override {
        std::string s = Slurp(SONVAR_TLB_FILE);
        B.assign(s.begin(), s.end());
        // Keeps the fixed-offset reads inside the buffer: the header and segment directory end at
        // 0x5C + 15 * 16 = 0x14C. When this fails the test body is not run.
        ASSERT_GT(B.size(), 0x200u);
    }
    // File offset of segment i. The directory starts at 0x5C, after 0x54 bytes of header and two
    // 4-byte type info offsets, so the constant holds only for a library with two types. Entries
    // are 16 bytes: segment 7 is described at 0x5C + 112 = 0xCC.
    size_t Seg(int i) const { return size_t(At32(B, 0x5C + 16 * size_t(i))); }
    int32_t SegLen(int i) const { return At32(B, 0x5C + 16 * size_t(i) + 4); }
    // Type info records lie one after another in segment 0, 0x64 bytes each.
    size_t TypeInfo(int i) const { return Seg(0) + 0x64 * size_t(i); }
    // A name entry has 12 bytes of header followed by the characters. The low byte of its third
    // word is the length, and the upper half of the same word is the hash.
    std::string Name(int32_t off) const {
        size_t at = Seg(7) + size_t(off);
        return std::string(reinterpret_cast<const char*>(B.data() + at + 12), size_t(At32(B, at + 8) & 0xFF));
    }
    // A string entry is a two-byte little-endian length followed by the characters, without a
    // terminator to rely on.
    std::string String(int32_t off) const {
        size_t at = Seg(8) + size_t(off);
        return std::string(reinterpret_cast<const char*>(B.data() + at + 2), size_t(B[at] | B[at + 1] << 8));
    }
    // The offset counts bytes within segment 5, not entries; entries there are 24 bytes apart and
    // begin with the GUID.
    GUID Guid(int32_t off) const {
        GUID g;
        memcpy(&g, B.data() + Seg(5) + size_t(off), 16);
        return g;
    }
};

TEST_F(SonvarTlb, HeaderFields) {
    EXPECT_EQ(B, Bytes(SonvarTypeLibDesc())) << "the build's Sonvar.tlb is not what the description writes";
    // Literal words of the header. The name counts can be checked by hand: 11 distinct names, from
    // Sonvar (6) and ISonvarizerX (12) to SonvarizerX (11), add up to 102 characters. A property's
    // get and put share one name, so it is counted once.
    struct Field {
        size_t at;
        int32_t value;
        const char* what;
    } fields[] = {
        {0x00, 0x5446534D, "magic \"MSFT\""},
        {0x04, 0x00010002, "format version"},
        {0x08, 0, "the LIBID is the first GUID"},
        {0x0C, 0, "LCID"},
        {0x10, 0, "second LCID"},
        {0x14, 0x41, "SYS_WIN32, no help file"},
        {0x18, 0x00000001, "version 1.0"},
        {0x1C, 0, "library flags"},
        {0x20, 2, "type infos"},
        {0x28, 0, "help string context"},
        {0x2C, 0, "help context"},
        {0x30, 11, "names"},
        {0x34, 102, "characters of the names"},
        {0x3C, -1, "no help file"},
        {0x40, -1, "no custom data"},
        {0x44, 0x20, "GUID hash entries"},
        {0x48, 0x80, "name hash entries"},
        {0x4C, 1, "IDispatch is the first import info"},
        {0x50, 1, "import infos"},
        {0x54, 0, "offset of type info 0"},
        {0x58, 0x64, "offset of type info 1"},
    };
    for (const Field& f : fields) EXPECT_EQ(At32(B, f.at), f.value) << f.what;
    EXPECT_TRUE(Guid(At32(B, 0x08)) == LIBID_Sonvar);
    EXPECT_EQ(Name(At32(B, 0x38)), "Sonvar");
    EXPECT_EQ(String(At32(B, 0x24)), "Sonvar Library");
    // The last two words of a directory entry are the same for all 15 segments; only offset and
    // length vary.
    for (int s = 0; s < 15; ++s) {
        EXPECT_EQ(At32(B, 0x5C + 16 * size_t(s) + 8), -1) << s;
        EXPECT_EQ(At32(B, 0x5C + 16 * size_t(s) + 12), 0x0F) << s;
    }
    // The first segment begins directly after the directory, without a gap.
    EXPECT_EQ(Seg(0), 0x5Cu + 15 * 16);
    EXPECT_EQ(SegLen(0), 2 * 0x64);

    // ISonvarizerX: kept as a dual dispatch type, 7 functions, the base by import.
    size_t t = TypeInfo(0);
    // The low four bits of the first word are the type kind; the alignment sits in bits 11 to 15.
    EXPECT_EQ(At32(B, t) & 0xF, TKIND_DISPATCH);
    EXPECT_EQ((At32(B, t) >> 11) & 0x1F, 4) << "alignment";
    // The low half of this word counts functions and the high half variables, so a plain 7 also
    // says that there are no variables.
    EXPECT_EQ(At32(B, t + 0x18), 7) << "functions, no variables";
    EXPECT_EQ(At32(B, t + 0x30), TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
    EXPECT_EQ(Name(At32(B, t + 0x34)), "ISonvarizerX");
    EXPECT_TRUE(Guid(At32(B, t + 0x2C)) == IID_ISonvarizerX);
    EXPECT_EQ(At32(B, t + 0x38), 1) << "version 1.0";
    EXPECT_EQ(String(At32(B, t + 0x3C)), "Dispatch interface for SonvarizerX Object");
    // Low half is the number of bases, high half the table size in bytes. The 14 slots are
    // IDispatch's seven and the interface's own seven, and 14 * 4 = 56 because the library targets
    // Win32.
    EXPECT_EQ(At32(B, t + 0x4C), 1 | (56 << 16)) << "one base, the whole table: 14 slots of 4 bytes";
    EXPECT_EQ(At32(B, t + 0x54), 1) << "the base is import info 0";
    // Unlike the name and string offsets, this one counts from the start of the file.
    EXPECT_LT(size_t(At32(B, t + 4)), B.size()) << "function records in the file";

    // SonvarizerX.
    t = TypeInfo(1);
    EXPECT_EQ(At32(B, t) & 0xF, TKIND_COCLASS);
    EXPECT_EQ(At32(B, t + 0x18), 0);
    EXPECT_EQ(At32(B, t + 0x30), TYPEFLAG_FCANCREATE);
    EXPECT_EQ(Name(At32(B, t + 0x34)), "SonvarizerX");
    EXPECT_TRUE(Guid(At32(B, t + 0x2C)) == CLSID_SonvarizerX);
    EXPECT_EQ(String(At32(B, t + 0x3C)), "SonvarizerX Object");
    EXPECT_EQ(At32(B, t + 0x4C) & 0xFFFF, 1);
    // For a coclass the word at 0x54 is an offset into segment 3, where the reference records are,
    // while for an interface it is the base reference itself. A record holds the type reference,
    // the flags at 4 and the offset of the next record at 12, with -1 ending the chain.
    size_t ref = Seg(3) + size_t(At32(B, t + 0x54));
    EXPECT_EQ(At32(B, ref), 0) << "implements type info 0";
    EXPECT_EQ(At32(B, ref + 4), IMPLTYPEFLAG_FDEFAULT);
    EXPECT_EQ(At32(B, ref + 12), -1) << "the only one";

    // The import of stdole2.tlb 2.0.
    size_t imp = Seg(2);
    EXPECT_TRUE(Guid(At32(B, imp)) == LIBID_stdole);
    EXPECT_EQ(At32(B, imp + 8), 2) << "version 2.0";
    // The file name's length is stored shifted left by two bits, so it has to be shifted back: the
    // 11 characters of stdole2.tlb are kept as 11 * 4 plus whatever the two low bits hold. The
    // text starts right after this two-byte field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(B.data() + imp + 14), size_t((B[imp + 12] | B[imp + 13] << 8) >> 2)),
              "stdole2.tlb");
    // An import info names its type by a GUID offset in its third word.
    EXPECT_TRUE(Guid(At32(B, Seg(1) + 8)) == IID_IDispatch);
}

// Readers look names and GUIDs up through the hash tables: every entry must sit in the chain of
// its bucket. The name hashes are those that LHashValOfNameSysA(SYS_WIN32, 0, name) answers
// under Wine (and widl writes for the same library).
TEST_F(SonvarTlb, HashTablesLeadToEveryNameAndGuid) {
    struct Known {
        const char* name;
        uint32_t hash;
    } known[] = {
        {"Sonvar", 0x639E},       {"ISonvarizerX", 0xE750}, {"SamplesPerSecond", 0x2928},
        {"SamplesPerBlock", 0x848F}, {"LoadProfile", 0x67E7}, {"Reset", 0x3E13},
        {"Process", 0x48AC},      {"Value", 0x4BE4},        {"AFileName", 0x558F},
        {"AData", 0x69E4},        {"SonvarizerX", 0x3426},
    };
    // Follows one bucket's chain until it meets the entry at off. The table holds the offset of
    // the first entry, nextAt is where an entry keeps its link (4 for names, 20 for GUIDs), and -1
    // ends the chain. The limit of 64 steps keeps a cyclic chain from hanging the test.
    auto chainHas = [&](size_t table, size_t bucket, size_t seg, int32_t nextAt, int32_t off) {
        int32_t at = At32(B, table + 4 * bucket);
        for (int steps = 0; at != -1 && steps < 64; ++steps, at = At32(B, seg + size_t(at) + size_t(nextAt)))
            if (at == off) return true;
        return false;
    };
    int found = 0;
    for (int32_t off = 0; off < SegLen(7);) {
        const int32_t word = At32(B, Seg(7) + size_t(off) + 8);
        const std::string name = Name(off);
        const uint32_t hash = uint32_t(word) >> 16;
        for (const Known& k : known)
            if (name == k.name) {
                EXPECT_EQ(hash, k.hash) << name;
                ++found;
            }
        // The table has 128 buckets, chosen by the stored hash. For Sonvar, 0x639E % 128 is 30.
        EXPECT_TRUE(chainHas(Seg(6), hash % 128, Seg(7), 4, off)) << name;
        // Entries are padded to a multiple of four: Sonvar has 6 characters, padded to 8, so the
        // next entry is 12 + 8 = 20 bytes further on.
        off += 12 + ((word & 0xFF) + 3) / 4 * 4;
    }
    // A name absent from the segment would never reach the hash comparison, so the count has to
    // show that each known name was met.
    EXPECT_EQ(found, int(std::size(known)));
    for (int32_t off = 0; off < SegLen(5); off += 24) {
        uint8_t g[16];
        memcpy(g, B.data() + Seg(5) + size_t(off), 16);
        uint32_t h = 0;
        // The GUID hash is the XOR of its eight little-endian 16-bit words. For IID_IDispatch that
        // is 0x0400 ^ 0x0002 ^ 0x00C0 ^ 0x4600 = 0x42C2, which falls in bucket 2 of 32.
        for (int i = 0; i < 16; i += 2) h ^= uint32_t(g[i] | g[i + 1] << 8);
        EXPECT_TRUE(chainHas(Seg(4), h % 32, Seg(5), 20, off)) << "GUID at " << off;
    }
}

// Takes over one reference and releases it at scope end, so an ASSERT that returns early does not
// leak the object. It must not be copied, since both copies would release the same reference.
struct Unknown {
    IUnknown* P = nullptr;
    ~Unknown() {
        if (P) P->Release();
    }
};

// The Part's table of ISonvarizerX's members.
struct MemberRow {
    const char* name;
    MEMBERID memid;
    INVOKEKIND kind;
    // An index into the table, not a byte offset; the check multiplies it by the pointer size.
    int slot;
    VARTYPE vt;      // the parameter's type, VT_EMPTY for none
    VARTYPE pointee; // for VT_PTR
    USHORT flags;
    // Null means that no parameter name is expected. For the property puts it is not compared at
    // all.
    const char* param;
};
// Row i is compared with GetFuncDesc(i), so the rows must stay in the order of the library's
// functions.
const MemberRow Members[] = {
    {"SamplesPerSecond", 1, INVOKE_PROPERTYGET, 7, VT_PTR, VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, "Value"},
    {"SamplesPerSecond", 1, INVOKE_PROPERTYPUT, 8, VT_I4, VT_EMPTY, PARAMFLAG_FIN, nullptr},
    {"SamplesPerBlock", 2, INVOKE_PROPERTYGET, 9, VT_PTR, VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, "Value"},
    {"SamplesPerBlock", 2, INVOKE_PROPERTYPUT, 10, VT_I4, VT_EMPTY, PARAMFLAG_FIN, nullptr},
    {"LoadProfile", 3, INVOKE_FUNC, 11, VT_BSTR, VT_EMPTY, PARAMFLAG_FIN, "AFileName"},
    {"Reset", 4, INVOKE_FUNC, 12, VT_EMPTY, VT_EMPTY, 0, nullptr},
    {"Process", 5, INVOKE_FUNC, 13, VT_PTR, VT_R4, PARAMFLAG_FIN, "AData"},
};

// Shared by the .tlb and the ELF module tests, which must expose the same library. It borrows lib
// and leaves releasing it to the caller. It returns void because ASSERT leaves the function with a
// plain return.
void CheckSonvarLibrary(ITypeLib* lib) {
    TLIBATTR* la = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
    EXPECT_TRUE(la->guid == LIBID_Sonvar);
    EXPECT_EQ(la->lcid, 0u);
    EXPECT_EQ(la->syskind, SYS_WIN32);
    EXPECT_EQ(la->wMajorVerNum, 1);
    EXPECT_EQ(la->wMinorVerNum, 0);
    EXPECT_EQ(la->wLibFlags, 0);
    lib->ReleaseTLibAttr(la);
    BSTR name = nullptr, doc = nullptr, file = nullptr;
    // A value other than 0, so the check below shows that the help context was really written.
    DWORD ctx = 99;
    // Index -1 asks for the documentation of the library itself, not of one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, &ctx, &file), S_OK);
    EXPECT_EQ(Narrow(name), "Sonvar");
    EXPECT_EQ(Narrow(doc), "Sonvar Library");
    EXPECT_EQ(ctx, 0u);
    EXPECT_EQ(SysStringLen(file), 0u) << "no help file";
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(file);
    ASSERT_EQ(lib->GetTypeInfoCount(), 2u);

    // The interface: the library gives its dispatch view, which leads to the interface view.
    ITypeInfo* disp = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_ISonvarizerX, &disp), S_OK);
    Unknown holdDisp{disp};
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(disp->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, TKIND_DISPATCH);
    // The dispatch view counts the seven inherited IDispatch functions with the seven of its own;
    // the interface view further down reports only its own seven.
    EXPECT_EQ(ta->cFuncs, 14);
    disp->ReleaseTypeAttr(ta);
    HREFTYPE view = 0;
    ITypeInfo* intf = nullptr;
    // On a dual interface, index -1 leads from the dispatch view to its partner, the interface
    // view.
    ASSERT_EQ(disp->GetRefTypeOfImplType(UINT(-1), &view), S_OK);
    ASSERT_EQ(disp->GetRefTypeInfo(view, &intf), S_OK);
    Unknown holdIntf{intf};
    ASSERT_EQ(intf->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
    EXPECT_EQ(ta->wMajorVerNum, 1);
    EXPECT_EQ(ta->wMinorVerNum, 0);
    EXPECT_EQ(ta->cFuncs, 7);
    EXPECT_EQ(ta->cImplTypes, 1);
    // Measured in pointers of the running process, not of the library's target: the file stores 56
    // bytes, but a 64-bit process must see 14 * 8 = 112.
    EXPECT_EQ(ta->cbSizeVft, 14 * sizeof(void*));
    intf->ReleaseTypeAttr(ta);
    ASSERT_EQ(intf->GetDocumentation(MEMBERID_NIL, &name, &doc, &ctx, &file), S_OK);
    EXPECT_EQ(Narrow(name), "ISonvarizerX");
    EXPECT_EQ(Narrow(doc), "Dispatch interface for SonvarizerX Object");
    EXPECT_EQ(ctx, 0u);
    EXPECT_EQ(SysStringLen(file), 0u);
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(file);
    HREFTYPE href = 0;
    // Index 0 is the base interface. Resolving it has to go through the import, since IDispatch is
    // not defined in this library.
    ASSERT_EQ(intf->GetRefTypeOfImplType(0, &href), S_OK);
    ITypeInfo* base = nullptr;
    ASSERT_EQ(intf->GetRefTypeInfo(href, &base), S_OK) << "the stdole2.tlb import resolves";
    Unknown holdBase{base};
    ASSERT_EQ(base->GetTypeAttr(&ta), S_OK);
    EXPECT_TRUE(ta->guid == IID_IDispatch);
    base->ReleaseTypeAttr(ta);

    for (UINT i = 0; i < std::size(Members); ++i) {
        const MemberRow& m = Members[i];
        SCOPED_TRACE(testing::Message() << m.name << " kind " << m.kind);
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(intf->GetFuncDesc(i, &fd), S_OK);
        EXPECT_EQ(fd->memid, m.memid);
        EXPECT_EQ(fd->invkind, m.kind);
        EXPECT_EQ(fd->funckind, FUNC_PUREVIRTUAL);
        EXPECT_EQ(fd->callconv, CC_STDCALL);
        EXPECT_EQ(fd->oVft, SHORT(m.slot * sizeof(void*)));
        EXPECT_EQ(fd->wFuncFlags, 0);
        EXPECT_EQ(fd->cParamsOpt, 0);
        EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
        // No member has more than one parameter. This is an ASSERT because the parameter array is
        // read next.
        ASSERT_EQ(fd->cParams, m.vt == VT_EMPTY ? 0 : 1);
        if (fd->cParams) {
            const ELEMDESC& p = fd->lprgelemdescParam[0];
            EXPECT_EQ(p.tdesc.vt, m.vt);
            if (m.vt == VT_PTR) {
                EXPECT_EQ(p.tdesc.lptdesc->vt, m.pointee);
            }
            EXPECT_EQ(p.paramdesc.wParamFlags, m.flags);
        }
        intf->ReleaseFuncDesc(fd);
        BSTR names[3] = {};
        UINT count = 0;
        if (m.kind != INVOKE_PROPERTYPUT) { // a put shares its member id with the get
            ASSERT_EQ(intf->GetNames(m.memid, names, 3, &count), S_OK);
            // GetNames returns the member's name first and then its parameter names, so two names
            // with a parameter and one without.
            ASSERT_EQ(count, m.param ? 2u : 1u);
            EXPECT_EQ(Narrow(names[0]), m.name);
            if (m.param) {
                EXPECT_EQ(Narrow(names[1]), m.param);
            }
            for (UINT k = 0; k < count; ++k) SysFreeString(names[k]);
        }
    }
    // Written in lower case on purpose: name lookup ignores case and must still find
    // SamplesPerBlock, member id 2.
    OLECHAR lower[] = u"samplesperblock";
    OLECHAR* pname = lower;
    DISPID id = 0;
    EXPECT_EQ(DispGetIDsOfNames(intf, &pname, 1, &id), S_OK);
    EXPECT_EQ(id, 2);

    // The coclass.
    ITypeInfo* cls = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_SonvarizerX, &cls), S_OK);
    Unknown holdCls{cls};
    ASSERT_EQ(cls->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, TKIND_COCLASS);
    EXPECT_EQ(ta->wTypeFlags, TYPEFLAG_FCANCREATE);
    EXPECT_EQ(ta->wMajorVerNum, 1);
    EXPECT_EQ(ta->wMinorVerNum, 0);
    EXPECT_EQ(ta->cImplTypes, 1);
    cls->ReleaseTypeAttr(ta);
    ASSERT_EQ(cls->GetDocumentation(MEMBERID_NIL, &name, &doc, &ctx, &file), S_OK);
    EXPECT_EQ(Narrow(name), "SonvarizerX");
    EXPECT_EQ(Narrow(doc), "SonvarizerX Object");
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(file);
    INT implFlags = 0;
    ASSERT_EQ(cls->GetImplTypeFlags(0, &implFlags), S_OK);
    EXPECT_EQ(implFlags, IMPLTYPEFLAG_FDEFAULT);
    // The coclass's only implemented type must lead back to the interface, which is checked by its
    // GUID.
    ASSERT_EQ(cls->GetRefTypeOfImplType(0, &href), S_OK);
    ITypeInfo* impl = nullptr;
    ASSERT_EQ(cls->GetRefTypeInfo(href, &impl), S_OK);
    Unknown holdImpl{impl};
    ASSERT_EQ(impl->GetTypeAttr(&ta), S_OK);
    EXPECT_TRUE(ta->guid == IID_ISonvarizerX);
    impl->ReleaseTypeAttr(ta);
}

TEST(LoadTypeLib, TlbFileCarriesEveryAttribute) {
    ITypeLib* lib = nullptr;
    std::u16string path = U16(SONVAR_TLB_FILE);
    ASSERT_EQ(LoadTypeLib(path.c_str(), &lib), S_OK);
    Unknown hold{lib};
    CheckSonvarLibrary(lib);
}

TEST(LoadTypeLib, ElfModuleCarriesTheLibraryInItsSection) {
    ITypeLib* lib = nullptr;
    std::u16string path = U16(TLB_MODULE_FIXTURE);
    ASSERT_EQ(LoadTypeLib(path.c_str(), &lib), S_OK);
    Unknown hold{lib};
    CheckSonvarLibrary(lib);

    // The section holds exactly the .tlb's bytes.
    std::string image = Slurp(TLB_MODULE_FIXTURE), tlb = Slurp(SONVAR_TLB_FILE);
    size_t begin = 0, length = 0;
    ASSERT_EQ(FindElfSection(reinterpret_cast<const uint8_t*>(image.data()), image.size(), ".sonvar.typelib", &begin,
                             &length), S_OK);
    // Compares the complete section, so padding or extra bytes around the library would fail too.
    EXPECT_EQ(image.substr(begin, length), tlb);
}

TEST(LoadTypeLib, FilesThatAreNotTypeLibraries) {
    char dir[] = "/tmp/sonvar-tlb-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    fs::path d = dir;
    std::ofstream(d / "text.tlb") << "not a type library at all";
    // SLTG is the signature of the older type library format, which is refused as unsupported and
    // not as damaged.
    std::ofstream(d / "sltg.tlb") << "SLTG and then something";
    std::string image = Slurp(TLB_MODULE_FIXTURE);
    std::string broken = image;
    // In a 64-bit ELF header the 8 bytes at 0x28 are the file offset of the section header table.
    memset(broken.data() + 0x28, 0x7F, 8); // section headers far past the end
    std::ofstream(d / "broken.so", std::ios::binary) << broken;
    struct Case {
        std::string path;
        HRESULT hr;
    } cases[] = {
        {(d / "missing.tlb").string(), STG_E_FILENOTFOUND},
        {d.string(), TYPE_E_CANTLOADLIBRARY},
        {(d / "text.tlb").string(), TYPE_E_UNSUPFORMAT},
        {(d / "sltg.tlb").string(), TYPE_E_UNSUPFORMAT},
        {"/proc/self/exe", TYPE_E_UNSUPFORMAT}, // an ELF file without the section
        {(d / "broken.so").string(), TYPE_E_INVDATAREAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Starts as a non-null pointer that is never followed, so the nullptr check proves that a
        // failed load clears the output.
        ITypeLib* lib = reinterpret_cast<ITypeLib*>(&image);
        std::u16string p = U16(c.path);
        EXPECT_EQ(LoadTypeLib(p.c_str(), &lib), c.hr);
        EXPECT_EQ(lib, nullptr);
    }
    std::u16string p = U16(SONVAR_TLB_FILE);
    // The two null arguments give different errors: E_POINTER for the output, E_INVALIDARG for the
    // path.
    EXPECT_EQ(LoadTypeLib(p.c_str(), nullptr), E_POINTER);
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLib(nullptr, &lib), E_INVALIDARG);
    fs::remove_all(d);
}

TEST_F(SonvarTlb, BrokenBytesGiveAnError) {
    const size_t ti0 = TypeInfo(0), ti1 = TypeInfo(1);
    // The type info stores the file offset of its function block; the records begin after the
    // block's first 4-byte word.
    const size_t rec0 = size_t(At32(B, ti0 + 4)) + 4; // the first function record
    // Each case overwrites one whole 32-bit word at a file offset. TYPE_E_UNSUPFORMAT is expected
    // for content the reader recognises but does not handle, such as enums, variables or default
    // values, and TYPE_E_INVDATAREAD for content that contradicts itself. In the word at rec0 +
    // 0x10 the invoke kind starts at bit 3 and the calling convention at bit 8, so 2 << 3 is a
    // property get and 3 << 3 is no valid kind.
    struct Case {
        const char* what;
        size_t at;
        int32_t value;
        HRESULT hr;
    } cases[] = {
        {"magic", 0x00, 0x5846534D, TYPE_E_UNSUPFORMAT},
        {"older format", 0x00, 0x47544C53, TYPE_E_UNSUPFORMAT},
        {"format version", 0x04, 0x00010003, TYPE_E_UNSUPFORMAT},
        {"huge type count", 0x20, 0x7FFFFFFF, TYPE_E_INVDATAREAD},
        {"negative type count", 0x20, -1, TYPE_E_INVDATAREAD},
        {"system kind", 0x14, 0x49, TYPE_E_INVDATAREAD},
        {"segment past the end", 0x5C, 0x7FFFFF00, TYPE_E_INVDATAREAD},
        {"segment length", 0x5C + 7 * 16 + 4, 0x7FFFFFFF, TYPE_E_INVDATAREAD},
        {"library name offset", 0x38, 0x7FFFFFF0, TYPE_E_INVDATAREAD},
        {"help string offset", 0x24, -8, TYPE_E_INVDATAREAD},
        {"type kind enum", ti0, TKIND_ENUM | (4 << 11), TYPE_E_UNSUPFORMAT},
        {"type kind 15", ti0, 0xF, TYPE_E_INVDATAREAD},
        {"variables", ti0 + 0x18, 7 | (1 << 16), TYPE_E_UNSUPFORMAT},
        {"function count", ti0 + 0x18, 0xFFFF, TYPE_E_INVDATAREAD},
        {"function block offset", ti0 + 4, int32_t(B.size()) - 2, TYPE_E_INVDATAREAD},
        {"base reference out of range", ti0 + 0x54, 5 * 0x64, TYPE_E_INVDATAREAD},
        {"base reference misaligned", ti0 + 0x54, 0x30, TYPE_E_INVDATAREAD},
        {"import info by index", Seg(1), TKIND_INTERFACE << 24, TYPE_E_UNSUPFORMAT},
        {"import info's file", Seg(1) + 4, 8, TYPE_E_INVDATAREAD},
        {"coclass reference offset", ti1 + 0x54, 0x1000, TYPE_E_INVDATAREAD},
        {"coclass references in a cycle", ti1 + 0x4C, 2, TYPE_E_INVDATAREAD}, // the chain ends after one
        {"type descriptor points at itself", Seg(9) + 4, 0, TYPE_E_INVDATAREAD},
        {"type descriptor misaligned", rec0 + 0x18, 3, TYPE_E_INVDATAREAD},
        {"record shorter than its fields", rec0, 0x10, TYPE_E_INVDATAREAD},
        {"record longer than the block", rec0, 0x7FFF, TYPE_E_INVDATAREAD},
        {"invoke kind 3", rec0 + 0x10, 1 | (3 << 3) | (CC_STDCALL << 8), TYPE_E_INVDATAREAD},
        {"default values", rec0 + 0x10, 1 | (2 << 3) | (CC_STDCALL << 8) | 0x1000, TYPE_E_UNSUPFORMAT},
        {"parameter count", rec0 + 0x14, 0x7FFF, TYPE_E_INVDATAREAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = B;
        // This case needs a second damaged word: the link of the first reference record, -1 in the
        // good file, becomes 0 and leads back to that record. It is picked by its text, so the
        // string here and in the table must stay the same.
        if (std::string(c.what) == "coclass references in a cycle") Put32(b, Seg(3) + 12, 0);
        Put32(b, c.at, c.value);
        TypeLibDesc out;
        EXPECT_EQ(ReadTypeLib(b.data(), b.size(), out), c.hr);
    }
    // Every truncation fails: nothing in the file is spare.
    for (size_t n = 0; n < B.size(); ++n) {
        TypeLibDesc out;
        HRESULT hr = ReadTypeLib(B.data(), n, out);
        EXPECT_TRUE(hr == TYPE_E_INVDATAREAD || hr == TYPE_E_UNSUPFORMAT) << n;
    }
}

TEST_F(SonvarTlb, EveryFlippedByteIsReadSafely) {
    // Under the sanitizers this shows that no single damaged byte makes the reader or the type
    // information built from what it read touch memory it should not.
    int refused = 0;
    for (size_t at = 0; at < B.size(); ++at) {
        std::vector<uint8_t> b = B;
        // XOR with 0xFF inverts all eight bits, so the byte is certain to differ from the
        // original.
        b[at] ^= 0xFF;
        TypeLibDesc out;
        HRESULT hr = ReadTypeLib(b.data(), b.size(), out);
        if (FAILED(hr)) {
            ++refused;
            EXPECT_TRUE(hr == TYPE_E_INVDATAREAD || hr == TYPE_E_UNSUPFORMAT) << at;
            continue;
        }
        ITypeLib* lib = nullptr;
        // A description that was read successfully may still be refused here, and that is no
        // failure of the test. When the library is built, walking it exercises the type
        // information made from the damaged data.
        if (SUCCEEDED(CreateTypeLibFromDesc(&out, &lib))) {
            WalkTypeLib(lib);
            lib->Release();
        }
    }
    // Guards the loop itself: if the reader accepted all the damaged files, the checks on the
    // error codes would never have run.
    EXPECT_GT(refused, 0);
}

} // namespace
