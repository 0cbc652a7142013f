// Entry code of the interrupt vectors 32 to 255 the processor driver hooks:
// 224 stubs of 16 bytes (push the vector, jump to the common entry), and the
// common entry, which saves the general registers and the FPU/SSE state,
// calls CpuInterruptDispatch and returns from the interrupt. The exception
// vectors 0 to 31 stay with the foundation's own entry and dump.
#include "platform/qemu/drivers/cpu/InterruptEntry.h"

static_assert(sizeof(InterruptRegisters) == 21 * 8);
static_assert(offsetof(InterruptRegisters, Vector) == 15 * 8);
static_assert(kInterruptStubSize == 16 && kFirstHookedVector == 32);

__asm__(R"(
  .text
  .globl CpuInterruptStubs
  .p2align 4
CpuInterruptStubs:
  .set vector, 32
  .rept 224
  .byte 0x68
  .long vector
  .byte 0xE9
  .long CpuInterruptCommon - . - 4
  .byte 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC
  .set vector, vector + 1
  .endr

CpuInterruptCommon:
  pushq %rax
  pushq %rbx
  pushq %rcx
  pushq %rdx
  pushq %rsi
  pushq %rdi
  pushq %rbp
  pushq %r8
  pushq %r9
  pushq %r10
  pushq %r11
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, %rbx
  subq $512, %rsp
  andq $-16, %rsp
  fxsave64 (%rsp)
  movq %rbx, %rcx
  subq $32, %rsp
  cld
  callq CpuInterruptDispatch
  addq $32, %rsp
  fxrstor64 (%rsp)
  movq %rbx, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %r11
  popq %r10
  popq %r9
  popq %r8
  popq %rbp
  popq %rdi
  popq %rsi
  popq %rdx
  popq %rcx
  popq %rbx
  popq %rax
  addq $8, %rsp
  iretq
)");
