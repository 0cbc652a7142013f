/*
 * Lays out a HOB list in one contiguous buffer by moving a cursor forward. Each HOB, the hand-off
 * table included, gets its room from Reserve, which writes the generic header over zeroed memory;
 * the Add methods then fill in their own fields. A request that does not fit sets a sticky flag,
 * so callers may ignore the single results and check what Finish returns. Finish comes last: it
 * writes the end HOB and brings the hand-off table's addresses up to date.
 */
#include "platform/hob/HobBuilder.h"

#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {
// HOB lengths are multiples of 8, so sizes are rounded up: 0x31 becomes 0x38, while 0x38 stays as
// it is.
constexpr UINTN AlignUp8(UINTN value) { return (value + 7) & ~static_cast<UINTN>(7); }
}  // namespace

HobBuilder::HobBuilder(VOID* buffer, UINTN capacity, EFI_PHYSICAL_ADDRESS memoryBottom,
                       EFI_PHYSICAL_ADDRESS memoryTop, EFI_PHYSICAL_ADDRESS freeMemoryTop, UINT32 bootMode)
    : Base(static_cast<UINT8*>(buffer)), Cursor(Base), Limit(Base + capacity), HandoffTable(nullptr) {
  HandoffTable = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(Reserve(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
  if (HandoffTable == nullptr) return;
  HandoffTable->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  HandoffTable->BootMode = bootMode;
  HandoffTable->EfiMemoryTop = memoryTop;
  HandoffTable->EfiMemoryBottom = memoryBottom;
  HandoffTable->EfiFreeMemoryTop = freeMemoryTop;
  // Provisional values: later HOBs move Cursor, and Finish writes both addresses again.
  HandoffTable->EfiFreeMemoryBottom = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Cursor);
  HandoffTable->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Cursor);
}

VOID* HobBuilder::Reserve(UINT16 type, UINTN length) {
  length = AlignUp8(length);
  // Room must stay for the end HOB.
  if (Overflow || length > 0xFFF8 || length + sizeof(EFI_HOB_GENERIC_HEADER) > static_cast<UINTN>(Limit - Cursor)) {
    Overflow = true;
    return nullptr;
  }
  // Clears the alignment padding too, and the fields the Add methods leave unset.
  ZeroMemory(Cursor, length);
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Cursor);
  header->HobType = type;
  header->HobLength = static_cast<UINT16>(length);
  Cursor += length;
  return header;
}

EFI_HOB_RESOURCE_DESCRIPTOR* HobBuilder::AddResource(UINT32 type, UINT32 attributes, EFI_PHYSICAL_ADDRESS start,
                                                     UINT64 length) {
  auto* hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(Reserve(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  if (hob == nullptr) return nullptr;
  hob->ResourceType = type;
  hob->ResourceAttribute = attributes;
  hob->PhysicalStart = start;
  hob->ResourceLength = length;
  return hob;
}

EFI_HOB_MEMORY_ALLOCATION* HobBuilder::AddMemoryAllocation(const EFI_GUID& name, EFI_PHYSICAL_ADDRESS base,
                                                           UINT64 length, EFI_MEMORY_TYPE type) {
  auto* hob = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(Reserve(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  if (hob == nullptr) return nullptr;
  hob->AllocDescriptor.Name = name;
  hob->AllocDescriptor.MemoryBaseAddress = base;
  hob->AllocDescriptor.MemoryLength = length;
  hob->AllocDescriptor.MemoryType = type;
  return hob;
}

EFI_HOB_MEMORY_ALLOCATION_MODULE* HobBuilder::AddModule(const EFI_GUID& moduleName, EFI_PHYSICAL_ADDRESS base,
                                                        UINT64 length, EFI_PHYSICAL_ADDRESS entryPoint) {
  auto* hob = static_cast<EFI_HOB_MEMORY_ALLOCATION_MODULE*>(Reserve(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE)));
  if (hob == nullptr) return nullptr;
  // The HOB type is the same as in AddMemoryAllocation; this name tells a reader that the module
  // fields follow.
  hob->MemoryAllocationHeader.Name = EFI_HOB_MEMORY_ALLOC_MODULE_GUID;
  hob->MemoryAllocationHeader.MemoryBaseAddress = base;
  hob->MemoryAllocationHeader.MemoryLength = length;
  hob->MemoryAllocationHeader.MemoryType = EfiBootServicesCode;
  hob->ModuleName = moduleName;
  hob->EntryPoint = entryPoint;
  return hob;
}

EFI_HOB_FIRMWARE_VOLUME* HobBuilder::AddFv(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  auto* hob = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(Reserve(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  if (hob == nullptr) return nullptr;
  hob->BaseAddress = base;
  hob->Length = length;
  return hob;
}

EFI_HOB_FIRMWARE_VOLUME3* HobBuilder::AddFv3(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 authenticationStatus) {
  auto* hob = static_cast<EFI_HOB_FIRMWARE_VOLUME3*>(Reserve(EFI_HOB_TYPE_FV3, sizeof(EFI_HOB_FIRMWARE_VOLUME3)));
  if (hob == nullptr) return nullptr;
  hob->BaseAddress = base;
  hob->Length = length;
  hob->AuthenticationStatus = authenticationStatus;
  return hob;
}

EFI_HOB_CPU* HobBuilder::AddCpu(UINT8 memoryBits, UINT8 ioBits) {
  auto* hob = static_cast<EFI_HOB_CPU*>(Reserve(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU)));
  if (hob == nullptr) return nullptr;
  hob->SizeOfMemorySpace = memoryBits;
  hob->SizeOfIoSpace = ioBits;
  return hob;
}

VOID* HobBuilder::AddGuid(const EFI_GUID& name, const VOID* data, UINTN dataSize) {
  // Checked before the sum below, which a huge dataSize could wrap to a small number. With the
  // 24-byte GUID HOB header the limit is 65504 bytes, giving exactly 0xFFF8 in total.
  if (dataSize > 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)) {
    Overflow = true;
    return nullptr;
  }
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(Reserve(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + dataSize));
  if (hob == nullptr) return nullptr;
  hob->Name = name;
  // Without data the area keeps Reserve's zeros, and the caller can fill it through the returned
  // pointer.
  if (data != nullptr) CopyMemory(hob + 1, data, dataSize);
  return hob + 1;
}

// The recorded length includes the padding: a bodySize of 5 gives 8 + 5 = 13, rounded up to 16.
EFI_HOB_GENERIC_HEADER* HobBuilder::AddRaw(UINT16 type, UINTN bodySize) {
  return static_cast<EFI_HOB_GENERIC_HEADER*>(Reserve(type, sizeof(EFI_HOB_GENERIC_HEADER) + bodySize));
}

VOID* HobBuilder::Finish() {
  if (Overflow || HandoffTable == nullptr) return nullptr;
  // Needs no room check, because Reserve left space for this header behind each HOB it granted.
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Cursor);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  // Points at the end HOB itself, whereas free memory starts after it.
  HandoffTable->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Cursor);
  Cursor += sizeof(EFI_HOB_GENERIC_HEADER);
  HandoffTable->EfiFreeMemoryBottom = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Cursor);
  return Base;
}
