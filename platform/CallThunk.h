// The call thunk of Invoke: one call of an interface member through its table slot with the
// platform's C calling convention (System V x86-64), from the argument words that the marshalling
// (TypeLibInvoke.cpp) made. Parameters of the integer class (integers, pointers, BSTR,
// interfaces, CY) go to rdi..r9, floats and doubles to xmm0..xmm7, the rest and VARIANTs passed
// by value to the stack in argument order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonvar::typeinfo {

// One argument as the call passes it.
struct TArgWords {
    enum Class { Int, Sse, Memory } Cls = Int;
    uint64_t Words[3] = {0, 0, 0};  // Int/Sse: Words[0]; Memory: the VARIANT's three words
};

// The most words a call takes: `this` and 64 parameters, each at most a VARIANT.
inline constexpr size_t kMaxCallArgs = 65;

// Calls AFunction with AArgs (`this` first; at most kMaxCallArgs); returns rax, AXmm0 gets xmm0.
uint64_t CallWithArgWords(void* AFunction, const TArgWords* AArgs, size_t ACount, double& AXmm0);

}  // namespace sonvar::typeinfo
