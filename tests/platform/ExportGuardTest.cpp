// Failures injected under the exports of libsonvar_ole.so: this program's operator new throws
// std::bad_alloc at a chosen allocation, and its pthread_mutex_lock fails (so std::mutex throws
// std::system_error), in place of the C++ and C libraries' own for every library in the
// process. Each export answers with its failure code; no exception leaves it, none reaches
// std::terminate, and the registry stays readable.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "platform/Activation.h"
#include "platform/ExportGuard.h"
#include "platform/OleAuto.h"
#include "platform/Registry.h"
#include "platform/SysUtils.h"
#include "platform/TypeLib.h"
#include "platform/TypeLibMSFT.h"
#include "platform/TypeLibReg.h"
#include "server/Sonvar_TLB.h"

namespace {

// The kind of failure that is armed. One variable holds it, so allocation and lock failures cannot
// be armed together.
enum class TFault { None, Allocation, Lock };

std::atomic<TFault> GFault{TFault::None};
std::atomic<long> GCountdown{0};  // allocations (or locks) to let through before the failure
std::atomic<bool> GFired{false};

// Answers true once per arming, at the call after GCountdown calls were let through: a countdown
// of 2 yields 2, 1 and then 0, so the third call fails. Calls of the other kind return before they
// touch the counter.
bool Fire(TFault AKind) {
    if (GFault.load(std::memory_order_relaxed) != AKind) return false;
    if (GCountdown.fetch_sub(1) > 0) return false;
    // Disarmed before the failure is reported, so that allocations and locks made while it is
    // being handled succeed.
    GFault = TFault::None;
    GFired = true;
    return true;
}

void* Allocate(size_t ASize) {
    if (Fire(TFault::Allocation)) throw std::bad_alloc();
    // malloc may return null for a size of 0, which would look like exhausted memory; operator new
    // must return a usable pointer, so one byte is asked for.
    if (void* p = std::malloc(ASize ? ASize : 1)) return p;
    throw std::bad_alloc();
}

using TLock = int (*)(pthread_mutex_t*);
TLock RealLock() {
    // RTLD_NEXT starts the search after this program, which would otherwise find its own
    // pthread_mutex_lock and recurse. The static keeps the address, so the search is done once.
    static const TLock real = reinterpret_cast<TLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return real;
}
// Forces the lookup during static initialization, before a test arms a failure; SetUp checks that
// it succeeded.
const TLock GRealLockAtStart = RealLock();

}  // namespace

// The replacements; exported so that libsonvar_ole.so binds to them.
#define SONVAR_TEST_EXPORT __attribute__((visibility("default")))
SONVAR_TEST_EXPORT void* operator new(size_t ASize) { return Allocate(ASize); }
SONVAR_TEST_EXPORT void* operator new[](size_t ASize) { return Allocate(ASize); }
// Memory from the operators above comes from malloc, so each form of delete has to hand it to
// free.
SONVAR_TEST_EXPORT void operator delete(void* APtr) noexcept { std::free(APtr); }
SONVAR_TEST_EXPORT void operator delete[](void* APtr) noexcept { std::free(APtr); }
SONVAR_TEST_EXPORT void operator delete(void* APtr, size_t) noexcept { std::free(APtr); }
SONVAR_TEST_EXPORT void operator delete[](void* APtr, size_t) noexcept { std::free(APtr); }
// This form may not throw, so an injected failure becomes a null pointer. It still passes through
// Allocate and therefore counts as one of the numbered allocations.
SONVAR_TEST_EXPORT void* operator new(size_t ASize, const std::nothrow_t&) noexcept {
    try {
        return Allocate(ASize);
    } catch (...) {
        return nullptr;
    }
}
SONVAR_TEST_EXPORT void* operator new[](size_t ASize, const std::nothrow_t& ATag) noexcept {
    return operator new(ASize, ATag);
}
SONVAR_TEST_EXPORT void operator delete(void* APtr, const std::nothrow_t&) noexcept { std::free(APtr); }
SONVAR_TEST_EXPORT void operator delete[](void* APtr, const std::nothrow_t&) noexcept { std::free(APtr); }
extern "C" SONVAR_TEST_EXPORT int pthread_mutex_lock(pthread_mutex_t* AMutex) {
    // The failure is returned without taking the mutex, so there is nothing for the caller to
    // unlock.
    if (Fire(TFault::Lock)) return EINVAL;
    return RealLock()(AMutex);
}

namespace {

namespace fs = std::filesystem;

// Widens the narrow path one char at a time, which suits ASCII; the - 1 leaves out the terminating
// zero that sizeof counts.
const std::u16string TlbPath(SONVAR_TLB_FILE, SONVAR_TLB_FILE + sizeof SONVAR_TLB_FILE - 1);

// Gives the test a registry file in a fresh directory, chosen through SONVAR_REGISTRY, with the
// type library and one class registered. The exports then have real entries to find, change and
// remove.
class ExportGuard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(GRealLockAtStart, nullptr);
        char tmpl[] = "/tmp/sonvar-guard-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        FDir = tmpl;
        setenv("SONVAR_REGISTRY", (FDir / "registry.reg").c_str(), 1);
        ASSERT_EQ(LoadTypeLib(TlbPath.c_str(), &FLib), S_OK);
        ASSERT_EQ(RegisterTypeLib(FLib, TlbPath.c_str(), nullptr), S_OK);
        // A class whose server file does not exist: activation gets as far as loading it.
        ASSERT_EQ(SetDefault("Sonvar.SonvarizerX\\Clsid", "{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}"), ERROR_SUCCESS);
        ASSERT_EQ(SetDefault("CLSID\\{D0A84CD5-74FE-4287-BDD1-32F4CE3F8E05}\\InprocServer32", "/nonexistent/Sonvar.so"),
                  ERROR_SUCCESS);
    }
    // Writes the unnamed default value of a key, creating the key if needed. The length includes
    // the terminating zero, and the key is closed whether or not the write succeeded.
    static LONG SetDefault(const char* AKey, const char* AValue) {
        HKEY key = nullptr;
        LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, AKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        rc = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(AValue), DWORD(strlen(AValue) + 1));
        RegCloseKey(key);
        return rc;
    }
    void TearDown() override {
        // Disarmed first, as the cleanup below allocates. TearDown also runs after a failed
        // assertion in SetUp, hence the null test on FLib and the remove_all overload that reports
        // through ec.
        GFault = TFault::None;
        if (FLib) FLib->Release();
        unsetenv("SONVAR_REGISTRY");
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    fs::path FDir;
    ITypeLib* FLib = nullptr;
};

// One export and the result it must give when the injected failure reached it.
struct TCase {
    const char* Name;
    // A plain function pointer, which lambdas without captures convert to, so that making the call
    // costs no allocation.
    long (*Call)(ITypeLib*);  // allocates nothing of its own around the export
    long OutOfMemory;         // the result when an allocation failed
    long LockFailed;          // the result when a lock failed (0: the call takes no lock)
    long Also = 0;            // a step that the failure made fail, where the export says so
    // Runs while no failure is armed, so its own allocations are not counted.
    void (*Prepare)(ITypeLib*) = nullptr;  // before every attempt: what the call changes, put back
};

const long Win32Internal = ERROR_INTERNAL_ERROR;
const long HrInternal = HRESULT_FROM_WIN32(ERROR_INTERNAL_ERROR);

// Returns the first failure of the two calls, so that one in RegCloseKey is seen as well as one in
// RegOpenKeyExA.
LONG OpenAndClose(const char* AKey) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, AKey, 0, KEY_READ, &key);
    if (rc == ERROR_SUCCESS) rc = RegCloseKey(key);
    return rc;
}

LONG SetThroughHandle(const char* AKey, const char* AValue) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, AKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(AValue), DWORD(strlen(AValue) + 1));
    RegCloseKey(key);
    return rc;
}

// A lock result of 0 makes the loop skip the lock attempt. RegDeleteKeyA and UnRegisterTypeLib
// remove what they work on, so their rows restore it before each attempt; otherwise a later
// attempt would find nothing to remove.
const TCase Cases[] = {
    {"RegCreateKeyExA + RegSetValueExA", [](ITypeLib*) { return long(SetThroughHandle("Guard\\Key", "x")); },
     ERROR_NOT_ENOUGH_MEMORY, Win32Internal},
    {"RegOpenKeyExA + RegCloseKey", [](ITypeLib*) { return long(OpenAndClose("Sonvar.SonvarizerX\\Clsid")); },
     ERROR_NOT_ENOUGH_MEMORY, Win32Internal},
    {"RegQueryValueExA",
     [](ITypeLib*) { return long(RegQueryValueExA(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, nullptr, nullptr)); },
     ERROR_NOT_ENOUGH_MEMORY, 0},
    {"RegDeleteKeyA", [](ITypeLib*) { return long(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Guard\\Leaf")); },
     ERROR_NOT_ENOUGH_MEMORY, Win32Internal, 0, [](ITypeLib*) { SetThroughHandle("Guard\\Leaf", "x"); }},
    {"SonvarRegBeginTransaction",
     [](ITypeLib*) {
         const LONG rc = SonvarRegBeginTransaction();
         // A transaction that did begin is ended at once, so none stays open for the next attempt.
         return long(rc == ERROR_SUCCESS ? SonvarRegEndTransaction(FALSE) : rc);
     },
     ERROR_NOT_ENOUGH_MEMORY, 0},
    {"RegisterTypeLib",
     [](ITypeLib* ALib) { return long(RegisterTypeLib(ALib, u"/elsewhere/Sonvar.tlb", u"/elsewhere/")); },
     E_OUTOFMEMORY, TYPE_E_REGISTRYACCESS, TYPE_E_REGISTRYACCESS},
    {"UnRegisterTypeLib", [](ITypeLib*) { return long(UnRegisterTypeLib(LIBID_Sonvar, 1, 0, 0, SYS_WIN32)); },
     E_OUTOFMEMORY, TYPE_E_REGISTRYACCESS, TYPE_E_REGISTRYACCESS,
     [](ITypeLib* ALib) { RegisterTypeLib(ALib, TlbPath.c_str(), nullptr); }},
    {"CLSIDFromProgID",
     [](ITypeLib*) {
         CLSID clsid;
         return long(CLSIDFromProgID(u"Sonvar.SonvarizerX", &clsid));
     },
     E_OUTOFMEMORY, REGDB_E_READREGDB},
    {"CoGetClassObject",
     [](ITypeLib*) {
         void* factory = nullptr;
         return long(CoGetClassObject(CLSID_SonvarizerX, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &factory));
     },
     E_OUTOFMEMORY, REGDB_E_READREGDB, CO_E_DLLNOTFOUND},  // its message is left out when it cannot be made
    {"LoadTypeLib",
     [](ITypeLib*) {
         ITypeLib* lib = nullptr;
         const HRESULT hr = LoadTypeLib(TlbPath.c_str(), &lib);
         // An attempt that gets through returns a library that must be released; after a failure
         // the pointer is still null.
         if (lib) lib->Release();
         return long(hr);
     },
     E_OUTOFMEMORY, 0},
};

// Every allocation of each call fails in turn, then (where it locks) its first lock.
TEST_F(ExportGuard, InjectedFailuresBecomeResultCodes) {
    for (const TCase& c : Cases) {
        SCOPED_TRACE(c.Name);
        int fired = 0;
        // Attempt k lets k allocations pass and fails the next. A call that makes three fails at k
        // = 0, 1 and 2, then completes at k = 3 and ends the loop with fired at 3. The limit of
        // 400 stops a call that keeps reaching the failure.
        for (long k = 0; k < 400; ++k) {
            if (c.Prepare) c.Prepare(FLib);
            GFired = false;
            GCountdown = k;
            // Armed last, after the flag and countdown are set, so that the count starts with the
            // call under test.
            GFault = TFault::Allocation;
            long result = 0;
            try {
                result = c.Call(FLib);
            } catch (...) {
                ADD_FAILURE() << "an exception left the export at allocation " << k;
            }
            // Disarmed before the checks, because building a failure message allocates too.
            GFault = TFault::None;
            // The call finished without reaching allocation k, so every one it makes has been
            // tried.
            if (!GFired) break;
            ++fired;
            // Some exports turn a failure inside one of their steps into that step's own code, so
            // Also is accepted where a row sets it.
            if (result != c.OutOfMemory && (c.Also == 0 || result != c.Also))
                ADD_FAILURE() << "allocation " << k << " failed, the call answered " << std::hex << result;
        }
        EXPECT_GT(fired, 0) << "no allocation was reached";
        if (c.LockFailed) {
            // The last attempt above ran to completion and may have removed the key or the
            // registration, so the state is restored again.
            if (c.Prepare) c.Prepare(FLib);
            GFired = false;
            // Zero makes the very first lock fail.
            GCountdown = 0;
            GFault = TFault::Lock;
            long result = 0;
            try {
                result = c.Call(FLib);
            } catch (...) {
                ADD_FAILURE() << "an exception left the export at a failed lock";
            }
            GFault = TFault::None;
            EXPECT_TRUE(GFired) << "no lock was taken";
            EXPECT_EQ(result, c.LockFailed) << std::hex << result;
        }
        // The registry is still whole and usable.
        EXPECT_EQ(OpenAndClose("TypeLib"), ERROR_SUCCESS);
    }
}

// Throws each kind of exception through the three guards. An EOleSysError keeps its HRESULT, and
// the Win32 guard unwraps the code inside it: HRESULT_FROM_WIN32(ERROR_BADDB) gives ERROR_BADDB.
// DISP_E_OVERFLOW holds no Win32 code, so there it becomes ERROR_INTERNAL_ERROR. The int row shows
// that types outside std::exception are caught too.
TEST(ExportGuardMapping, EachExceptionHasItsCode) {
    struct Case {
        const char* Name;
        std::function<void()> Throw;
        HRESULT Hr;
        LONG Win32;
    } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {"EOutOfMemory", [] { throw EOutOfMemory(); }, E_OUTOFMEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {"system_error ENOSPC", [] { throw std::system_error(ENOSPC, std::generic_category()); },
         HRESULT_FROM_WIN32(ERROR_DISK_FULL), ERROR_DISK_FULL},
        {"system_error EACCES", [] { throw std::system_error(EACCES, std::system_category()); }, E_ACCESSDENIED,
         ERROR_ACCESS_DENIED},
        {"system_error EDEADLK", [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); },
         HRESULT_FROM_WIN32(ERROR_INTERNAL_ERROR), ERROR_INTERNAL_ERROR},
        {"EOleSysError", [] { throw EOleSysError("no", HRESULT_FROM_WIN32(ERROR_BADDB)); },
         HRESULT_FROM_WIN32(ERROR_BADDB), ERROR_BADDB},
        {"EOleSysError outside Win32", [] { throw EOleSysError("no", DISP_E_OVERFLOW); }, DISP_E_OVERFLOW,
         ERROR_INTERNAL_ERROR},
        {"Exception", [] { throw Exception("no"); }, E_UNEXPECTED, ERROR_INTERNAL_ERROR},
        {"int", [] { throw 42; }, E_UNEXPECTED, ERROR_INTERNAL_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(GuardHResult([&]() -> HRESULT {
                      c.Throw();
                      // Sets the lambda's result type; a guard that swallowed the exception as
                      // success would be seen by its differing code.
                      return S_OK;
                  }),
                  c.Hr);
        EXPECT_EQ(GuardWin32([&]() -> LONG {
                      c.Throw();
                      return ERROR_SUCCESS;
                  }),
                  c.Win32);
        // GuardValue ignores the kind of exception and gives the caller's fallback, here -1, which
        // differs from the normal result 0.
        EXPECT_EQ(GuardValue(-1, [&] {
                      c.Throw();
                      return 0;
                  }),
                  -1);
    }
}

}  // namespace
