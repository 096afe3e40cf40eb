/* The OLE headers seen by a C compiler: they must compile as C11 on their own, and a C client
   must find every field where the C++ side puts it. */
#include "platform/ComTypes.h"
#include "platform/ErrorInfo.h"
#include "platform/OleAuto.h"
#include "platform/TypeLib.h"

#include <stddef.h>

/* Offsets and sizes as C lays them out, in the order of OleLayoutNames (OleAutoTest.cpp). */
size_t OleLayoutC(int which) {
    static const size_t values[] = {
        sizeof(GUID),
        sizeof(VARIANT),
        offsetof(VARIANT, vt),
        offsetof(VARIANT, lVal),
        offsetof(VARIANT, pRecInfo),
        sizeof(DISPPARAMS),
        offsetof(DISPPARAMS, rgdispidNamedArgs),
        offsetof(DISPPARAMS, cArgs),
        offsetof(DISPPARAMS, cNamedArgs),
        sizeof(EXCEPINFO),
        offsetof(EXCEPINFO, bstrSource),
        offsetof(EXCEPINFO, bstrDescription),
        offsetof(EXCEPINFO, bstrHelpFile),
        offsetof(EXCEPINFO, dwHelpContext),
        offsetof(EXCEPINFO, pfnDeferredFillIn),
        offsetof(EXCEPINFO, scode),
        sizeof(SAFEARRAY),
        offsetof(SAFEARRAY, cbElements),
        offsetof(SAFEARRAY, pvData),
        offsetof(SAFEARRAY, rgsabound),
        sizeof(FUNCDESC),
        offsetof(FUNCDESC, oVft),
        offsetof(FUNCDESC, elemdescFunc),
        sizeof(TYPEATTR),
        offsetof(TYPEATTR, cFuncs),
        offsetof(TYPEATTR, wTypeFlags),
        sizeof(TLIBATTR),
        offsetof(TLIBATTR, wLibFlags),
    };
    return which >= 0 && (size_t)which < sizeof values / sizeof values[0] ? values[which] : (size_t)-1;
}

/* A C client calls the services through the same C names. */
unsigned OleLayoutCBstrLen(void) {
    static const OLECHAR text[] = {'a', 0, 'b'};
    BSTR b = SysAllocStringLen(text, 3);
    unsigned n = SysStringLen(b);
    SysFreeString(b);
    return n;
}
