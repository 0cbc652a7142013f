#include "platform/common/HostLink.h"

#include "pi/Hob.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "uefi/Guids.h"

namespace {

// Set at entry; the image's own pointer to the published hand-off list,
// which the debug output follows.
VOID* PublishedHobList = nullptr;
HOST_SERVICES_PROTOCOL* Services = nullptr;

}  // namespace

VOID* FindConfigurationTable(const EFI_GUID& guid) {
  if (LibSystemTable == nullptr) return nullptr;
  for (UINTN i = 0; i < LibSystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = LibSystemTable->ConfigurationTable[i];
    if (GuidEqual(entry.VendorGuid, guid)) return entry.VendorTable;
  }
  return nullptr;
}

const VOID* FindPublishedGuidHob(const EFI_GUID& guid, UINTN* size) {
  // The list comes from the previous phase; a HOB shorter than its header
  // ends the walk rather than loop.
  for (auto* hob = static_cast<const UINT8*>(PublishedHobList); hob != nullptr;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto* guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (GuidEqual(guidHob->Name, guid)) {
        if (size != nullptr) *size = header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
        return guidHob + 1;
      }
    }
    hob += header->HobLength;
  }
  return nullptr;
}

void StandInStartup(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  LibrarySetGlobals(imageHandle, systemTable);
  PublishedHobList = FindConfigurationTable(EFI_HOB_LIST_GUID);
#if defined(FW_FIRMWARE_BUILD)
  // A host test links the stand-in into the foundation's own process,
  // where the debug output already follows the foundation's list.
  DebugOutputUseHobList(&PublishedHobList);
#endif
  Services = nullptr;
  UINTN size = 0;
  const VOID* data = FindPublishedGuidHob(HostServicesHobGuid, &size);
  if (data == nullptr || size < sizeof(UINT64)) return;
  UINT64 address = 0;
  __builtin_memcpy(&address, data, sizeof(address));
  auto* table = reinterpret_cast<HOST_SERVICES_PROTOCOL*>(address);
  if (table != nullptr && table->Revision >= kHostServicesRevision) Services = table;
}

HOST_SERVICES_PROTOCOL* HostServices() { return Services; }
