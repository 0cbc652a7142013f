// The descriptor writer of GetMemoryMap and its two adjacency indexes.
#include "foundation/memory/DescriptorWriter.h"

#include "support/MemoryOps.h"

namespace {

// Collects memory descriptors in a caller's buffer and joins neighbours as they arrive. Add
// searches one hash index for a descriptor ending where the new one starts and the other for one
// starting where it ends, then grows the match or appends a new entry. Both indexes share static
// buckets, so starting a second writer invalidates the first one's chains.
// ClearProtectionAndCompact comes last, because it erases the links and changes the attributes the
// indexes are keyed on.
constexpr UINTN kBucketBits = 10;
constexpr UINTN kBuckets = UINTN{1} << kBucketBits;
constexpr UINTN kNone = ~UINTN{0};

// A bucket's chain is valid only for the writer whose generation it
// carries, so a new writer finds every bucket empty without clearing any.
struct BucketHead {
  UINT32 Generation;
  UINT32 First;  // index + 1, 0 for an empty chain
};

// PageLock (GetMemoryMap is the only writer).
BucketHead EndBuckets[kBuckets] = {};
BucketHead StartBuckets[kBuckets] = {};
UINT32 LastGeneration = 0;

UINT64 BytesOf(UINT64 pages) {
  return pages << EFI_PAGE_SHIFT;
}

}  // namespace

DescriptorWriter::DescriptorWriter(UINT8* buffer, UINTN capacity) : Buffer(buffer), Capacity(capacity) {
  // Generation 0 is skipped even on wrap-around: zeroed buckets carry it, so a writer numbered 0
  // would take them for its own.
  if (++LastGeneration == 0) {
    // Every 2^32 writers the stamps would repeat: start the buckets afresh.
    ZeroMemory(EndBuckets, sizeof(EndBuckets));
    ZeroMemory(StartBuckets, sizeof(StartBuckets));
    LastGeneration = 1;
  }
  Generation = LastGeneration;
  // Indexes are kept in 32 bits; a larger buffer is used only that far.
  if (Capacity > 0xFFFFFFFEu) Capacity = 0xFFFFFFFEu;
}

// Returns the writable head slot, so callers can both read and relink the chain. A bucket left by
// another writer is emptied on first access, even by a mere lookup. The top 10 bits of the product
// choose the bucket, so different keys can share a chain.
UINT32* DescriptorWriter::Head(bool byEnd, UINT32 type, UINT64 attribute, UINT64 address) {
  UINT64 key = (address >> EFI_PAGE_SHIFT) ^ (UINT64{type} << 40) ^ (attribute * 0x9E3779B97F4A7C15ull);
  key *= 0xBF58476D1CE4E5B9ull;
  BucketHead& head = (byEnd ? EndBuckets : StartBuckets)[key >> (64 - kBucketBits)];
  if (head.Generation != Generation) head = BucketHead{Generation, 0};
  return &head.First;
}

UINT64 DescriptorWriter::EndOf(UINTN index) const {
  return At(index)->PhysicalStart + BytesOf(At(index)->NumberOfPages);
}

// The type, attribute, start and page count must be final before this call, since they select the
// bucket.
void DescriptorWriter::LinkByEnd(UINTN index) {
  const EFI_MEMORY_DESCRIPTOR* d = At(index);
  UINT32* head = Head(true, d->Type, d->Attribute, EndOf(index));
  LinksOf(index)->NextByEnd = *head;
  *head = static_cast<UINT32>(index + 1);
}

void DescriptorWriter::LinkByStart(UINTN index) {
  const EFI_MEMORY_DESCRIPTOR* d = At(index);
  UINT32* head = Head(false, d->Type, d->Attribute, d->PhysicalStart);
  LinksOf(index)->NextByStart = *head;
  *head = static_cast<UINT32>(index + 1);
}

// Must run before the end changes, because the old end is what finds the chain. `at` points at the
// slot holding the index, so the head and later links are removed the same way.
void DescriptorWriter::UnlinkByEnd(UINTN index) {
  const EFI_MEMORY_DESCRIPTOR* d = At(index);
  for (UINT32* at = Head(true, d->Type, d->Attribute, EndOf(index)); *at != 0; at = &LinksOf(*at - 1)->NextByEnd) {
    if (*at == index + 1) {
      *at = LinksOf(index)->NextByEnd;
      return;
    }
  }
}

void DescriptorWriter::UnlinkByStart(UINTN index) {
  const EFI_MEMORY_DESCRIPTOR* d = At(index);
  for (UINT32* at = Head(false, d->Type, d->Attribute, d->PhysicalStart); *at != 0;
       at = &LinksOf(*at - 1)->NextByStart) {
    if (*at == index + 1) {
      *at = LinksOf(index)->NextByStart;
      return;
    }
  }
}

// Chains run from the latest linked to the earliest, not by index, so the whole chain is walked.
// The fields are compared again because of bucket collisions.
UINTN DescriptorWriter::FindLowest(bool byEnd, UINT32 type, UINT64 attribute, UINT64 address) {
  UINTN lowest = kNone;
  for (UINT32 next = *Head(byEnd, type, attribute, address); next != 0;) {
    const UINTN index = next - 1;
    const EFI_MEMORY_DESCRIPTOR* d = At(index);
    next = byEnd ? LinksOf(index)->NextByEnd : LinksOf(index)->NextByStart;
    if (d->Type != type || d->Attribute != attribute) continue;
    if ((byEnd ? EndOf(index) : d->PhysicalStart) != address) continue;
    if (index < lowest) lowest = index;
  }
  return lowest;
}

void DescriptorWriter::Add(UINT32 type, UINT64 start, UINT64 virtualStart, UINT64 pages, UINT64 attribute) {
  const UINT64 end = start + BytesOf(pages);
  // The earlier descriptor the scan in index order would reach first; on the
  // same descriptor, growing at its end is tested first.
  const UINTN endsHere = FindLowest(true, type, attribute, start);
  const UINTN startsThere = FindLowest(false, type, attribute, end);
  // kNone is the largest UINTN, so a missing startsThere loses this comparison. For example, with
  // 2 pages at 0x1000 stored, adding 1 matching page at 0x3000 finds that end and makes it 3
  // pages.
  if (endsHere != kNone && endsHere <= startsThere) {
    UnlinkByEnd(endsHere);
    At(endsHere)->NumberOfPages += pages;
    LinkByEnd(endsHere);
    return;
  }
  if (startsThere != kNone) {
    // Only the start moves here and the end stays put, so the end index needs no update.
    UnlinkByStart(startsThere);
    EFI_MEMORY_DESCRIPTOR* earlier = At(startsThere);
    earlier->PhysicalStart = start;
    earlier->VirtualStart = virtualStart;
    earlier->NumberOfPages += pages;
    LinkByStart(startsThere);
    return;
  }
  // Tested only after both joins failed, so a full buffer can still absorb adjacent ranges.
  if (Count == Capacity) {
    ++Overflow;
    return;
  }
  const UINTN index = Count++;
  EFI_MEMORY_DESCRIPTOR* next = At(index);
  ZeroMemory(next, kMemoryDescriptorSize);
  next->Type = type;
  next->PhysicalStart = start;
  next->VirtualStart = virtualStart;
  next->NumberOfPages = pages;
  next->Attribute = attribute;
  LinkByEnd(index);
  LinkByStart(index);
}

void DescriptorWriter::ClearProtectionAndCompact() {
  for (UINTN i = 0; i < Count; ++i) {
    At(i)->Attribute &= ~(EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO);
    *LinksOf(i) = Links{0, 0};
  }
  if (Count == 0) return;
  UINTN kept = 0;
  // Descriptors that differed only in protection bits can now be equal, but only neighbours in
  // index order are joined.
  for (UINTN i = 1; i < Count; ++i) {
    EFI_MEMORY_DESCRIPTOR* last = At(kept);
    EFI_MEMORY_DESCRIPTOR* next = At(i);
    if (last->Type == next->Type && last->Attribute == next->Attribute &&
        last->PhysicalStart + BytesOf(last->NumberOfPages) == next->PhysicalStart) {
      last->NumberOfPages += next->NumberOfPages;
      continue;
    }
    ++kept;
    if (kept != i) CopyMemory(At(kept), next, kMemoryDescriptorSize);
  }
  const UINTN newCount = kept + 1;
  // Clears the entries left behind by joining; with none joined the length is 0.
  ZeroMemory(At(newCount), (Count - newCount) * kMemoryDescriptorSize);
  Count = newCount;
}
