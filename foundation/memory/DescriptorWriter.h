// The descriptor array GetMemoryMap writes into the caller's buffer, with
// the adjacency rule: a new descriptor is first offered to every earlier one
// of the same type and attribute, and the first (lowest index) that ends
// where it starts, or starts where it ends, grows instead.
#pragma once

#include "uefi/Base.h"

inline constexpr UINTN kMemoryDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "the writer keeps its links in the 8 bytes after each descriptor");

// Writes descriptors into a buffer, never past its capacity; a descriptor
// that does not fit is counted in Overflow instead. Only one writer is in
// use at a time (GetMemoryMap holds PageLock).
//
// Basic algorithm: the earlier descriptors are found through two hash
// indexes, by (type, attribute, end) and by (type, attribute, start), so
// each Add costs about the same however many descriptors came before. The
// chains run through the 8 spare bytes after each 40-byte descriptor, which
// Finish clears again; the bucket heads are static and stamped with the
// writer's generation, so starting a writer never clears them.
class DescriptorWriter {
 public:
  DescriptorWriter(UINT8* buffer, UINTN capacity);

  void Add(UINT32 type, UINT64 start, UINT64 virtualStart, UINT64 pages, UINT64 attribute);
  // Clears EFI_MEMORY_RP/XP/RO, then joins every run of consecutive
  // descriptors of equal type and attribute that are contiguous. The spare
  // bytes are zero afterwards.
  void ClearProtectionAndCompact();

  EFI_MEMORY_DESCRIPTOR* At(UINTN index) const {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(Buffer + index * kMemoryDescriptorSize);
  }

  UINT8* Buffer;
  UINTN Capacity;  // descriptors
  UINTN Count = 0;
  UINTN Overflow = 0;

 private:
  struct Links {
    UINT32 NextByEnd;  // index + 1 of the next descriptor in its chain, 0 at the end
    UINT32 NextByStart;
  };
  Links* LinksOf(UINTN index) const {
    return reinterpret_cast<Links*>(Buffer + index * kMemoryDescriptorSize + sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  UINT32* Head(bool byEnd, UINT32 type, UINT64 attribute, UINT64 address);
  UINT64 EndOf(UINTN index) const;
  void LinkByEnd(UINTN index);
  void LinkByStart(UINTN index);
  void UnlinkByEnd(UINTN index);
  void UnlinkByStart(UINTN index);
  // Lowest index of a descriptor of this type and attribute ending
  // (byEnd) or starting at `address`; kNone when there is none.
  UINTN FindLowest(bool byEnd, UINT32 type, UINT64 attribute, UINT64 address);

  UINT32 Generation;
};
