/*
 * Defines the global pointers through which the foundation reaches the architectural protocols,
 * and puts them back to their start-of-boot values. The static initialisers and
 * ResetArchProtocolPointers set up the same state, so a change to one must be made in the other.
 */
#include "foundation/events/ArchProtocols.h"

namespace {
// The descriptor size the memory map reports: the descriptor plus 8 bytes
// of room for later fields.
constexpr UINTN kMemoryDescriptorSize = 48;
}  // namespace

EFI_CPU_ARCH_PROTOCOL* CpuArch = nullptr;
EFI_SMM_BASE2_PROTOCOL* SmmBase2 = nullptr;
EFI_SECURITY_ARCH_PROTOCOL* SecurityArch = nullptr;
EFI_SECURITY2_ARCH_PROTOCOL* Security2Arch = nullptr;
EFI_METRONOME_ARCH_PROTOCOL* MetronomeArch = nullptr;
EFI_TIMER_ARCH_PROTOCOL* TimerArch = nullptr;
EFI_BDS_ARCH_PROTOCOL* BdsArch = nullptr;
EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* WatchdogArch = nullptr;

// Each list head points at itself, the form of an empty list, so entries can be linked even before
// a reset has run.
EFI_RUNTIME_ARCH_PROTOCOL DefaultRuntimeArch = {
    {&DefaultRuntimeArch.ImageHead, &DefaultRuntimeArch.ImageHead},
    {&DefaultRuntimeArch.EventHead, &DefaultRuntimeArch.EventHead},
    kMemoryDescriptorSize,
    EFI_MEMORY_DESCRIPTOR_VERSION,
    0,
    nullptr,
    nullptr,
    FALSE,
    FALSE,
};
EFI_RUNTIME_ARCH_PROTOCOL* RuntimeArch = &DefaultRuntimeArch;

void ResetArchProtocolPointers() {
  CpuArch = nullptr;
  SmmBase2 = nullptr;
  SecurityArch = nullptr;
  Security2Arch = nullptr;
  MetronomeArch = nullptr;
  TimerArch = nullptr;
  BdsArch = nullptr;
  WatchdogArch = nullptr;
  // Only the heads are reset: entries linked in an earlier boot are neither visited nor freed.
  InitializeList(&DefaultRuntimeArch.ImageHead);
  InitializeList(&DefaultRuntimeArch.EventHead);
  DefaultRuntimeArch.MemoryDescriptorSize = kMemoryDescriptorSize;
  DefaultRuntimeArch.MemoryDescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  DefaultRuntimeArch.MemoryMapSize = 0;
  DefaultRuntimeArch.MemoryMapPhysical = nullptr;
  DefaultRuntimeArch.MemoryMapVirtual = nullptr;
  DefaultRuntimeArch.VirtualMode = FALSE;
  DefaultRuntimeArch.AtRuntime = FALSE;
  RuntimeArch = &DefaultRuntimeArch;
}
