// The status-code runtime protocol: every code goes to the debug log with
// its type, severity and, where known, its name; the dispatcher's driver
// start codes also build the boot timeline (BootTimeline.h).
#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "platform/statuscode/BootTimeline.h"
#include "platform/statuscode/StatusCodeText.h"
#include "pi/StatusCode.h"
#include "support/Debug.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT32 kTimelineCapacity = 128;
// Changed at TPL_HIGH_LEVEL: status codes come from any level.
BootTimelineEntry Entries[kTimelineCapacity] = {};
BootTimelineProtocol Timeline = {0, kTimelineCapacity, Entries};

UINT64 Now() {
  HOST_SERVICES_PROTOCOL* host = HostServices();
  return host != nullptr ? host->MonotonicNanoseconds() : 0;
}

// The newest entry of `image` still running (entry points may start other
// images), or NULL.
BootTimelineEntry* OpenEntryOf(EFI_HANDLE image) {
  for (UINT32 i = Timeline.Count < kTimelineCapacity ? Timeline.Count : kTimelineCapacity; i-- > 0;) {
    if (Entries[i].Image == image && Entries[i].EndNanoseconds == 0) return &Entries[i];
  }
  return nullptr;
}

void Record(EFI_STATUS_CODE_VALUE value, const EFI_STATUS_CODE_DATA* data) {
  EFI_HANDLE image = StatusCodeImage(data);
  if (image == nullptr) return;
  const UINT64 now = Now();
  if (value == kDriverStartBegin) {
    // The dispatcher and StartImage both announce the same start.
    if (OpenEntryOf(image) != nullptr) return;
    const EFI_GUID file = ImageFileName(image);
    ScopedTpl guard(TPL_HIGH_LEVEL);
    if (Timeline.Count < kTimelineCapacity) Entries[Timeline.Count] = {image, file, now, 0};
    ++Timeline.Count;
    return;
  }
  ScopedTpl guard(TPL_HIGH_LEVEL);
  if (BootTimelineEntry* entry = OpenEntryOf(image)) entry->EndNanoseconds = now != 0 ? now : 1;
}

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                   const EFI_GUID*, EFI_STATUS_CODE_DATA* data) {
  if ((type & EFI_STATUS_CODE_TYPE_MASK) == EFI_PROGRESS_CODE &&
      (value == kDriverStartBegin || value == kDriverStartEnd)) {
    Record(value, data);
  }
  CHAR8 line[kStatusCodeLineBytes];
  FormatStatusCode(line, sizeof(line), type, value, instance, data);
  DebugPrint(StatusCodeIsError(type) ? DEBUG_ERROR : DEBUG_INFO, "%a\n", line);
  return EFI_SUCCESS;
}

EFI_STATUS_CODE_PROTOCOL StatusCode = {&ReportStatusCode};

}  // namespace

extern "C" EFI_STATUS EFIAPI StatusCodesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  Timeline.Count = 0;
  EFI_HANDLE handle = nullptr;
  EFI_GUID statusCode = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  EFI_GUID timeline = BootTimelineProtocolGuid;
  return LibBootServices->InstallMultipleProtocolInterfaces(&handle, &statusCode, &StatusCode, &timeline, &Timeline,
                                                            nullptr);
}
