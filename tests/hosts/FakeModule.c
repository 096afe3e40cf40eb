/* A module whose entry points answer S_OK and do nothing, as a careless server might: the
   command line must not take its word that the class is gone. */
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t DllRegisterServer(void) { return 0; }
EXPORT int32_t DllUnregisterServer(void) { return 0; }
EXPORT int32_t DllCanUnloadNow(void) { return 0; }
