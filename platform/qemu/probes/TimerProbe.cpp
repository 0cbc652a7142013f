// A test driver for the q35 machine: a 50 ms timer event of the foundation
// must be signalled by the ticks of the timer driver's interrupt. Prints how
// long it took on the PM timer (never less than 50 ms), then installs
// QemuTimerProbeDoneGuid.
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/qemu/probes/Probes.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "support/PmTimer.h"

namespace {
constexpr UINT64 kDueIn = 500000;  // 50 ms in 100 ns units
constexpr UINT32 kPmTimerMask = 0xFFFFFF;
}  // namespace

extern "C" EFI_STATUS EFIAPI TimerProbeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  EFI_EVENT event = nullptr;
  EFI_STATUS status = LibBootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event);
  if (EFI_ERROR(status)) return status;
  const UINT32 start = IoRead32(kPmTimerIoPort) & kPmTimerMask;
  status = LibBootServices->SetTimer(event, TimerRelative, kDueIn);
  if (EFI_ERROR(status)) return status;
  // The PM timer wraps every 4.7 s; the ticks are counted across wraps.
  UINT64 elapsed = 0;
  UINT32 last = start;
  while (LibBootServices->CheckEvent(event) == EFI_NOT_READY) {
    const UINT32 now = IoRead32(kPmTimerIoPort) & kPmTimerMask;
    elapsed += (now - last) & kPmTimerMask;
    last = now;
    CpuPause();
  }
  const UINT32 now = IoRead32(kPmTimerIoPort) & kPmTimerMask;
  elapsed += (now - last) & kPmTimerMask;
  (void)LibBootServices->CloseEvent(event);
  DebugPrint(DEBUG_INFO, "timer probe: 50 ms timer event signalled after %lu us on the PM timer\n",
             elapsed * 1000000 / 3579545);
  EFI_HANDLE handle = nullptr;
  return LibBootServices->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&QemuTimerProbeDoneGuid),
                                                   EFI_NATIVE_INTERFACE, nullptr);
}
