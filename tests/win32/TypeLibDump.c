/* Dumps a type library as the system's OLE automation library reads it (LoadTypeLibEx, no
 * registration): the library's attributes, every type info with its attributes, implemented
 * types, functions, parameters and names, and for a dual interface both views. Two libraries
 * that say the same thing give the same text, line by line; each line is "path: fields" so that
 * a difference names what differs. Also asks the library for every name it holds through
 * ITypeLib::IsName and FindName with the system's name hash, so a table that readers cannot
 * look names up in shows here.
 *
 * usage: TypeLibDump.exe LIBRARY
 */
#define COBJMACROS
#include <windows.h>
#include <oleauto.h>
#include <stdio.h>

/* Prints a type library as text: the library's own attributes, then each type by index, then the
   lookups asked for on the command line. Control runs from the type level down to functions and
   parameters, and a growing path string prefixes each line. References to other types lead back
   into the type dump, with a depth count that ends the recursion. Most failures below library
   loading are printed as lines of the dump, so the run goes on past them. Text passes through a
   small ring of static buffers, so a converted string is good only until four more conversions. */
static char* Narrow(BSTR s) {
    static char buf[4][512];
    static int next;
    /* The slots go 0, 1, 2, 3, 0, so one printf can hold four converted strings at once. The
       library and type header lines use exactly four; a fifth in the same call would overwrite the
       first. */
    char* out = buf[next++ & 3];
    if (!s) return strcpy(out, "(null)");
    WideCharToMultiByte(CP_UTF8, 0, s, -1, out, sizeof buf[0], NULL, NULL);
    return out;
}

/* Calls itself for the pointed-to or element type and wraps the result, so a pointer to a pointer
   to VT_I4 comes out as PTR(PTR(vt3)). */
static void TypeDesc(const TYPEDESC* t, char* out, size_t n) {
    if (t->vt == VT_PTR || t->vt == VT_SAFEARRAY) {
        char inner[128];
        TypeDesc(t->lptdesc, inner, sizeof inner);
        snprintf(out, n, "%s(%s)", t->vt == VT_PTR ? "PTR" : "SAFEARRAY", inner);
    } else if (t->vt == VT_USERDEFINED) {
        /* The HREFTYPE is left out of the text: it is a handle that has meaning only within its
           own type info. */
        snprintf(out, n, "USERDEFINED");
    } else {
        snprintf(out, n, "vt%d", t->vt);
    }
}

static void DumpFuncs(ITypeInfo* ti, const char* path, UINT count) {
    for (UINT i = 0; i < count; ++i) {
        FUNCDESC* fd = NULL;
        HRESULT hr = ITypeInfo_GetFuncDesc(ti, i, &fd);
        if (FAILED(hr)) { printf("%s.func[%u]: GetFuncDesc 0x%08lx\n", path, i, (unsigned long)hr); continue; }
        char ret[128];
        TypeDesc(&fd->elemdescFunc.tdesc, ret, sizeof ret);
        BSTR names[8] = {0};
        UINT cNames = 0;
        /* The function's own name comes first and the parameter names follow, so parameter p is at
           names[p + 1]. Eight slots leave room for seven parameter names. */
        ITypeInfo_GetNames(ti, fd->memid, names, 8, &cNames);
        printf("%s.func[%u]: name=%s memid=0x%lx funckind=%d invkind=%d callconv=%d cParams=%d cParamsOpt=%d "
               "oVft=%d cScodes=%d wFuncFlags=0x%x return=%s names=%u\n",
               path, i, Narrow(names[0]), (unsigned long)fd->memid, fd->funckind, fd->invkind, fd->callconv,
               fd->cParams, fd->cParamsOpt, fd->oVft, fd->cScodes, fd->wFuncFlags, ret, cNames);
        for (SHORT p = 0; p < fd->cParams; ++p) {
            char ty[128];
            TypeDesc(&fd->lprgelemdescParam[p].tdesc, ty, sizeof ty);
            /* There can be fewer names than parameters, as with the value of a property put. With
               cNames=1 and p=0, 1 < 1 is false and "-" is printed. */
            printf("%s.func[%u].param[%d]: type=%s flags=0x%x name=%s\n", path, i, p, ty,
                   fd->lprgelemdescParam[p].paramdesc.wParamFlags, (UINT)(p + 1) < cNames ? Narrow(names[p + 1]) : "-");
        }
        for (UINT k = 0; k < cNames; ++k) SysFreeString(names[k]);
        BSTR doc = NULL;
        DWORD ctx = 0;
        if (SUCCEEDED(ITypeInfo_GetDocumentation(ti, fd->memid, NULL, &doc, &ctx, NULL)))
            printf("%s.func[%u].doc: string=%s context=%lu\n", path, i, Narrow(doc), (unsigned long)ctx);
        /* SysFreeString accepts NULL, so this holds whether or not a doc string was returned. */
        SysFreeString(doc);
        /* The descriptor belongs to the type info and goes back to it only here, after the last
           use of memid and the parameter array. */
        ITypeInfo_ReleaseFuncDesc(ti, fd);
    }
}

/* Declared ahead because DumpRef and DumpTypeInfo call each other. */
static void DumpTypeInfo(ITypeInfo* ti, const char* path, int depth);

/* Resolves a reference and prints the full type while depth is above 0, otherwise one line with
   name and kind. The reference it obtains is released on both paths. */
static void DumpRef(ITypeInfo* ti, const char* path, HREFTYPE href, int depth) {
    ITypeInfo* ref = NULL;
    HRESULT hr = ITypeInfo_GetRefTypeInfo(ti, href, &ref);
    if (FAILED(hr)) { printf("%s: GetRefTypeInfo 0x%08lx\n", path, (unsigned long)hr); return; }
    if (depth > 0) DumpTypeInfo(ref, path, depth - 1);
    else {
        TYPEATTR* ta = NULL;
        BSTR name = NULL;
        ITypeInfo_GetDocumentation(ref, MEMBERID_NIL, &name, NULL, NULL, NULL);
        ITypeInfo_GetTypeAttr(ref, &ta);
        printf("%s: name=%s typekind=%d\n", path, Narrow(name), ta ? (int)ta->typekind : -1);
        if (ta) ITypeInfo_ReleaseTypeAttr(ref, ta);
        SysFreeString(name);
    }
    ITypeInfo_Release(ref);
}

static void DumpTypeInfo(ITypeInfo* ti, const char* path, int depth) {
    TYPEATTR* ta = NULL;
    if (FAILED(ITypeInfo_GetTypeAttr(ti, &ta))) { printf("%s: GetTypeAttr failed\n", path); return; }
    BSTR name = NULL, doc = NULL, file = NULL;
    DWORD ctx = 0;
    ITypeInfo_GetDocumentation(ti, MEMBERID_NIL, &name, &doc, &ctx, &file);
    WCHAR guid[64];
    StringFromGUID2(&ta->guid, guid, 64);
    /* The guid is a plain WCHAR array, not a real BSTR; Narrow converts up to the terminating zero
       and never reads a length prefix. */
    printf("%s: name=%s doc=%s helpcontext=%lu helpfile=%s guid=%s\n", path, Narrow(name), Narrow(doc),
           (unsigned long)ctx, Narrow(file), Narrow(guid));
    printf("%s: typekind=%d cFuncs=%d cVars=%d cImplTypes=%d cbSizeVft=%d cbSizeInstance=%lu cbAlignment=%d "
           "wTypeFlags=0x%x version=%d.%d lcid=%lu memidConstructor=0x%lx memidDestructor=0x%lx\n",
           path, ta->typekind, ta->cFuncs, ta->cVars, ta->cImplTypes, ta->cbSizeVft, (unsigned long)ta->cbSizeInstance,
           ta->cbAlignment, ta->wTypeFlags, ta->wMajorVerNum, ta->wMinorVerNum, (unsigned long)ta->lcid,
           (unsigned long)ta->memidConstructor, (unsigned long)ta->memidDestructor);
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(file);
    char sub[256];
    for (UINT i = 0; i < ta->cImplTypes; ++i) {
        HREFTYPE href = 0;
        INT flags = 0;
        ITypeInfo_GetImplTypeFlags(ti, i, &flags);
        snprintf(sub, sizeof sub, "%s.impl[%u]", path, i);
        printf("%s: flags=0x%x\n", sub, flags);
        /* Depth 0 keeps each implemented type to a single line, so base interfaces are not
           expanded here. */
        if (SUCCEEDED(ITypeInfo_GetRefTypeOfImplType(ti, i, &href))) DumpRef(ti, sub, href, 0);
    }
    DumpFuncs(ti, path, ta->cFuncs);
    /* The other view of a dual interface. */
    if (ta->typekind == TKIND_DISPATCH && (ta->wTypeFlags & TYPEFLAG_FDUAL) && depth > 0) {
        HREFTYPE href = 0;
        snprintf(sub, sizeof sub, "%s.dualview", path);
        /* Index -1 asks a dual dispatch interface for its other, vtable view. From main's depth of
           2, DumpRef gets 1 and the nested dump 0, which stops a further dual view. */
        HRESULT hr = ITypeInfo_GetRefTypeOfImplType(ti, (UINT)-1, &href);
        if (FAILED(hr)) printf("%s: GetRefTypeOfImplType(-1) 0x%08lx\n", sub, (unsigned long)hr);
        else DumpRef(ti, sub, href, depth - 1);
    }
    /* Released last, since the loops and tests above read the counts, kind and flags from it. */
    ITypeInfo_ReleaseTypeAttr(ti, ta);
}

static void LookUp(ITypeLib* lib, const char* name) {
    WCHAR w[256], copy[256];
    MultiByteToWideChar(CP_UTF8, 0, name, -1, w, 256);
    ULONG hash = LHashValOfNameSys(SYS_WIN32, 0, w);
    BOOL found = FALSE;
    lstrcpyW(copy, w);
    HRESULT hr = ITypeLib_IsName(lib, copy, hash, &found);
    ITypeInfo* infos[4] = {0};
    MEMBERID ids[4] = {0};
    USHORT n = 4;
    /* The name buffer is in/out: a match may rewrite it in the library's spelling. Copying again
       gives FindName the name as it was asked for. */
    lstrcpyW(copy, w);
    HRESULT hr2 = ITypeLib_FindName(lib, copy, hash, infos, ids, &n);
    printf("lookup %s: IsName=0x%lx found=%d FindName=0x%lx count=%u\n", name, (unsigned long)hr, found,
           (unsigned long)hr2, n);
    /* On input n is the array capacity, on output the number of matches. After a failed call it
       may still be 4 with empty slots, hence the test of hr2. */
    for (USHORT k = 0; k < n && SUCCEEDED(hr2); ++k) ITypeInfo_Release(infos[k]);
}

int main(int argc, char** argv) {
    if (argc < 2) { fprintf(stderr, "usage: %s LIBRARY [NAME...]\n", argv[0]); return 2; }
    WCHAR path[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH);
    ITypeLib* lib = NULL;
    HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, &lib);
    if (FAILED(hr)) { printf("LoadTypeLibEx 0x%08lx\n", (unsigned long)hr); return 1; }
    TLIBATTR* la = NULL;
    ITypeLib_GetLibAttr(lib, &la);
    WCHAR guid[64];
    StringFromGUID2(&la->guid, guid, 64);
    BSTR name = NULL, doc = NULL, file = NULL;
    DWORD ctx = 0;
    /* Index -1 asks for the documentation of the library itself rather than of one of its types. */
    ITypeLib_GetDocumentation(lib, -1, &name, &doc, &ctx, &file);
    printf("lib: name=%s doc=%s helpcontext=%lu helpfile=%s guid=%s lcid=%lu syskind=%d version=%d.%d flags=0x%x "
           "types=%u\n",
           Narrow(name), Narrow(doc), (unsigned long)ctx, Narrow(file), Narrow(guid), (unsigned long)la->lcid,
           la->syskind, la->wMajorVerNum, la->wMinorVerNum, la->wLibFlags, ITypeLib_GetTypeInfoCount(lib));
    ITypeLib_ReleaseTLibAttr(lib, la);
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(file);
    for (UINT i = 0; i < ITypeLib_GetTypeInfoCount(lib); ++i) {
        ITypeInfo* ti = NULL;
        TYPEKIND kind;
        char p[32];
        snprintf(p, sizeof p, "type[%u]", i);
        ITypeLib_GetTypeInfoType(lib, i, &kind);
        /* The kind as the library reports it, printed apart from the typekind in the type's own
           attributes, so both show in a comparison. */
        printf("%s: GetTypeInfoType=%d\n", p, kind);
        if (FAILED(ITypeLib_GetTypeInfo(lib, i, &ti))) { printf("%s: GetTypeInfo failed\n", p); continue; }
        DumpTypeInfo(ti, p, 2);
        ITypeInfo_Release(ti);
    }
    /* The names to look up come from the arguments after the library; with none given, no lookup
       lines appear. */
    for (int i = 2; i < argc; ++i) LookUp(lib, argv[i]);
    ITypeLib_Release(lib);
    return 0;
}
