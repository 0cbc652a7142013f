// EFI_HII_DATABASE_PROTOCOL over package lists kept whole in pool.
#include "platform/common/WideText.h"
#include "platform/hii/HiiRecords.h"
#include "platform/hii/HiiServices.h"
#include "platform/hii/StringTable.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/hii/Ifr.h"

// Guarded by TPL_NOTIFY (ScopedTpl); emptied by StartHiiServices.
ListEntry PackageLists = {nullptr, nullptr};
// Registrations are added at the tail, so NotifyPackage calls the functions in the order they were
// registered.
ListEntry HiiNotifies = {nullptr, nullptr};

namespace {

// Walks the opcodes behind the 4-byte package header by their lengths alone; what they mean or how
// they nest is not looked at. A 12-byte package with opcodes of 5 and 3 bytes moves from 4 to 9 to
// 12 and passes; had the second claimed 4 bytes, it would end at 13 and fail. A package with no
// opcodes passes.
bool FormsPackageIsValid(const UINT8* package) {
  UINT32 length = HiiPackageLength(package);
  for (UINT32 at = 4; at < length;) {
    // Both header bytes must lie inside the package before the opcode's length is read. A length
    // below 2 is refused because it could not cover that header, and a length of 0 would keep the
    // loop in place for good.
    if (at + 2 > length) return false;
    UINT8 opLength = IfrOpLength(package + at);
    if (opLength < 2 || at + opLength > length) return false;
    at += opLength;
  }
  return true;
}

// Call this with the list guarded, and keep the guard until the new record is linked, or the
// answer may be out of date.
bool ListHasGuid(const EFI_GUID& guid) {
  for (ListEntry* link : ListRange{&PackageLists}) {
    auto* record = LIST_RECORD(link, PackageListRecord, Link);
    if (GuidEqual(reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(record->Data)->PackageListGuid, guid)) return true;
  }
  return false;
}

bool PackageMatches(const UINT8* package, UINT8 type, const EFI_GUID* guid) {
  if (type == EFI_HII_PACKAGE_TYPE_ALL) return true;
  if (HiiPackageType(package) != type) return false;
  if (type != EFI_HII_PACKAGE_TYPE_GUID) return true;
  // A GUID package holds its GUID right after the 4-byte header, so it needs at least 4 + 16 = 20
  // bytes. Without a GUID to compare, no GUID package matches.
  return guid != nullptr && HiiPackageLength(package) >= 20 &&
         CompareMemory(package + 4, guid, sizeof(EFI_GUID)) == 0;
}

void NotifyAll(const UINT8* list, EFI_HII_HANDLE handle, EFI_HII_DATABASE_NOTIFY_TYPE type) {
  ForEachPackage(list, [&](const UINT8* package) {
    NotifyPackage(package, handle, type);
    return true;
  });
}

// Stores a private copy of a validated list, so the caller keeps ownership of its own buffer. The
// handle given back is the address of the record, which FindPackageList later looks for among the
// linked records.
EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER* packageList,
                                 EFI_HANDLE driverHandle, EFI_HII_HANDLE* handle) {
  if (packageList == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 size = ValidatePackageList(packageList, packageList->PackageLength);
  if (size == 0) return EFI_INVALID_PARAMETER;
  auto* record = static_cast<PackageListRecord*>(AllocateZeroedPool(EfiBootServicesData, sizeof(PackageListRecord)));
  auto* data = static_cast<UINT8*>(AllocateBootData(size));
  if (record == nullptr || data == nullptr) {
    FreeLibPool(record);
    FreeLibPool(data);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMemory(data, packageList, size);
  // A list whose lengths ended without an end package gets one.
  reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(data)->PackageLength = size;
  // The last 4 bytes of the copy must be an end package, because UpdatePackageList steps over
  // exactly those bytes when it announces new packages. ValidatePackageList asks for the same
  // ending.
  if (HiiPackageType(data + size - 4) != EFI_HII_PACKAGE_END || HiiPackageLength(data + size - 4) != 4) {
    FreeLibPool(record);
    FreeLibPool(data);
    return EFI_INVALID_PARAMETER;
  }
  record->Signature = kPackageListSignature;
  record->DriverHandle = driverHandle;
  record->Data = data;
  record->Size = size;
  {
    // The search for a duplicate and the insertion share one guard, so that no other list with
    // this GUID can be linked between them. Memory was allocated beforehand, which keeps the
    // guarded part short.
    ScopedTpl guard;
    if (ListHasGuid(packageList->PackageListGuid)) {
      record->Signature = 0;
      FreeLibPool(record);
      FreeLibPool(data);
      return EFI_INVALID_PARAMETER;
    }
    InsertTailList(&PackageLists, &record->Link);
  }
  *handle = record;
  // Sent only after the record is linked and the handle stored, so a notified function can already
  // look the list up by its handle.
  NotifyAll(record->Data, record, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle) {
  PackageListRecord* record = FindPackageList(handle);
  if (record == nullptr) return EFI_NOT_FOUND;
  // Sent while the record is still linked and its data still allocated, since the functions
  // receive pointers into that data and may look up the handle.
  NotifyAll(record->Data, record, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  {
    ScopedTpl guard;
    RemoveEntryList(&record->Link, true);
    // Clearing the signature marks the record as dead before its memory goes back to the pool;
    // FindPackageList accepts only records with the signature set.
    record->Signature = 0;
  }
  FreeLibPool(record->Data);
  FreeLibPool(record);
  return EFI_SUCCESS;
}

// Packages of a type present in the new list replace every package of that
// type in the stored one (GUID packages: those with the same GUID); other
// stored packages stay, new packages follow them.
EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle,
                                    const EFI_HII_PACKAGE_LIST_HEADER* packageList) {
  if (packageList == nullptr) return EFI_INVALID_PARAMETER;
  PackageListRecord* record = FindPackageList(handle);
  if (record == nullptr) return EFI_NOT_FOUND;
  UINT32 newSize = ValidatePackageList(packageList, packageList->PackageLength);
  if (newSize == 0) return EFI_INVALID_PARAMETER;
  const auto* incoming = reinterpret_cast<const UINT8*>(packageList);
  // Tells whether any incoming package takes the place of a stored one. The walk stops at the
  // first hit, so hit keeps that result: for a stored strings package and incoming forms and
  // strings, it is false, then true. GUID packages must agree in their GUID as well as their type.
  auto replaced = [&](const UINT8* stored) {
    bool hit = false;
    ForEachPackage(incoming, [&](const UINT8* p) {
      UINT8 type = HiiPackageType(p);
      hit = HiiPackageType(stored) == type &&
            (type != EFI_HII_PACKAGE_TYPE_GUID ||
             (HiiPackageLength(p) >= 20 && PackageMatches(stored, type, reinterpret_cast<const EFI_GUID*>(p + 4))));
      return !hit;
    });
    return hit;
  };
  // The size is added up first so that one allocation holds the result: the list header, the kept
  // packages, the incoming ones and 4 bytes for the end package written last.
  UINTN total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4;
  ForEachPackage(record->Data, [&](const UINT8* p) {
    if (!replaced(p)) total += HiiPackageLength(p);
    return true;
  });
  ForEachPackage(incoming, [&](const UINT8* p) {
    total += HiiPackageLength(p);
    return true;
  });
  // The list header keeps its length in 32 bits, so a larger total could not be recorded.
  if (total > 0xFFFFFFFFu) return EFI_OUT_OF_RESOURCES;
  auto* data = static_cast<UINT8*>(AllocateBootData(total));
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  // The header comes from the stored list, so the list keeps its GUID whatever GUID the incoming
  // one carries. The length copied with it is corrected by ReplacePackageListData.
  CopyMemory(data, record->Data, sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  UINT8* out = data + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  ForEachPackage(record->Data, [&](const UINT8* p) {
    if (replaced(p)) {
      // Removal is announced while the old data is still in place, so both the package pointer and
      // a lookup by handle show the list as it was.
      NotifyPackage(p, record, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
    } else {
      CopyMemory(out, p, HiiPackageLength(p));
      out += HiiPackageLength(p);
    }
    return true;
  });
  // Remembers where the added packages begin, for the announcements after the swap.
  UINT8* firstNew = out;
  ForEachPackage(incoming, [&](const UINT8* p) {
    CopyMemory(out, p, HiiPackageLength(p));
    out += HiiPackageLength(p);
    return true;
  });
  SetHiiPackageHeader(out, 4, EFI_HII_PACKAGE_END);
  out += 4;
  ReplacePackageListData(record, data, static_cast<UINT32>(out - data));
  // The additions are announced once the record holds the new data. With a 20-byte header, 100
  // bytes kept and 60 added, firstNew is at 120 and the size is 184, so the loop covers 120 up to
  // 180 and leaves out the end package.
  for (const UINT8* p = firstNew; p < record->Data + record->Size - 4; p += HiiPackageLength(p)) {
    NotifyPackage(p, record, EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  }
  return EFI_SUCCESS;
}

// Lengths are in bytes on the way in and out. Every match is counted but only those that fit are
// stored: with 8-byte handles, a 16-byte buffer and three matches, two handles are written, the
// length becomes 24 and the result is EFI_BUFFER_TOO_SMALL. With no match the length is left as it
// was.
EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL*, UINT8 packageType, const EFI_GUID* packageGuid,
                                   UINTN* handleBufferLength, EFI_HII_HANDLE* handle) {
  if (handleBufferLength == nullptr) return EFI_INVALID_PARAMETER;
  if (*handleBufferLength > 0 && handle == nullptr) return EFI_INVALID_PARAMETER;
  // A GUID must be given for the GUID package type and for no other; either one without the other
  // is refused.
  if ((packageType == EFI_HII_PACKAGE_TYPE_GUID) != (packageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  UINTN count = 0;
  UINTN capacity = *handleBufferLength / sizeof(EFI_HII_HANDLE);
  for (ListEntry* link : ListRange{&PackageLists}) {
    auto* record = LIST_RECORD(link, PackageListRecord, Link);
    // A request for all types matches each list whatever it contains; otherwise one matching
    // package is enough, and the walk ends there.
    bool match = packageType == EFI_HII_PACKAGE_TYPE_ALL;
    ForEachPackage(record->Data, [&](const UINT8* p) {
      match = match || PackageMatches(p, packageType, packageGuid);
      return !match;
    });
    if (!match) continue;
    if (count < capacity) handle[count] = record;
    ++count;
  }
  if (count == 0) return EFI_NOT_FOUND;
  bool fits = count <= capacity;
  *handleBufferLength = count * sizeof(EFI_HII_HANDLE);
  return fits ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

// A null handle exports all lists one after another, and any other handle just its own list. The
// first pass adds up the sizes, so a buffer that is too small is left untouched, no function is
// notified, and the caller learns the size needed.
EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE handle, UINTN* bufferSize,
                                     EFI_HII_PACKAGE_LIST_HEADER* buffer) {
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*bufferSize > 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  PackageListRecord* only = nullptr;
  if (handle != nullptr) {
    only = FindPackageList(handle);
    if (only == nullptr) return EFI_NOT_FOUND;
  }
  UINTN needed = 0;
  for (ListEntry* link : ListRange{&PackageLists}) {
    auto* record = LIST_RECORD(link, PackageListRecord, Link);
    if (only == nullptr || record == only) needed += record->Size;
  }
  if (needed > *bufferSize) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* out = reinterpret_cast<UINT8*>(buffer);
  for (ListEntry* link : ListRange{&PackageLists}) {
    auto* record = LIST_RECORD(link, PackageListRecord, Link);
    if (only != nullptr && record != only) continue;
    NotifyAll(record->Data, record, EFI_HII_DATABASE_NOTIFY_EXPORT_PACK);
    CopyMemory(out, record->Data, record->Size);
    out += record->Size;
  }
  *bufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL*, UINT8 packageType,
                                        const EFI_GUID* packageGuid, EFI_HII_DATABASE_NOTIFY function,
                                        EFI_HII_DATABASE_NOTIFY_TYPE notifyType, EFI_HANDLE* notifyHandle) {
  if (function == nullptr || notifyHandle == nullptr) return EFI_INVALID_PARAMETER;
  if ((packageType == EFI_HII_PACKAGE_TYPE_GUID) != (packageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  auto* record = static_cast<HiiNotifyRecord*>(AllocateZeroedPool(EfiBootServicesData, sizeof(HiiNotifyRecord)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  record->Signature = kHiiNotifySignature;
  record->PackageType = packageType;
  // The GUID is copied into the record, so the caller's need not outlive this call. It stays zero
  // for other package types, and NotifyPackage does not use it for them.
  if (packageGuid != nullptr) record->PackageGuid = *packageGuid;
  record->Function = function;
  record->NotifyType = notifyType;
  {
    ScopedTpl guard;
    InsertTailList(&HiiNotifies, &record->Link);
  }
  *notifyHandle = record;
  return EFI_SUCCESS;
}

// The handle is only compared with the addresses of linked records, so one that is unknown or
// already unregistered gives EFI_NOT_FOUND without being read. The walk returns right after the
// removal because the link it stands on has been freed.
EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL*, EFI_HANDLE notificationHandle) {
  ScopedTpl guard;
  for (ListEntry* link : ListRange{&HiiNotifies}) {
    auto* record = LIST_RECORD(link, HiiNotifyRecord, Link);
    if (record != notificationHandle) continue;
    RemoveEntryList(&record->Link, true);
    record->Signature = 0;
    FreeLibPool(record);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// This machine has no keyboard layout packages to offer.
EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL*, UINT16* length, EFI_GUID*) {
  // The length is required although nothing is written to it.
  if (length == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*, UINT16* length,
                                    EFI_HII_KEYBOARD_LAYOUT*) {
  if (length == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID* guid) {
  return guid == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE packageListHandle,
                                       EFI_HANDLE* driverHandle) {
  if (driverHandle == nullptr) return EFI_INVALID_PARAMETER;
  PackageListRecord* record = FindPackageList(packageListHandle);
  // An unknown handle is an invalid parameter here, while removal, update and export answer
  // EFI_NOT_FOUND.
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  *driverHandle = record->DriverHandle;
  return EFI_SUCCESS;
}

}  // namespace

// The initializer is positional, so the order must follow the protocol's members.
EFI_HII_DATABASE_PROTOCOL HiiDatabaseInstance = {
    NewPackageList,      RemovePackageList,     UpdatePackageList,       ListPackageLists,
    ExportPackageLists,  RegisterPackageNotify, UnregisterPackageNotify, FindKeyboardLayouts,
    GetKeyboardLayout,   SetKeyboardLayout,     GetPackageListHandle,
};

PackageListRecord* FindPackageList(EFI_HII_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  for (ListEntry* link : ListRange{&PackageLists}) {
    auto* record = LIST_RECORD(link, PackageListRecord, Link);
    // The address is compared before the signature is read, so a handle that is not in the list is
    // never dereferenced.
    if (record == handle) return record->Signature == kPackageListSignature ? record : nullptr;
  }
  return nullptr;
}

// The result points into the record's own data. It is good only until the list is updated or
// removed, because both free that block.
const EFI_HII_PACKAGE_LIST_HEADER* HiiPackageListOf(EFI_HII_HANDLE handle) {
  PackageListRecord* record = FindPackageList(handle);
  return record ? reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(record->Data) : nullptr;
}

// Returns the list's length when its packages fill it exactly and an end package closes it,
// otherwise 0. A 54-byte list with one 30-byte package moves from 20 to 50, finds the end package
// there, and 50 + 4 = 54 is returned. A stated length shorter than the list header never enters
// the loop and gives 0.
UINT32 ValidatePackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, UINTN available) {
  if (available < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || list->PackageLength > available) return 0;
  const auto* bytes = reinterpret_cast<const UINT8*>(list);
  UINT32 total = list->PackageLength;
  for (UINT32 at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= total;) {
    const UINT8* package = bytes + at;
    UINT32 length = HiiPackageLength(package);
    // The loop condition keeps at below total, so the subtraction cannot wrap. A length under 4
    // would not cover the package's own header and could stop the walk from advancing.
    if (length < 4 || length > total - at) return 0;
    UINT8 type = HiiPackageType(package);
    // The end package must close the list exactly where its header says.
    if (type == EFI_HII_PACKAGE_END) return length == 4 && at + 4 == total ? total : 0;
    if (type == EFI_HII_PACKAGE_STRINGS && !StringPackageIsValid(package)) return 0;
    if (type == EFI_HII_PACKAGE_FORMS && !FormsPackageIsValid(package)) return 0;
    at += length;
  }
  return 0;  // no end package within the stated length
}

// Takes ownership of data, which must be a pool block of at least size bytes starting with a list
// header, and frees the block it replaces. Pointers into the old data are invalid afterwards.
void ReplacePackageListData(PackageListRecord* record, UINT8* data, UINT32 size) {
  reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(data)->PackageLength = size;
  UINT8* old;
  {
    // Data and size change under one guard, so that other code does not see the new block with the
    // old size. The old block is freed only after the record has stopped pointing to it.
    ScopedTpl guard;
    old = record->Data;
    record->Data = data;
    record->Size = size;
  }
  FreeLibPool(old);
}

void NotifyPackage(const UINT8* package, EFI_HII_HANDLE handle, EFI_HII_DATABASE_NOTIFY_TYPE type) {
  UINT8 packageType = HiiPackageType(package);
  for (ListEntry* link : ListRange{&HiiNotifies}) {
    auto* notify = LIST_RECORD(link, HiiNotifyRecord, Link);
    // NotifyType is a mask: a function registered for NEW_PACK and ADD_PACK together is called for
    // either and skipped for the rest.
    if ((notify->NotifyType & type) == 0) continue;
    bool guidPackage = notify->PackageType == EFI_HII_PACKAGE_TYPE_GUID;
    if (!PackageMatches(package, notify->PackageType, guidPackage ? &notify->PackageGuid : nullptr)) continue;
    // The function receives the package's real type, even if it registered for all types. It
    // receives a GUID only if it registered for GUID packages, and null otherwise.
    const EFI_GUID* guid = guidPackage ? &notify->PackageGuid : nullptr;
    notify->Function(packageType, guid, reinterpret_cast<const EFI_HII_PACKAGE_HEADER*>(package), handle, type);
  }
}
