// Exception entry code of the firmware build: the 256 stubs of 18 bytes,
// the common entry that builds the saved context and calls
// ExceptionDispatcher, and the HOOK_AFTER template with its helpers.
//
// Frame of the common entry, from rbp up: saved rbp, vector, error code
// (pushed as 0 where the processor pushes none), then the processor's
// Rip, Cs, Rflags, Rsp, Ss. Below it, 16-byte aligned plus 8 so the FXSAVE
// area is aligned, lies the ExceptionFrame (context and two words).
#include <stddef.h>

#include "support/Exceptions.h"

// The assembly below addresses the context by literal numbers, as a plain asm string cannot use
// offsetof. These asserts tie the numbers to the structure, so that a moved field stops the build
// instead of sending a register to the wrong slot. Save and restore code must change together with
// them.
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, ExceptionData) == 0);
// FXSAVE and FXRSTOR fault on an address that is not a multiple of 16. Once rsp is aligned,
// subtracting 888 (55 * 16 + 8) leaves it 8 past a multiple, so rsp + 8 is aligned. The 512-byte
// area then ends at 520, where Dr0 begins.
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, FxSaveState) == 8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == 520 && offsetof(EFI_SYSTEM_CONTEXT_X64, Dr7) == 560);
// Cr4 is stored after bits 3 and 9 were set in it, so the exit path loads a value that still has
// both.
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr0) == 568 && offsetof(EFI_SYSTEM_CONTEXT_X64, Cr8) == 608);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rflags) == 616);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Ldtr) == 624 && offsetof(EFI_SYSTEM_CONTEXT_X64, Tr) == 632);
// SGDT and SIDT write a 2-byte limit followed by an 8-byte base, while the context wants the base
// first and the limit 8 bytes on. The entry loads both parts into registers before it stores
// either, because the two layouts overlap.
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gdtr) == 640 && offsetof(EFI_SYSTEM_CONTEXT_X64, Idtr) == 656);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gs) == 680 && offsetof(EFI_SYSTEM_CONTEXT_X64, Ss) == 720);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rdi) == 728 && offsetof(EFI_SYSTEM_CONTEXT_X64, Rax) == 784);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R8) == 792 && offsetof(EFI_SYSTEM_CONTEXT_X64, R15) == 848);
// The entry clears both words before the call and reads them after it. With PreviousHandler 0 the
// exit ends in iretq. Otherwise it returns into that handler: a nonzero HasErrorCode leaves the
// error code on top of the stack, and zero puts the handler's address over the error code word, so
// nothing extra remains.
static_assert(offsetof(ExceptionFrame, HasErrorCode) == 856 && offsetof(ExceptionFrame, PreviousHandler) == 864);
// Bit n of the mask is set when vector n pushes an error code: 13 is set, 3 is not. Vectors from
// 32 up must skip the test, because a 32-bit shift uses only the low five bits of its count:
// vector 40 would test bit 8, which is set, and the entry would take its frame for one with an
// error code.
static_assert(kErrorCodeMask == 0x20227D00 && kExceptionStubSize == 18 && kHookAfterStubSize == 24);
// HookAfterEntry reads the words at 24, 40, 48 and 64 of a record as Ss, Rflags, Cs and error
// code, so the fields inside SavedFrame must keep that order.
static_assert(offsetof(VectorRecord, PreviousHandler) == 16 && offsetof(VectorRecord, SavedFrame) == 24);
// HookAfterEntry finds a record by multiplying the vector by 96, so vector 14 is at byte 1344.
// Offset 1 is the operand of the push, right after its opcode byte.
static_assert(sizeof(VectorRecord) == 96 && kHookAfterVectorOffset == 1);

extern "C" {
extern const UINT8 ExceptionStubs[];
extern const UINT8 HookAfterStub[];
extern const UINT8 HookAfterStubs[];
}
// Opcode, vector, jump opcode, displacement and six padding bytes give 1 + 4 + 1 + 4 + 6 = 16, so
// the stub for vector 3 starts at byte 48.
static_assert(kHookAfterEntryStubSize == 16);

// The dispatcher gets the vector in rcx and the frame in rdx. The 40 bytes taken before the call
// are 32 of shadow space plus 8 that bring rsp back to a multiple of 16. On exit every general
// register must already hold its interrupted value, so none can carry a jump target: the code
// writes its targets over the vector and error code words and reaches them with ret.
// HookAfterReturn takes 48 bytes more, so that the copied vector, six words above it and the old
// vector word as Ss slot form a full frame.
__asm__(R"(
  .intel_syntax noprefix
  .text

  # Stub n: push n (imm32), jmp rel32 to the common entry, int3 padding.
  .p2align 4
  .globl ExceptionStubs
ExceptionStubs:
  .set stub_vector, 0
  .rept 256
  .byte 0x68
  .long stub_vector
  .byte 0xE9
  .long ExceptionCommonEntry - (. + 4)
  .fill 8, 1, 0xCC
  .set stub_vector, stub_vector + 1
  .endr
  # Data directives only, so each stub is exactly 1 + 4 + 1 + 4 + 8 bytes.

  .p2align 4
  .globl ExceptionCommonEntry
ExceptionCommonEntry:
  cld
  cmp qword ptr [rsp], 32
  jae 1f
  push rax
  push rcx
  mov ecx, dword ptr [rsp + 16]
  mov eax, 0x20227D00
  shr eax, cl
  test al, 1
  pop rcx
  pop rax
  jnz ExceptionCommonEntryWithCode
1:
  push qword ptr [rsp]
  mov qword ptr [rsp + 8], 0
ExceptionCommonEntryWithCode:
  push rbp
  mov rbp, rsp
  and rsp, -16
  sub rsp, 888

  mov [rsp + 784], rax
  mov [rsp + 776], rcx
  mov [rsp + 768], rdx
  mov [rsp + 760], rbx
  mov [rsp + 736], rsi
  mov [rsp + 728], rdi
  mov [rsp + 792], r8
  mov [rsp + 800], r9
  mov [rsp + 808], r10
  mov [rsp + 816], r11
  mov [rsp + 824], r12
  mov [rsp + 832], r13
  mov [rsp + 840], r14
  mov [rsp + 848], r15
  mov rax, [rbp]
  mov [rsp + 744], rax
  mov rax, [rbp + 16]
  mov [rsp], rax
  mov rax, [rbp + 24]
  mov [rsp + 672], rax
  mov rax, [rbp + 32]
  mov [rsp + 712], rax
  mov rax, [rbp + 40]
  mov [rsp + 616], rax
  mov rax, [rbp + 48]
  mov [rsp + 752], rax
  mov rax, [rbp + 56]
  mov [rsp + 720], rax

  xor eax, eax
  mov ax, ds
  mov [rsp + 704], rax
  mov ax, es
  mov [rsp + 696], rax
  mov ax, fs
  mov [rsp + 688], rax
  mov ax, gs
  mov [rsp + 680], rax

  sgdt [rsp + 640]
  movzx eax, word ptr [rsp + 640]
  mov rcx, [rsp + 642]
  mov [rsp + 640], rcx
  mov [rsp + 648], rax
  sidt [rsp + 656]
  movzx eax, word ptr [rsp + 656]
  mov rcx, [rsp + 658]
  mov [rsp + 656], rcx
  mov [rsp + 664], rax
  xor eax, eax
  sldt ax
  mov [rsp + 624], rax
  str ax
  mov [rsp + 632], rax

  # Debugging extensions and FXSAVE support before the registers are read.
  mov rax, cr4
  or rax, 0x208
  mov cr4, rax
  mov [rsp + 600], rax
  mov rax, cr0
  mov [rsp + 568], rax
  mov qword ptr [rsp + 576], 0
  mov rax, cr2
  mov [rsp + 584], rax
  mov rax, cr3
  mov [rsp + 592], rax
  mov rax, cr8
  mov [rsp + 608], rax

  # #VC: reading a debug register would raise another #VC.
  cmp qword ptr [rbp + 8], 29
  jne 2f
  xor eax, eax
  mov [rsp + 520], rax
  mov [rsp + 528], rax
  mov [rsp + 536], rax
  mov [rsp + 544], rax
  mov [rsp + 552], rax
  mov [rsp + 560], rax
  jmp 3f
2:
  mov rax, dr0
  mov [rsp + 520], rax
  mov rax, dr1
  mov [rsp + 528], rax
  mov rax, dr2
  mov [rsp + 536], rax
  mov rax, dr3
  mov [rsp + 544], rax
  mov rax, dr6
  mov [rsp + 552], rax
  mov rax, dr7
  mov [rsp + 560], rax
3:
  fxsave [rsp + 8]
  mov qword ptr [rsp + 856], 0
  mov qword ptr [rsp + 864], 0

  mov rcx, [rbp + 8]
  mov rdx, rsp
  sub rsp, 40
  call ExceptionDispatcher
  add rsp, 40

  fxrstor [rsp + 8]
  mov rax, [rsp + 568]
  mov cr0, rax
  mov rax, [rsp + 584]
  mov cr2, rax
  mov rax, [rsp + 592]
  mov cr3, rax
  mov rax, [rsp + 600]
  mov cr4, rax
  mov rax, [rsp + 608]
  mov cr8, rax
  mov rax, [rsp + 704]
  mov ds, ax
  mov rax, [rsp + 696]
  mov es, ax
  mov rax, [rsp + 688]
  mov fs, ax
  mov rax, [rsp + 680]
  mov gs, ax

  # The interrupted frame as the dispatcher left it.
  mov rax, [rsp + 672]
  mov [rbp + 24], rax
  mov rax, [rsp + 712]
  mov [rbp + 32], rax
  mov rax, [rsp + 616]
  mov [rbp + 40], rax
  mov rax, [rsp + 752]
  mov [rbp + 48], rax
  mov rax, [rsp + 720]
  mov [rbp + 56], rax
  mov rax, [rsp + 744]
  mov [rbp], rax

  # Where the final ret lands: the previous handler (HOOK_BEFORE) with or
  # without the error code still on the stack, or an iretq.
  mov rax, [rsp + 864]
  test rax, rax
  jz 5f
  cmp qword ptr [rsp + 856], 0
  je 4f
  mov [rbp + 8], rax
  jmp 6f
4:
  lea rcx, [rip + ExceptionReturnChain]
  mov [rbp + 8], rcx
  mov [rbp + 16], rax
  jmp 6f
5:
  lea rcx, [rip + ExceptionReturnChain]
  mov [rbp + 8], rcx
  lea rcx, [rip + ExceptionInterruptReturn]
  mov [rbp + 16], rcx
6:
  mov rax, [rsp + 784]
  mov rcx, [rsp + 776]
  mov rdx, [rsp + 768]
  mov rbx, [rsp + 760]
  mov rsi, [rsp + 736]
  mov rdi, [rsp + 728]
  mov r8, [rsp + 792]
  mov r9, [rsp + 800]
  mov r10, [rsp + 808]
  mov r11, [rsp + 816]
  mov r12, [rsp + 824]
  mov r13, [rsp + 832]
  mov r14, [rsp + 840]
  mov r15, [rsp + 848]
  mov rsp, rbp
  pop rbp
  ret
ExceptionReturnChain:
  ret
ExceptionInterruptReturn:
  iretq

  # Template of a record's hook-after code: push the vector (patched at
  # offset 1), jump through the absolute address at offset 13.
  .globl HookAfterStub
HookAfterStub:
  .byte 0x68
  .long 0
  .byte 0xFF, 0x25
  .long 2
  .byte 0xCC, 0xCC
  .quad HookAfterEntry
  .byte 0xCC, 0xCC, 0xCC

  # What a HOOK_AFTER first entry returns into: stub n pushes n (imm32) and
  # jumps to HookAfterEntry, like a record's copy of the template, but from
  # the code section, which stays executable when data pages are not.
  .p2align 4
  .globl HookAfterStubs
HookAfterStubs:
  .set stub_vector, 0
  .rept 256
  .byte 0x68
  .long stub_vector
  .byte 0xE9
  .long HookAfterEntry - (. + 4)
  .fill 6, 1, 0xCC
  .set stub_vector, stub_vector + 1
  .endr

  # Entered from a hook-after stub on the interrupted stack, the
  # vector on top: fake the processor's frame for the previous handler, with
  # its return into HookAfterReturn on the vector word.
HookAfterEntry:
  sub rsp, 56
  push rax
  push rcx
  mov rax, [rsp + 72]
  imul rcx, rax, 96
  add rcx, qword ptr [rip + InstalledVectorRecords]
  mov rax, [rcx + 16]
  mov [rsp + 16], rax
  mov rax, [rcx + 64]
  mov [rsp + 24], rax
  lea rax, [rip + HookAfterReturn]
  mov [rsp + 32], rax
  mov rax, [rcx + 48]
  mov [rsp + 40], rax
  mov rax, [rcx + 40]
  btr rax, 9
  mov [rsp + 48], rax
  lea rax, [rsp + 72]
  mov [rsp + 56], rax
  mov rax, [rcx + 24]
  mov [rsp + 64], rax
  mov rax, [rsp + 72]
  cmp rax, 32
  jae 7f
  mov ecx, 0x20227D00
  bt ecx, eax
  jc 8f
7:
  mov rax, [rsp + 16]
  mov [rsp + 24], rax
  pop rcx
  pop rax
  add rsp, 8
  ret
8:
  pop rcx
  pop rax
  ret

  # The previous handler returned: enter the vector again with a frame of
  # the common shape; the dispatcher puts the saved interrupted frame back.
HookAfterReturn:
  sub rsp, 48
  push rax
  mov rax, [rsp + 56]
  mov [rsp + 8], rax
  pop rax
  jmp ExceptionCommonEntryWithCode

  .att_syntax prefix
)");

ExceptionStubTemplate ImageExceptionStubs() {
  return {reinterpret_cast<UINTN>(ExceptionStubs), kExceptionStubSize, reinterpret_cast<UINTN>(HookAfterStub),
          reinterpret_cast<UINTN>(HookAfterStubs)};
}

// TDG.VP.VMCALL<Instruction.RDMSR>: R10 0 (standard call), R11 the exit
// reason 31, R12 the MSR; RCX names the registers passed.
UINT64 GuestHypervisorReadMsr(UINT32 index) {
  // GCC-style constraints have no letters for r10 to r12, hence the register variables. They are
  // sure to sit in those registers only at the asm statement, so no call belongs between here and
  // there.
  register UINT64 r10 __asm__("r10") = 0;
  register UINT64 r11 __asm__("r11") = 31;
  register UINT64 r12 __asm__("r12") = index;
  UINT64 leaf = 0;
  // Bits 10, 11 and 12 stand for R10, R11 and R12.
  UINT64 exposed = 0x1C00;
  __asm__ volatile(".byte 0x66, 0x0F, 0x01, 0xCC"  // tdcall
                   : "+a"(leaf), "+c"(exposed), "+r"(r10), "+r"(r11), "+r"(r12)
                   :
                   : "memory");
  // RAX carries the status of the TDX module and R10 that of the hypervisor; both must be 0 before
  // R11 counts as the MSR value. A failed call gives 0, which a caller cannot tell from an MSR
  // that holds 0.
  return leaf == 0 && r10 == 0 ? r11 : 0;
}
