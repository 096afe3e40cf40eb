// The file-backed registry's form of the transaction: the transaction services of
// libsonvar_ole.so.
#include "platform/RegistryTransaction.h"

#include <limits.h>

#include "platform/Registry.h"

TRegistryTransaction::~TRegistryTransaction() {
    // Reached with FOpen still set when Begin succeeded but Commit was not called; FALSE ends the
    // transaction without writing.
    if (FOpen) SonvarRegEndTransaction(FALSE);
}

LONG TRegistryTransaction::Begin() {
    // One object holds one transaction at a time; it may begin again after Commit.
    if (FOpen) return ERROR_INVALID_FUNCTION;
    const LONG rc = SonvarRegBeginTransaction();
    FOpen = rc == ERROR_SUCCESS;
    return rc;
}

LONG TRegistryTransaction::Commit() {
    if (!FOpen) return ERROR_INVALID_FUNCTION;
    // Cleared before the call, so the destructor does not end the transaction a second time even
    // when the write fails.
    FOpen = false;
    return SonvarRegEndTransaction(TRUE);
}

std::string RegistryLocation() {
    char path[PATH_MAX + 1];
    const DWORD n = SonvarRegGetFileName(path, sizeof path);
    // The path is used only when its n characters fit with room to spare; a count of 0 or one
    // reaching the buffer size gives the general text.
    if (n == 0 || n >= sizeof path) return "the registry (no SONVAR_REGISTRY, XDG_DATA_HOME or HOME names a place for it)";
    return "the registry file " + std::string(path, n);
}

std::string RegistryErrorText(LONG ACode) {
    struct TEntry {
        LONG Code;
        const char* Text;
    };
    static constexpr TEntry Texts[] = {
        {ERROR_BADDB, "it is malformed"},
        {ERROR_ACCESS_DENIED, "access is denied"},
        {ERROR_CANTREAD, "it cannot be read"},
        {ERROR_CANTWRITE, "it cannot be written"},
        {ERROR_CANTOPEN, "its lock file cannot be opened"},
        {ERROR_DISK_FULL, "the disk is full"},
        {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
        {ERROR_PATH_NOT_FOUND, "its folder cannot be made"},
        {ERROR_KEY_DELETED, "a key was deleted meanwhile"},
    };
    for (const TEntry& e : Texts)
        if (e.Code == ACode) return std::string(e.Text) + " (error " + std::to_string(ACode) + ")";
    return "error " + std::to_string(ACode);
}
