// The q35 real-time clock driver (a runtime driver): GetTime and SetTime on
// the CMOS clock at ports 0x70/0x71 (century at register 0x32), then the
// presence-only EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL. The clock has no wake-up
// alarm this driver offers (left to us: EFI_UNSUPPORTED).
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/qemu/drivers/rtc/CmosRtc.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT16 kCmosIndex = 0x70;
constexpr UINT16 kCmosData = 0x71;
// Port 0x70 takes the register number in its low seven bits and the NMI mask in bit 7, so
// selecting the century register writes 0xB2.
constexpr UINT8 kNmiDisable = 0x80;
constexpr UINT8 kRegSeconds = 0x00, kRegMinutes = 0x02, kRegHours = 0x04, kRegDay = 0x07, kRegMonth = 0x08,
                kRegYear = 0x09, kRegStatusA = 0x0A, kRegStatusB = 0x0B, kRegCentury = 0x32;
constexpr UINT8 kUpdateInProgress = 0x80;
constexpr UINT8 kSetBit = 0x80;  // status B: updates stopped
constexpr UINT32 kUpdateWaitPolls = 1000000;

// The time zone and daylight flags the clock cannot hold (lost at reset).
INT16 TimeZone = 0x07FF;
UINT8 Daylight = 0;

// The index port is shared state: another access between the two steps would redirect the data
// read. Callers therefore keep interrupts off around it, as they do for CmosWrite.
UINT8 CmosRead(UINT8 reg) {
  IoWrite8(kCmosIndex, static_cast<UINT8>(reg | kNmiDisable));
  return IoRead8(kCmosData);
}
void CmosWrite(UINT8 reg, UINT8 value) {
  IoWrite8(kCmosIndex, static_cast<UINT8>(reg | kNmiDisable));
  IoWrite8(kCmosData, value);
}

// While the update bit is set the time registers may be changing. The poll limit keeps a clock
// that never clears it from hanging the caller, which has interrupts off.
bool WaitForUpdateToEnd() {
  for (UINT32 i = 0; i < kUpdateWaitPolls; ++i) {
    if (!(CmosRead(kRegStatusA) & kUpdateInProgress)) return true;
    CpuPause();
  }
  return false;
}

// Only the port reads need interrupts off; conversion follows once they are restored. A timeout or
// an out-of-range field gives EFI_DEVICE_ERROR, and in the latter case *time may already have been
// overwritten.
EFI_STATUS EFIAPI GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  const bool wereEnabled = SaveAndDisableInterrupts();
  CmosTime cmos = {};
  bool ok = WaitForUpdateToEnd();
  if (ok) {
    // The braces evaluate left to right and fill CmosTime by position, so this order must match
    // the struct's members.
    cmos = {CmosRead(kRegSeconds), CmosRead(kRegMinutes), CmosRead(kRegHours), CmosRead(kRegDay),
            CmosRead(kRegMonth),   CmosRead(kRegYear),    CmosRead(kRegCentury), CmosRead(kRegStatusB)};
  }
  RestoreInterrupts(wereEnabled);
  if (!ok || !CmosToEfiTime(cmos, time)) return EFI_DEVICE_ERROR;
  // Replaces the unspecified zone set by CmosToEfiTime with what the last successful SetTime
  // stored.
  time->TimeZone = TimeZone;
  time->Daylight = Daylight;
  if (capabilities != nullptr) {
    capabilities->Resolution = 1;
    capabilities->Accuracy = 50000000;  // 50 ppm, counted in units of 10^-12
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTime(EFI_TIME* time) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  const bool wereEnabled = SaveAndDisableInterrupts();
  // Status B gives the format the clock runs in. Converting before the first write means a
  // rejected time leaves the clock untouched.
  const UINT8 statusB = CmosRead(kRegStatusB);
  CmosTime cmos;
  if (!EfiToCmosTime(*time, statusB, &cmos)) {
    RestoreInterrupts(wereEnabled);
    return EFI_INVALID_PARAMETER;
  }
  // Stopping updates keeps a rollover from mixing old and new fields while they are written one by
  // one. Clearing the bit below restarts the clock with its format bits unchanged.
  CmosWrite(kRegStatusB, static_cast<UINT8>(statusB | kSetBit));
  CmosWrite(kRegSeconds, cmos.Second);
  CmosWrite(kRegMinutes, cmos.Minute);
  CmosWrite(kRegHours, cmos.Hour);
  CmosWrite(kRegDay, cmos.Day);
  CmosWrite(kRegMonth, cmos.Month);
  CmosWrite(kRegYear, cmos.Year);
  CmosWrite(kRegCentury, cmos.Century);
  CmosWrite(kRegStatusB, static_cast<UINT8>(statusB & ~kSetBit));
  TimeZone = time->TimeZone;
  Daylight = time->Daylight;
  RestoreInterrupts(wereEnabled);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }

}  // namespace

extern "C" EFI_STATUS EFIAPI CmosRtcEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  // The services are in place before the protocol announces them to waiting drivers.
  LibRuntimeServices->GetTime = GetTime;
  LibRuntimeServices->SetTime = SetTime;
  LibRuntimeServices->GetWakeupTime = GetWakeupTime;
  LibRuntimeServices->SetWakeupTime = SetWakeupTime;
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = LibBootServices->InstallProtocolInterface(
      &handle, const_cast<EFI_GUID*>(&EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID), EFI_NATIVE_INTERFACE, nullptr);
  EFI_TIME now;
  // A trial read for the log only: an unreadable clock does not fail the driver, whose result is
  // that of the protocol installation.
  const EFI_STATUS read = GetTime(&now, nullptr);
  if (EFI_ERROR(read)) {
    DebugPrint(DEBUG_INFO, "q35 RTC: CMOS clock unreadable (%r): %r\n", read, status);
  } else {
    DebugPrint(DEBUG_INFO, "q35 RTC: CMOS clock reads %04u-%02u-%02u %02u:%02u:%02u: %r\n", now.Year, now.Month,
               now.Day, now.Hour, now.Minute, now.Second, status);
  }
  return status;
}
