/*
 * Calls a function whose arguments are known only at run time. CallWithArgWords sorts the
 * arguments into integer registers, SSE registers and stack words, then the assembly routine loads
 * them, makes the call and hands back rax and xmm0. The routine loads all six integer and all
 * eight SSE slots on every call, so both arrays must have their full size.
 */
#include "platform/CallThunk.h"

#include <cstring>

#if !defined(__x86_64__) || !defined(__linux__)
#error "Invoke's call dispatch is written for the System V x86-64 calling convention"
#endif


// uint64_t CallSysV(fn, gpr[6], xmm[8], stack, nstack, xmm0Out): loads rdi..r9 from gpr,
// xmm0..xmm7 from xmm, pushes nstack 8-byte words, calls fn, returns rax and stores xmm0.
extern "C" uint64_t sonvar_ole_call_sysv(void* fn, const uint64_t* gpr, const double* xmm, const uint64_t* stack,
                                         size_t nstack, double* xmm0Out);
// The stack words are copied before rcx and rdx, which hold incoming pointers, are overwritten.
// Rounding rsp down after the reservation puts any padding above the arguments: three words need
// 24 bytes and get 32, with word 0 at rsp.
asm(R"(
    .pushsection .text
    .p2align 4
    .type sonvar_ole_call_sysv,@function
sonvar_ole_call_sysv:
    .cfi_startproc
    endbr64
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    movq %rdi, %r12
    movq %rsi, %r14
    movq %r9, %r13
    movq %r8, %rax
    shlq $3, %rax
    subq %rax, %rsp
    andq $-16, %rsp
    xorq %r10, %r10
1:
    cmpq %r8, %r10
    jae 2f
    movq (%rcx,%r10,8), %r11
    movq %r11, (%rsp,%r10,8)
    incq %r10
    jmp 1b
2:
    movsd 0(%rdx), %xmm0
    movsd 8(%rdx), %xmm1
    movsd 16(%rdx), %xmm2
    movsd 24(%rdx), %xmm3
    movsd 32(%rdx), %xmm4
    movsd 40(%rdx), %xmm5
    movsd 48(%rdx), %xmm6
    movsd 56(%rdx), %xmm7
    movq 0(%r14), %rdi
    movq 8(%r14), %rsi
    movq 16(%r14), %rdx
    movq 24(%r14), %rcx
    movq 32(%r14), %r8
    movq 40(%r14), %r9
    movl $8, %eax
    call *%r12
    movsd %xmm0, (%r13)
    leaq -32(%rbp), %rsp
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size sonvar_ole_call_sysv, .-sonvar_ole_call_sysv
    .popsection
)");

namespace sonvar::typeinfo {

uint64_t CallWithArgWords(void* AFunction, const TArgWords* AArgs, size_t ACount, double& AXmm0) {
    uint64_t gpr[6] = {};
    double xmm[8] = {};
    uint64_t stack[3 * kMaxCallArgs];
    size_t nGpr = 0, nXmm = 0, nStack = 0;
    for (size_t i = 0; i < ACount && i < kMaxCallArgs; ++i) {
        const TArgWords& w = AArgs[i];
        // Once a register class is full, its arguments fall through to the stack: a seventh Int
        // becomes one stack word, while later Sse arguments still get registers.
        if (w.Cls == TArgWords::Int && nGpr < 6) gpr[nGpr++] = w.Words[0];
        else if (w.Cls == TArgWords::Sse && nXmm < 8) std::memcpy(&xmm[nXmm++], &w.Words[0], sizeof(double));
        else if (w.Cls == TArgWords::Memory)
            for (uint64_t word : w.Words) stack[nStack++] = word;
        else
            stack[nStack++] = w.Words[0];
    }
    AXmm0 = 0;
    return sonvar_ole_call_sysv(AFunction, gpr, xmm, stack, nStack, &AXmm0);
}

}  // namespace sonvar::typeinfo
