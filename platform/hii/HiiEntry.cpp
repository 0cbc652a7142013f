// Start-up of the HII stand-in, its driver entry, dump and invariant check.
#include "platform/hii/HiiRecords.h"
#include "platform/hii/HiiServices.h"
#include "platform/hii/StringTable.h"
#include "support/Print.h"

EFI_STATUS StartHiiServices(EFI_HANDLE* handle) {
  // A fresh boot: whatever the lists held lived in the previous boot's memory.
  InitializeList(&PackageLists);
  InitializeList(&HiiNotifies);
  EFI_GUID database = EFI_HII_DATABASE_PROTOCOL_GUID;
  EFI_GUID strings = EFI_HII_STRING_PROTOCOL_GUID;
  EFI_GUID routing = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
  // Both lists are initialised before this call because the protocols can be called as soon as
  // they are installed. The final nullptr ends the variable argument list of GUID and interface
  // pairs. If one interface can't be installed, the firmware removes those already added, so the
  // error status needs no cleanup here.
  return LibBootServices->InstallMultipleProtocolInterfaces(handle, &database, &HiiDatabaseInstance, &strings,
                                                            &HiiStringInstance, &routing, &HiiConfigRoutingInstance,
                                                            nullptr);
}

extern "C" EFI_STATUS EFIAPI HiiServicesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  LibrarySetGlobals(imageHandle, systemTable);
  // A null handle makes the firmware create a new one for the protocols.
  EFI_HANDLE handle = nullptr;
  return StartHiiServices(&handle);
}

// One line buffer is reused for all output, so a sink that keeps text must copy it before
// returning.
void DumpHiiDatabase(HiiDumpSink sink, VOID* context) {
  CHAR8 line[160];
  for (ListEntry* link : ListRange{&PackageLists}) {
    auto* record = LIST_RECORD(link, PackageListRecord, Link);
    auto* header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(record->Data);
    PrintToBuffer(line, sizeof line, 0, "package list %p %g, %u bytes, driver handle %p", record,
                  &header->PackageListGuid, record->Size, record->DriverHandle);
    sink(line, context);
    ForEachPackage(record->Data, [&](const UINT8* p) {
      if (HiiPackageType(p) == EFI_HII_PACKAGE_STRINGS) {
        // The count is a UINTN but %u takes a 32-bit argument, hence the cast.
        PrintToBuffer(line, sizeof line, 0, "  strings %a: %u ids, %u bytes", StringPackageLanguage(p),
                      static_cast<UINT32>(StringPackageIdCount(p)), HiiPackageLength(p));
      } else {
        PrintToBuffer(line, sizeof line, 0, "  package type 0x%02x, %u bytes", HiiPackageType(p),
                      HiiPackageLength(p));
      }
      sink(line, context);
      return true;
    });
  }
}

// Returns a constant message for the first problem found, so the caller frees nothing. The
// signature is tested before Data is followed.
const CHAR8* CheckHiiDatabaseInvariants() {
  for (ListEntry* link : ListRange{&PackageLists}) {
    auto* record = LIST_RECORD(link, PackageListRecord, Link);
    if (record->Signature != kPackageListSignature) return "package list record with a bad signature";
    if (link->Forward->Back != link) return "package list links broken";
    auto* header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(record->Data);
    if (header->PackageLength != record->Size) return "stored list length differs from its header";
    // A malformed list yields 0 and bytes after the end package yield a smaller length, so
    // equality rules out both.
    if (ValidatePackageList(header, record->Size) != record->Size) return "stored package list is malformed";
  }
  for (ListEntry* link : ListRange{&HiiNotifies}) {
    if (LIST_RECORD(link, HiiNotifyRecord, Link)->Signature != kHiiNotifySignature) {
      return "notification record with a bad signature";
    }
  }
  return nullptr;
}
