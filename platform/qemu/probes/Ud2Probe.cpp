// A test driver for the q35 machine: loads every general register with a
// value of its own and executes ud2, so the foundation's exception entry and
// dump run on a real processor. The boot test compares the dump with them.
#include "platform/qemu/drivers/DriverStart.h"
#include "support/Debug.h"

extern "C" __attribute__((naked, noreturn)) void Ud2ProbeRaise() {
  __asm__ volatile(
      "movabsq $0x1111111111111111, %rax\n"
      "movabsq $0x2222222222222222, %rcx\n"
      "movabsq $0x3333333333333333, %rdx\n"
      "movabsq $0x4444444444444444, %rbx\n"
      "movabsq $0x5555555555555555, %rsi\n"
      "movabsq $0x6666666666666666, %rdi\n"
      "movabsq $0x0808080808080808, %r8\n"
      "movabsq $0x0909090909090909, %r9\n"
      "movabsq $0x1010101010101010, %r10\n"
      "movabsq $0x1111111111111110, %r11\n"
      "movabsq $0x1212121212121212, %r12\n"
      "movabsq $0x1313131313131313, %r13\n"
      "movabsq $0x1414141414141414, %r14\n"
      "movabsq $0x1515151515151515, %r15\n"
      ".globl Ud2ProbeInstruction\n"
      "Ud2ProbeInstruction:\n"
      "ud2\n");
}

extern "C" char Ud2ProbeInstruction[];

extern "C" EFI_STATUS EFIAPI Ud2ProbeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  DebugPrint(DEBUG_INFO, "ud2 probe: executing ud2 at %016lx\n", reinterpret_cast<UINT64>(Ud2ProbeInstruction));
  Ud2ProbeRaise();
}
