// The q35 status-code runtime protocol: a line per reported code on the
// serial console (platform/statuscode/StatusCodeText.h). While the console
// is there its SerialLineProtocol writes the line whole on a line of its
// own; before it, and after ExitBootServices, the line goes to the debug
// output at TPL_HIGH_LEVEL (one write, nothing can cut into it).
#include "pi/StatusCode.h"
#include "platform/SerialLine.h"
#include "platform/common/RuntimeDriver.h"
#include "platform/common/StandIn.h"
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/statuscode/StatusCodeText.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "uefi/Guids.h"

namespace {

// Set by the console's arrival (TPL_CALLBACK); never used at runtime.
SerialLineProtocol* ConsoleLine = nullptr;
EFI_EVENT ConsoleArrival = nullptr;
VOID* ConsoleRegistration = nullptr;

VOID EFIAPI OnConsole(EFI_EVENT, VOID*) {
  VOID* found = nullptr;
  if (!EFI_ERROR(LibBootServices->LocateProtocol(const_cast<EFI_GUID*>(&SerialLineProtocolGuid), nullptr, &found))) {
    ConsoleLine = static_cast<SerialLineProtocol*>(found);
  }
}

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                   const EFI_GUID*, EFI_STATUS_CODE_DATA* data) {
  CHAR8 line[kStatusCodeLineBytes];
  FormatStatusCode(line, sizeof(line) - 1, type, value, instance, data);
  if (!AtRuntime() && ConsoleLine != nullptr) return ConsoleLine->WriteLine(ConsoleLine, line);
  UINTN length = 0;
  while (line[length] != 0) ++length;
  line[length] = '\n';
  line[length + 1] = 0;
  ScopedTpl guard(TPL_HIGH_LEVEL);
  (void)DebugWrite(line);
  return EFI_SUCCESS;
}

EFI_STATUS_CODE_PROTOCOL StatusCode = {&ReportStatusCode};

}  // namespace

extern "C" EFI_STATUS EFIAPI SerialStatusCodeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  ConsoleLine = nullptr;
  EFI_STATUS status = TrackRuntimeTransitions(nullptr);
  if (!EFI_ERROR(status)) {
    status = LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnConsole, nullptr, &ConsoleArrival);
  }
  if (!EFI_ERROR(status)) {
    status = LibBootServices->RegisterProtocolNotify(const_cast<EFI_GUID*>(&SerialLineProtocolGuid), ConsoleArrival,
                                                     &ConsoleRegistration);
  }
  OnConsole(nullptr, nullptr);  // the console may have come first
  if (!EFI_ERROR(status)) {
    EFI_HANDLE handle = nullptr;
    EFI_GUID guid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
    status = LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &StatusCode);
  }
  DebugPrint(DEBUG_INFO, "q35 status codes: a line each on the serial console at 0x3F8: %r\n", status);
  return status;
}
