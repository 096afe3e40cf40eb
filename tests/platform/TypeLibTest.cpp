// ITypeLib / ITypeInfo over a description, and Invoke through the vtable, against the tests'
// own dual interface (OleTestDual.h).
#include "platform/TypeLibDesc.h"  // first: the header compiles on its own
#include "platform/TypeLib.h"
#include "OleTestDual.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Null and empty BSTRs both come out as an empty string, so a test that must tell them apart
// compares the pointer itself. The length comes from SysStringLen, which gives 0 for null and
// counts zeros inside the string.
std::u16string Text(BSTR b) { return std::u16string(b ? b : u"", SysStringLen(b)); }

// Takes a BSTR out parameter and frees it.
struct OutBstr {
    BSTR B = nullptr;
    ~OutBstr() { SysFreeString(B); }
    // Lets `&name` be passed straight to a BSTR* parameter. It does not free a value already held,
    // so one object takes one result.
    BSTR* operator&() { return &B; }
    std::u16string Str() const { return Text(B); }
};

// Gives each test a freshly built library and both views of its dual interface. The three pointers
// are owned references, and TearDown checks that the library's count falls to zero, so a test must
// release whatever else it obtains.
class TypeLibFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The description is a local that is gone when SetUp returns, while the tests go on using
        // FLib. The library therefore has to hold its own data and not point into it.
        TypeLibDesc desc = OleTestLibDesc();
        ASSERT_EQ(CreateTypeLibFromDesc(&desc, &FLib), S_OK);
        // The library lists a dual interface's dispatch view; its interface view is behind
        // GetRefTypeOfImplType(-1).
        ASSERT_EQ(FLib->GetTypeInfoOfGuid(IID_ITestDual, &FDisp), S_OK);
        HREFTYPE href = 0;
        ASSERT_EQ(FDisp->GetRefTypeOfImplType(UINT(-1), &href), S_OK);
        // An HREFTYPE has meaning only for the type info that handed it out, so FDisp both gives
        // the reference and resolves it.
        ASSERT_EQ(FDisp->GetRefTypeInfo(href, &FInfo), S_OK);
    }
    // GoogleTest runs this even when an ASSERT in SetUp failed, hence the null tests. The type
    // infos are released before FLib so that FLib's own Release can be the one that reaches zero.
    void TearDown() override {
        if (FInfo) FInfo->Release();
        if (FDisp) FDisp->Release();
        if (FLib) {
            EXPECT_EQ(FLib->Release(), 0u) << "every reference handed out was given back";
        }
        // GetErrorInfo removes the thread's error object and passes its reference to the caller.
        // Taking it here keeps error information left by one test from showing up in the next,
        // which runs on the same thread.
        IErrorInfo* stale = nullptr;
        if (GetErrorInfo(0, &stale) == S_OK) stale->Release();
    }
    ITypeLib* FLib = nullptr;
    ITypeInfo* FDisp = nullptr;  // the dispatch view of ITestDual
    ITypeInfo* FInfo = nullptr;  // its interface view
};

// --- Library and type attributes -------------------------------------------------------------

TEST_F(TypeLibFixture, LibraryAttributesAndDocumentation) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(FLib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == LIBID_OleTest);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 2);
    EXPECT_EQ(attr->syskind, SYS_WIN32);
    EXPECT_EQ(attr->lcid, 0u);
    EXPECT_EQ(attr->wLibFlags, 0);
    // The attribute block belongs to the library object and goes back to the one that supplied it;
    // the same holds for ReleaseTypeAttr and ReleaseFuncDesc on type infos.
    FLib->ReleaseTLibAttr(attr);

    OutBstr name, doc, file;
    DWORD context = 0;
    // Index -1 asks for the documentation of the library itself; 0 and up would name one of its
    // types.
    ASSERT_EQ(FLib->GetDocumentation(-1, &name, &doc, &context, &file), S_OK);
    EXPECT_EQ(name.Str(), u"OleTest");
    EXPECT_EQ(doc.Str(), u"OLE test library");
    EXPECT_EQ(file.Str(), u"oletest.hlp");
    EXPECT_EQ(context, 5u);

    EXPECT_EQ(FLib->GetTypeInfoCount(), 2u);
    TYPEKIND kinds[2];
    EXPECT_EQ(FLib->GetTypeInfoType(0, &kinds[0]), S_OK);
    EXPECT_EQ(FLib->GetTypeInfoType(1, &kinds[1]), S_OK);
    EXPECT_EQ(kinds[0], TKIND_DISPATCH) << "a dual interface is listed as its dispatch view";
    EXPECT_EQ(kinds[1], TKIND_COCLASS);
    // Starts as a non-null dummy so that the null check below proves the failing call cleared the
    // out parameter. The dummy is never dereferenced.
    ITypeInfo* none = reinterpret_cast<ITypeInfo*>(1);
    // Two types are listed, at 0 and 1, so 2 is the first index out of range.
    EXPECT_EQ(FLib->GetTypeInfo(2, &none), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(FLib->GetTypeInfoOfGuid(IID_IDispatch, &none), TYPE_E_ELEMENTNOTFOUND) << "imports are not listed";
    EXPECT_EQ(FLib->GetDocumentation(2, nullptr, nullptr, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

    // IsName writes the library's spelling back into the buffer, so it has to be a writable array
    // and not a string literal.
    OLECHAR buf[] = u"itestdual";
    BOOL found = FALSE;
    EXPECT_EQ(FLib->IsName(buf, 0, &found), S_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(std::u16string(buf), u"ITestDual") << "the library's spelling is handed back";

    OLECHAR member[] = u"count";
    ITypeInfo* infos[2] = {};
    MEMBERID ids[2] = {};
    // In and out: the capacity of the two arrays going in, the number of matches coming out. It
    // has to be set again before the next FindName call, since this one leaves 1 in it.
    USHORT n = 2;
    ASSERT_EQ(FLib->FindName(member, 0, infos, ids, &n), S_OK);
    ASSERT_EQ(n, 1);
    // Pointer identity is intended: the search returns the same type info object that
    // GetTypeInfoOfGuid gave SetUp. It still carries a reference of its own, released below.
    EXPECT_EQ(infos[0], FDisp);
    EXPECT_EQ(ids[0], 1);
    infos[0]->Release();
    OLECHAR missing[] = u"Nowhere";
    n = 2;
    // Finding nothing is a success with a count of 0, so callers have to look at the count and not
    // just the HRESULT.
    ASSERT_EQ(FLib->FindName(missing, 0, infos, ids, &n), S_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(FLib->IsName(missing, 0, &found), S_OK);
    EXPECT_FALSE(found);
}

TEST_F(TypeLibFixture, InterfaceTypeAttrAndMembers) {
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(FInfo->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == IID_ITestDual);
    EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
    EXPECT_EQ(attr->cFuncs, 12);
    EXPECT_EQ(attr->cImplTypes, 1);
    // Seven inherited slots, three from IUnknown and four from IDispatch, plus the 12 functions of
    // the interface itself make 19.
    EXPECT_EQ(attr->cbSizeVft, 19 * sizeof(void*)) << "slots 0 to 18";
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    FInfo->ReleaseTypeAttr(attr);

    // A sample of the functions, looked up by index. The index counts only the interface's own
    // functions, so the slot is the index plus the 7 inherited ones: index 5 is slot 12. Indices 0
    // to 2 share member id 1 and differ in invoke kind, being the get, put and putref of one
    // property.
    struct Case {
        UINT index;
        MEMBERID memid;
        INVOKEKIND kind;
        int slot;
        SHORT params;
        VARTYPE param0;       // tdesc of parameter 0
        VARTYPE param0Inner;  // its element type for VT_PTR
        USHORT flags0;
    } cases[] = {
        {0, 1, INVOKE_PROPERTYGET, 7, 1, VT_PTR, VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL},
        {1, 1, INVOKE_PROPERTYPUT, 8, 1, VT_I4, 0, PARAMFLAG_FIN},
        {2, 1, INVOKE_PROPERTYPUTREF, 9, 1, VT_I4, 0, PARAMFLAG_FIN},
        {5, 3, INVOKE_FUNC, 12, 1, VT_BSTR, 0, PARAMFLAG_FIN},
        {7, 5, INVOKE_FUNC, 14, 2, VT_PTR, VT_R4, PARAMFLAG_FIN},
        {9, 7, INVOKE_FUNC, 16, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(FInfo->GetFuncDesc(c.index, &fd), S_OK);
        EXPECT_EQ(fd->memid, c.memid) << c.index;
        EXPECT_EQ(fd->invkind, c.kind) << c.index;
        EXPECT_EQ(fd->funckind, FUNC_PUREVIRTUAL);
        EXPECT_EQ(fd->callconv, CC_STDCALL);
        // oVft is a byte offset, not a slot number: slot 12 is 96 with 8-byte pointers. The field
        // is a SHORT, which limits how high a slot can be.
        EXPECT_EQ(fd->oVft, SHORT(c.slot * sizeof(void*))) << c.index;
        EXPECT_EQ(fd->cParams, c.params) << c.index;
        EXPECT_EQ(fd->cParamsOpt, 0);
        EXPECT_EQ(fd->wFuncFlags, 0);
        EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
        // A function without parameters has no element 0 to read.
        if (c.params) {
            const ELEMDESC& p0 = fd->lprgelemdescParam[0];
            EXPECT_EQ(p0.tdesc.vt, c.param0) << c.index;
            // lptdesc is meaningful only for types such as VT_PTR that refer to another one, so
            // the inner type is compared only then.
            if (c.param0 == VT_PTR) {
                EXPECT_EQ(p0.tdesc.lptdesc->vt, c.param0Inner) << c.index;
            }
            EXPECT_EQ(p0.paramdesc.wParamFlags, c.flags0) << c.index;
        }
        FInfo->ReleaseFuncDesc(fd);
    }
    FUNCDESC* fd = reinterpret_cast<FUNCDESC*>(1);
    // With 12 functions the valid indices are 0 to 11. The dummy pointer set above must come back
    // as null.
    EXPECT_EQ(FInfo->GetFuncDesc(12, &fd), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(fd, nullptr);

    // Names: a get names its value "Value"; a put's value has no name.
    BSTR names[4] = {};
    UINT n = 0;
    // The member's own name comes first, then its parameters' names. The strings belong to the
    // caller, who frees as many as the count says.
    ASSERT_EQ(FInfo->GetNames(1, names, 4, &n), S_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(Text(names[0]), u"Count");
    EXPECT_EQ(Text(names[1]), u"Value");
    for (UINT i = 0; i < n; ++i) SysFreeString(names[i]);
    // Member 5 has a name and two named parameters, so with room for one string the rest must be
    // dropped and not written past the limit.
    ASSERT_EQ(FInfo->GetNames(5, names, 1, &n), S_OK);
    EXPECT_EQ(n, 1u) << "cMaxNames bounds the answer";
    EXPECT_EQ(Text(names[0]), u"Scale");
    SysFreeString(names[0]);
    EXPECT_EQ(FInfo->GetNames(99, names, 4, &n), TYPE_E_ELEMENTNOTFOUND);

    OutBstr name, doc, file;
    // The starting 9 makes sure that the 0 expected below was written by the call.
    DWORD context = 9;
    ASSERT_EQ(FInfo->GetDocumentation(1, &name, &doc, &context, nullptr), S_OK);
    EXPECT_EQ(name.Str(), u"Count");
    EXPECT_EQ(doc.Str(), u"Number of things");
    EXPECT_EQ(context, 0u);
    OutBstr tname, tdoc;
    // MEMBERID_NIL selects the type's own name and text where a member id would select a member's.
    ASSERT_EQ(FInfo->GetDocumentation(MEMBERID_NIL, &tname, &tdoc, nullptr, nullptr), S_OK);
    EXPECT_EQ(tname.Str(), u"ITestDual");
    EXPECT_EQ(tdoc.Str(), u"Dispatch interface for the test object");

    ITypeLib* lib = nullptr;
    UINT index = 9;
    ASSERT_EQ(FInfo->GetContainingTypeLib(&lib, &index), S_OK);
    EXPECT_EQ(lib, FLib);
    // The interface view is not listed itself, yet it reports index 0, the place where its
    // dispatch view is listed.
    EXPECT_EQ(index, 0u);
    lib->Release();
}

// Follows the base references from ITestDual through IDispatch to IUnknown, then looks from the
// coclass to its default interface. Each step takes an HREFTYPE from one type info and resolves it
// on that same one.
TEST_F(TypeLibFixture, BaseResolvesToStdOleIDispatchAndCoclassDefault) {
    HREFTYPE href = 0;
    ASSERT_EQ(FInfo->GetRefTypeOfImplType(0, &href), S_OK);
    ITypeInfo* disp = nullptr;
    ASSERT_EQ(FInfo->GetRefTypeInfo(href, &disp), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(disp->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == IID_IDispatch);
    // cFuncs counts only IDispatch's own four functions, while the table size includes IUnknown's
    // three slots, which makes 7.
    EXPECT_EQ(attr->cFuncs, 4);
    EXPECT_EQ(attr->cbSizeVft, 7 * sizeof(void*));
    disp->ReleaseTypeAttr(attr);

    ITypeLib* stdole = nullptr;
    // The base type lives in another library than the one under test, so the reference has to
    // cross libraries. The index parameter may be null when it is not wanted.
    ASSERT_EQ(disp->GetContainingTypeLib(&stdole, nullptr), S_OK);
    TLIBATTR* la = nullptr;
    ASSERT_EQ(stdole->GetLibAttr(&la), S_OK);
    EXPECT_TRUE(la->guid == LIBID_stdole);
    EXPECT_EQ(la->wMajorVerNum, 2);
    EXPECT_EQ(la->wMinorVerNum, 0);
    stdole->ReleaseTLibAttr(la);
    stdole->Release();

    ASSERT_EQ(disp->GetRefTypeOfImplType(0, &href), S_OK);
    ITypeInfo* unk = nullptr;
    ASSERT_EQ(disp->GetRefTypeInfo(href, &unk), S_OK);
    OutBstr unkName;
    unk->GetDocumentation(MEMBERID_NIL, &unkName, nullptr, nullptr, nullptr);
    EXPECT_EQ(unkName.Str(), u"IUnknown");
    unk->Release();
    disp->Release();

    // An interface has a single base, at index 0.
    EXPECT_EQ(FInfo->GetRefTypeOfImplType(1, &href), TYPE_E_ELEMENTNOTFOUND);
    // No type info gave out 12345, so it must be refused. disp still holds the address released
    // above, and the null check shows that the failing call overwrote it.
    EXPECT_EQ(FInfo->GetRefTypeInfo(12345, &disp), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(disp, nullptr);

    ITypeInfo* coclass = nullptr;
    ASSERT_EQ(FLib->GetTypeInfoOfGuid(CLSID_TestDual, &coclass), S_OK);
    INT flags = 0;
    ASSERT_EQ(coclass->GetImplTypeFlags(0, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
    ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &href), S_OK);
    ITypeInfo* itf = nullptr;
    ASSERT_EQ(coclass->GetRefTypeInfo(href, &itf), S_OK);
    EXPECT_EQ(itf, FDisp) << "the coclass's default interface is the dispatch view";
    itf->Release();
    // The coclass implements one interface, so index 1 is already out of range.
    EXPECT_EQ(coclass->GetImplTypeFlags(1, &flags), TYPE_E_ELEMENTNOTFOUND);
    coclass->Release();
}

// The dispatch view has the same GUID as the interface view but describes the members as a
// late-bound caller sees them: inherited functions are listed too, and return values take the
// place of HRESULTs.
TEST_F(TypeLibFixture, DispatchViewOfTheDualInterface) {
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(FDisp->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == IID_ITestDual);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    EXPECT_EQ(attr->cFuncs, 7 + 12) << "IUnknown's, IDispatch's and its own";
    EXPECT_EQ(attr->cImplTypes, 1);
    // The size covers only IDispatch's 7 slots although 19 functions are listed, since a caller of
    // this view goes through Invoke and not through the members' own slots.
    EXPECT_EQ(attr->cbSizeVft, 7 * sizeof(void*)) << "answered through IDispatch's table";
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE);
    FDisp->ReleaseTypeAttr(attr);

    // Table order from IUnknown's slot 0; the retval becomes the return value, HRESULT void.
    struct Case {
        UINT index;
        MEMBERID memid;
        INVOKEKIND kind;
        int slot;
        WORD flags;
        VARTYPE ret;
        SHORT params;
    } cases[] = {
        {0, 0x60000000, INVOKE_FUNC, 0, FUNCFLAG_FRESTRICTED, VT_VOID, 2},  // QueryInterface
        {1, 0x60000001, INVOKE_FUNC, 1, FUNCFLAG_FRESTRICTED, VT_UI4, 0},   // AddRef keeps its ULONG
        {6, 0x60010003, INVOKE_FUNC, 6, FUNCFLAG_FRESTRICTED, VT_VOID, 8},  // Invoke
        {7, 1, INVOKE_PROPERTYGET, 7, 0, VT_I4, 0},
        {8, 1, INVOKE_PROPERTYPUT, 8, 0, VT_VOID, 1},
        {12, 3, INVOKE_FUNC, 12, 0, VT_VOID, 1},
        {13, 4, INVOKE_FUNC, 13, 0, VT_BSTR, 0},
        {14, 5, INVOKE_FUNC, 14, 0, VT_VOID, 2},
        {18, 9, INVOKE_FUNC, 18, 0, VT_I4, 2},
    };
    for (const Case& c : cases) {
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(FDisp->GetFuncDesc(c.index, &fd), S_OK) << c.index;
        EXPECT_EQ(fd->memid, c.memid) << c.index;
        EXPECT_EQ(fd->invkind, c.kind) << c.index;
        EXPECT_EQ(fd->funckind, FUNC_DISPATCH) << c.index;
        EXPECT_EQ(fd->oVft, SHORT(c.slot * sizeof(void*))) << c.index;
        EXPECT_EQ(fd->wFuncFlags, c.flags) << c.index;
        EXPECT_EQ(fd->elemdescFunc.tdesc.vt, c.ret) << c.index;
        EXPECT_EQ(fd->cParams, c.params) << c.index;
        FDisp->ReleaseFuncDesc(fd);
    }
    FUNCDESC* fd = nullptr;
    // The 19 functions have indices 0 to 18.
    EXPECT_EQ(FDisp->GetFuncDesc(19, &fd), TYPE_E_ELEMENTNOTFOUND);

    // Its base is IDispatch; the interface view has no view of its own behind -1.
    HREFTYPE href = 0;
    ITypeInfo* base = nullptr;
    ASSERT_EQ(FDisp->GetRefTypeOfImplType(0, &href), S_OK);
    ASSERT_EQ(FDisp->GetRefTypeInfo(href, &base), S_OK);
    ASSERT_EQ(base->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == IID_IDispatch);
    base->ReleaseTypeAttr(attr);
    base->Release();
    EXPECT_EQ(FInfo->GetRefTypeOfImplType(UINT(-1), &href), TYPE_E_ELEMENTNOTFOUND);

    DISPID id = 0;
    const OLECHAR* name[] = {u"gain"};
    // The API takes non-const strings, hence the cast. The lower-case name must still find member
    // 2 through this view.
    EXPECT_EQ(DispGetIDsOfNames(FDisp, const_cast<OLECHAR**>(name), 1, &id), S_OK);
    EXPECT_EQ(id, 2);
}

TEST_F(TypeLibFixture, GetIDsOfNamesWithoutRegardToCase) {
    // The first name is the member and any others are its parameters, answered with their
    // zero-based positions. For Scale, "afactor" is the second parameter and "ADATA" the first, so
    // the ids are 5, 1, 0. One unknown name fails the whole call, yet the names that were found
    // still get their ids and the unknown one gets DISPID_UNKNOWN. A mere prefix such as "Coun" is
    // no match.
    struct Case {
        std::vector<const char16_t*> names;
        HRESULT hr;
        std::vector<DISPID> ids;
    } cases[] = {
        {{u"Count"}, S_OK, {1}},
        {{u"COUNT"}, S_OK, {1}},
        {{u"gAiN"}, S_OK, {2}},
        {{u"scale", u"afactor", u"ADATA"}, S_OK, {5, 1, 0}},
        {{u"Scale", u"nope"}, DISP_E_UNKNOWNNAME, {5, DISPID_UNKNOWN}},
        {{u"Nothing"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"Coun"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{u"Invoke"}, S_OK, {0x60010003}},  // inherited from IDispatch
    };
    for (const Case& c : cases) {
        // The filler 12345 would show up in the comparison if an id were left unwritten.
        std::vector<DISPID> ids(c.names.size(), 12345);
        HRESULT hr = DispGetIDsOfNames(FInfo, const_cast<OLECHAR**>(c.names.data()), UINT(c.names.size()), ids.data());
        // The first three characters are narrowed into the failure message, so the first name of
        // each case needs at least three.
        EXPECT_EQ(hr, c.hr) << std::string(c.names[0], c.names[0] + 3);
        EXPECT_EQ(ids, c.ids);
    }
    DISPID id;
    EXPECT_EQ(FInfo->GetIDsOfNames(nullptr, 1, &id), E_INVALIDARG);
}

TEST(TypeLibDescCheck, InconsistentDescriptionsAreRefused) {
    // Each case breaks one thing in an otherwise valid description, in which Types[0] is the dual
    // interface and Types[1] the coclass. Funcs[0] and Funcs[1] are the get and put of one
    // property, so turning the put into a get makes a duplicate. Slot 4096 times 8-byte pointers
    // is 32768, one more than a SHORT holds. Invoke kind 3 is no single kind but the bits of
    // method and get together.
    struct Case {
        const char* what;
        void (*Break)(TypeLibDesc&);
    } cases[] = {
        {"reference to a missing type", [](TypeLibDesc& d) { d.Types[1].ImplTypes[0].Ref.Index = 7; }},
        {"reference to a missing import", [](TypeLibDesc& d) { d.Types[0].ImplTypes[0].Ref.Import = 3; }},
        {"pointer without element", [](TypeLibDesc& d) { d.Types[0].Funcs[0].Params[0].Type.Inner.clear(); }},
        {"duplicate member id and kind", [](TypeLibDesc& d) { d.Types[0].Funcs[1].InvKind = INVOKE_PROPERTYGET; }},
        {"negative slot", [](TypeLibDesc& d) { d.Types[0].Funcs[3].VtblSlot = -1; }},
        {"slot beyond FUNCDESC::oVft", [](TypeLibDesc& d) { d.Types[0].Funcs[3].VtblSlot = 4096; }},
        {"more optional than parameters", [](TypeLibDesc& d) { d.Types[0].Funcs[5].OptParams = 2; }},
        {"interface that is its own base", [](TypeLibDesc& d) { d.Types[0].ImplTypes[0].Ref = TypeRefDesc::Local(0); }},
        {"interface based on a coclass", [](TypeLibDesc& d) { d.Types[0].ImplTypes[0].Ref = TypeRefDesc::Local(1); }},
        {"bad type kind", [](TypeLibDesc& d) { d.Types[1].Kind = TYPEKIND(9); }},
        {"bad invoke kind", [](TypeLibDesc& d) { d.Types[0].Funcs[5].InvKind = INVOKEKIND(3); }},
        {"bad calling convention", [](TypeLibDesc& d) { d.Types[0].Funcs[5].CallConv = CALLCONV(9); }},
        {"bad base type", [](TypeLibDesc& d) { d.Types[0].Funcs[5].Params[0].Type.Vt = 0x0FFF; }},
    };
    for (const Case& c : cases) {
        // A new description for each case, so that one case's damage does not carry over into the
        // next.
        TypeLibDesc d = OleTestLibDesc();
        c.Break(d);
        // The non-null dummy shows that a refused description also clears the out parameter.
        ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
        EXPECT_EQ(CreateTypeLibFromDesc(&d, &lib), E_INVALIDARG) << c.what;
        EXPECT_EQ(lib, nullptr) << c.what;
    }
    ITypeLib* lib = nullptr;
    // A missing description is told apart from a faulty one: E_POINTER here, E_INVALIDARG above.
    EXPECT_EQ(CreateTypeLibFromDesc(nullptr, &lib), E_POINTER);
    TypeLibDesc empty;
    ASSERT_EQ(CreateTypeLibFromDesc(&empty, &lib), S_OK) << "an empty library is valid";
    EXPECT_EQ(lib->GetTypeInfoCount(), 0u);
    lib->Release();
}

// --- Invoke ----------------------------------------------------------------------------------

// Arguments written first to last; stored reversed as DISPPARAMS expects.
class Args {
public:
    Args() = default;
    // A copy would hold the same BSTRs and arrays, and both destructors would free them.
    Args(const Args&) = delete;
    ~Args() {
        // Frees strings and arrays. VariantClear leaves the target of a VT_BYREF value alone, so
        // RefR4 and RefI4 may point at locals.
        for (VARIANT& v : FVars) VariantClear(&v);
    }
    Args& I4(LONG x) { return Push([&](VARIANT& v) { v.vt = VT_I4; v.lVal = x; }); }
    Args& I2(SHORT x) { return Push([&](VARIANT& v) { v.vt = VT_I2; v.iVal = x; }); }
    Args& R4(float x) { return Push([&](VARIANT& v) { v.vt = VT_R4; v.fltVal = x; }); }
    Args& R8(double x) { return Push([&](VARIANT& v) { v.vt = VT_R8; v.dblVal = x; }); }
    // SysAllocString copies up to the first zero, so text after an embedded zero is lost.
    Args& Str(const char16_t* s) { return Push([&](VARIANT& v) { v.vt = VT_BSTR; v.bstrVal = SysAllocString(s); }); }
    Args& RefR4(float* p) { return Push([&](VARIANT& v) { v.vt = VT_BYREF | VT_R4; v.pfltVal = p; }); }
    Args& RefI4(LONG* p) { return Push([&](VARIANT& v) { v.vt = VT_BYREF | VT_I4; v.plVal = p; }); }
    // Takes over the array, which the caller must not destroy afterwards. The type is fixed to
    // VT_R8, so the elements have to be doubles.
    Args& Array(SAFEARRAY* psa) { return Push([&](VARIANT& v) { v.vt = VT_ARRAY | VT_R8; v.parray = psa; }); }
    // Only records an id; the value is pushed separately. Ids pair with rgvarg from index 0, so
    // the first id recorded belongs to the last argument written.
    Args& Named(DISPID id) {
        FNamed.push_back(id);
        return *this;
    }
    // The last argument written is the named one (DISPID_PROPERTYPUT), stored at rgvarg[0].
    DISPPARAMS* Params() {
        FReversed.assign(FVars.rbegin(), FVars.rend());
        FParams.rgvarg = FReversed.empty() ? nullptr : FReversed.data();
        FParams.cArgs = UINT(FReversed.size());
        FParams.rgdispidNamedArgs = FNamed.empty() ? nullptr : FNamed.data();
        FParams.cNamedArgs = UINT(FNamed.size());
        return &FParams;
    }

private:
    // Appends an initialized VARIANT, lets fill set its type and value, and returns the object so
    // that calls can be chained.
    template <class F>
    Args& Push(F fill) {
        FVars.emplace_back();
        VariantInit(&FVars.back());
        fill(FVars.back());
        return *this;
    }
    std::vector<VARIANT> FVars;
    std::vector<VARIANT> FReversed;  // shallow copies: FVars owns the values
    std::vector<DISPID> FNamed;
    DISPPARAMS FParams{};
};

// Adds a test object and the error outputs of Invoke. Calls go through the interface view unless a
// test passes FDisp itself.
class InvokeFixture : public TypeLibFixture {
protected:
    HRESULT Call(DISPID id, WORD flags, Args& args, VARIANT* result = nullptr) {
        // A marker no real argument index reaches in these tests, so a test can tell "not set"
        // from index 0.
        FArgErr = 0xDEAD;
        // Zeroes the structure without freeing its strings, so a test that calls again after a
        // failure frees them first.
        FExcep = EXCEPINFO{};
        // DispInvoke takes an untyped pointer and calls through its table, so the cast picks the
        // interface that FInfo describes.
        return DispInvoke(static_cast<ITestDual*>(&FObj), FInfo, id, flags, args.Params(), result, &FExcep, &FArgErr);
    }
    // Strings from the last failing call are freed here; SysFreeString accepts null, so successful
    // calls need no special case. The base class releases the type infos afterwards.
    void TearDown() override {
        SysFreeString(FExcep.bstrSource);
        SysFreeString(FExcep.bstrDescription);
        SysFreeString(FExcep.bstrHelpFile);
        TypeLibFixture::TearDown();
    }
    TTestDual FObj;
    UINT FArgErr = 0;
    EXCEPINFO FExcep{};
};

TEST_F(InvokeFixture, DispatchViewCallsTheTable) {
    // A late-bound client holds the dispatch view; its Invoke runs the vtable member.
    Args put;
    put.I4(321).Named(DISPID_PROPERTYPUT);
    ASSERT_EQ(DispInvoke(static_cast<ITestDual*>(&FObj), FDisp, 1, DISPATCH_PROPERTYPUT, put.Params(), nullptr, &FExcep,
                         &FArgErr), S_OK);
    EXPECT_EQ(FObj.FCount, 321);
    Args none;
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(DispInvoke(static_cast<ITestDual*>(&FObj), FDisp, 1, DISPATCH_PROPERTYGET, none.Params(), &result,
                         &FExcep, &FArgErr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 321);
    // AddRef is listed in this view, but being restricted it is answered as if it did not exist.
    EXPECT_EQ(DispInvoke(static_cast<ITestDual*>(&FObj), FDisp, 0x60000001, DISPATCH_METHOD, none.Params(), nullptr,
                         &FExcep, &FArgErr), DISP_E_MEMBERNOTFOUND) << "restricted: AddRef";
}

TEST_F(InvokeFixture, PropertyGetAndPutWithCoercion) {
    // Every value is put into the same VT_I4 property and has to be converted on the way. The 2.5
    // becomes 2 and not 3, because halves round to the even neighbour.
    struct Case {
        const char* what;
        void (*Fill)(Args&);
        LONG expected;
    } cases[] = {
        {"VT_I4", [](Args& a) { a.I4(12000); }, 12000},
        {"VT_I2", [](Args& a) { a.I2(-7); }, -7},
        {"VT_R8 half to even", [](Args& a) { a.R8(2.5); }, 2},
        {"VT_BSTR \"256\"", [](Args& a) { a.Str(u"256"); }, 256},
        {"VT_BYREF|VT_I4 read through", [](Args& a) {
             // Static because the argument keeps only the address, and the call happens after this
             // lambda has returned.
             static LONG v = 99;
             a.RefI4(&v);
         }, 99},
    };
    for (const Case& c : cases) {
        Args put;
        c.Fill(put);
        // A put needs its value named DISPID_PROPERTYPUT; the DispatchErrors test shows the
        // refusal without it.
        put.Named(DISPID_PROPERTYPUT);
        EXPECT_EQ(Call(1, DISPATCH_PROPERTYPUT, put), S_OK) << c.what;
        EXPECT_EQ(FObj.FCount, c.expected) << c.what;

        Args none;
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Call(1, DISPATCH_PROPERTYGET, none, &result), S_OK) << c.what;
        EXPECT_EQ(result.vt, VT_I4);
        EXPECT_EQ(result.lVal, c.expected) << c.what;
    }

    // A float property through the SSE registers both ways.
    Args gain;
    // The string is converted to a float. 0.25 has an exact binary form, so the equality checks
    // below need no tolerance.
    gain.Str(u"0.25").Named(DISPID_PROPERTYPUT);
    ASSERT_EQ(Call(2, DISPATCH_PROPERTYPUT, gain), S_OK);
    EXPECT_EQ(FObj.FGain, 0.25f);
    Args none;
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(Call(2, DISPATCH_PROPERTYGET | DISPATCH_METHOD, none, &result), S_OK) << "a get may come as method|get";
    EXPECT_EQ(result.vt, VT_R4);
    EXPECT_EQ(result.fltVal, 0.25f);
}

TEST_F(InvokeFixture, PutAndPutRefSelectTheirMembers) {
    // The object keeps the values of put and putref in separate fields, so each row shows which
    // member ran: the 5 lands in one of them and the other stays 0.
    struct Case {
        WORD flags;
        LONG count;
        LONG putref;
    } cases[] = {
        {DISPATCH_PROPERTYPUT, 5, 0},
        {DISPATCH_PROPERTYPUTREF, 0, 5},
        {DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF, 5, 0},  // a put is preferred
    };
    for (const Case& c : cases) {
        // Both fields are reset, or the 5 from an earlier row would hide a call to the wrong
        // member.
        FObj.FCount = 0;
        FObj.FLastPutRef = 0;
        Args put;
        put.I4(5).Named(DISPID_PROPERTYPUT);
        EXPECT_EQ(Call(1, c.flags, put), S_OK) << c.flags;
        EXPECT_EQ(FObj.FCount, c.count) << c.flags;
        EXPECT_EQ(FObj.FLastPutRef, c.putref) << c.flags;
    }
    // Gain has no put by reference.
    Args put;
    put.R4(1).Named(DISPID_PROPERTYPUT);
    EXPECT_EQ(Call(2, DISPATCH_PROPERTYPUTREF, put), DISP_E_MEMBERNOTFOUND);
}

TEST_F(InvokeFixture, MethodsWithStringsPointersArraysAndManyArguments) {
    Args name;
    name.I4(42);  // coerced to the BSTR "42"
    ASSERT_EQ(Call(3, DISPATCH_METHOD, name), S_OK);
    EXPECT_EQ(FObj.FName, u"42");
    Args name2;
    name2.Str(u"Ab\0c");  // SysAllocString stops at the zero
    ASSERT_EQ(Call(3, DISPATCH_METHOD, name2), S_OK);
    EXPECT_EQ(FObj.FName, u"Ab");

    Args none;
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(Call(4, DISPATCH_METHOD, none, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(Text(result.bstrVal), u"Ab");
    // Frees the returned string before the variable is used for the next result.
    VariantClear(&result);
    ASSERT_EQ(Call(4, DISPATCH_METHOD, none, nullptr), S_OK) << "a result nobody asked for is freed";

    float sample = 1.5f;
    Args scale;
    // The first argument is the data pointer and the second the factor: 1.5 times 3 leaves 4.5 in
    // the caller's variable.
    scale.RefR4(&sample).I4(3);
    ASSERT_EQ(Call(5, DISPATCH_METHOD, scale), S_OK);
    EXPECT_EQ(sample, 4.5f) << "filtered in place through the caller's pointer";

    Args mix;
    // Nine arguments here and eight floats below make 17, more than the registers carry, so some
    // travel on the stack.
    mix.R8(0.5).I2(2).I4(3).Str(u"four").I4(1).I4(2).I4(3).I4(4).I4(5);
    for (int i = 1; i <= 8; ++i) mix.R4(float(i));
    ASSERT_EQ(Call(6, DISPATCH_METHOD, mix, &result), S_OK);
    ASSERT_EQ(result.vt, VT_R8);
    // The first four arguments add 0.5 + 20 + 300 + 4000 = 4320.5. The integers 1 to 5 are each
    // weighted by their position, which gives 55 times 1e4, and the floats 1 to 8 likewise, 204
    // times 1e6. The total is 204554320.5. Two swapped arguments in either group would change the
    // sum, and a double holds it exactly, so plain equality works.
    double expected = 0.5 + 10 * 2 + 100 * 3 + 1000 * 4;
    for (int i = 1; i <= 5; ++i) expected += 1e4 * i * i;
    for (int i = 1; i <= 8; ++i) expected += 1e6 * i * i;
    EXPECT_EQ(result.dblVal, expected) << "every argument reached its parameter (registers and stack)";

    // Three doubles with lower bound 1. pvData points at the first element whatever the bound, so
    // the writes below start at d[0].
    SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, 1, 3);
    ASSERT_NE(psa, nullptr);
    double* d = static_cast<double*>(psa->pvData);
    d[0] = 1;
    d[1] = 2;
    d[2] = 4;
    {
        Args sum;
        sum.Array(psa);  // owned by the arguments from here on
        ASSERT_EQ(Call(8, DISPATCH_METHOD, sum, &result), S_OK);
        // 1 + 2 + 4.
        EXPECT_EQ(result.dblVal, 7.0);
        Args wrong;
        wrong.R8(7);
        EXPECT_EQ(Call(8, DISPATCH_METHOD, wrong, &result), DISP_E_TYPEMISMATCH) << "a value is not an array";
    }
}

TEST_F(InvokeFixture, OptionalVariantMayBeLeftOut) {
    // Member 9 answers with the VARTYPE its optional VARIANT arrived with, or -1 when it was left
    // out. An R8 therefore gives VT_R8, which shows that the value reached the member unconverted.
    struct Case {
        void (*Fill)(Args&);
        HRESULT hr;
        LONG result;
    } cases[] = {
        {[](Args& a) { a.I4(1); }, S_OK, -1},           // left out: VT_ERROR, DISP_E_PARAMNOTFOUND
        {[](Args& a) { a.I4(1).R8(2); }, S_OK, VT_R8},  // given: passed by value
        {[](Args& a) { a.I4(1).Str(u"x"); }, S_OK, VT_BSTR},
        {[](Args&) {}, DISP_E_BADPARAMCOUNT, 0},        // the first one is not optional
        {[](Args& a) { a.I4(1).I4(2).I4(3); }, DISP_E_BADPARAMCOUNT, 0},
    };
    for (const Case& c : cases) {
        Args a;
        c.Fill(a);
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Call(9, DISPATCH_METHOD, a, &result), c.hr);
        // The result is checked only for calls that ran the member.
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(result.vt, VT_I4);
            EXPECT_EQ(result.lVal, c.result);
        }
    }
}

TEST_F(InvokeFixture, DispatchErrors) {
    float sample = 1;
    // argErr is an index into the reversed rgvarg. With RefR4(p).Str(u"x") the faulty string was
    // written last and is reported as 0, while a bad first argument of two is reported as 1. Wrong
    // counts, unknown members and a put without its named value leave the marker untouched.
    struct Case {
        const char* what;
        DISPID id;
        WORD flags;
        // The lambdas capture nothing so that they convert to a plain function pointer; the
        // address of sample is therefore passed in.
        void (*Fill)(Args&, float*);
        HRESULT hr;
        UINT argErr;  // 0xDEAD: not set
    } cases[] = {
        {"unknown DISPID", 99, DISPATCH_METHOD, [](Args&, float*) {}, DISP_E_MEMBERNOTFOUND, 0xDEAD},
        {"method call of a property", 1, DISPATCH_METHOD, [](Args&, float*) {}, DISP_E_MEMBERNOTFOUND, 0xDEAD},
        {"restricted inherited member", 0x60000001, DISPATCH_METHOD, [](Args&, float*) {}, DISP_E_MEMBERNOTFOUND, 0xDEAD},
        {"get with an argument", 1, DISPATCH_PROPERTYGET, [](Args& a, float*) { a.I4(1); }, DISP_E_BADPARAMCOUNT, 0xDEAD},
        {"method without its argument", 3, DISPATCH_METHOD, [](Args&, float*) {}, DISP_E_BADPARAMCOUNT, 0xDEAD},
        {"method with one too many", 3, DISPATCH_METHOD, [](Args& a, float*) { a.Str(u"x").I4(1); }, DISP_E_BADPARAMCOUNT, 0xDEAD},
        {"put without the named value", 1, DISPATCH_PROPERTYPUT, [](Args& a, float*) { a.I4(1); }, DISP_E_PARAMNOTFOUND, 0xDEAD},
        {"named argument that does not exist", 5, DISPATCH_METHOD,
         [](Args& a, float* p) { a.RefR4(p).I4(2).Named(7); }, DISP_E_PARAMNOTFOUND, 0},
        {"put value that is not a number", 1, DISPATCH_PROPERTYPUT,
         [](Args& a, float*) { a.Str(u"abc").Named(DISPID_PROPERTYPUT); }, DISP_E_TYPEMISMATCH, 0},
        {"put value out of range", 1, DISPATCH_PROPERTYPUT,
         [](Args& a, float*) { a.R8(1e20).Named(DISPID_PROPERTYPUT); }, DISP_E_OVERFLOW, 0},
        // rgvarg is reversed: the first argument is rgvarg[1], the second rgvarg[0].
        {"value where a pointer is expected", 5, DISPATCH_METHOD, [](Args& a, float*) { a.R4(1).I4(2); },
         DISP_E_TYPEMISMATCH, 1},
        {"second argument mismatched", 5, DISPATCH_METHOD, [](Args& a, float* p) { a.RefR4(p).Str(u"x"); },
         DISP_E_TYPEMISMATCH, 0},
        {"reference of another type", 5, DISPATCH_METHOD, [](Args& a, float*) {
             // Static so that the address is still valid when the call is made.
             static LONG l;
             a.RefI4(&l).I4(2);
         }, DISP_E_TYPEMISMATCH, 1},
        {"null reference", 5, DISPATCH_METHOD, [](Args& a, float*) { a.RefR4(nullptr).I4(2); }, DISP_E_TYPEMISMATCH, 1},
        {"put mixed with get", 1, DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYGET,
         [](Args& a, float*) { a.I4(1).Named(DISPID_PROPERTYPUT); }, E_INVALIDARG, 0xDEAD},
    };
    for (const Case& c : cases) {
        Args a;
        c.Fill(a, &sample);
        // A put that slipped through would overwrite the 77, just as a Scale call that ran would
        // change sample from 1.0.
        FObj.FCount = 77;
        EXPECT_EQ(Call(c.id, c.flags, a), c.hr) << c.what;
        EXPECT_EQ(FArgErr, c.argErr) << c.what;
        EXPECT_EQ(FObj.FCount, 77) << c.what << ": nothing was called";
        EXPECT_EQ(sample, 1.0f) << c.what;
    }
    EXPECT_EQ(DispInvoke(&FObj, FInfo, 1, DISPATCH_PROPERTYGET, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    // Claims two arguments but has no array, which must be refused before anything is read.
    DISPPARAMS broken{nullptr, nullptr, 2, 0};
    EXPECT_EQ(DispInvoke(&FObj, FInfo, 3, DISPATCH_METHOD, &broken, nullptr, nullptr, nullptr), E_INVALIDARG);
    DISPID named = DISPID_PROPERTYPUT;
    VARIANT one;
    VariantInit(&one);
    // Claims two named arguments with a single value and a single id, so it has to be refused
    // before a second id is read.
    DISPPARAMS moreNamed{&one, &named, 1, 2};
    EXPECT_EQ(DispInvoke(&FObj, FInfo, 1, DISPATCH_PROPERTYPUT, &moreNamed, nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(InvokeFixture, FailingMemberBecomesDispException) {
    Args empty;
    empty.Str(u"");
    // Member 3 refuses an empty name and sets error information. Invoke reports DISP_E_EXCEPTION,
    // and the member's own HRESULT moves to scode.
    ASSERT_EQ(Call(3, DISPATCH_METHOD, empty), DISP_E_EXCEPTION);
    EXPECT_EQ(FExcep.scode, E_UNEXPECTED);
    EXPECT_EQ(Text(FExcep.bstrSource), u"OleTest.TestDual");
    EXPECT_EQ(Text(FExcep.bstrDescription), u"Name is empty");
    EXPECT_EQ(FExcep.dwHelpContext, 42u);
    EXPECT_EQ(FExcep.wCode, 0);
    IErrorInfo* left = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE) << "the error information went into EXCEPINFO";

    // Without error information the HRESULT still reaches scode.
    SysFreeString(FExcep.bstrSource);
    SysFreeString(FExcep.bstrDescription);
    Args none;
    ASSERT_EQ(Call(7, DISPATCH_METHOD, none), DISP_E_EXCEPTION);
    EXPECT_EQ(FExcep.scode, E_FAIL);
    // Compares the pointer itself, since Text would make null and an empty string look alike.
    EXPECT_EQ(FExcep.bstrSource, nullptr);
    EXPECT_EQ(FExcep.bstrDescription, nullptr);

    // No EXCEPINFO: the error information stays for the caller to take.
    Args again;
    again.Str(u"");
    EXPECT_EQ(DispInvoke(&FObj, FInfo, 3, DISPATCH_METHOD, again.Params(), nullptr, nullptr, nullptr), DISP_E_EXCEPTION);
    // GetErrorInfo hands over the reference as well, so the object is released below once its
    // description has been read.
    ASSERT_EQ(GetErrorInfo(0, &left), S_OK);
    BSTR description = nullptr;
    left->GetDescription(&description);
    EXPECT_EQ(Text(description), u"Name is empty");
    SysFreeString(description);
    left->Release();
}

} // namespace
