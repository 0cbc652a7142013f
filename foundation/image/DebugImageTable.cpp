// The debug image information table: one slot per loaded image, for
// debuggers that find the table through the system table pointer. Bit 0 of
// UpdateStatus tells a debugger the table is being changed.
#include "foundation/image/ImageServices.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "support/MemoryOps.h"

UINT32 DebugImageInfoCapacity = 0;

namespace {

EFI_DEBUG_IMAGE_INFO_TABLE_HEADER& Header() { return DebugImageInfoTableHeader; }

// UpdateStatus is volatile: a debugger may read it at any instant.
void SetStatusBits(UINT32 bits) { Header().UpdateStatus = Header().UpdateStatus | bits; }
void ClearStatusBits(UINT32 bits) { Header().UpdateStatus = Header().UpdateStatus & ~bits; }

// A slot for a new entry: the first free one, or the first of 512 new ones.
EFI_DEBUG_IMAGE_INFO* FreeSlot() {
  EFI_DEBUG_IMAGE_INFO* table = Header().EfiDebugImageInfoTable;
  if (Header().TableSize < DebugImageInfoCapacity) {
    for (UINT32 i = 0; i < DebugImageInfoCapacity; ++i) {
      if (table[i].NormalImage == nullptr) return &table[i];
    }
    return nullptr;
  }
  const UINT32 capacity = DebugImageInfoCapacity + kDebugImageInfoGrowth;
  auto* grown = static_cast<EFI_DEBUG_IMAGE_INFO*>(
      AllocateZeroPool(EfiBootServicesData, capacity * sizeof(EFI_DEBUG_IMAGE_INFO)));
  if (grown == nullptr) return nullptr;
  if (table != nullptr) {
    CopyMemory(grown, table, DebugImageInfoCapacity * sizeof(EFI_DEBUG_IMAGE_INFO));
    (void)FreePool(table);
  }
  EFI_DEBUG_IMAGE_INFO* first = &grown[DebugImageInfoCapacity];
  Header().EfiDebugImageInfoTable = grown;
  DebugImageInfoCapacity = capacity;
  return first;
}

}  // namespace

extern "C" __attribute__((noinline)) void DebugImageTableChanged(EFI_HANDLE imageHandle) {
  // Keeps the call and the argument for a debugger's breakpoint.
  __asm__ volatile("" : : "r"(imageHandle) : "memory");
}

void AddDebugImageEntry(EFI_LOADED_IMAGE_PROTOCOL* loadedImage, EFI_HANDLE imageHandle) {
  SetStatusBits(EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS);
  if (EFI_DEBUG_IMAGE_INFO* slot = FreeSlot()) {
    auto* entry = static_cast<EFI_DEBUG_IMAGE_INFO_NORMAL*>(
        AllocateZeroPool(EfiBootServicesData, sizeof(EFI_DEBUG_IMAGE_INFO_NORMAL)));
    if (entry != nullptr) {
      entry->ImageInfoType = EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL;
      entry->LoadedImageProtocolInstance = loadedImage;
      entry->ImageHandle = imageHandle;
      slot->NormalImage = entry;
      ++Header().TableSize;
      SetStatusBits(EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED);
    }
  }
  ClearStatusBits(EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS);
  DebugImageTableChanged(imageHandle);
}

void RemoveDebugImageEntry(EFI_HANDLE imageHandle) {
  SetStatusBits(EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS);
  EFI_DEBUG_IMAGE_INFO* table = Header().EfiDebugImageInfoTable;
  for (UINT32 i = 0; i < DebugImageInfoCapacity; ++i) {
    EFI_DEBUG_IMAGE_INFO_NORMAL* entry = table[i].NormalImage;
    if (entry == nullptr || entry->ImageHandle != imageHandle) continue;
    (void)FreePool(entry);
    table[i].NormalImage = nullptr;
    --Header().TableSize;
    SetStatusBits(EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED);
    break;
  }
  ClearStatusBits(EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS);
  DebugImageTableChanged(imageHandle);
}
