// Globals of the protocol handler database, its record memory, handle
// validation and the GUID and interface lookups every service shares.
#include "foundation/handles/Handles.h"
#include "foundation/memory/Gcd.h"
#include "foundation/start/Globals.h"
#include "support/MemoryOps.h"

// All guarded by ProtocolLock.
ListEntry Handles = {&Handles, &Handles};
ListEntry ProtocolGuidRecords = {&ProtocolGuidRecords, &ProtocolGuidRecords};
ListEntry HandleChanges = {&HandleChanges, &HandleChanges};
UINT64 HandleChangeCounter = 0;
UINTN LocateStampCounter = 0;
TplLock ProtocolLock = MakeTplLock(TPL_NOTIFY);
ProtocolGuidRecord** GuidIndex = nullptr;
UINTN GuidIndexMask = 0;
UINTN GuidIndexCount = 0;

void ResetProtocolDatabase() {
  InitializeList(&Handles);
  InitializeList(&ProtocolGuidRecords);
  InitializeList(&HandleChanges);
  // The table of an earlier boot is forgotten with its records.
  GuidIndex = nullptr;
  GuidIndexMask = 0;
  GuidIndexCount = 0;
  HandleChangeCounter = 0;
  LocateStampCounter = 0;
  ProtocolLock = MakeTplLock(TPL_NOTIFY);
}

// Records come from the pool service in the boot services table, like every
// other pool user of the foundation.
VOID* AllocateHandlePool(UINTN size) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, size, &buffer))) return nullptr;
  return buffer;
}

VOID* AllocateZeroHandlePool(UINTN size) {
  VOID* buffer = AllocateHandlePool(size);
  if (buffer != nullptr) ZeroMemory(buffer, size);
  return buffer;
}

void FreeHandlePool(VOID* buffer) {
  if (buffer != nullptr) (void)BootServices->FreePool(buffer);
}

namespace {
bool IsSystemMemory(EFI_GCD_MEMORY_TYPE type) {
  return type == EfiGcdMemoryTypeSystemMemory || type == EfiGcdMemoryTypeMoreReliable;
}
}  // namespace

EFI_STATUS CheckHandle(EFI_HANDLE handle) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(handle);
  EFI_PHYSICAL_ADDRESS last = address + sizeof(HandleRecord) - 1;
  if (last < address) return EFI_INVALID_PARAMETER;
  // Records come from pool, which is 8-byte aligned; an unaligned pointer
  // cannot be a handle and is refused before it is read.
  if ((address & 7) != 0) return EFI_INVALID_PARAMETER;
  // The first and the last byte must both be system memory: a record that
  // runs past the end of RAM is refused without being read.
  EFI_GCD_MEMORY_TYPE firstType, lastType;
  GcdMemoryTypesAt(address, last, firstType, lastType);
  if (!IsSystemMemory(firstType) || !IsSystemMemory(lastType)) return EFI_INVALID_PARAMETER;
  if (static_cast<HandleRecord*>(handle)->Signature != kHandleSignature) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

namespace {

UINTN GuidSlot(const EFI_GUID& guid) {
  return static_cast<UINTN>(GuidHash(guid)) & GuidIndexMask;
}

void IndexRecord(ProtocolGuidRecord* entry) {
  UINTN slot = GuidSlot(entry->ProtocolGuid);
  while (GuidIndex[slot] != nullptr) slot = (slot + 1) & GuidIndexMask;
  GuidIndex[slot] = entry;
  ++GuidIndexCount;
}

// Room for one more record; on a failed growth the index goes and lookups
// walk the list (records are never freed, so the list is always complete).
void GrowGuidIndexFor(UINTN records) {
  if (GuidIndex != nullptr && 2 * records <= GuidIndexMask + 1) return;
  UINTN slots = GuidIndex == nullptr ? 64 : 2 * (GuidIndexMask + 1);
  while (slots < 2 * records) slots *= 2;
  auto* table = static_cast<ProtocolGuidRecord**>(AllocateZeroHandlePool(slots * sizeof(ProtocolGuidRecord*)));
  if (GuidIndex != nullptr) FreeHandlePool(GuidIndex);
  GuidIndex = table;
  GuidIndexMask = table != nullptr ? slots - 1 : 0;
  GuidIndexCount = 0;
  if (table == nullptr) return;
  for (ListEntry* link : ListRange{&ProtocolGuidRecords}) IndexRecord(EntryOfLink(link));
}

ProtocolGuidRecord* FindGuidRecord(const EFI_GUID& protocol) {
  if (GuidIndex == nullptr) {
    for (ListEntry* link : ListRange{&ProtocolGuidRecords}) {
      ProtocolGuidRecord* entry = EntryOfLink(link);
      if (GuidEqual(entry->ProtocolGuid, protocol)) return entry;
    }
    return nullptr;
  }
  for (UINTN slot = GuidSlot(protocol); GuidIndex[slot] != nullptr; slot = (slot + 1) & GuidIndexMask) {
    if (GuidEqual(GuidIndex[slot]->ProtocolGuid, protocol)) return GuidIndex[slot];
  }
  return nullptr;
}

}  // namespace

void TouchHandle(HandleRecord* handle) {
  handle->ChangeKey = ++HandleChangeCounter;
  if (IsLinked(&handle->ChangeLink)) RemoveEntryList(&handle->ChangeLink);
  InsertTailList(&HandleChanges, &handle->ChangeLink);
}

ProtocolGuidRecord* LookupGuidRecord(const EFI_GUID& protocol, bool create) {
  if (ProtocolGuidRecord* entry = FindGuidRecord(protocol)) return entry;
  if (!create) return nullptr;
  auto* entry = static_cast<ProtocolGuidRecord*>(AllocateZeroHandlePool(sizeof(ProtocolGuidRecord)));
  if (entry == nullptr) return nullptr;
  entry->Signature = kProtocolEntrySignature;
  entry->ProtocolGuid = protocol;
  InitializeList(&entry->InterfaceList);
  InitializeList(&entry->NotifyList);
  InsertTailList(&ProtocolGuidRecords, &entry->EntryLink);
  UINTN records = GuidIndex != nullptr ? GuidIndexCount + 1 : 0;
  if (GuidIndex == nullptr) {
    for (ListEntry* link = ProtocolGuidRecords.Forward; link != &ProtocolGuidRecords; link = link->Forward) ++records;
  }
  GrowGuidIndexFor(records);
  // A table that grew indexed the new record with the others.
  if (GuidIndex != nullptr && GuidIndexCount < records) IndexRecord(entry);
  return entry;
}

ProtocolInterfaceRecord* LookupInterfaceRecord(HandleRecord* handle, const EFI_GUID& protocol, VOID* interface) {
  ProtocolGuidRecord* entry = LookupGuidRecord(protocol, false);
  if (entry == nullptr) return nullptr;
  for (ListEntry* link : ListRange{&handle->InterfaceList}) {
    ProtocolInterfaceRecord* record = InterfaceOnHandle(link);
    if (record->Entry == entry && record->Interface == interface) return record;
  }
  return nullptr;
}

ProtocolInterfaceRecord* FirstInterfaceRecord(EFI_HANDLE handle, const EFI_GUID& protocol) {
  if (EFI_ERROR(CheckHandle(handle))) return nullptr;
  auto* record = static_cast<HandleRecord*>(handle);
  for (ListEntry* link : ListRange{&record->InterfaceList}) {
    ProtocolInterfaceRecord* candidate = InterfaceOnHandle(link);
    if (GuidEqual(candidate->Entry->ProtocolGuid, protocol)) return candidate;
  }
  return nullptr;
}

ProtocolInterfaceRecord* UnlinkFromProtocol(HandleRecord* handle, const EFI_GUID& protocol, VOID* interface) {
  ProtocolInterfaceRecord* record = LookupInterfaceRecord(handle, protocol, interface);
  if (record == nullptr) return nullptr;
  // A registration whose cursor sits on this interface steps back, so the
  // interfaces after it are still handed out.
  for (ListEntry* link : ListRange{&record->Entry->NotifyList}) {
    ProtocolNotifyRecord* notify = NotifyOfLink(link);
    if (notify->Cursor == &record->OnProtocolLink) notify->Cursor = record->OnProtocolLink.Back;
  }
  RemoveEntryList(&record->OnProtocolLink);
  return record;
}
