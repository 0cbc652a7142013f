// UpdateFormAtLabels: exports the driver's package list, rewrites one form
// between its labels (FormRewrite.cpp) and hands the new list back to the
// HII database.
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/FormRewrite.h"
#include "support/MemoryLib.h"

namespace sanitize {

// Exports, rewrites and updates the package list using two pool buffers, which are freed on each
// way out once allocated. `start` must carry data, while `end` may be null and then goes into the
// request as a null pointer of length 0. The database changes only after RewritePackageList
// succeeds; if it refuses, the result is EFI_NOT_FOUND.
EFI_STATUS UpdateFormAtLabels(UINT16 formId, const IfrBuffer* start, const IfrBuffer* end) {
  EFI_HII_DATABASE_PROTOCOL* db = Driver.HiiDatabase;
  if (db == nullptr || Driver.HiiHandle == nullptr || start == nullptr || start->Data == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN size = 0;
  EFI_STATUS status = db->ExportPackageLists(db, Driver.HiiHandle, &size, nullptr);
  // A zero-sized probe that succeeds has nothing to export, so it is turned into EFI_NOT_FOUND
  // instead of a false success.
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  auto* old = static_cast<UINT8*>(AllocateBootData(size));
  if (old == nullptr) return EFI_OUT_OF_RESOURCES;
  status = db->ExportPackageLists(db, Driver.HiiHandle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(old));
  if (EFI_ERROR(status)) {
    FreeLibPool(old);
    return status;
  }
  // Room for the whole old list plus the new opcodes: 4000 bytes and 120 bytes of opcodes give
  // 4120.
  UINTN room = size + start->Used;
  auto* updated = static_cast<UINT8*>(AllocateBootData(room));
  if (updated == nullptr) {
    FreeLibPool(old);
    return EFI_OUT_OF_RESOURCES;
  }
  FormRewrite request = {formId, start->Data, start->Used, end ? end->Data : nullptr, end ? end->Used : 0};
  UINTN newSize = 0;
  status = EFI_NOT_FOUND;
  if (RewritePackageList(old, size, request, updated, room, &newSize)) {
    status = db->UpdatePackageList(db, Driver.HiiHandle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(updated));
  }
  FreeLibPool(updated);
  FreeLibPool(old);
  return status;
}

}  // namespace sanitize
