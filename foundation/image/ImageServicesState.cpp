// Start-up reset, dump and consistency check of image services.
#include "foundation/image/ImageServices.h"
#include "foundation/start/Globals.h"
#include "support/Debug.h"

// With the capacity at 0 no table walk visits a slot, and the next AddDebugImageEntry allocates a
// new array of 512.
void ResetImageServices() {
  BootImagePending = FALSE;
  DebugImageInfoCapacity = 0;
}

void DumpImages() {
  const EFI_DEBUG_IMAGE_INFO_TABLE_HEADER& header = DebugImageInfoTableHeader;
  DebugPrint(DEBUG_INFO, "images: %u in the debug table (%u slots), running %p\n", header.TableSize,
             DebugImageInfoCapacity, RunningImage);
  // Walks the capacity, not TableSize, because removal leaves holes: after three adds, removing
  // slot 0 makes TableSize 2 while slot 2 is still used.
  for (UINT32 i = 0; i < DebugImageInfoCapacity; ++i) {
    EFI_DEBUG_IMAGE_INFO_NORMAL* entry = header.EfiDebugImageInfoTable[i].NormalImage;
    if (entry == nullptr) continue;
    ImageRecord* record = RecordOfHandle(entry->ImageHandle);
    const EFI_LOADED_IMAGE_PROTOCOL* loaded = entry->LoadedImageProtocolInstance;
    DebugPrint(DEBUG_INFO, "  handle %p base %p size 0x%lx type %lu machine 0x%x%a\n", entry->ImageHandle,
               loaded->ImageBase, loaded->ImageSize, record != nullptr ? record->ImageType : 0,
               record != nullptr ? record->Machine : 0, record != nullptr && record->Started ? " started" : "");
  }
}

// Returns a string literal, which the caller must not free. The header checks come first because
// the walk below relies on the slot pointer and the capacity.
const char* CheckImageServices() {
  const EFI_DEBUG_IMAGE_INFO_TABLE_HEADER& header = DebugImageInfoTableHeader;
  if (header.UpdateStatus & EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS) return "debug table left marked as in update";
  if (header.TableSize > DebugImageInfoCapacity) return "debug table holds more entries than slots";
  // The array starts at 0 slots and grows by 512 at a time, giving 0, 512, 1024.
  if (DebugImageInfoCapacity % kDebugImageInfoGrowth != 0) return "debug table capacity is not a multiple of 512";
  if (DebugImageInfoCapacity != 0 && header.EfiDebugImageInfoTable == nullptr) return "debug table slots missing";
  UINT32 used = 0;
  for (UINT32 i = 0; i < DebugImageInfoCapacity; ++i) {
    EFI_DEBUG_IMAGE_INFO_NORMAL* entry = header.EfiDebugImageInfoTable[i].NormalImage;
    if (entry == nullptr) continue;
    ++used;
    if (entry->ImageInfoType != EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL) return "debug entry of an unknown type";
    ImageRecord* record = RecordOfHandle(entry->ImageHandle);
    if (record == nullptr) return "debug entry names a handle that is not an image";
    // FindLoadedImageAt gets from this pointer back to the record by subtracting the member's
    // offset, so it must point into the record itself.
    if (&record->LoadedImage != entry->LoadedImageProtocolInstance) return "debug entry names another loaded image";
    if (record != &FoundationImage && record->PagesBase != reinterpret_cast<UINTN>(record->LoadedImage.ImageBase)) {
      return "image base is not the start of its pages";
    }
  }
  // FreeSlot trusts this count to decide when to grow: at 511 with all 512 slots used, it would
  // search, find nothing and return null.
  if (used != header.TableSize) return "debug table size differs from its used slots";
  // A null RunningImage passes.
  if (RunningImage != nullptr && RunningImage->Signature != kImageRecordSignature) return "running image is not an image";
  return nullptr;
}
