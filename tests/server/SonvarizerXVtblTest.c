/* The binary contract of ISonvarizerX as a C client sees it: the object is a plain pointer to a
 * table of function pointers, slot k of which is called with the object as first argument. The
 * table below is written from the slot list (0-2 IUnknown, 3-6 IDispatch, 7-13 the members), not
 * from any C++ header, so a change of slot order or parameter types breaks this suite. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "platform/ComTypes.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "tests/server/SonvarTestShim.h"

/* Drives a live object purely through function pointers in hand-written C tables, and prints each
   mismatch to stderr. Every test function creates its own object, calls slots on it, checks status
   codes and output values, and drops its reference before returning. Failed checks do not stop the
   run: they add to one shared counter, which main turns into the exit status. Main also compares
   the server's object count before and after the tests, so a reference left over in a test that
   ran to its end shows up as a failure there. */
typedef struct ISonvarizerXC ISonvarizerXC;
/* Position is all that matters here; the member names exist only for this C code. Dropping the
   entry for slot 4, for example, would make a call to get_SamplesPerSecond land in slot 6, which
   is Invoke, with the wrong arguments. */
typedef struct {
    HRESULT (*QueryInterface)(ISonvarizerXC* This, const GUID* riid, void** ppv);           /* 0 */
    ULONG (*AddRef)(ISonvarizerXC* This);                                                    /* 1 */
    ULONG (*Release)(ISonvarizerXC* This);                                                   /* 2 */
    HRESULT (*GetTypeInfoCount)(ISonvarizerXC* This, UINT* pctinfo);                         /* 3 */
    HRESULT (*GetTypeInfo)(ISonvarizerXC* This, UINT iTInfo, LCID lcid, void** ppTInfo);     /* 4 */
    HRESULT (*GetIDsOfNames)(ISonvarizerXC* This, const GUID* riid, OLECHAR** names, UINT cNames,
                             LCID lcid, DISPID* ids);                                        /* 5 */
    HRESULT (*Invoke)(ISonvarizerXC* This, DISPID id, const GUID* riid, LCID lcid, WORD flags,
                      DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argErr);  /* 6 */
    HRESULT (*get_SamplesPerSecond)(ISonvarizerXC* This, LONG* Value);                       /* 7 */
    HRESULT (*put_SamplesPerSecond)(ISonvarizerXC* This, LONG Value);                        /* 8 */
    HRESULT (*get_SamplesPerBlock)(ISonvarizerXC* This, LONG* Value);                        /* 9 */
    HRESULT (*put_SamplesPerBlock)(ISonvarizerXC* This, LONG Value);                         /* 10 */
    HRESULT (*LoadProfile)(ISonvarizerXC* This, BSTR AFileName);                             /* 11 */
    HRESULT (*Reset)(ISonvarizerXC* This);                                                   /* 12 */
    HRESULT (*Process)(ISonvarizerXC* This, float* AData);                                   /* 13 */
} ISonvarizerXVtbl;
struct ISonvarizerXC {
    /* Must stay the first member, because the object pointer is read as the address of this table
       pointer. UnknownC has the same layout, which is what lets the tests cast between interface
       pointers. */
    const ISonvarizerXVtbl* lpVtbl;
};

/* Any interface: the three IUnknown slots, then whatever follows. */
typedef struct UnknownC UnknownC;
typedef struct {
    HRESULT (*QueryInterface)(UnknownC* This, const GUID* riid, void** ppv);
    ULONG (*AddRef)(UnknownC* This);
    ULONG (*Release)(UnknownC* This);
    /* Valid only on a pointer obtained for ISupportErrorInfo. On an IDispatch pointer the same
       slot is GetTypeInfoCount, with a different signature. */
    HRESULT (*Slot3)(UnknownC* This, const GUID* riid); /* ISupportErrorInfo::InterfaceSupportsErrorInfo */
} UnknownVtbl;
struct UnknownC {
    const UnknownVtbl* lpVtbl;
};

typedef struct {
    HRESULT (*QueryInterface)(IErrorInfo* This, const GUID* riid, void** ppv);
    ULONG (*AddRef)(IErrorInfo* This);
    ULONG (*Release)(IErrorInfo* This);
    HRESULT (*GetGUID)(IErrorInfo* This, GUID* pGUID);
    HRESULT (*GetSource)(IErrorInfo* This, BSTR* pBstrSource);
    HRESULT (*GetDescription)(IErrorInfo* This, BSTR* pBstrDescription);
    HRESULT (*GetHelpFile)(IErrorInfo* This, BSTR* pBstrHelpFile);
    HRESULT (*GetHelpContext)(IErrorInfo* This, DWORD* pdwHelpContext);
} IErrorInfoVtbl;
/* The name IErrorInfo comes from the included headers; completing the struct here lets C code
   reach the table through the pointer that GetErrorInfo returns. */
struct IErrorInfo {
    const IErrorInfoVtbl* lpVtbl;
};

/* IID of ISonvarizerX, spelled out here as a C client would copy it from the type library. */
static const GUID IID_ISonvarizerX_C = {0x392DA2A7, 0xA9BD, 0x42C9, {0x95, 0x31, 0x80, 0x6A, 0xCF, 0x1D, 0x1B, 0x6E}};
/* Stands for an interface the object does not implement, to exercise the refusal paths. */
static const GUID IID_Unrelated = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

static int failures = 0;
/* The condition is evaluated exactly once, which matters because several checks contain Release or
   AddRef calls. The do/while wrapper makes the macro a single statement, so it can follow an if
   without braces. */
#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                       \
        }                                                                     \
    } while (0)
/* The result is kept in hr_ so that the call runs once even though its value is both compared and
   printed. The comparison is exact, not a success test, so S_FALSE does not pass where S_OK is
   wanted. */
#define CHECK_HR(expr, want)                                                                     \
    do {                                                                                         \
        HRESULT hr_ = (expr);                                                                    \
        if (hr_ != (want)) {                                                                     \
            fprintf(stderr, "%s:%d: %s gave 0x%08X, want 0x%08X\n", __FILE__, __LINE__, #expr,   \
                    (unsigned)hr_, (unsigned)(want));                                            \
            ++failures;                                                                          \
        }                                                                                        \
    } while (0)

/* A bytewise comparison works because a GUID is 4 + 2 + 2 + 8 = 16 bytes with no padding. */
static int GuidEq(const GUID* a, const GUID* b) { return memcmp(a, b, sizeof(GUID)) == 0; }

/* A BSTR made from ASCII text. */
static BSTR Bstr(const char* text) {
    /* Holds at most 255 characters plus the terminator, so the text passed in must be no longer
       than that. The caller owns the returned string and frees it with SysFreeString. */
    OLECHAR wide[256];
    size_t n = strlen(text);
    for (size_t i = 0; i < n; ++i) wide[i] = (OLECHAR)(unsigned char)text[i];
    wide[n] = 0;
    return SysAllocString(wide);
}

static int BstrEq(BSTR s, const char* text) {
    size_t n = strlen(text);
    /* The length comes from the BSTR's own prefix, and a null BSTR counts as length 0. Comparing
       lengths first keeps the loop within the string. */
    if (SysStringLen(s) != n) return 0;
    for (size_t i = 0; i < n; ++i)
        if (s[i] != (OLECHAR)(unsigned char)text[i]) return 0;
    return 1;
}

/* The caller owns the one reference the new object starts with, and has to check for null before
   using a slot. */
static ISonvarizerXC* NewObject(void) { return (ISonvarizerXC*)SonvarTestCreateObject(); }

static void TestIUnknownSlots(void) {
    ISonvarizerXC* x = NewObject();
    CHECK(x != NULL);
    if (!x) return;
    /* The returned counts pin down the starting state: one reference from creation, two after
       AddRef, one again after Release. */
    CHECK(x->lpVtbl->AddRef(x) == 2);
    CHECK(x->lpVtbl->Release(x) == 1);

    CHECK_HR(x->lpVtbl->QueryInterface(x, &IID_IUnknown, NULL), E_POINTER);

    void* unk1 = NULL;
    void* unk2 = NULL;
    void* disp = NULL;
    void* own = NULL;
    CHECK_HR(x->lpVtbl->QueryInterface(x, &IID_IUnknown, &unk1), S_OK);
    CHECK_HR(x->lpVtbl->QueryInterface(x, &IID_IDispatch, &disp), S_OK);
    CHECK_HR(x->lpVtbl->QueryInterface(x, &IID_ISonvarizerX_C, &own), S_OK);
    CHECK(own == x); /* the dual interface is the object's ISonvarizerX table */
    CHECK(disp != NULL);
    /* IUnknown is requested through the IDispatch pointer rather than through x, because COM
       requires the same IUnknown pointer whichever interface is asked. */
    if (disp) CHECK_HR(((UnknownC*)disp)->lpVtbl->QueryInterface((UnknownC*)disp, &IID_IUnknown, &unk2), S_OK);
    CHECK(unk1 != NULL && unk1 == unk2); /* one identity */

    /* Starts out non-null so that the check below proves the failed call cleared the output. */
    void* none = (void*)1;
    CHECK_HR(x->lpVtbl->QueryInterface(x, &IID_Unrelated, &none), E_NOINTERFACE);
    CHECK(none == NULL);

    void* sei = NULL;
    CHECK_HR(x->lpVtbl->QueryInterface(x, &IID_ISupportErrorInfo, &sei), S_OK);
    if (sei) {
        UnknownC* s = (UnknownC*)sei;
        CHECK_HR(s->lpVtbl->Slot3(s, &IID_ISonvarizerX_C), S_OK);
        CHECK_HR(s->lpVtbl->Slot3(s, &IID_Unrelated), S_FALSE);
        s->lpVtbl->Release(s);
    }
    /* Each successful QueryInterface added a reference, so each is given back here. own equals x,
       so its reference is released through x. Only the reference from creation then remains, and
       the last Release must return 0. */
    if (unk1) ((UnknownC*)unk1)->lpVtbl->Release((UnknownC*)unk1);
    if (unk2) ((UnknownC*)unk2)->lpVtbl->Release((UnknownC*)unk2);
    if (disp) ((UnknownC*)disp)->lpVtbl->Release((UnknownC*)disp);
    if (own) x->lpVtbl->Release(x);
    CHECK(x->lpVtbl->Release(x) == 0);
}

static void TestIDispatchSlots(void) {
    ISonvarizerXC* x = NewObject();
    CHECK(x != NULL);
    if (!x) return;
    UINT count = 0;
    CHECK_HR(x->lpVtbl->GetTypeInfoCount(x, &count), S_OK);
    CHECK(count == 1);

    void* ti = (void*)1;
    /* With one type info reported, index 0 is the only valid one, so 1 must be refused and the
       preset pointer cleared. */
    CHECK_HR(x->lpVtbl->GetTypeInfo(x, 1, 0, &ti), DISP_E_BADINDEX);
    CHECK(ti == NULL);
    CHECK_HR(x->lpVtbl->GetTypeInfo(x, 0, 0, &ti), S_OK);
    CHECK(ti != NULL);
    if (ti) ((UnknownC*)ti)->lpVtbl->Release((UnknownC*)ti);

    /* The odd capitals check that name lookup ignores case: the name must still resolve to DISPID
       2. */
    BSTR name = Bstr("samplesPERblock");
    OLECHAR* names[1] = {name};
    DISPID id = 0;
    CHECK_HR(x->lpVtbl->GetIDsOfNames(x, &IID_NULL, names, 1, 0, &id), S_OK);
    CHECK(id == 2);
    SysFreeString(name);

    /* A property get through slot 6. */
    DISPPARAMS none = {NULL, NULL, 0, 0};
    VARIANT result;
    VariantInit(&result);
    CHECK_HR(x->lpVtbl->Invoke(x, 1, &IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, NULL, NULL), S_OK);
    /* 12000 is the rate of a fresh object. A VT_I4 result is held inside the VARIANT, so nothing
       has to be freed. */
    CHECK(result.vt == VT_I4 && result.lVal == 12000);
    x->lpVtbl->Release(x);
}

static void TestMemberSlots(void) {
    ISonvarizerXC* x = NewObject();
    CHECK(x != NULL);
    if (!x) return;
    LONG v = 0;
    CHECK_HR(x->lpVtbl->get_SamplesPerSecond(x, &v), S_OK);
    CHECK(v == 12000);
    CHECK_HR(x->lpVtbl->get_SamplesPerBlock(x, &v), S_OK);
    CHECK(v == 128);
    /* 11025 and, below, 256 differ from the initial 12000 and 128, so a put that stored nothing
       would be caught by the following get. */
    CHECK_HR(x->lpVtbl->put_SamplesPerSecond(x, 11025), S_OK);
    CHECK_HR(x->lpVtbl->get_SamplesPerSecond(x, &v), S_OK);
    CHECK(v == 11025);
    CHECK_HR(x->lpVtbl->put_SamplesPerBlock(x, 256), S_OK);
    CHECK_HR(x->lpVtbl->get_SamplesPerBlock(x, &v), S_OK);
    CHECK(v == 256);

    /* Process reads and writes exactly 256 floats: the guard floats on both sides stay. */
    enum { Guard = 16, Block = 256 };
    /* 16 + 256 + 16 = 288 floats, with Process given the address of element 16. Block has to match
       the block size set above. */
    float buf[Guard + Block + Guard];
    for (int i = 0; i < Guard + Block + Guard; ++i) buf[i] = -12345.0f;
    for (int round = 0; round < 4; ++round) {
        /* The index runs on across rounds, so the four blocks form one continuous sine: round 1
           starts at sample 256, where round 0 stopped. */
        for (int i = 0; i < Block; ++i) buf[Guard + i] = (float)(1.0e6 * sin(0.3 * (i + round * Block)));
        CHECK_HR(x->lpVtbl->Process(x, buf + Guard), S_OK);
    }
    int changed = 0;
    for (int i = 0; i < Block; ++i) {
        CHECK(isfinite(buf[Guard + i]));
        /* Recomputes the input of the last round, number 3, since Process overwrote it in place.
           The check after the loop asks for more than 128 changed samples, leaving room for some
           that come out equal. */
        if (buf[Guard + i] != (float)(1.0e6 * sin(0.3 * (i + 3 * Block)))) ++changed;
    }
    CHECK(changed > Block / 2);
    for (int i = 0; i < Guard; ++i) {
        CHECK(buf[i] == -12345.0f);
        CHECK(buf[Guard + Block + i] == -12345.0f);
    }

    /* Reset keeps both properties. */
    CHECK_HR(x->lpVtbl->Reset(x), S_OK);
    CHECK_HR(x->lpVtbl->get_SamplesPerSecond(x, &v), S_OK);
    CHECK(v == 11025);
    CHECK_HR(x->lpVtbl->get_SamplesPerBlock(x, &v), S_OK);
    CHECK(v == 256);

    /* A missing profile is no error; a null BSTR is the empty name. */
    BSTR missing = Bstr("/nonexistent/sonvar-profile.ini");
    CHECK_HR(x->lpVtbl->LoadProfile(x, missing), S_OK);
    SysFreeString(missing);
    CHECK_HR(x->lpVtbl->LoadProfile(x, NULL), S_OK);
    x->lpVtbl->Release(x);
}

static void TestFailuresThroughSlots(void) {
    ISonvarizerXC* x = NewObject();
    CHECK(x != NULL);
    if (!x) return;
    IErrorInfo* info = NULL;

    /* Null pointers: E_UNEXPECTED and no error information. */
    CHECK_HR(x->lpVtbl->get_SamplesPerSecond(x, NULL), E_UNEXPECTED);
    /* Relies on running before the refused put below, which leaves error information behind for
       GetErrorInfo to find. */
    CHECK_HR(GetErrorInfo(0, &info), S_FALSE);
    CHECK_HR(x->lpVtbl->get_SamplesPerBlock(x, NULL), E_UNEXPECTED);
    CHECK_HR(x->lpVtbl->Process(x, NULL), E_UNEXPECTED);
    CHECK_HR(GetErrorInfo(0, &info), S_FALSE);

    /* A rate the engine refuses: the failure comes back with error information that a C host
     * reads from the shared OLE library. */
    CHECK_HR(x->lpVtbl->put_SamplesPerSecond(x, 0), E_UNEXPECTED);
    /* GetErrorInfo hands over the pending error object and clears it, so the reference in info
       belongs to this test and is released at the end of the block. */
    CHECK_HR(GetErrorInfo(0, &info), S_OK);
    if (info) {
        GUID g;
        /* Starting from null keeps the later frees harmless if a getter fails, since SysFreeString
           accepts null. */
        BSTR source = NULL, description = NULL;
        CHECK_HR(info->lpVtbl->GetGUID(info, &g), S_OK);
        CHECK(GuidEq(&g, &IID_ISonvarizerX_C));
        CHECK_HR(info->lpVtbl->GetSource(info, &source), S_OK);
        CHECK(BstrEq(source, "Sonvar.SonvarizerX"));
        CHECK_HR(info->lpVtbl->GetDescription(info, &description), S_OK);
        CHECK(SysStringLen(description) > 0);
        SysFreeString(source);
        SysFreeString(description);
        info->lpVtbl->Release(info);
    }
    /* The value stays stored; processing refuses and leaves the buffer alone. */
    LONG v = 0;
    CHECK_HR(x->lpVtbl->get_SamplesPerSecond(x, &v), S_OK);
    CHECK(v == 0);
    /* Sized for the initial block size of 128, which this test never changes. */
    float block[128];
    /* The values 1 to 128 are exact in a float and all different, so an overwritten, zeroed or
       shifted block would fail the equality check. */
    for (int i = 0; i < 128; ++i) block[i] = (float)(i + 1);
    CHECK_HR(x->lpVtbl->Process(x, block), E_UNEXPECTED);
    for (int i = 0; i < 128; ++i) CHECK(block[i] == (float)(i + 1));
    x->lpVtbl->Release(x);
}

int main(void) {
    /* Taken as a baseline, so the final check does not depend on the count starting at zero. */
    const int32_t before = SonvarTestObjectCount();
    TestIUnknownSlots();
    TestIDispatchSlots();
    TestMemberSlots();
    TestFailuresThroughSlots();
    /* Every object above was released: the server counts none of them. */
    CHECK(SonvarTestObjectCount() == before);
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("all C checks passed\n");
    return 0;
}
