// The reset architectural protocol: ResetSystem. On the emulator a reset
// ends the run, naming the reset type, the status and the reason text the
// caller passed; the exit status is 0 unless the caller reported an error
// (a watchdog expiry resets with EFI_TIMEOUT). Elsewhere the chipset's
// reset control register (port 0xCF9) resets the machine.
#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "platform/common/TableCrc.h"
#include "support/Cpu.h"
#include "support/Print.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT16 kResetControlPort = 0xCF9;

const char* TypeName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold: return "cold reset";
    case EfiResetWarm: return "warm reset";
    case EfiResetShutdown: return "shutdown";
    case EfiResetPlatformSpecific: return "platform-specific reset";
  }
  return "reset of an unknown type";
}

// The reset data starts with a NUL-terminated UCS-2 reason, when present.
void ReasonText(UINTN dataSize, const VOID* data, char* out, UINTN room) {
  out[0] = 0;
  if (data == nullptr || dataSize < sizeof(CHAR16)) return;
  const auto* text = static_cast<const CHAR16*>(data);
  UINTN i = 0;
  for (; i < dataSize / sizeof(CHAR16) && i + 1 < room && text[i] != 0; ++i) {
    out[i] = text[i] >= 0x20 && text[i] < 0x7F ? static_cast<char>(text[i]) : '?';
  }
  out[i] = 0;
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, VOID* data) {
  if (HOST_SERVICES_PROTOCOL* host = HostServices()) {
    char reason[128];
    ReasonText(dataSize, data, reason, sizeof(reason));
    char message[256];
    PrintToBuffer(message, sizeof(message), 0, reason[0] != 0 ? "%a (%r): %a" : "%a (%r)", TypeName(type), status,
                  reason);
    host->Exit(EFI_ERROR(status) ? 1 : 0, message);
  }
  // Full reset (0x0E) or, for a warm reset, a hard one without power cycle.
  IoWrite8(kResetControlPort, type == EfiResetWarm ? 0x06 : 0x0E);
  for (;;) CpuDeadLoop();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ResetArchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  systemTable->RuntimeServices->ResetSystem = &ResetSystem;
  RefreshTableCrc(&systemTable->RuntimeServices->Hdr);
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_RESET_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, nullptr);
}
