// Asks a type library for everything it describes (every type, function and implemented
// interface) and releases it all again: readers of outside bytes use it to show that the type
// information built over what they read answers without fault.
#pragma once

#include "platform/ComTypes.h"

inline void WalkTypeLib(ITypeLib* ALib) {
    for (UINT i = 0; i < ALib->GetTypeInfoCount(); ++i) {
        ITypeInfo* ti = nullptr;
        if (FAILED(ALib->GetTypeInfo(i, &ti))) continue;
        TYPEATTR* ta = nullptr;
        if (SUCCEEDED(ti->GetTypeAttr(&ta))) {
            for (WORD f = 0; f < ta->cFuncs; ++f) {
                FUNCDESC* fd = nullptr;
                if (SUCCEEDED(ti->GetFuncDesc(f, &fd))) ti->ReleaseFuncDesc(fd);
            }
            for (WORD k = 0; k < ta->cImplTypes; ++k) {
                HREFTYPE h = 0;
                ITypeInfo* ref = nullptr;
                if (SUCCEEDED(ti->GetRefTypeOfImplType(k, &h)) && SUCCEEDED(ti->GetRefTypeInfo(h, &ref)))
                    ref->Release();
            }
            ti->ReleaseTypeAttr(ta);
        }
        ti->Release();
    }
}
