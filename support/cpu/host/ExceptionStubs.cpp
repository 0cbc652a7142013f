// Exception entry of the host build. The gates point into a table that
// stands for the 256 stubs: the host harness turns a fault of image code
// into a call of ExceptionDispatcher with the context built from the
// signal, and tests call it directly with a simulated context. The
// hook-after stubs are real code-section bytes of the firmware's shape, so
// a HOOK_AFTER return lands in code that may run: each pushes its vector
// and reaches HostHookAfterEntry, whose invalid opcode the harness
// recognises by its address and carries out as the firmware's entry would
// (enter the previous handler, which returns into HostHookAfterReturn,
// which enters the vector again).
#include "support/Exceptions.h"
#include "support/cpu/host/SimMachine.h"

namespace {
// Same shape as the firmware's stubs and hook-after template, so gate
// addresses and patched records look alike in both builds.
alignas(16) UINT8 StandInStubs[kExceptionVectorCount * kExceptionStubSize];
// push imm32 (vector); jmp [rip+2]; two int3; 8-byte target; pad.
const UINT8 StandInHookAfterStub[kHookAfterStubSize] = {0x68, 0,    0,    0,    0,    0xFF, 0x25, 0x02,
                                                        0x00, 0x00, 0x00, 0xCC, 0xCC, 0,    0,    0,
                                                        0,    0,    0,    0,    0,    0xCC, 0xCC, 0xCC};
}  // namespace

extern "C" const UINT8 HostHookAfterStubs[];
extern "C" const UINT8 HostHookAfterEntry[];
extern "C" const UINT8 HostHookAfterReturn[];
__asm__(R"(
  .pushsection .text
  .p2align 4
  .globl HostHookAfterStubs
HostHookAfterStubs:
  .set stub_vector, 0
  .rept 256
  .byte 0x68
  .long stub_vector
  .byte 0xE9
  .long HostHookAfterEntry - (. + 4)
  .fill 6, 1, 0xCC
  .set stub_vector, stub_vector + 1
  .endr
  .globl HostHookAfterEntry
HostHookAfterEntry:
  ud2
  .globl HostHookAfterReturn
HostHookAfterReturn:
  ud2
  .popsection
)");

ExceptionStubTemplate ImageExceptionStubs() {
  return {reinterpret_cast<UINTN>(StandInStubs), kExceptionStubSize, reinterpret_cast<UINTN>(StandInHookAfterStub),
          reinterpret_cast<UINTN>(HostHookAfterStubs)};
}

UINT64 GuestHypervisorReadMsr(UINT32 index) {
  auto& machine = sim::Current();
  ++machine.HypervisorMsrReads;
  return ReadMsr(index);
}
