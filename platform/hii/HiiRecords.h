// Private records of the HII database stand-in.
#pragma once

#include "platform/common/StandIn.h"
#include "support/List.h"
#include "uefi/protocol/HiiDatabase.h"

inline constexpr UINT32 kPackageListSignature = StandInSignature('h', 'i', 'i', 'l');
inline constexpr UINT32 kHiiNotifySignature = StandInSignature('h', 'i', 'i', 'n');

// One registered package list. The list is kept as one contiguous copy
// (header, packages, end package) so export is a copy and packages are read
// in place; edits build a new copy and swap it in.
struct PackageListRecord {
  UINT32 Signature;
  ListEntry Link;  // on PackageLists
  EFI_HANDLE DriverHandle;
  UINT8* Data;  // pool; the header's PackageLength equals Size
  UINT32 Size;
};

struct HiiNotifyRecord {
  UINT32 Signature;
  ListEntry Link;  // on HiiNotifies
  UINT8 PackageType;
  EFI_GUID PackageGuid;  // for EFI_HII_PACKAGE_TYPE_GUID only
  EFI_HII_DATABASE_NOTIFY Function;
  EFI_HII_DATABASE_NOTIFY_TYPE NotifyType;
};

// Both lists are changed only at TPL_NOTIFY (ScopedTpl).
extern ListEntry PackageLists;
extern ListEntry HiiNotifies;

// The record of a handle, checked by signature and membership; NULL when
// the handle is not a live package list.
PackageListRecord* FindPackageList(EFI_HII_HANDLE handle);

// Checks a package list as a whole: lengths add up, packages fit, string
// and forms packages are walkable. Returns the length to keep (through the
// end package), or 0 when the list is malformed.
UINT32 ValidatePackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, UINTN available);

// Replaces the stored list of `record` by `data` (pool, `size` bytes,
// already validated); the old copy is freed.
void ReplacePackageListData(PackageListRecord* record, UINT8* data, UINT32 size);

// Walks the packages of a stored list; stops at the end package.
template <typename Visitor>
void ForEachPackage(const UINT8* list, Visitor&& visit) {
  UINT32 total = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list)->PackageLength;
  for (UINT32 at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= total;) {
    const UINT8* package = list + at;
    if (HiiPackageType(package) == EFI_HII_PACKAGE_END) return;
    if (!visit(package)) return;
    at += HiiPackageLength(package);
  }
}

// Calls the notifications registered for `type` packages of `package`.
void NotifyPackage(const UINT8* package, EFI_HII_HANDLE handle, EFI_HII_DATABASE_NOTIFY_TYPE type);
