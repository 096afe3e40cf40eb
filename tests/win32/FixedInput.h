/* The fixed input that the Windows client and the Linux reference push through the module: a
 * 16 kHz stream of 40 blocks of 256 samples on the 32-bit PCM scale, from integer arithmetic
 * alone (a 440 Hz triangle plus hiss from a linear congruential generator), so both systems start
 * from the same bits whatever their maths libraries do. */
#ifndef SONVAR_TESTS_WIN32_FIXEDINPUT_H
#define SONVAR_TESTS_WIN32_FIXEDINPUT_H

#include <stdint.h>

enum { FixedRate = 16000, FixedBlock = 256, FixedBlocks = 40 };

static inline void FixedInputBlock(int block, float* out) {
    uint32_t seed = 0x12345678u + (uint32_t)block * 2654435761u;
    for (int i = 0; i < FixedBlock; ++i) {
        const int32_t n = block * FixedBlock + i;
        const int32_t phase = (n * 440) % FixedRate;                 /* one period in FixedRate steps */
        const int32_t tri = phase < FixedRate / 2 ? phase : FixedRate - phase; /* 0 .. 8000 */
        seed = seed * 1664525u + 1013904223u;
        const int32_t hiss = (int32_t)(seed >> 20) - 2048;           /* -2048 .. 2047 */
        out[i] = (float)((tri - 4000) * 100000 + hiss * 1000);       /* exact in a float's range */
    }
}

#endif
