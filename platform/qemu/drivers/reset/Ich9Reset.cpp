// The q35 reset driver (a runtime driver): ResetSystem through the ICH9
// reset control register at port 0xCF9 (cold and warm resets) and the ACPI
// PM1 control register of the I/O block the pre-DXE phase placed at 0x1800
// (power off), then the presence-only EFI_RESET_ARCH_PROTOCOL. Being the
// machine's first runtime driver, it also names the firmware in the system
// table: the text lies in its image, which stays in runtime memory.
#include "platform/qemu/drivers/DriverStart.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT16 kResetControl = 0xCF9;
constexpr UINT8 kSystemReset = 0x02;  // SRST: the reset is a system reset
constexpr UINT8 kResetCpu = 0x04;     // RST_CPU: the 0 -> 1 edge resets
constexpr UINT8 kFullReset = 0x08;    // FULL_RST: power cycle (cold)
constexpr UINT16 kPm1Control = 0x1804;
// Sleep enable with the sleep type of QEMU's own ACPI tables for S5 (0).
constexpr UINT16 kSleepEnable = 1u << 13;
constexpr UINT16 kSleepTypeS5 = 0u << 10;

// Written into the system table; the operating system reads it.
CHAR16 FirmwareVendor[] = u"DXE foundation (QEMU q35)";
constexpr UINT32 kFirmwareRevision = 0x00010000;

VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS, UINTN, VOID*) {
  DisableInterrupts();
  if (type == EfiResetShutdown) {
    IoWrite16(kPm1Control, kSleepTypeS5 | kSleepEnable);
  } else {
    // Cold (and platform-specific) resets power-cycle; warm resets do not.
    const UINT8 kind = type == EfiResetWarm ? kSystemReset : static_cast<UINT8>(kSystemReset | kFullReset);
    IoWrite8(kResetControl, kind);
    IoWrite8(kResetControl, static_cast<UINT8>(kind | kResetCpu));
  }
  CpuDeadLoop();  // the machine goes away under this loop
}

}  // namespace

extern "C" EFI_STATUS EFIAPI Ich9ResetEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  LibRuntimeServices->ResetSystem = ResetSystem;
  if (systemTable->FirmwareVendor == nullptr) {
    systemTable->FirmwareVendor = FirmwareVendor;
    systemTable->FirmwareRevision = kFirmwareRevision;
  }
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = LibBootServices->InstallProtocolInterface(
      &handle, const_cast<EFI_GUID*>(&EFI_RESET_ARCH_PROTOCOL_GUID), EFI_NATIVE_INTERFACE, nullptr);
  DebugPrint(DEBUG_INFO, "q35 reset: port 0x%x, power off through 0x%x: %r\n", kResetControl, kPm1Control, status);
  return status;
}
