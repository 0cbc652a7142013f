// The q35 processor driver: EFI_CPU_ARCH_PROTOCOL on the boot processor.
// Interrupts on and off, handlers for the interrupt vectors 32 to 255 in the
// IDT the IDT register designates, and memory attributes on the page tables
// CR3 designates (PageTables.h).
#include "pi/CpuArch.h"
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/qemu/drivers/cpu/InterruptEntry.h"
#include "platform/qemu/drivers/cpu/PageTables.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Exceptions.h"
#include "support/Library.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/protocol/DebugSupport.h"

namespace {

constexpr UINT32 kMsrEfer = 0xC0000080;
// While this bit is clear, bit 63 of a page table entry is reserved, and using an entry that has
// it set faults.
constexpr UINT64 kEferNoExecuteEnable = 1ull << 11;

// Written only with interrupts off (RegisterInterruptHandler), read by the
// interrupt entry.
EFI_CPU_INTERRUPT_HANDLER InterruptHandlers[kExceptionVectorCount];
// Filled once at entry and used up by SetMemoryAttributes, one table for each large page it
// splits; nothing refills it.
PageTableReserve SplitReserve;
// Becomes true only after the EFER bit is set, so SetMemoryAttributes can rely on it before it
// allows the no-execute bit.
bool NoExecuteAvailable = false;

EFI_STATUS EFIAPI FlushDataCache(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, EFI_CPU_FLUSH_TYPE type) {
  // Only a whole write-back-and-invalidate exists on this processor.
  if (type != EfiCpuFlushTypeWriteBackInvalidate) return EFI_UNSUPPORTED;
  // The instruction works on the whole cache, which is why the address and length are not used.
  __asm__ volatile("wbinvd" ::: "memory");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  EnableInterrupts();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  DisableInterrupts();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInterruptState(EFI_CPU_ARCH_PROTOCOL*, BOOLEAN* state) {
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  *state = InterruptsEnabled() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Init(EFI_CPU_ARCH_PROTOCOL*, EFI_CPU_INIT_TYPE) { return EFI_UNSUPPORTED; }

// Writes the gate field by field, so it relies on its caller, RegisterInterruptHandler, having
// interrupts off: an interrupt must not meet a half-written gate.
void PointGate(UINTN vector) {
  const DescriptorTableRegister idtr = ReadIdtr();
  // Limit is the offset of the table's last byte, hence the + 1. With 16-byte gates vector 32 ends
  // at byte 528, so it needs a limit of at least 527.
  if ((vector + 1) * sizeof(InterruptGate) > static_cast<UINTN>(idtr.Limit) + 1) return;
  auto& gate = reinterpret_cast<InterruptGate*>(idtr.Base)[vector];
  // The stubs lie 16 bytes apart from vector 32 on: vector 33 enters at CpuInterruptStubs + 16.
  // The gate holds this address in parts of 16, 16 and 32 bits.
  const UINT64 handler = reinterpret_cast<UINTN>(CpuInterruptStubs) + (vector - kFirstHookedVector) * kInterruptStubSize;
  gate.OffsetLow = static_cast<UINT16>(handler);
  gate.Selector = ReadCs();
  // Index 0 means no switch to a separate interrupt stack.
  gate.Ist = 0;
  gate.Type = kInterruptGateType;
  gate.OffsetMiddle = static_cast<UINT16>(handler >> 16);
  gate.OffsetHigh = static_cast<UINT32>(handler >> 32);
  gate.Reserved = 0;
}

// Vectors 0 to 31 are processor exceptions: they stay with the foundation's
// exception entry, which dumps them (left to us: refused here).
EFI_STATUS EFIAPI RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL*, EFI_EXCEPTION_TYPE type,
                                           EFI_CPU_INTERRUPT_HANDLER handler) {
  if (type < static_cast<EFI_EXCEPTION_TYPE>(kFirstHookedVector) ||
      type >= static_cast<EFI_EXCEPTION_TYPE>(kExceptionVectorCount)) {
    return EFI_UNSUPPORTED;
  }
  // The earlier state is kept and restored, so a caller that already had interrupts off does not
  // get them back on.
  const bool wereEnabled = SaveAndDisableInterrupts();
  EFI_STATUS status = EFI_SUCCESS;
  // A handler is not replaced directly: the old one has to be removed with a null handler first,
  // and removing one that is not there is an error too.
  if (handler != nullptr && InterruptHandlers[type] != nullptr) {
    status = EFI_ALREADY_STARTED;
  } else if (handler == nullptr && InterruptHandlers[type] == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    InterruptHandlers[type] = handler;
    // The handler is stored before the gate leads to it. Removal leaves the gate in place; a later
    // interrupt then finds a null entry in CpuInterruptDispatch and returns.
    if (handler != nullptr) PointGate(static_cast<UINTN>(type));
  }
  RestoreInterrupts(wereEnabled);
  return status;
}

EFI_STATUS EFIAPI GetTimerValue(EFI_CPU_ARCH_PROTOCOL*, UINT32, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                      UINT64 attributes) {
  if ((attributes & EFI_MEMORY_XP) && !NoExecuteAvailable) return EFI_UNSUPPORTED;
  // The low bits of CR3 are not part of the address. The tables are identity-mapped, so the masked
  // value serves as a pointer.
  auto* pml4 = reinterpret_cast<UINT64*>(static_cast<UINTN>(ReadCr3() & kPteAddressMask));
  const EFI_STATUS status = SetPageTableAttributes(pml4, base, length, attributes, &SplitReserve);
  // Done on failure too, since pages before the failing one may already have changed.
  WriteCr3(ReadCr3());  // the changed entries, out of the TLB
  return status;
}

// The last two values are the number of timers, 0 to match GetTimerValue, and the DMA buffer
// alignment, 4 bytes.
EFI_CPU_ARCH_PROTOCOL CpuArch = {FlushDataCache,           EnableInterrupt, DisableInterrupt,   GetInterruptState, Init,
                                 RegisterInterruptHandler, GetTimerValue,   SetMemoryAttributes, 0,                 4};

void FillSplitReserve() {
  for (UINTN i = 0; i < kPageTableReserveCapacity; ++i) {
    EFI_PHYSICAL_ADDRESS page = 0;
    // A failed allocation just ends the filling; Count tells how many tables there are, and splits
    // work until those are used up.
    if (EFI_ERROR(LibBootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page))) break;
    ZeroMemory(reinterpret_cast<VOID*>(static_cast<UINTN>(page)), 0x1000);
    SplitReserve.Tables[SplitReserve.Count++] = reinterpret_cast<UINT64*>(static_cast<UINTN>(page));
  }
}

}  // namespace

extern "C" VOID EFIAPI CpuInterruptDispatch(InterruptRegisters* r) {
  // The vector is checked against the table size before it is used as an index.
  const EFI_CPU_INTERRUPT_HANDLER handler = r->Vector < kExceptionVectorCount ? InterruptHandlers[r->Vector] : nullptr;
  if (handler == nullptr) return;  // an interrupt nobody asked for is ignored
  // Interrupts get the general registers and the interrupted frame; the
  // control, debug and FPU registers are not captured for them.
  EFI_SYSTEM_CONTEXT_X64 context;
  // Registers that are not captured thus read as 0 in the handler instead of as old stack
  // contents.
  ZeroMemory(&context, sizeof(context));
  context.Rip = r->Rip, context.Cs = r->Cs, context.Rflags = r->Rflags, context.Rsp = r->Rsp, context.Ss = r->Ss;
  context.Rax = r->Rax, context.Rbx = r->Rbx, context.Rcx = r->Rcx, context.Rdx = r->Rdx;
  context.Rsi = r->Rsi, context.Rdi = r->Rdi, context.Rbp = r->Rbp;
  context.R8 = r->R8, context.R9 = r->R9, context.R10 = r->R10, context.R11 = r->R11;
  context.R12 = r->R12, context.R13 = r->R13, context.R14 = r->R14, context.R15 = r->R15;
  EFI_SYSTEM_CONTEXT system;
  system.SystemContextX64 = &context;
  // The handler gets a copy: what it changes there does not reach the interrupted code, whose
  // registers the common entry restores from its own frame.
  handler(static_cast<EFI_EXCEPTION_TYPE>(r->Vector), system);
}

extern "C" EFI_STATUS EFIAPI CpuDxeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  // The highest extended leaf is asked for first, because 0x80000001 may only be read where it
  // exists; bit 20 of its EDX reports no-execute support.
  if ((CpuId(0x80000000).Eax >= 0x80000001) && (CpuId(0x80000001).Edx & (1u << 20))) {
    // The other EFER bits, long mode among them, must keep their values, so the bit is added to
    // what is read.
    WriteMsr(kMsrEfer, ReadMsr(kMsrEfer) | kEferNoExecuteEnable);
    NoExecuteAvailable = true;
  }
  // Comes before the install, because SetMemoryAttributes can be called as soon as the protocol is
  // there.
  FillSplitReserve();
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = LibBootServices->InstallProtocolInterface(
      &handle, const_cast<EFI_GUID*>(&EFI_CPU_ARCH_PROTOCOL_GUID), EFI_NATIVE_INTERFACE, &CpuArch);
  DebugPrint(DEBUG_INFO, "q35 CPU: interrupt vectors 32-255, page attributes%a, %u split tables: %r\n",
             NoExecuteAvailable ? " with no-execute" : "", static_cast<UINT32>(SplitReserve.Count), status);
  return status;
}
