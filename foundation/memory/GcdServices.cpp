// The fourteen GCD services of the DXE Services Table.
#include "foundation/memory/GcdResources.h"
#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"

namespace {

// System memory that joins the memory map belongs to the foundation in the
// GCD map and is free in the memory map.
EFI_STATUS HandOverPages(EFI_GCD_MEMORY_TYPE type, UINT64 base, UINT64 length, UINT64 capabilities) {
  // ClaimSpace takes the address by pointer, so it works on a copy and base stays intact for
  // AddMapRange and the page loop.
  EFI_PHYSICAL_ADDRESS address = base;
  EFI_STATUS status = ClaimSpace(GcdSpace::Memory, EfiGcdAllocateAddress, type, kGcdPageExponent, length, &address,
                                 GcdFoundationOwner(), nullptr);
  if (!EFI_ERROR(status)) {
    // The length is a whole number of pages here, so the shift loses nothing: 0x3000 bytes become
    // 3 pages of 4 KiB.
    AddMapRange(EfiConventionalMemory, base, length >> EFI_PAGE_SHIFT, capabilities);
    return status;
  }
  // Part of the range is taken already: hand over every page still free.
  for (UINT64 offset = 0; offset < length; offset += EFI_PAGE_SIZE) {
    const UINT64 page = base + offset;
    // Set again on each pass, because the previous claim had a pointer to it.
    address = page;
    status = ClaimSpace(GcdSpace::Memory, EfiGcdAllocateAddress, type, kGcdPageExponent, EFI_PAGE_SIZE, &address,
                        GcdFoundationOwner(), nullptr);
    // A page that cannot be claimed stays out of the memory map, so memory somebody else owns is
    // not offered as free.
    if (!EFI_ERROR(status)) AddMapRange(EfiConventionalMemory, page, 1, capabilities);
  }
  return status;
}

// Shared by the memory and I/O lookups: the space selects the lock and the map, and the fill
// callback copies the fields that its descriptor type has. A null descriptor is refused before the
// lock is taken.
template <typename Descriptor>
EFI_STATUS DescribeEntry(GcdSpace space, EFI_PHYSICAL_ADDRESS base, Descriptor* descriptor,
                         void (*fill)(const GcdRange&, Descriptor&)) {
  if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
  // Held until the copy is done, so the range found cannot be split or merged while fill reads it.
  TplGuard guard(GcdLockOf(space));
  GcdRange* range = FindGcdRange(GcdMapOf(space), base);
  if (range == nullptr) return EFI_NOT_FOUND;
  fill(*range, *descriptor);
  return EFI_SUCCESS;
}

void FillMemoryDescriptor(const GcdRange& range, EFI_GCD_MEMORY_SPACE_DESCRIPTOR& out) {
  out.BaseAddress = range.BaseAddress;
  // EndAddress is the last byte of the range, hence the 1: 0x1000 to 0x1FFF gives a length of
  // 0x1000.
  out.Length = range.EndAddress - range.BaseAddress + 1;
  out.Capabilities = range.Capabilities;
  out.Attributes = range.Attributes;
  out.GcdMemoryType = range.GcdMemoryType;
  out.ImageHandle = range.ImageHandle;
  out.DeviceHandle = range.DeviceHandle;
}

void FillIoDescriptor(const GcdRange& range, EFI_GCD_IO_SPACE_DESCRIPTOR& out) {
  out.BaseAddress = range.BaseAddress;
  // The end is inclusive here too: ports 0x60 to 0x64 give a length of 5.
  out.Length = range.EndAddress - range.BaseAddress + 1;
  out.GcdIoType = range.GcdIoType;
  out.ImageHandle = range.ImageHandle;
  out.DeviceHandle = range.DeviceHandle;
}

// Counts by walking the list, so the caller must hold the lock of that map for the result to stay
// true. The const_cast is there because ListRange wants a mutable pointer; the loop changes
// nothing.
UINTN CountEntries(const ListEntry& map) {
  UINTN count = 0;
  for (ListEntry* link : ListRange{const_cast<ListEntry*>(&map)}) {
    (void)link;
    ++count;
  }
  return count;
}

}  // namespace

EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 capabilities) {
  // Both bounds are excluded, so a caller cannot add a range as NonExistent.
  if (type <= EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum) return EFI_INVALID_PARAMETER;
  // The GCD map must take the range first, since HandOverPages then claims pages out of it.
  EFI_STATUS status =
      ChangeSpace(GcdOperation::AddMemory, type, EfiGcdIoTypeNonExistent, base, length, capabilities, 0);
  if (EFI_ERROR(status) || !IsSystemMemoryType(type)) return status;
  // Only whole pages can join the memory map.
  UINT64 first = 0, pagesLength = 0;
  // The last address is passed inclusively. A range without a whole page inside still counts as
  // added to the GCD map, so its success status is returned. With 4 KiB pages, 0x1800 to 0x37FF
  // contributes just the page at 0x2000.
  if (!WholePagesInside(base, base + length - 1, &first, &pagesLength)) return status;
  // Free memory is never marked for runtime use (MapAttributesOf).
  return HandOverPages(type, first, pagesLength, MapAttributesOf(capabilities));
}

EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                      UINT64 length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE imageHandle,
                                      EFI_HANDLE deviceHandle) {
  return ClaimSpace(GcdSpace::Memory, allocateType, type, alignment, length, base, imageHandle, deviceHandle);
}

EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  // The operation selects the change. Freeing names no type, capabilities or attributes, so those
  // arguments are NonExistent and 0.
  return ChangeSpace(GcdOperation::FreeMemory, EfiGcdMemoryTypeNonExistent, EfiGcdIoTypeNonExistent, base, length, 0,
                     0);
}

EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return ChangeSpace(GcdOperation::RemoveMemory, EfiGcdMemoryTypeNonExistent, EfiGcdIoTypeNonExistent, base, length, 0,
                     0);
}

EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
  return DescribeEntry(GcdSpace::Memory, base, descriptor, &FillMemoryDescriptor);
}

EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  // Capabilities and attributes are neighbouring UINT64 arguments, so swapping them would compile:
  // here capabilities are 0 and the new attributes come last.
  return ChangeSpace(GcdOperation::SetAttributes, EfiGcdMemoryTypeNonExistent, EfiGcdIoTypeNonExistent, base, length, 0,
                     attributes);
}

EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  // The GCD map goes first. If it refuses the change, the memory map is left as it was, so the two
  // do not drift apart.
  EFI_STATUS status = ChangeSpace(GcdOperation::SetCapabilities, EfiGcdMemoryTypeNonExistent, EfiGcdIoTypeNonExistent,
                                  base, length, capabilities, 0);
  if (EFI_ERROR(status)) return status;
  // The memory map's entries of the range report the new capabilities; parts
  // of the range outside the memory map are no concern of it.
  TplGuard guard(PageLock);
  (void)RetypePages(base, length >> EFI_PAGE_SHIFT, false, 0, MapAttributesOf(capabilities));
  return status;
}

// Returns an array the caller must free with FreePool. Both outputs are cleared before any work,
// so an empty map or a pool failure leaves a count of 0 and a null array.
EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN* numberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** memorySpaceMap) {
  if (numberOfDescriptors == nullptr || memorySpaceMap == nullptr) return EFI_INVALID_PARAMETER;
  *numberOfDescriptors = 0;
  *memorySpaceMap = nullptr;
  // The array is allocated with the lock released (pool may need the GCD
  // lock to promote memory); the count is re-checked under the lock so the
  // array always matches the map at the moment it is filled.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* buffer = nullptr;
  UINTN capacity = 0;
  // Each pass counts under the lock and fills the array if it still fits. Say the first pass
  // counts 12 and allocates 12: if the allocation split a range, the second pass sees 13, frees
  // the array and allocates 13, and the third fills it.
  for (;;) {
    LockAcquire(GcdMemoryLock);
    const UINTN count = CountEntries(GcdMemorySpaceMap);
    // The count must be equal, not merely smaller, so the array has no unfilled tail.
    if (buffer != nullptr && count == capacity) {
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out = buffer;
      for (ListEntry* link : ListRange{&GcdMemorySpaceMap}) FillMemoryDescriptor(*GcdRangeOf(link), *out++);
      LockRelease(GcdMemoryLock);
      *numberOfDescriptors = count;
      *memorySpaceMap = buffer;
      return EFI_SUCCESS;
    }
    LockRelease(GcdMemoryLock);
    // Freed after the lock is released, for the same reason the allocation happens outside it.
    if (buffer != nullptr) (void)FreePool(buffer);
    buffer = nullptr;
    if (count == 0) return EFI_SUCCESS;  // no map yet: nothing to describe
    capacity = count;
    buffer = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(
        AllocateBootServicesPool(count * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR)));
    if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  // Naming the two accepted types also rejects NonExistent and out-of-range values.
  if (type != EfiGcdIoTypeReserved && type != EfiGcdIoTypeIo) return EFI_INVALID_PARAMETER;
  return ChangeSpace(GcdOperation::AddIo, EfiGcdMemoryTypeNonExistent, type, base, length, 0, 0);
}

EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_IO_TYPE type, UINTN alignment,
                                  UINT64 length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE imageHandle,
                                  EFI_HANDLE deviceHandle) {
  return ClaimSpace(GcdSpace::Io, allocateType, type, alignment, length, base, imageHandle, deviceHandle);
}

EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return ChangeSpace(GcdOperation::FreeIo, EfiGcdMemoryTypeNonExistent, EfiGcdIoTypeNonExistent, base, length, 0, 0);
}

EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return ChangeSpace(GcdOperation::RemoveIo, EfiGcdMemoryTypeNonExistent, EfiGcdIoTypeNonExistent, base, length, 0, 0);
}

EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR* descriptor) {
  return DescribeEntry(GcdSpace::Io, base, descriptor, &FillIoDescriptor);
}

EFI_STATUS EFIAPI GetIoSpaceMap(UINTN* numberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR** ioSpaceMap) {
  if (numberOfDescriptors == nullptr || ioSpaceMap == nullptr) return EFI_INVALID_PARAMETER;
  // Pool for the array is taken with GcdIoLock held; pool never needs it.
  *numberOfDescriptors = 0;
  *ioSpaceMap = nullptr;
  // Held from the count through the allocation to the fill, so the count cannot go stale and no
  // retry loop is needed, unlike in GetMemorySpaceMap.
  TplGuard guard(GcdIoLock);
  const UINTN count = CountEntries(GcdIoSpaceMap);
  if (count == 0) return EFI_SUCCESS;  // no map yet: nothing to describe
  auto* buffer =
      static_cast<EFI_GCD_IO_SPACE_DESCRIPTOR*>(AllocateBootServicesPool(count * sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR)));
  // The outputs were cleared above, so the caller sees a count of 0 and a null array.
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_GCD_IO_SPACE_DESCRIPTOR* out = buffer;
  for (ListEntry* link : ListRange{&GcdIoSpaceMap}) FillIoDescriptor(*GcdRangeOf(link), *out++);
  *numberOfDescriptors = count;
  *ioSpaceMap = buffer;
  return EFI_SUCCESS;
}
