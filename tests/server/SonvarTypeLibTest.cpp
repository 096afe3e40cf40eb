// The library description of Sonvar_TLB, read back through ITypeLib/ITypeInfo: every attribute a
// client or the registration relies on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/OleAuto.h"
#include "platform/TypeLib.h"
#include "server/Sonvar_TLB.h"

namespace {

// Copies a BSTR to a narrow string and frees it, so each string may be passed once. Only the low
// byte of a character is kept, which suits the ASCII texts compared here. A null BSTR has length 0
// and gives "".
std::string Take(BSTR s) {
    std::string out;
    for (UINT i = 0; i < SysStringLen(s); ++i) out.push_back(char(s[i]));
    SysFreeString(s);
    return out;
}

class SonvarTypeLibTest : public ::testing::Test {
protected:
    // A failed assertion here skips the test body but not TearDown, hence the null check there.
    void SetUp() override { ASSERT_EQ(CreateTypeLibFromDesc(&SonvarTypeLibDesc(), &FLib), S_OK); }
    void TearDown() override {
        if (FLib) FLib->Release();
    }
    ITypeLib* FLib = nullptr;
};

// Checks the library's own attributes and texts, then the order and kinds of its two types.
TEST_F(SonvarTypeLibTest, LibraryAttributes) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(FLib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_Sonvar);
    EXPECT_EQ(attr->lcid, 0u);
    EXPECT_EQ(attr->syskind, SYS_WIN32);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->wLibFlags, 0);
    FLib->ReleaseTLibAttr(attr);

    BSTR name = nullptr, doc = nullptr, helpFile = nullptr;
    // A start value other than the expected 0 shows that the call really wrote the context.
    DWORD context = 99;
    // Index -1 asks for the documentation of the library itself, not of one of its types.
    ASSERT_EQ(FLib->GetDocumentation(-1, &name, &doc, &context, &helpFile), S_OK);
    EXPECT_EQ(Take(name), "Sonvar");
    EXPECT_EQ(Take(doc), "Sonvar Library");
    EXPECT_EQ(Take(helpFile), "");
    EXPECT_EQ(context, 0u);

    // The interface first, then the coclass; the three GUIDs are distinct.
    ASSERT_EQ(FLib->GetTypeInfoCount(), 2u);
    TYPEKIND kind;
    ASSERT_EQ(FLib->GetTypeInfoType(0, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_DISPATCH) << "the dual interface is listed as its dispatch view";
    ASSERT_EQ(FLib->GetTypeInfoType(1, &kind), S_OK);
    EXPECT_EQ(kind, TKIND_COCLASS);
    EXPECT_NE(LIBID_Sonvar, IID_ISonvarizerX);
    EXPECT_NE(LIBID_Sonvar, CLSID_SonvarizerX);
    EXPECT_NE(IID_ISonvarizerX, CLSID_SonvarizerX);
}

// Starts from the dispatch view that the library lists, crosses to the table view of the same dual
// interface, and checks each function there against a table.
TEST_F(SonvarTypeLibTest, InterfaceAndItsSevenMembers) {
    ITypeInfo* disp = nullptr;
    ASSERT_EQ(FLib->GetTypeInfoOfGuid(IID_ISonvarizerX, &disp), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(disp->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    // 14 is the 3 functions of IUnknown, the 4 of IDispatch and the 7 of the interface itself.
    EXPECT_EQ(attr->cFuncs, 14) << "the dispatch view lists the whole table";
    disp->ReleaseTypeAttr(attr);
    HREFTYPE view = 0;
    ITypeInfo* ti = nullptr;
    // Index -1 is the automation convention for the other half of a dual interface. The reference
    // obtained this way leads from the dispatch view to the table view.
    ASSERT_EQ(disp->GetRefTypeOfImplType(UINT(-1), &view), S_OK);
    ASSERT_EQ(disp->GetRefTypeInfo(view, &ti), S_OK);
    disp->Release();
    ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    // The table view lists only the interface's own functions; the inherited ones belong to its
    // base, checked further down.
    EXPECT_EQ(attr->cFuncs, 7);
    EXPECT_EQ(attr->cImplTypes, 1);
    ti->ReleaseTypeAttr(attr);

    BSTR name = nullptr, doc = nullptr;
    DWORD context = 99;
    ASSERT_EQ(ti->GetDocumentation(MEMBERID_NIL, &name, &doc, &context, nullptr), S_OK);
    EXPECT_EQ(Take(name), "ISonvarizerX");
    EXPECT_EQ(Take(doc), "Dispatch interface for SonvarizerX Object");
    EXPECT_EQ(context, 0u);

    // The base interface is IDispatch of the OLE automation library.
    HREFTYPE ref = 0;
    ASSERT_EQ(ti->GetRefTypeOfImplType(0, &ref), S_OK);
    ITypeInfo* base = nullptr;
    ASSERT_EQ(ti->GetRefTypeInfo(ref, &base), S_OK);
    ASSERT_EQ(base->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, IID_IDispatch);
    base->ReleaseTypeAttr(attr);
    base->Release();

    // One row per function, in the order of the table. Slots start at 7 because IUnknown takes 0
    // to 2 and IDispatch 3 to 6.
    struct Case {
        const char* Name;
        MEMBERID Id;
        INVOKEKIND Kind;
        int Slot;
        std::vector<VARTYPE> Params;  // VT_PTR stands for a pointer to Inner
        VARTYPE Inner;
        std::vector<std::string> Names;  // the member's, then its parameters'
    } cases[] = {
        {"SamplesPerSecond", 1, INVOKE_PROPERTYGET, 7, {VT_PTR}, VT_I4, {"SamplesPerSecond", "Value"}},
        {"SamplesPerSecond", 1, INVOKE_PROPERTYPUT, 8, {VT_I4}, VT_EMPTY, {"SamplesPerSecond"}},
        {"SamplesPerBlock", 2, INVOKE_PROPERTYGET, 9, {VT_PTR}, VT_I4, {"SamplesPerBlock", "Value"}},
        {"SamplesPerBlock", 2, INVOKE_PROPERTYPUT, 10, {VT_I4}, VT_EMPTY, {"SamplesPerBlock"}},
        {"LoadProfile", 3, INVOKE_FUNC, 11, {VT_BSTR}, VT_EMPTY, {"LoadProfile", "AFileName"}},
        {"Reset", 4, INVOKE_FUNC, 12, {}, VT_EMPTY, {"Reset"}},
        {"Process", 5, INVOKE_FUNC, 13, {VT_PTR}, VT_R4, {"Process", "AData"}},
    };
    for (UINT i = 0; i < 7; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.Name) + " slot " + std::to_string(c.Slot));
        FUNCDESC* f = nullptr;
        ASSERT_EQ(ti->GetFuncDesc(i, &f), S_OK);
        EXPECT_EQ(f->memid, c.Id);
        EXPECT_EQ(f->invkind, c.Kind);
        EXPECT_EQ(f->funckind, FUNC_PUREVIRTUAL);
        EXPECT_EQ(f->callconv, CC_STDCALL);
        // oVft is a byte offset, not an index: with 8-byte pointers, slot 7 is at 56 and slot 13
        // at 104.
        EXPECT_EQ(f->oVft, c.Slot * int(sizeof(void*)));
        EXPECT_EQ(f->wFuncFlags, 0);
        EXPECT_EQ(f->cParamsOpt, 0);
        // Functions of the table view return an HRESULT; the value of a property get goes through
        // its pointer parameter, flagged as the return value.
        EXPECT_EQ(f->elemdescFunc.tdesc.vt, VT_HRESULT);
        ASSERT_EQ(f->cParams, SHORT(c.Params.size()));
        for (size_t p = 0; p < c.Params.size(); ++p) {
            const ELEMDESC& e = f->lprgelemdescParam[p];
            EXPECT_EQ(e.tdesc.vt, c.Params[p]);
            if (c.Params[p] == VT_PTR) {
                EXPECT_EQ(e.tdesc.lptdesc->vt, c.Inner);
            }
            // Process also takes a pointer, but its AData is flagged as input only. The flags thus
            // follow the kind of call and not the parameter type.
            const USHORT want = c.Kind == INVOKE_PROPERTYGET ? PARAMFLAG_FOUT | PARAMFLAG_FRETVAL : PARAMFLAG_FIN;
            EXPECT_EQ(e.paramdesc.wParamFlags, want);
        }
        // A get and its put share one DISPID, so the names are asked of the get and the methods;
        // the put stores no name for its value.
        if (c.Kind != INVOKE_PROPERTYPUT) {
            // Room for four names, while the longest row has two: the member's and that of one
            // parameter.
            BSTR names[4] = {};
            UINT got = 0;
            ASSERT_EQ(ti->GetNames(f->memid, names, 4, &got), S_OK);
            ASSERT_EQ(got, c.Names.size());
            for (UINT n = 0; n < got; ++n) EXPECT_EQ(Take(names[n]), c.Names[n]);
        }
        BSTR doc = nullptr;
        // No member carries a help text, so the description has to be empty and the context reset
        // to 0 from whatever it held.
        ASSERT_EQ(ti->GetDocumentation(f->memid, nullptr, &doc, &context, nullptr), S_OK);
        EXPECT_EQ(Take(doc), "");
        EXPECT_EQ(context, 0u);
        ti->ReleaseFuncDesc(f);
    }
    ti->Release();
}

// The coclass must be creatable and name the interface as its single, default one; a client that
// creates the class finds its interface through this entry.
TEST_F(SonvarTypeLibTest, CoclassWithItsDefaultInterface) {
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(FLib->GetTypeInfoOfGuid(CLSID_SonvarizerX, &ti), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FCANCREATE);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    ASSERT_EQ(attr->cImplTypes, 1);
    ti->ReleaseTypeAttr(attr);

    BSTR name = nullptr, doc = nullptr;
    ASSERT_EQ(ti->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(Take(name), "SonvarizerX");
    EXPECT_EQ(Take(doc), "SonvarizerX Object");

    INT flags = 0;
    ASSERT_EQ(ti->GetImplTypeFlags(0, &flags), S_OK);
    EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
    HREFTYPE ref = 0;
    // An implemented type is stored as a reference, which has to be resolved to a type information
    // before its GUID can be compared.
    ASSERT_EQ(ti->GetRefTypeOfImplType(0, &ref), S_OK);
    ITypeInfo* intf = nullptr;
    ASSERT_EQ(ti->GetRefTypeInfo(ref, &intf), S_OK);
    ASSERT_EQ(intf->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, IID_ISonvarizerX);
    intf->ReleaseTypeAttr(attr);
    intf->Release();
    ti->Release();
}

}  // namespace
