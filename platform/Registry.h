// The registry: HKEY_CLASSES_ROOT kept in one REGEDIT4 text file, with Windows's entry points,
// argument lists and error numbers. Exported with C linkage from libsonvar_ole.so.
//
// Where the file is: $SONVAR_REGISTRY when set and not empty, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/sonvar/registry.reg (looked up on every call, so a test
// can point a process at a registry of its own).
//
// Rules:
// - Key and value names are matched without regard to ASCII case; a key or value keeps the
//   spelling it was first created with. Key names are split at '\'.
// - Every call reads the file afresh; nothing is cached between calls, so a change made by another
//   process is seen by the next call. A handle names a key by its path, so a key deleted behind a
//   handle's back gives ERROR_KEY_DELETED.
// - A change takes the lock (flock on "<file>.lock"), reads the file again under it, writes the
//   whole new text to a temporary file beside it, flushes it to disk and renames it over the old
//   one. A reader never sees half a file and two writers lose nothing. A call that changes
//   nothing writes nothing, so the same registration written twice leaves the same bytes. A
//   transaction (below) does the same once for a whole sequence of calls.
// - Reading and writing take time and memory linear in the file (platform/RegistryImage.h).
// - A missing file is an empty registry. A file that cannot be read is an empty registry to a
//   reader and an error to a writer (ERROR_ACCESS_DENIED or ERROR_CANTREAD), so it is never
//   replaced. A malformed file gives ERROR_BADDB to everyone and is never replaced either.
// - The text is written in one canonical form: "REGEDIT4", then every key in case-blind
//   alphabetical order of its path, each followed by its values (the default "@" first, then by
//   name). Strings are quoted with "\\" and "\"" as the only escapes; a REG_SZ that this cannot
//   carry exactly (a control character, no terminating zero) and every other type are written
//   as "hex(n):" bytes, REG_DWORD as "dword:", REG_BINARY as "hex:".
#ifndef SONVAR_PLATFORM_REGISTRY_H
#define SONVAR_PLATFORM_REGISTRY_H

#include "platform/ComTypes.h"
#include "platform/WinError.h"

#if !SONVAR_OS_WINDOWS  // Windows declares these itself (platform/WinDefs.h)

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;

// The predefined key, with Windows's (sign-extended) value.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))

// Value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

// RegCreateKeyExA options and dispositions. A file-backed registry keeps nothing volatile, so
// REG_OPTION_VOLATILE is refused with ERROR_INVALID_PARAMETER.
#define REG_OPTION_NON_VOLATILE 0x0
#define REG_OPTION_VOLATILE 0x1
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

// Access rights are accepted and not enforced: the file's own permissions decide.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

SONVAR_BEGIN_C

// Creates lpSubKey (and every missing parent) below hKey, or opens it when it exists, and hands
// out a new handle. *lpdwDisposition, when given, says which. lpSubKey "" opens hKey's own key.
// Reserved must be 0; lpClass and lpSecurityAttributes are ignored. *phkResult is null on failure.
SONVAR_EXPORT LONG RegCreateKeyExA(/*in*/ HKEY hKey, /*in*/ LPCSTR lpSubKey, DWORD Reserved,
                                   /*in*/ LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                   /*in*/ const void* lpSecurityAttributes, /*out*/ PHKEY phkResult,
                                   /*out*/ LPDWORD lpdwDisposition);
// Opens an existing key: ERROR_FILE_NOT_FOUND when it does not exist. lpSubKey NULL or "" opens
// a new handle to hKey's own key. *phkResult is null on failure.
SONVAR_EXPORT LONG RegOpenKeyExA(/*in*/ HKEY hKey, /*in*/ LPCSTR lpSubKey, DWORD ulOptions,
                                 REGSAM samDesired, /*out*/ PHKEY phkResult);
// Sets a value of hKey's key; lpValueName NULL or "" is the key's default value. The cbData
// bytes at lpData are kept as given (for REG_SZ the count includes the terminating zero).
SONVAR_EXPORT LONG RegSetValueExA(/*in*/ HKEY hKey, /*in*/ LPCSTR lpValueName, DWORD Reserved,
                                  DWORD dwType, /*in*/ const BYTE* lpData, DWORD cbData);
// Reads a value. With lpData NULL only *lpType and *lpcbData are filled in; a buffer smaller than
// the value gives ERROR_MORE_DATA and the size needed in *lpcbData. A key without a default value
// answers ERROR_FILE_NOT_FOUND for lpValueName NULL or "".
SONVAR_EXPORT LONG RegQueryValueExA(/*in*/ HKEY hKey, /*in*/ LPCSTR lpValueName, LPDWORD lpReserved,
                                    /*out*/ LPDWORD lpType, /*out*/ LPBYTE lpData,
                                    /*in,out*/ LPDWORD lpcbData);
// Deletes lpSubKey with its values. A key that has subkeys is refused with ERROR_ACCESS_DENIED,
// as is the root itself; a missing key gives ERROR_FILE_NOT_FOUND.
SONVAR_EXPORT LONG RegDeleteKeyA(/*in*/ HKEY hKey, /*in*/ LPCSTR lpSubKey);
// Closes a handle from RegCreateKeyExA/RegOpenKeyExA; closing HKEY_CLASSES_ROOT is a no-op.
// A handle that is not open gives ERROR_INVALID_HANDLE.
SONVAR_EXPORT LONG RegCloseKey(/*in*/ HKEY hKey);

// Our own addition: transactions, so that a registration lands whole or not at all.
// Between SonvarRegBeginTransaction and SonvarRegEndTransaction the registry's lock is held, and
// every call of this thread (reads too) works on one copy of the registry read under the lock.
// Ending with bCommit writes the copy once, when it changed, the old file kept if that fails;
// ending without drops it. Other processes and threads see the old file until then, and their
// changes wait for the lock. A Begin inside a transaction joins it, and only the outermost End
// decides: whoever opened the transaction decides whether an inner failure matters.
// A process forked inside a transaction starts without one.
// Begin fails as a change would (ERROR_BADDB, ERROR_CANTREAD, ...) and then holds nothing;
// End without a transaction is ERROR_INVALID_FUNCTION.
SONVAR_EXPORT LONG SonvarRegBeginTransaction(void);
SONVAR_EXPORT LONG SonvarRegEndTransaction(BOOL bCommit);
// The registry file's path, as GetModuleFileNameA hands out a path: the length copied without
// the zero; the size needed (with the zero) and an empty buffer when nSize is too small; 0 when
// no location can be found (no SONVAR_REGISTRY, XDG_DATA_HOME or HOME).
SONVAR_EXPORT DWORD SonvarRegGetFileName(/*out*/ LPSTR lpFilename, DWORD nSize);

SONVAR_END_C

#ifdef __cplusplus
#include <string>
#include <string_view>

// Internals for code compiled together with Registry.cpp (its tests and fuzz target); hidden,
// never exported.
namespace sonvar::registry_detail {

// Parses registry text. ERROR_SUCCESS and, when canonical is given, the text in the canonical
// form the writer produces; ERROR_BADDB for malformed text.
LONG ParseRegistryText(std::string_view text, std::string* canonical);

// Makes the next write of the file fail at the given step, once.
enum class WriteStep { None, Create, Write, Sync, Rename };
void FailNextWriteAt(WriteStep step);

// The file the registry lives in now, or "" when no location can be found.
std::string RegistryFilePath();

} // namespace sonvar::registry_detail
#endif

#endif

#endif
