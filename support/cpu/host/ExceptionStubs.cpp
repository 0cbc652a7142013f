// Exception entry of the host build. Nothing here executes: the gates point
// into a table that stands for the 256 stubs, and tests call
// ExceptionDispatcher directly with a simulated context. The hook-after
// stubs are real code-section bytes of the firmware's shape, so tests see
// where a HOOK_AFTER return lands and that the memory there may run.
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
HostHookAfterEntry:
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
