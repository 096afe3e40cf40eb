// Windows's system error numbers, the results of the registry's entry points and of the
// services that answer in Win32 codes rather than HRESULTs. The same numbers on every system.
#ifndef SONVAR_PLATFORM_WINERROR_H
#define SONVAR_PLATFORM_WINERROR_H

#include "platform/WinDefs.h"

#if !SONVAR_OS_WINDOWS  // Windows defines these itself (winerror.h, through platform/WinDefs.h)
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_BAD_PATHNAME 161
#define ERROR_MORE_DATA 234
#define ERROR_BADDB 1009
#define ERROR_BADKEY 1010
#define ERROR_CANTOPEN 1011
#define ERROR_CANTREAD 1012
#define ERROR_CANTWRITE 1013
#define ERROR_KEY_DELETED 1018
#define ERROR_INTERNAL_ERROR 1359
#endif

#endif
