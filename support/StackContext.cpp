// Stack-context save and resume, shared by both builds: the same code runs
// natively on the host (Microsoft x64 convention via ms_abi) and in the
// images. Shadow stacks are not enabled by this build, so the shadow-stack
// pointer is never saved (Ssp stays 0) and CR4 is not read here.
#include <stddef.h>

#include "support/Cpu.h"

static_assert(offsetof(StackContext, Rbx) == 0);
static_assert(offsetof(StackContext, Rsp) == 8);
static_assert(offsetof(StackContext, Rbp) == 16);
static_assert(offsetof(StackContext, Rdi) == 24);
static_assert(offsetof(StackContext, Rsi) == 32);
static_assert(offsetof(StackContext, R12) == 40);
static_assert(offsetof(StackContext, R15) == 64);
static_assert(offsetof(StackContext, Rip) == 72);
static_assert(offsetof(StackContext, Mxcsr) == 80);
static_assert(offsetof(StackContext, Ssp) == 88);
static_assert(offsetof(StackContext, Xmm) == 96);

extern "C" __attribute__((naked)) UINTN EFIAPI SaveStackContext(StackContext* context) {
  __asm__ volatile(
      "movq %rbx, 0(%rcx)\n"
      "leaq 8(%rsp), %rax\n"
      "movq %rax, 8(%rcx)\n"
      "movq %rbp, 16(%rcx)\n"
      "movq %rdi, 24(%rcx)\n"
      "movq %rsi, 32(%rcx)\n"
      "movq %r12, 40(%rcx)\n"
      "movq %r13, 48(%rcx)\n"
      "movq %r14, 56(%rcx)\n"
      "movq %r15, 64(%rcx)\n"
      "movq (%rsp), %rax\n"
      "movq %rax, 72(%rcx)\n"
      "stmxcsr 80(%rcx)\n"
      "movq $0, 88(%rcx)\n"
      "movdqu %xmm6, 96(%rcx)\n"
      "movdqu %xmm7, 112(%rcx)\n"
      "movdqu %xmm8, 128(%rcx)\n"
      "movdqu %xmm9, 144(%rcx)\n"
      "movdqu %xmm10, 160(%rcx)\n"
      "movdqu %xmm11, 176(%rcx)\n"
      "movdqu %xmm12, 192(%rcx)\n"
      "movdqu %xmm13, 208(%rcx)\n"
      "movdqu %xmm14, 224(%rcx)\n"
      "movdqu %xmm15, 240(%rcx)\n"
      "xorl %eax, %eax\n"
      "ret\n");
}

extern "C" __attribute__((naked, noreturn)) VOID EFIAPI ResumeStackContextRaw(StackContext* context, UINTN value) {
  __asm__ volatile(
      "movq 0(%rcx), %rbx\n"
      "movq 8(%rcx), %rsp\n"
      "movq 16(%rcx), %rbp\n"
      "movq 24(%rcx), %rdi\n"
      "movq 32(%rcx), %rsi\n"
      "movq 40(%rcx), %r12\n"
      "movq 48(%rcx), %r13\n"
      "movq 56(%rcx), %r14\n"
      "movq 64(%rcx), %r15\n"
      "ldmxcsr 80(%rcx)\n"
      "movdqu 96(%rcx), %xmm6\n"
      "movdqu 112(%rcx), %xmm7\n"
      "movdqu 128(%rcx), %xmm8\n"
      "movdqu 144(%rcx), %xmm9\n"
      "movdqu 160(%rcx), %xmm10\n"
      "movdqu 176(%rcx), %xmm11\n"
      "movdqu 192(%rcx), %xmm12\n"
      "movdqu 208(%rcx), %xmm13\n"
      "movdqu 224(%rcx), %xmm14\n"
      "movdqu 240(%rcx), %xmm15\n"
      "movq %rdx, %rax\n"
      "jmpq *72(%rcx)\n");
}

#if defined(FW_HOST_BUILD) && defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" void __asan_handle_no_return();
#define FW_ASAN_NO_RETURN() __asan_handle_no_return()
#endif
#endif
#ifndef FW_ASAN_NO_RETURN
#define FW_ASAN_NO_RETURN() ((void)0)
#endif

extern "C" [[noreturn]] VOID EFIAPI ResumeStackContext(StackContext* context, UINTN value) {
  // The frames between here and the saved one are abandoned; the address
  // sanitizer must forget their poisoned stack slots.
  FW_ASAN_NO_RETURN();
  ResumeStackContextRaw(context, value);
}
