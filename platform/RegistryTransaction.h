// Groups the registry changes of one registration so that they land whole or not at all.
// On the file-backed registry the lock is held from Begin to Commit, this thread's calls in
// between work on one copy of the registry, and Commit writes it once (platform/Registry.h,
// SonvarRegBeginTransaction). Windows's own registry keeps its own semantics: there Begin and
// Commit do nothing and succeed, and each call takes effect as it is made.
#pragma once

#include <string>

#include "platform/ComTypes.h"

class TRegistryTransaction {
public:
    TRegistryTransaction() = default;
    TRegistryTransaction(const TRegistryTransaction&) = delete;
    TRegistryTransaction& operator=(const TRegistryTransaction&) = delete;
    // A transaction begun and not committed ends without writing anything.
    ~TRegistryTransaction();

    // ERROR_SUCCESS, or why the registry cannot be changed (ERROR_BADDB for a malformed file...).
    LONG Begin();
    // ERROR_SUCCESS once the changes are written; else nothing was, and the old file stays.
    LONG Commit();

private:
    bool FOpen = false;
};

// Where the registry lives, for messages: "the registry file /home/me/.local/share/...".
std::string RegistryLocation();
// Why a registry call failed, for messages: "it is malformed (error 1009)".
std::string RegistryErrorText(LONG ACode);
