// The last row of the failure table: when no error object can be made, a member answers
// E_UNEXPECTED and sets none. This program interposes its own CreateErrorInfo (the executable's
// definition wins over libsonvar_ole.so's), which fails on request and otherwise forwards.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "platform/ComObj.h"
#include "platform/ErrorInfo.h"
#include "server/SonvarizerImpl.h"
#include "server/Sonvar_TLB.h"
#include "tests/server/SonvarTestShim.h"

namespace {
bool GRefuseErrorObjects = false;
int GCreateCalls = 0;
}  // namespace

extern "C" HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    ++GCreateCalls;
    if (GRefuseErrorObjects) {
        if (pperrinfo) *pperrinfo = nullptr;
        return E_OUTOFMEMORY;
    }
    using TCreate = HRESULT (*)(ICreateErrorInfo**);
    static const auto real = reinterpret_cast<TCreate>(dlsym(RTLD_NEXT, "CreateErrorInfo"));
    return real ? real(pperrinfo) : E_FAIL;
}

namespace {

bool ErrorInfoPresent() {
    IErrorInfo* info = nullptr;
    const bool present = GetErrorInfo(0, &info) == S_OK && info;
    if (info) info->Release();
    return present;
}

TEST(ErrorInfoCannotBeCreated, EveryFailureBecomesEUnexpectedWithNone) {
    struct Case {
        const char* Name;
        bool Refuse;
        HRESULT (*Call)(ISonvarizerX*);
        HRESULT Want;
        bool Info;
    } cases[] = {
        {"OLE failure, error object made", false,
         [](ISonvarizerX*) {
             try { throw EOleSysError("Access denied", E_ACCESSDENIED); } catch (...) {
                 return HandleSafeCallException(IID_ISonvarizerX, "Sonvar.SonvarizerX");
             }
         }, E_ACCESSDENIED, true},
        {"OLE failure, no error object", true,
         [](ISonvarizerX*) {
             try { throw EOleSysError("Access denied", E_ACCESSDENIED); } catch (...) {
                 return HandleSafeCallException(IID_ISonvarizerX, "Sonvar.SonvarizerX");
             }
         }, E_UNEXPECTED, false},
        {"member failure, no error object", true, [](ISonvarizerX* x) { return x->put_SamplesPerBlock(0); },
         E_UNEXPECTED, false},
    };
    ISonvarizerX* x = static_cast<ISonvarizerX*>(SonvarTestCreateObject());
    ASSERT_NE(x, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Leave a stale record: it must not pass for this call's.
        GRefuseErrorObjects = false;
        x->put_SamplesPerSecond(0);
        x->put_SamplesPerSecond(12000);
        GRefuseErrorObjects = c.Refuse;
        const int callsBefore = GCreateCalls;
        EXPECT_EQ(c.Call(x), c.Want);
        EXPECT_GT(GCreateCalls, callsBefore);  // the error object was asked for
        GRefuseErrorObjects = false;
        EXPECT_EQ(ErrorInfoPresent(), c.Info);
    }
    x->Release();
}

}  // namespace
