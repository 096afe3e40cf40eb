/*
 * Hands out test objects from one COM server and one factory, both built when a function here is
 * first called and shared by the later calls. The object count therefore spans the whole process,
 * and a test should compare it with a value taken beforehand. A type library that cannot be built
 * aborts the run.
 */
#include "tests/server/SonvarTestShim.h"

#include <cstdio>
#include <cstdlib>

#include "platform/ComObj.h"
#include "platform/TypeLib.h"
#include "server/SonvarizerImpl.h"
#include "server/Sonvar_TLB.h"

namespace {

struct TTestServer {
    TComServer* Server = nullptr;
    TAutoObjectFactory* Factory = nullptr;

    TTestServer() {
        ITypeLib* lib = nullptr;
        if (FAILED(CreateTypeLibFromDesc(&SonvarTypeLibDesc(), &lib)) || !lib) {
            std::fprintf(stderr, "test shim: the type library could not be built\n");
            std::abort();
        }
        Server = new TComServer(lib);
        lib->Release();
        Factory = new TAutoObjectFactory(*Server, ComClassOf<TSonvarizerX>("TSonvarizerX"), CLSID_SonvarizerX,
                                         TClassInstancing::ciMultiInstance, TThreadingModel::tmApartment);
    }
    ~TTestServer() {
        // The factory was constructed with a reference to the server, so it goes first.
        delete Factory;
        delete Server;
    }
};

TTestServer& Instance() {
    static TTestServer server;
    return server;
}

}  // namespace

TComServer& SonvarTestServer() { return *Instance().Server; }
TAutoObjectFactory& SonvarTestFactory() { return *Instance().Factory; }

extern "C" void* SonvarTestCreateObject(void) {
    void* obj = nullptr;
    if (FAILED(Instance().Factory->CreateInstance(nullptr, IID_ISonvarizerX, &obj))) return nullptr;
    return obj;
}

extern "C" int32_t SonvarTestObjectCount(void) { return Instance().Server->ObjectCount(); }
