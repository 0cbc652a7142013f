// A test driver for the q35 machine: writes a line through the system
// table's ConOut, asks for a key and echoes what ConIn read (the boot test
// types it on the serial line), then installs QemuConsoleProbeDoneGuid.
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/qemu/probes/Probes.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "uefi/protocol/SimpleTextIn.h"
#include "uefi/protocol/SimpleTextOut.h"

extern "C" EFI_STATUS EFIAPI ConsoleProbeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  if (systemTable->ConOut == nullptr || systemTable->ConIn == nullptr) return EFI_NOT_READY;
  systemTable->ConOut->OutputString(systemTable->ConOut, const_cast<CHAR16*>(u"console probe: ConOut says hello \u2500\u2502\r\n"));
  DebugPrint(DEBUG_INFO, "console probe: press a key\n");
  EFI_INPUT_KEY key = {};
  UINTN index = 0;
  // WaitForEvent needs TPL_APPLICATION; a driver's entry may run above it.
  if (EFI_ERROR(LibBootServices->WaitForEvent(1, &systemTable->ConIn->WaitForKey, &index))) {
    while (systemTable->ConIn->ReadKeyStroke(systemTable->ConIn, &key) == EFI_NOT_READY) CpuPause();
  } else {
    (void)systemTable->ConIn->ReadKeyStroke(systemTable->ConIn, &key);
  }
  DebugPrint(DEBUG_INFO, "console probe: ConIn read scan 0x%x, character 0x%x\n", key.ScanCode, key.UnicodeChar);
  EFI_HANDLE handle = nullptr;
  return LibBootServices->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&QemuConsoleProbeDoneGuid),
                                                   EFI_NATIVE_INTERFACE, nullptr);
}
