/* Creation of TSonvarizerX objects for the test suites, without the module: a COM server and one
 * TAutoObjectFactory over the in-memory type library of Sonvar_TLB, made on first use. The C
 * suite sees only the functions below. */
#ifndef SONVAR_TESTS_SONVARTESTSHIM_H
#define SONVAR_TESTS_SONVARTESTSHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new object through the factory's CreateInstance, as its ISonvarizerX pointer with one
 * reference; NULL when the factory cannot be made. */
void* SonvarTestCreateObject(void);
/* Live objects plus server locks of the test server. */
int32_t SonvarTestObjectCount(void);

#ifdef __cplusplus
}

class TComServer;
class TAutoObjectFactory;
TComServer& SonvarTestServer();
TAutoObjectFactory& SonvarTestFactory();
#endif

#endif
