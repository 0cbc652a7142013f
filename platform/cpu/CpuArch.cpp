// The processor architectural protocol. On the emulator the interrupt flag
// and page protection are the host's (host services); elsewhere the
// processor's own instructions. Interrupts the machine delivers arrive at
// DispatchInterrupt and go to the handler registered for their vector (the
// timer driver's, for the timer vector).
#include "pi/CpuArch.h"

#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "support/Cpu.h"
#include "uefi/Guids.h"

namespace {

constexpr UINTN kVectorCount = 256;
// Written at TPL_HIGH_LEVEL (interrupts off), read in the interrupt.
EFI_CPU_INTERRUPT_HANDLER Handlers[kVectorCount] = {};
EFI_EVENT IdleEvent = nullptr;

constexpr UINT64 kProtectionBits = kHostProtectReadProtect | kHostProtectNoExecute | kHostProtectReadOnly;

// Caches are coherent on this platform; nothing to write back.
EFI_STATUS EFIAPI FlushDataCache(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, EFI_CPU_FLUSH_TYPE type) {
  return type < EfiCpuMaxFlushType ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  if (HOST_SERVICES_PROTOCOL* host = HostServices()) {
    host->SetInterruptState(TRUE);
  } else {
    EnableInterrupts();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  if (HOST_SERVICES_PROTOCOL* host = HostServices()) {
    host->SetInterruptState(FALSE);
  } else {
    DisableInterrupts();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInterruptState(EFI_CPU_ARCH_PROTOCOL*, BOOLEAN* state) {
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  HOST_SERVICES_PROTOCOL* host = HostServices();
  *state = host != nullptr ? host->GetInterruptState() : (InterruptsEnabled() ? TRUE : FALSE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Init(EFI_CPU_ARCH_PROTOCOL*, EFI_CPU_INIT_TYPE) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL*, EFI_EXCEPTION_TYPE type,
                                           EFI_CPU_INTERRUPT_HANDLER handler) {
  if (type < 0 || static_cast<UINTN>(type) >= kVectorCount) return EFI_UNSUPPORTED;
  ScopedTpl guard(TPL_HIGH_LEVEL);
  EFI_CPU_INTERRUPT_HANDLER& slot = Handlers[type];
  if (handler == nullptr && slot == nullptr) return EFI_INVALID_PARAMETER;
  if (handler != nullptr && slot != nullptr) return EFI_ALREADY_STARTED;
  slot = handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimerValue(EFI_CPU_ARCH_PROTOCOL*, UINT32, UINT64* value, UINT64*) {
  // NumberOfTimers is 0: no index is valid.
  return value == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                      UINT64 attributes) {
  HOST_SERVICES_PROTOCOL* host = HostServices();
  // Caching attributes need no work here; protection needs the host (the
  // page-table backend belongs to a machine with its own page tables).
  if (host == nullptr) return (attributes & kProtectionBits) == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
  return host->ProtectRange(base, length, attributes & kProtectionBits);
}

EFI_CPU_ARCH_PROTOCOL Cpu = {&FlushDataCache, &EnableInterrupt,     &DisableInterrupt,
                             &GetInterruptState, &Init,             &RegisterInterruptHandler,
                             &GetTimerValue,   &SetMemoryAttributes, 0,
                             4};

// The host's interrupt entry: the vector's handler on the interrupted
// context, with no saved register record (ticks need none).
VOID EFIAPI DispatchInterrupt(UINT32 vector) {
  if (vector >= kVectorCount || Handlers[vector] == nullptr) return;
  EFI_SYSTEM_CONTEXT context;
  context.SystemContextX64 = nullptr;
  Handlers[vector](static_cast<EFI_EXCEPTION_TYPE>(vector), context);
}

// Waiting for an event with nothing to do: sleep until the next interrupt
// instead of spinning a core.
VOID EFIAPI OnIdle(EFI_EVENT, VOID*) {
  if (HOST_SERVICES_PROTOCOL* host = HostServices()) host->WaitForInterrupt();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CpuArchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  for (auto& handler : Handlers) handler = nullptr;
  if (HOST_SERVICES_PROTOCOL* host = HostServices()) {
    host->SetInterruptDispatch(&DispatchInterrupt);
    EFI_GUID idle = IdleEventGroup;
    (void)LibBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &OnIdle, nullptr, &idle, &IdleEvent);
  }
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_CPU_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &Cpu);
}
