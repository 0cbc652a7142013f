// The q35 metronome: EFI_METRONOME_ARCH_PROTOCOL on the ACPI PM timer at
// 0x1808 (3.579545 MHz), which the pre-DXE phase made answer. One tick is
// 1 us; WaitForTick(n) waits at least n us.
#include "pi/MetronomeArch.h"
#include "platform/qemu/drivers/DriverStart.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "support/PmTimer.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT32 kTickPeriod = 10;  // 100 ns units
constexpr UINT64 kPmTimerHz = 3579545;

EFI_STATUS EFIAPI WaitForTick(EFI_METRONOME_ARCH_PROTOCOL*, UINT32 tickNumber) {
  // Rounded up, so the wait is never short.
  const UINT64 pmTicks = (static_cast<UINT64>(tickNumber) * kTickPeriod * kPmTimerHz + 9999999) / 10000000;
  PmTimerDelay(pmTicks);
  return EFI_SUCCESS;
}

EFI_METRONOME_ARCH_PROTOCOL Metronome = {WaitForTick, kTickPeriod};

}  // namespace

extern "C" EFI_STATUS EFIAPI PmMetronomeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = LibBootServices->InstallProtocolInterface(
      &handle, const_cast<EFI_GUID*>(&EFI_METRONOME_ARCH_PROTOCOL_GUID), EFI_NATIVE_INTERFACE, &Metronome);
  DebugPrint(DEBUG_INFO, "q35 metronome: 1 us ticks on the PM timer at 0x%x: %r\n", kPmTimerIoPort, status);
  return status;
}
