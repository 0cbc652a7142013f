// A test driver for the q35 machine: on the first boot it checks Stall (the
// metronome), marks CMOS register 0x7E and asks for a cold reset; on the
// boot after it clears the mark and powers the machine off. Both through
// the runtime services the reset driver filled.
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/qemu/probes/Probes.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "support/PmTimer.h"

namespace {
constexpr UINT8 kMarkRegister = 0x7E;  // unused by the machine's clock and QEMU
constexpr UINT8 kResetMark = 0xA5;
constexpr UINT32 kPmTimerMask = 0xFFFFFF;
}  // namespace

extern "C" EFI_STATUS EFIAPI ResetProbeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  if (ProbeCmosRead(kMarkRegister) == kResetMark) {
    ProbeCmosWrite(kMarkRegister, 0);
    DebugPrint(DEBUG_INFO, "reset probe: second boot; powering off\n");
    LibRuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  } else {
    const UINT32 start = IoRead32(kPmTimerIoPort) & kPmTimerMask;
    (void)LibBootServices->Stall(20000);
    const UINT32 end = IoRead32(kPmTimerIoPort) & kPmTimerMask;
    DebugPrint(DEBUG_INFO, "reset probe: Stall(20000) took %lu us on the PM timer\n",
               static_cast<UINT64>((end - start) & kPmTimerMask) * 1000000 / 3579545);
    ProbeCmosWrite(kMarkRegister, kResetMark);
    DebugPrint(DEBUG_INFO, "reset probe: first boot; cold reset\n");
    LibRuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
  DebugPrint(DEBUG_ERROR, "reset probe: ResetSystem returned\n");
  return EFI_DEVICE_ERROR;
}
