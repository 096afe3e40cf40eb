/* A C client of Sonvar.SonvarizerX under the system's COM: activation by ProgID, every slot of
 * the dual interface's table, the fixed input of FixedInput.h processed through the table and
 * written out (the test compares it with the Linux build's output), late-bound Invoke of every
 * member with the SAFEARRAY form of Process and the refusal of a single float by reference, error
 * information through GetErrorInfo, the type library walked through LoadTypeLibEx on the module,
 * the version resource, and DllCanUnloadNow through CoFreeUnusedLibraries. Prints one line per failed check and exits
 * with the number of failures (0: all passed).
 *
 * usage: ComClient.exe PROFILE OUT.f32 */
#define COBJMACROS
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <ocidl.h>
#include <stdio.h>
#include <string.h>

#include "FixedInput.h"

/* Activation in main uses the class identifier looked up from the ProgID; this constant is the
   expected value for that lookup and for the GUID of the coclass in the object's class info. */
static const CLSID CLSID_SonvarizerX = {0xD0A84CD5, 0x74FE, 0x4287, {0xBD, 0xD1, 0x32, 0xF4, 0xCE, 0x3F, 0x8E, 0x05}};
static const IID IID_ISonvarizerX = {0x392DA2A7, 0xA9BD, 0x42C9, {0x95, 0x31, 0x80, 0x6A, 0xCF, 0x1D, 0x1B, 0x6E}};
/* An identifier the object must not know: QueryInterface has to answer E_NOINTERFACE for it and
   InterfaceSupportsErrorInfo S_FALSE. */
static const IID IID_Nothing = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

/* The dual interface's table as a C caller sees it: IDispatch's seven slots, then its own. */
typedef struct ISonvarizerXVtbl {
    /* A C caller reaches each function by its position here, so the order and the signatures are
       the binary contract. Moving or inserting a slot makes every later call land in the wrong
       function. */
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(void* This);
    ULONG(STDMETHODCALLTYPE* Release)(void* This);
    HRESULT(STDMETHODCALLTYPE* GetTypeInfoCount)(void* This, UINT* pctinfo);
    HRESULT(STDMETHODCALLTYPE* GetTypeInfo)(void* This, UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo);
    HRESULT(STDMETHODCALLTYPE* GetIDsOfNames)(void* This, REFIID riid, LPOLESTR* names, UINT n, LCID lcid, DISPID* ids);
    HRESULT(STDMETHODCALLTYPE* Invoke)(void* This, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                       VARIANT* result, EXCEPINFO* excep, UINT* argErr);
    /* The interface's own slots begin at index 7. TypeLibrary expects the same order, with a byte
       offset of 4 * (7 + i) for each slot. */
    HRESULT(STDMETHODCALLTYPE* get_SamplesPerSecond)(void* This, LONG* Value);
    HRESULT(STDMETHODCALLTYPE* put_SamplesPerSecond)(void* This, LONG Value);
    HRESULT(STDMETHODCALLTYPE* get_SamplesPerBlock)(void* This, LONG* Value);
    HRESULT(STDMETHODCALLTYPE* put_SamplesPerBlock)(void* This, LONG Value);
    HRESULT(STDMETHODCALLTYPE* LoadProfile)(void* This, BSTR AFileName);
    HRESULT(STDMETHODCALLTYPE* Reset)(void* This);
    /* No length is passed: AData must point to at least SamplesPerBlock floats, and the result
       overwrites them in place. */
    HRESULT(STDMETHODCALLTYPE* Process)(void* This, float* AData);
} ISonvarizerXVtbl;
/* The object is seen only as a pointer to its table, which is why each call names v twice: once to
   find the slot and once as the This argument. */
typedef struct ISonvarizerX { const ISonvarizerXVtbl* lpVtbl; } ISonvarizerX;

static int failures;
/* A failed check is counted and the run goes on, so code that needs a pointer has to test it
   itself. The message arguments are evaluated only on failure. */
#define CHECK(cond, ...) do { if (!(cond)) { ++failures; printf("FAIL line %d: ", __LINE__); printf(__VA_ARGS__); printf("\n"); } } while (0)
/* The expression runs once and its result is kept in hr_, so calls with side effects can be passed
   in. The comparison is exact: S_FALSE does not pass for S_OK, although both are success codes. */
#define CHECK_HR(expr, want) do { HRESULT hr_ = (expr); CHECK(hr_ == (want), "%s = 0x%08lx, want 0x%08lx", #expr, (unsigned long)hr_, (unsigned long)(want)); } while (0)

/* Builds the DISPPARAMS for a call with one argument or none: a NULL arg gives a count of 0. With
   named set, the argument is tagged DISPID_PROPERTYPUT, the form Automation requires for the new
   value of a property. */
static HRESULT Invoke1(ISonvarizerX* v, DISPID id, WORD flags, VARIANT* arg, int named, VARIANT* result, EXCEPINFO* ex) {
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS p = {arg, named ? &put : NULL, arg ? 1u : 0u, named ? 1u : 0u};
    UINT argErr = 0;
    /* Zeroing first means the strings are NULL unless this call filled them. It also drops
       whatever an earlier call left there, so FreeExcep has to run before ex is used again after a
       failure that filled it. */
    if (ex) memset(ex, 0, sizeof *ex);
    return v->lpVtbl->Invoke(v, id, &IID_NULL, 0, flags, &p, result, ex, &argErr);
}

/* The caller of Invoke owns the strings in EXCEPINFO. SysFreeString accepts NULL, and clearing the
   structure afterwards makes a second call harmless. */
static void FreeExcep(EXCEPINFO* ex) {
    SysFreeString(ex->bstrSource);
    SysFreeString(ex->bstrDescription);
    SysFreeString(ex->bstrHelpFile);
    memset(ex, 0, sizeof *ex);
}

/* Every slot, early-bound and late-bound, on a fresh object. */
static void Members(ISonvarizerX* v, const WCHAR* profile) {
    IUnknown* unk = NULL;
    /* Starts non-null so that the failing QueryInterface below can be seen to clear it. */
    void* p = (void*)1;
    CHECK_HR(v->lpVtbl->QueryInterface(v, &IID_IDispatch, (void**)&unk), S_OK);
    if (unk) IUnknown_Release(unk);
    CHECK_HR(v->lpVtbl->QueryInterface(v, &IID_ISupportErrorInfo, (void**)&unk), S_OK);
    if (unk) {
        ISupportErrorInfo* sei = (ISupportErrorInfo*)unk;
        CHECK_HR(ISupportErrorInfo_InterfaceSupportsErrorInfo(sei, &IID_ISonvarizerX), S_OK);
        CHECK_HR(ISupportErrorInfo_InterfaceSupportsErrorInfo(sei, &IID_Nothing), S_FALSE);
        IUnknown_Release(unk);
    }
    CHECK_HR(v->lpVtbl->QueryInterface(v, &IID_IProvideClassInfo, (void**)&unk), S_OK);
    if (unk) {
        ITypeInfo* ci = NULL;
        CHECK_HR(IProvideClassInfo_GetClassInfo((IProvideClassInfo*)unk, &ci), S_OK);
        if (ci) {
            TYPEATTR* ta = NULL;
            if (SUCCEEDED(ITypeInfo_GetTypeAttr(ci, &ta))) {
                /* Class info describes the coclass, unlike GetTypeInfo further down, which
                   describes the dispatch interface. */
                CHECK(ta->typekind == TKIND_COCLASS && IsEqualGUID(&ta->guid, &CLSID_SonvarizerX), "class info");
                ITypeInfo_ReleaseTypeAttr(ci, ta);
            }
            ITypeInfo_Release(ci);
        }
        IUnknown_Release(unk);
    }
    CHECK_HR(v->lpVtbl->QueryInterface(v, &IID_Nothing, &p), E_NOINTERFACE);
    CHECK(p == NULL, "QueryInterface nulls its output on failure");
    /* AddRef returns the count after adding and Release the count after removing, so the pair must
       differ by one: with one reference held, 2 and then 1. This holds because nothing else takes
       or drops a reference in between. */
    ULONG n = v->lpVtbl->AddRef(v);
    CHECK(v->lpVtbl->Release(v) == n - 1, "AddRef and Release count");

    UINT count = 0;
    CHECK_HR(v->lpVtbl->GetTypeInfoCount(v, &count), S_OK);
    CHECK(count == 1, "GetTypeInfoCount %u", count);
    ITypeInfo* ti = (ITypeInfo*)1;
    /* GetTypeInfoCount reports 1, so index 0 is the sole valid one and 1 is the first that must be
       refused. The pointer starts as 1 to show that it is cleared. */
    CHECK_HR(v->lpVtbl->GetTypeInfo(v, 1, 0, &ti), DISP_E_BADINDEX);
    CHECK(ti == NULL, "GetTypeInfo(1) nulls its output");
    CHECK_HR(v->lpVtbl->GetTypeInfo(v, 0, 0, &ti), S_OK);
    if (ti) {
        TYPEATTR* ta = NULL;
        if (SUCCEEDED(ITypeInfo_GetTypeAttr(ti, &ta))) {
            /* The 14 functions are the seven of IDispatch plus the seven own slots. TypeLibrary
               relies on the same split when it reads the own ones from index 7. */
            CHECK(ta->typekind == TKIND_DISPATCH && ta->cFuncs == 14, "the object's type information is the dispatch view (kind %d, %d functions)", ta->typekind, ta->cFuncs);
            ITypeInfo_ReleaseTypeAttr(ti, ta);
        }
        ITypeInfo_Release(ti);
    }
    /* The mixed spellings check that names match without regard to case. The get and the put of a
       property share one DISPID, so seven slots come down to five numbers. */
    static const struct { const WCHAR* name; DISPID id; } names[] = {
        {L"SamplesPerSecond", 1}, {L"samplesperblock", 2}, {L"SAMPLESPERBLOCK", 2}, {L"LoadProfile", 3},
        {L"reset", 4}, {L"Process", 5}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        LPOLESTR s = (LPOLESTR)names[i].name;
        DISPID id = 0;
        CHECK_HR(v->lpVtbl->GetIDsOfNames(v, &IID_NULL, &s, 1, 0, &id), S_OK);
        CHECK(id == names[i].id, "GetIDsOfNames %ls = %ld", names[i].name, (long)id);
    }

    LONG value = 0;
    CHECK_HR(v->lpVtbl->get_SamplesPerSecond(v, &value), S_OK);
    CHECK(value == 12000, "default SamplesPerSecond %ld", (long)value);
    CHECK_HR(v->lpVtbl->get_SamplesPerBlock(v, &value), S_OK);
    CHECK(value == 128, "default SamplesPerBlock %ld", (long)value);
    /* The values differ from the defaults checked above, so the read-back cannot pass unless the
       put took effect. */
    CHECK_HR(v->lpVtbl->put_SamplesPerSecond(v, 16000), S_OK);
    CHECK_HR(v->lpVtbl->put_SamplesPerBlock(v, 4), S_OK);
    CHECK_HR(v->lpVtbl->get_SamplesPerSecond(v, &value), S_OK);
    CHECK(value == 16000, "SamplesPerSecond %ld", (long)value);
    BSTR file = SysAllocString(profile);
    CHECK_HR(v->lpVtbl->LoadProfile(v, file), S_OK);
    SysFreeString(file);
    CHECK_HR(v->lpVtbl->Reset(v), S_OK);
    /* Four elements because SamplesPerBlock was just set to 4; Process reads and writes that many
       through the bare pointer. */
    float four[4] = {1e6f, -1e6f, 5e5f, 0};
    CHECK_HR(v->lpVtbl->Process(v, four), S_OK);

    /* Late-bound: both properties both ways, LoadProfile, Reset, Process through a SAFEARRAY. */
    VARIANT arg, result;
    EXCEPINFO ex;
    VariantInit(&arg);
    VariantInit(&result);
    V_VT(&arg) = VT_I4;
    V_I4(&arg) = 8000;
    CHECK_HR(Invoke1(v, 1, DISPATCH_PROPERTYPUT, &arg, 1, NULL, &ex), S_OK);
    CHECK_HR(Invoke1(v, 1, DISPATCH_PROPERTYGET, NULL, 0, &result, &ex), S_OK);
    CHECK(V_VT(&result) == VT_I4 && V_I4(&result) == 8000, "late-bound SamplesPerSecond");
    /* The variant still has type VT_I4 from the put above, so only the number changes. The block
       size of 3 stays in force for the Process calls below and fixes the length of their arrays. */
    V_I4(&arg) = 3;
    CHECK_HR(Invoke1(v, 2, DISPATCH_PROPERTYPUTREF, &arg, 1, NULL, &ex), S_OK);
    CHECK_HR(Invoke1(v, 2, DISPATCH_PROPERTYGET, NULL, 0, &result, &ex), S_OK);
    CHECK(V_VT(&result) == VT_I4 && V_I4(&result) == 3, "late-bound SamplesPerBlock after a put by reference");
    V_VT(&arg) = VT_BSTR;
    /* The variant owns this string. VariantClear frees it after the call and leaves the variant
       empty for the next use. */
    V_BSTR(&arg) = SysAllocString(profile);
    CHECK_HR(Invoke1(v, 3, DISPATCH_METHOD, &arg, 0, NULL, &ex), S_OK);
    VariantClear(&arg);
    CHECK_HR(Invoke1(v, 4, DISPATCH_METHOD, NULL, 0, NULL, &ex), S_OK);

    /* The SAFEARRAY form gives what the table gives for the same block after a Reset. */
    float viaTable[3] = {3e6f, -2e6f, 1e6f}, viaArray[3] = {3e6f, -2e6f, 1e6f};
    /* Both routes start right after a Reset, so nothing left over from an earlier block can make
       their outputs differ. */
    CHECK_HR(v->lpVtbl->Reset(v), S_OK);
    CHECK_HR(v->lpVtbl->Process(v, viaTable), S_OK);
    CHECK_HR(v->lpVtbl->Reset(v), S_OK);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_R4, 0, 3);
    float* data = NULL;
    /* Access locks the array and yields its data pointer, which is good only until the matching
       Unaccess. SafeArrayDestroy refuses an array that is still locked. */
    SafeArrayAccessData(sa, (void**)&data);
    memcpy(data, viaArray, sizeof viaArray);
    SafeArrayUnaccessData(sa);
    /* By reference, the variant holds the address of the local sa and owns nothing. The server
       writes its result into that same array, which is read back below and freed with
       SafeArrayDestroy rather than VariantClear. */
    V_VT(&arg) = VT_BYREF | VT_ARRAY | VT_R4;
    arg.pparray = &sa;
    CHECK_HR(Invoke1(v, 5, DISPATCH_METHOD, &arg, 0, NULL, &ex), S_OK);
    SafeArrayAccessData(sa, (void**)&data);
    /* Compares the bytes, so the two routes must agree exactly, with no tolerance. */
    CHECK(memcmp(data, viaTable, sizeof viaTable) == 0, "SAFEARRAY Process equals the table's Process");
    SafeArrayUnaccessData(sa);
    SafeArrayDestroy(sa);
    /* One float by reference while a block holds three: refused, the float untouched. */
    float one = 7.0f;
    V_VT(&arg) = VT_BYREF | VT_R4;
    V_R4REF(&arg) = &one;
    /* With a block of three, Process would touch 12 bytes where the caller supplied 4, so the call
       has to be refused before the pointer is used. */
    CHECK_HR(Invoke1(v, 5, DISPATCH_METHOD, &arg, 0, NULL, &ex), DISP_E_TYPEMISMATCH);
    CHECK(one == 7.0f, "the refused float is untouched");

    /* A failure: an HRESULT, the thread's error information, and EXCEPINFO late-bound. */
    CHECK_HR(v->lpVtbl->put_SamplesPerSecond(v, -5), E_UNEXPECTED);
    IErrorInfo* info = NULL;
    /* GetErrorInfo hands over the thread's error object and clears it, and gives S_FALSE when
       there is none. It is called straight after the failing put because a later COM call could
       replace the object. */
    CHECK_HR(GetErrorInfo(0, &info), S_OK);
    if (info) {
        BSTR source = NULL, desc = NULL;
        GUID guid;
        IErrorInfo_GetSource(info, &source);
        IErrorInfo_GetDescription(info, &desc);
        IErrorInfo_GetGUID(info, &guid);
        CHECK(source && wcscmp(source, L"Sonvar.SonvarizerX") == 0, "error source %ls", source ? source : L"(null)");
        CHECK(desc && SysStringLen(desc) > 0, "error description");
        CHECK(IsEqualGUID(&guid, &IID_ISonvarizerX), "error GUID");
        /* The getters return strings that the caller must free. Both start as NULL, so freeing is
           harmless even if a getter set nothing. */
        SysFreeString(source);
        SysFreeString(desc);
        IErrorInfo_Release(info);
    }
    V_VT(&arg) = VT_I4;
    V_I4(&arg) = 0;
    /* Late-bound, a failure of the member itself comes back as DISP_E_EXCEPTION, and the HRESULT
       that the table slot would return, here E_UNEXPECTED, moves to scode. */
    CHECK_HR(Invoke1(v, 1, DISPATCH_PROPERTYPUT, &arg, 1, NULL, &ex), DISP_E_EXCEPTION);
    CHECK(ex.scode == E_UNEXPECTED && ex.bstrSource && wcscmp(ex.bstrSource, L"Sonvar.SonvarizerX") == 0 &&
              ex.bstrDescription, "EXCEPINFO of a late-bound failure");
    FreeExcep(&ex);
    /* The same put without the DISPID_PROPERTYPUT tag: the call must be turned down for its
       missing named value, not for the 0 it carries. */
    CHECK_HR(Invoke1(v, 1, DISPATCH_PROPERTYPUT, &arg, 0, NULL, &ex), DISP_E_PARAMNOTFOUND);
}

/* The fixed input through the table, written for the comparison with Linux. */
static int FixedStream(ISonvarizerX* v, const WCHAR* profile, const char* outPath) {
    BSTR file = SysAllocString(profile);
    /* The rate and block size go in before the profile. VoiceProfileTest expects a CutoffHi of
       8000 to be held at 6000 for 12000 Hz, so another order could change the output being
       compared. */
    CHECK_HR(v->lpVtbl->put_SamplesPerSecond(v, FixedRate), S_OK);
    CHECK_HR(v->lpVtbl->put_SamplesPerBlock(v, FixedBlock), S_OK);
    CHECK_HR(v->lpVtbl->LoadProfile(v, file), S_OK);
    SysFreeString(file);
    /* Binary mode matters on Windows: text mode would put a carriage return before each byte of
       value 10 and corrupt the samples. */
    FILE* f = fopen(outPath, "wb");
    if (!f) { printf("FAIL: cannot write %s\n", outPath); return 0; }
    float block[FixedBlock];
    for (int b = 0; b < FixedBlocks; ++b) {
        /* The buffer is refilled each time because Process has overwritten it. There is no Reset
           between blocks, so the stream is processed as one continuous run and the order of blocks
           counts. */
        FixedInputBlock(b, block);
        CHECK_HR(v->lpVtbl->Process(v, block), S_OK);
        fwrite(block, sizeof(float), FixedBlock, f);
    }
    return fclose(f) == 0;
}

/* The library of the module, as LoadTypeLibEx reads its resource: both views of the dual
 * interface, every member's DISPID, table offset, parameter types and flags. */
static void TypeLibrary(const WCHAR* modulePath) {
    ITypeLib* lib = NULL;
    /* REGKIND_NONE loads the library without writing to the registry. */
    CHECK_HR(LoadTypeLibEx(modulePath, REGKIND_NONE, &lib), S_OK);
    if (!lib) return;
    ITypeInfo* disp = NULL, *intf = NULL;
    /* For a dual interface the lookup by GUID gives the dispatch view; the table view has to be
       reached from it. */
    CHECK_HR(ITypeLib_GetTypeInfoOfGuid(lib, &IID_ISonvarizerX, &disp), S_OK);
    HREFTYPE href = 0;
    /* The index -1 is a special value that asks a dual interface for the handle of its other view.
       If it fails, intf stays NULL and the first loop below is skipped. */
    if (disp && SUCCEEDED(ITypeInfo_GetRefTypeOfImplType(disp, (UINT)-1, &href)))
        ITypeInfo_GetRefTypeInfo(disp, href, &intf);
    CHECK(intf != NULL, "the interface view behind GetRefTypeOfImplType(-1)");
    /* Row i describes slot 7 + i of the table, so the rows must keep the order of
       ISonvarizerXVtbl. The pointee counts only where vt is VT_PTR. */
    static const struct { DISPID id; INVOKEKIND kind; SHORT params; VARTYPE vt; VARTYPE pointee; USHORT flags; } rows[] = {
        {1, INVOKE_PROPERTYGET, 1, VT_PTR, VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL},
        {1, INVOKE_PROPERTYPUT, 1, VT_I4, 0, PARAMFLAG_FIN},
        {2, INVOKE_PROPERTYGET, 1, VT_PTR, VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL},
        {2, INVOKE_PROPERTYPUT, 1, VT_I4, 0, PARAMFLAG_FIN},
        {3, INVOKE_FUNC, 1, VT_BSTR, 0, PARAMFLAG_FIN},
        {4, INVOKE_FUNC, 0, 0, 0, 0},
        {5, INVOKE_FUNC, 1, VT_PTR, VT_R4, PARAMFLAG_FIN}};
    /* The interface view lists the own functions from index 0. Their offsets run from 4 * 7 = 28
       for the first to 4 * 13 = 52 for the last, with 4 as the size of a 32-bit pointer. */
    for (UINT i = 0; intf && i < 7; ++i) {
        FUNCDESC* fd = NULL;
        if (FAILED(ITypeInfo_GetFuncDesc(intf, i, &fd))) { CHECK(0, "interface view function %u", i); continue; }
        CHECK(fd->memid == rows[i].id && fd->invkind == rows[i].kind && fd->oVft == (SHORT)(4 * (7 + i)) &&
                  fd->funckind == FUNC_PUREVIRTUAL && fd->callconv == CC_STDCALL && fd->cParams == rows[i].params &&
                  fd->elemdescFunc.tdesc.vt == VT_HRESULT,
              "interface view function %u: id %ld kind %d oVft %d params %d", i, (long)fd->memid, fd->invkind, fd->oVft, fd->cParams);
        /* Reset has no parameter, so there is no element 0 to look at in its case. */
        if (fd->cParams == 1) {
            const ELEMDESC* e = &fd->lprgelemdescParam[0];
            /* The pointed-to type exists only for VT_PTR, so the first part of the test keeps
               lptdesc from being followed for plain LONG and BSTR parameters. */
            CHECK(e->tdesc.vt == rows[i].vt && (rows[i].vt != VT_PTR || e->tdesc.lptdesc->vt == rows[i].pointee) &&
                      e->paramdesc.wParamFlags == rows[i].flags,
                  "function %u's parameter: type %d flags 0x%x", i, e->tdesc.vt, e->paramdesc.wParamFlags);
        }
        /* A FUNCDESC belongs to the type information that gave it and has to go back to that same
           object, before the object is released. */
        ITypeInfo_ReleaseFuncDesc(intf, fd);
    }
    for (UINT i = 0; disp && i < 7; ++i) {
        FUNCDESC* fd = NULL;
        /* This view lists the IDispatch functions first, at 0 to 6, so the same rows are matched
           against 7 to 13. */
        if (FAILED(ITypeInfo_GetFuncDesc(disp, 7 + i, &fd))) { CHECK(0, "dispatch view function %u", 7 + i); continue; }
        CHECK(fd->memid == rows[i].id && fd->invkind == rows[i].kind && fd->funckind == FUNC_DISPATCH,
              "dispatch view function %u: id %ld kind %d funckind %d", 7 + i, (long)fd->memid, fd->invkind, fd->funckind);
        ITypeInfo_ReleaseFuncDesc(disp, fd);
    }
    if (intf) ITypeInfo_Release(intf);
    if (disp) ITypeInfo_Release(disp);
    ITypeLib_Release(lib);
}

/* The version resource: 1.0.0.0 as file and product version, every descriptive string empty. */
static void VersionResource(const WCHAR* modulePath) {
    DWORD handle = 0, size = GetFileVersionInfoSizeW(modulePath, &handle);
    CHECK(size > 0, "the module has a version resource");
    if (!size) return;
    void* data = HeapAlloc(GetProcessHeap(), 0, size);
    if (!data || !GetFileVersionInfoW(modulePath, 0, size, data)) { CHECK(0, "GetFileVersionInfo"); return; }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT len = 0;
    /* VerQueryValue returns pointers into data, so fixed and value are not freed on their own and
       are good only until the HeapFree at the end. */
    CHECK(VerQueryValueW(data, L"\\", (void**)&fixed, &len) && fixed, "fixed version information");
    /* Each MS field packs two numbers: 0x00010000 is 1 in the high word and 0 in the low one. With
       an LS field of 0 that reads 1.0.0.0. */
    if (fixed)
        CHECK(fixed->dwFileVersionMS == 0x00010000 && fixed->dwFileVersionLS == 0 && fixed->dwProductVersionMS == 0x00010000 &&
                  fixed->dwProductVersionLS == 0 && fixed->dwFileType == VFT_DLL,
              "file and product version 1.0.0.0 of a DLL");
    static const WCHAR* empty[] = {L"CompanyName", L"FileDescription", L"InternalName", L"LegalCopyright",
                                   L"OriginalFilename", L"ProductName"};
    WCHAR key[96];
    WCHAR* value = NULL;
    for (size_t i = 0; i < sizeof empty / sizeof empty[0]; ++i) {
        wsprintfW(key, L"\\StringFileInfo\\040904E4\\%s", empty[i]);
        value = NULL;
        len = 0;
        BOOL found = VerQueryValueW(data, key, (void**)&value, &len);
        /* A string that is absent passes just like one that is present and empty; only actual text
           fails. */
        CHECK(!found || !value || value[0] == 0, "%ls is empty", empty[i]);
    }
    for (int i = 0; i < 2; ++i) {
        wsprintfW(key, L"\\StringFileInfo\\040904E4\\%s", i ? L"ProductVersion" : L"FileVersion");
        value = NULL;
        CHECK(VerQueryValueW(data, key, (void**)&value, &len) && value && wcscmp(value, L"1.0.0.0") == 0, "%ls", key);
    }
    HeapFree(GetProcessHeap(), 0, data);
}

int main(int argc, char** argv) {
    if (argc != 3) { fprintf(stderr, "usage: %s PROFILE OUT.f32\n", argv[0]); return 2; }
    WCHAR profile[MAX_PATH];
    /* The length -1 makes the conversion include the terminating zero. The argument is read in the
       ANSI code page, as main receives it. */
    MultiByteToWideChar(CP_ACP, 0, argv[1], -1, profile, MAX_PATH);
    CHECK_HR(CoInitialize(NULL), S_OK);

    CLSID clsid;
    /* The lookup goes through the registry, so the server has to be registered before this program
       runs. */
    CHECK_HR(CLSIDFromProgID(L"Sonvar.SonvarizerX", &clsid), S_OK);
    CHECK(IsEqualCLSID(&clsid, &CLSID_SonvarizerX), "the ProgID names the class");
    ISonvarizerX* v = NULL;
    /* In-process activation loads the DLL into this program, which is what lets the module handle
       and its exports be examined below. */
    CHECK_HR(CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID_ISonvarizerX, (void**)&v), S_OK);
    if (!v) return failures;
    /* GetModuleHandle adds no reference to the module, so holding this handle does not stand in
       the way of the unload checked at the end. */
    HMODULE module = GetModuleHandleA("Sonvar.dll");
    CHECK(module != NULL, "the module is loaded");
    HRESULT(STDAPICALLTYPE* canUnload)(void) = module ? (HRESULT(STDAPICALLTYPE*)(void))GetProcAddress(module, "DllCanUnloadNow") : NULL;
    /* A small integer in place of the name asks for an export by ordinal. Both lookups must arrive
       at the same address. */
    CHECK(canUnload && GetProcAddress(module, (LPCSTR)3) == (FARPROC)canUnload, "DllCanUnloadNow is ordinal 3");
    CHECK(canUnload && canUnload() == S_FALSE, "DllCanUnloadNow while an object lives");
    WCHAR modulePath[MAX_PATH];
    /* The path comes from the loaded module, so the type library and version checks read the very
       file COM activated. */
    GetModuleFileNameW(module, modulePath, MAX_PATH);

    Members(v, profile);
    /* Members leaves the object at 8000 samples per second and blocks of 3, so the fixed stream
       gets a new object instead. */
    v->lpVtbl->Release(v);
    v = NULL;
    CHECK_HR(CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID_ISonvarizerX, (void**)&v), S_OK);
    if (v) {
        FixedStream(v, profile, argv[2]);
        v->lpVtbl->Release(v);
    }
    TypeLibrary(modulePath);
    VersionResource(modulePath);

    /* A locked server stays; once nothing holds it, the module is unloaded. */
    IClassFactory* factory = NULL;
    CHECK_HR(CoGetClassObject(&clsid, CLSCTX_INPROC_SERVER, NULL, &IID_IClassFactory, (void**)&factory), S_OK);
    if (factory) {
        CHECK_HR(IClassFactory_LockServer(factory, TRUE), S_OK);
        /* The lock holds the factory (CoLockObjectExternal), so the pointer stays good. */
        IClassFactory_Release(factory);
        /* The object and the caller's factory reference are gone by now, so the lock alone must
           account for this S_FALSE. */
        CHECK(canUnload() == S_FALSE, "DllCanUnloadNow with a server lock");
        CoFreeUnusedLibraries();
        CHECK(GetModuleHandleA("Sonvar.dll") != NULL, "a locked module stays loaded");
        /* Taking the lock away ends the last hold on the factory, so the pointer must not be used
           after this call. */
        CHECK_HR(IClassFactory_LockServer(factory, FALSE), S_OK);
    }
    /* The export has to be called before CoFreeUnusedLibraries: once the module is unloaded,
       canUnload points to memory that is no longer mapped. */
    CHECK(canUnload() == S_OK, "DllCanUnloadNow once everything is released");
    CoFreeUnusedLibraries();
    /* Checked before CoUninitialize, which unloads in-process servers by itself and would hide a
       module that had failed to go. */
    CHECK(GetModuleHandleA("Sonvar.dll") == NULL, "CoFreeUnusedLibraries unloads the module");
    CoUninitialize();
    printf("%d failed\n", failures);
    return failures;
}
