// The driver's globals and their reset at entry.
#include "drivers/media-sanitize/Driver.h"
#include "support/MemoryOps.h"

namespace sanitize {

DriverGlobals Driver = {};

// Extract and Route are filled with the generic members at registration.
EFI_HII_CONFIG_ACCESS_PROTOCOL SanitizeConfigAccess = {nullptr, nullptr, SanitizeCallback};

SanitizeFormsetRecord FormsetTable[1] = {{&kFormsetGuid, &SanitizeConfigAccess, kFormsetClass, nullptr}};

void ResetDriverGlobals() {
  ZeroMemory(&Driver, sizeof(Driver));
  SanitizeConfigAccess = {nullptr, nullptr, SanitizeCallback};
  FormsetTable[0] = {&kFormsetGuid, &SanitizeConfigAccess, kFormsetClass, nullptr};
}

}  // namespace sanitize
