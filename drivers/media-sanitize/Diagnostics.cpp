// The driver's state on the debug output, and its consistency check (tests
// call it after each step; NULL when sound, else the first fault found).
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/ProgressState.h"
#include "support/Debug.h"

namespace sanitize {

// Prints the driver's shared state and tests it for contradictions, reading the globals Driver and
// Progress without changing them. Both functions walk the same two lists, the formset nodes and
// the platform's device records, and skip a list that is not there yet. The check returns at the
// first broken rule, so the rules after it stay untested until that one holds.
void DumpSanitizeState() {
  DebugPrint(DEBUG_INFO, "media-sanitize: hii %p, driver handle %p, shown slot %d record %p\n", Driver.HiiHandle,
             Driver.DriverHandle, Driver.ShownIndex, Driver.ShownRecord);
  // ResetDriverGlobals zeroes the list head, which is then not even a valid empty list, so the
  // flag must be tested before the walk.
  if (Driver.ConfigAccessListReady) {
    for (ListEntry* link : ListRange{&Driver.ConfigAccessList}) {
      auto* node = LIST_RECORD(link, ConfigAccessNode, Link);
      DebugPrint(DEBUG_INFO, "  formset %g: access %p on %p, hii %p\n", &node->FormsetGuid, node->ConfigAccess,
                 node->DriverHandle, node->HiiHandle);
    }
  }
  if (Driver.DeviceList != nullptr) {
    UINTN n = 0;
    for (ListEntry* link : ListRange{&Driver.DeviceList->DeviceList}) {
      auto* record = LIST_RECORD(link, SanitizeDeviceRecord, Link);
      DebugPrint(DEBUG_INFO, "  device %d: handle %p, name string %d, method %d, command %d\n", static_cast<INT32>(n++),
                 record->Handle, record->NameStringId, record->MethodType, record->CommandType);
    }
  }
  DebugPrint(DEBUG_INFO, "  operation %d, window %lx, timer %p\n", Progress.Kind, static_cast<UINT64>(Progress.WindowHandle),
             Driver.ProgressTimer);
}

const char* CheckSanitizeInvariants() {
  // Start copies this handle from FormsetTable as its last step; after a bare reset both are null
  // and the rule still holds.
  if (Driver.HiiHandle != FormsetTable[0].HiiHandle) return "the driver's HII handle is not the formset's";
  if (Driver.ShownIndex >= kMaxDevices) return "the shown slot lies outside the record's 32 slots";
  if (Driver.ConfigAccessListReady) {
    for (ListEntry* link : ListRange{&Driver.ConfigAccessList}) {
      if (link->Forward->Back != link || link->Back->Forward != link) return "a configuration-access link is broken";
      auto* node = LIST_RECORD(link, ConfigAccessNode, Link);
      if (node->ConfigAccess == nullptr || node->DriverHandle == nullptr) return "a formset node lacks its access";
      if (node->ConfigAccess->ExtractConfig == nullptr || node->ConfigAccess->RouteConfig == nullptr ||
          node->ConfigAccess->Callback == nullptr) {
        return "a registered configuration access has an empty member";
      }
    }
  }
  // Showing no device is valid. The record is matched by address and never dereferenced, so a
  // pointer that has left the list is reported without being read.
  if (Driver.ShownRecord != nullptr) {
    if (Driver.DeviceList == nullptr) return "a device is shown without a device list";
    bool listed = false;
    for (ListEntry* link : ListRange{&Driver.DeviceList->DeviceList}) {
      listed = listed || LIST_RECORD(link, SanitizeDeviceRecord, Link) == Driver.ShownRecord;
    }
    if (!listed) return "the shown device is not in the device list";
  }
  // Between operations no window stays open and no timer is armed.
  if (Driver.ProgressTimer != nullptr) return "the progress timer outlives its operation";
  if (Progress.WindowHandle != 0) return "a progress window was left open";
  return nullptr;
}

}  // namespace sanitize
