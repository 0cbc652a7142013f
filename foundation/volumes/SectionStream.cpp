// Section streams: opening, depth-first search with lazily created
// children, delivery of a section's contents, and closing.
#include "foundation/volumes/SectionStream.h"

#include "foundation/events/Tpl.h"
#include "foundation/memory/Memory.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"

// Turns buffers of firmware sections into searchable trees. OpenStream records a buffer and hands
// back the record's address as a handle. A search then parses the buffer only as far as it must,
// adding one child per section it passes and, through ExtractEncapsulation, possibly a further
// stream for what an encapsulation section held. Such inner streams are ordinary members of
// StreamList, tied to their child by handle, so searching and closing both recurse through
// FindStream. StreamList is the authority and StreamIndex a shortcut that can be rebuilt from it;
// opening, searching and closing work on them under NotifyLevel.
ListEntry StreamList = {&StreamList, &StreamList};

namespace {

// Bounds the recursion of FindSectionInstance: depths 0 to 15 are searched, and an encapsulation
// that leads to depth 16 ends the whole search.
constexpr UINTN kMaxStreamDepth = 16;
constexpr UINTN kCommonHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
constexpr UINTN kCommonHeader2Size = sizeof(EFI_COMMON_SECTION_HEADER2);

// The stream and its children are shared with notify functions; running at
// TPL_NOTIFY keeps them out while a search walks or grows the tree.
class NotifyLevel {
 public:
  // Levels nest: a search that extracts a section reaches OpenStream, which raises again from
  // TPL_NOTIFY and restores to TPL_NOTIFY, so notify functions stay out until the outermost level
  // ends. The caller must not be above TPL_NOTIFY, as RaiseTPL cannot lower the level.
  NotifyLevel() : Saved(RaiseTPL(TPL_NOTIFY)) {}
  ~NotifyLevel() { RestoreTPL(Saved); }
  NotifyLevel(const NotifyLevel&) = delete;
  NotifyLevel& operator=(const NotifyLevel&) = delete;

 private:
  EFI_TPL Saved;
};

SectionStream* StreamOfLink(ListEntry* link) {
  return LIST_RECORD(link, SectionStream, Link);
}
SectionChild* ChildOfLink(ListEntry* link) {
  return LIST_RECORD(link, SectionChild, Link);
}

// Every open stream by address, so that checking a handle costs the same
// with 5 or 5000 streams open (a dispatcher keeps one per driver file): an
// open-addressing table at most half full, linear probing, deletion by
// shifting back. NULL while none could be allocated: FindStream then walks
// StreamList. Changed with StreamList, at TPL_NOTIFY.
SectionStream** StreamIndex = nullptr;
// One less than the slot count, which is a power of two (64, then doubled), so masking wraps a
// probe from the last slot to slot 0.
UINTN StreamIndexMask = 0;
UINTN StreamIndexCount = 0;

// Home slot of a handle. Handles are pool addresses with their low three bits zero, so those are
// shifted out before mixing. The result depends on StreamIndexMask: a slot number means nothing
// once the table has grown.
UINTN StreamSlot(UINT64 handle) {
  UINT64 x = handle >> 3;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  return static_cast<UINTN>(x) & StreamIndexMask;
}

// Needs a table with a free slot, or the probe would not end, and a stream not yet in it, since
// duplicates are not looked for.
void IndexStream(SectionStream* stream) {
  UINTN slot = StreamSlot(stream->Handle);
  while (StreamIndex[slot] != nullptr) slot = (slot + 1) & StreamIndexMask;
  StreamIndex[slot] = stream;
  ++StreamIndexCount;
}

// Room for `streams` entries; on a failed growth the index goes.
void GrowStreamIndexFor(UINTN streams) {
  // 64 slots serve up to 32 streams; the 33rd asks for 66 and doubles the table to 128.
  if (StreamIndex != nullptr && 2 * streams <= StreamIndexMask + 1) return;
  UINTN slots = StreamIndex == nullptr ? 64 : 2 * (StreamIndexMask + 1);
  while (slots < 2 * streams) slots *= 2;
  auto* table = static_cast<SectionStream**>(AllocateZeroPool(EfiBootServicesData, slots * sizeof(SectionStream*)));
  // The old table can go even when the new allocation failed, because the rebuild below reads
  // StreamList and not the old slots.
  if (StreamIndex != nullptr) (void)FreePool(StreamIndex);
  StreamIndex = table;
  StreamIndexMask = table != nullptr ? slots - 1 : 0;
  StreamIndexCount = 0;
  if (table == nullptr) return;
  // Mask and count must be set by now, as IndexStream uses both. The walk also picks up a stream
  // that OpenStream has just linked.
  for (ListEntry* link : ListRange{&StreamList}) IndexStream(StreamOfLink(link));
}

void UnindexStream(SectionStream* stream) {
  if (StreamIndex == nullptr) return;
  UINTN slot = StreamSlot(stream->Handle);
  // The probe compares record pointers, and an empty slot means the stream was not indexed, which
  // leaves the table as it is.
  while (StreamIndex[slot] != stream) {
    if (StreamIndex[slot] == nullptr) return;
    slot = (slot + 1) & StreamIndexMask;
  }
  // Shift later members of the probe run back over the hole, so every
  // entry stays reachable from its home slot.
  UINTN hole = slot;
  for (UINTN next = (hole + 1) & StreamIndexMask; StreamIndex[next] != nullptr; next = (next + 1) & StreamIndexMask) {
    UINTN home = StreamSlot(StreamIndex[next]->Handle);
    // An entry may move only if its home is not cyclically after the hole and up to its own slot,
    // or a lookup would start past it. With the hole at 5 and an entry at 7, home 5 moves but home
    // 6 stays. Wrapped, with the hole at 62 and an entry at 1, home 62 moves but home 63 stays.
    bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
    if (!movable) continue;
    StreamIndex[hole] = StreamIndex[next];
    hole = next;
  }
  StreamIndex[hole] = nullptr;
  --StreamIndexCount;
}

SectionStream* FindStream(UINT64 handle) {
  if (StreamIndex == nullptr) {
    for (ListEntry* link : ListRange{&StreamList}) {
      if (StreamOfLink(link)->Handle == handle) return StreamOfLink(link);
    }
    return nullptr;
  }
  // Only addresses are compared: a handle from a caller is never read.
  for (UINTN slot = StreamSlot(handle); StreamIndex[slot] != nullptr; slot = (slot + 1) & StreamIndexMask) {
    if (StreamIndex[slot]->Handle == handle) return StreamIndex[slot];
  }
  return nullptr;
}

UINT32 Size24(const UINT8* header) {
  return static_cast<UINT32>(header[0]) | static_cast<UINT32>(header[1]) << 8 | static_cast<UINT32>(header[2]) << 16;
}

// Header layout of the section at `offset`; false when the section's
// header or extent does not fit the stream, or its size is below its own
// header (which would never advance a walk).
bool SectionExtent(const SectionStream& stream, UINT64 offset, UINT32* size, UINT32* headerSize) {
  // The caller guarantees that the common header at `offset` lies inside the stream; only what
  // follows it is checked here.
  const UINT8* header = stream.Buffer + offset;
  UINT32 small = Size24(header);
  *headerSize = kCommonHeaderSize;
  *size = small;
  if (small == kSectionSizeExtended) {
    if (offset + kCommonHeader2Size > stream.Length) return false;
    CopyMemory(size, header + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), sizeof(*size));
    *headerSize = kCommonHeader2Size;
  }
  // The sum is taken in 64 bits, so a huge extended size cannot wrap back into range. An extended
  // size of 6 is refused because its header alone takes 8 bytes.
  return *size >= *headerSize && offset + *size <= stream.Length;
}

EFI_STATUS AddChildSection(SectionStream& stream, UINT64 offset, SectionChild** out) {
  UINT32 size = 0;
  UINT32 headerSize = 0;
  if (!SectionExtent(stream, offset, &size, &headerSize)) return EFI_INVALID_PARAMETER;
  auto* child = static_cast<SectionChild*>(AllocateZeroPool(EfiBootServicesData, sizeof(SectionChild)));
  if (child == nullptr) return EFI_OUT_OF_RESOURCES;
  child->Signature = kSectionChildSignature;
  child->Type = stream.Buffer[offset + offsetof(EFI_COMMON_SECTION_HEADER, Type)];
  child->Size = size;
  child->OffsetInStream = static_cast<UINT32>(offset);
  if (child->Type == EFI_SECTION_COMPRESSION || child->Type == EFI_SECTION_GUID_DEFINED) {
    // Extraction comes before linking, so a failure leaves the child list unchanged and a later
    // search tries the same offset again. Success does not imply a child stream: the section may
    // be waiting for its extractor, with the child's address kept in the wait record, so a child
    // must not be moved.
    EFI_STATUS status = ExtractEncapsulation(stream, *child);
    if (EFI_ERROR(status)) {
      child->Signature = 0;
      (void)FreePool(child);
      return status;
    }
  }
  InsertTailList(&stream.Children, &child->Link);
  *out = child;
  return EFI_SUCCESS;
}

// Stream is the one that directly holds Child, possibly nested below the searched one. Child's
// offset and the authentication status belong to that stream.
struct SearchResult {
  SectionChild* Child = nullptr;
  SectionStream* Stream = nullptr;
  UINT32 AuthenticationStatus = 0;
};

// Depth-first in stream order: a section counts before anything nested in
// it, and all of an encapsulation's contents before its next sibling.
EFI_STATUS FindSectionInstance(SectionStream& stream, EFI_SECTION_TYPE type, UINTN* counter, UINTN depth,
                               SearchResult* result) {
  // The counter is shared by the whole recursion and counts matches still to pass: for instance 2
  // it starts at 3, and the third match brings it to 0.
  if (*counter == 0) return EFI_NOT_FOUND;
  if (depth >= kMaxStreamDepth) return EFI_ABORTED;
  if (stream.Length < kCommonHeaderSize) return EFI_NOT_FOUND;
  SectionChild* child = nullptr;
  // The first child is parsed on the first search; later searches reuse the children, so nothing
  // is extracted twice.
  if (IsListEmpty(&stream.Children)) {
    EFI_STATUS status = AddChildSection(stream, 0, &child);
    if (EFI_ERROR(status)) return status;
  } else {
    child = ChildOfLink(stream.Children.Forward);
  }

  // What to report if the walk reaches the end of the stream. A miss inside one encapsulation does
  // not stop the walk, since a later sibling may still hold the instance.
  EFI_STATUS pending = EFI_NOT_FOUND;
  for (;;) {
    if (type == EFI_SECTION_ALL || type == child->Type) {
      if (--*counter == 0) {
        *result = {child, &stream, stream.AuthenticationStatus};
        return EFI_SUCCESS;
      }
    }
    if (child->EncapsulatedStream != 0) {
      SectionStream* inner = FindStream(child->EncapsulatedStream);
      EFI_STATUS status =
          inner == nullptr ? EFI_NOT_FOUND : FindSectionInstance(*inner, type, counter, depth + 1, result);
      if (*counter == 0 && !EFI_ERROR(status)) return EFI_SUCCESS;
      // Too deep a nesting is passed up through all levels instead of being treated as a miss.
      if (status == EFI_ABORTED) return EFI_ABORTED;
      pending = status;
    } else if (child->Type == EFI_SECTION_GUID_DEFINED && type != EFI_SECTION_GUID_DEFINED) {
      // Its contents may hold the instance once an extractor arrives.
      pending = EFI_PROTOCOL_ERROR;
    }

    // Known siblings come first; parsing goes on only after the last child, which keeps the list
    // in stream order.
    if (child->Link.Forward != &stream.Children) {
      child = ChildOfLink(child->Link.Forward);
      continue;
    }
    // Sections start on aligned offsets, so the padding after a section is skipped: with an
    // alignment of 4, a section of 0x15 bytes at 0 is followed by one at 0x18.
    UINT64 next = (static_cast<UINT64>(child->OffsetInStream) + child->Size + (kSectionAlignment - 1)) &
                  ~static_cast<UINT64>(kSectionAlignment - 1);
    // The length check on entry keeps this subtraction from wrapping, and the test gives
    // SectionExtent the readable common header it relies on.
    if (next > stream.Length - kCommonHeaderSize) return pending;
    EFI_STATUS status = AddChildSection(stream, next, &child);
    if (EFI_ERROR(status)) return status;
  }
}

// With *buffer null, a pool buffer is allocated and the incoming *bufferSize is ignored. Otherwise
// the caller's buffer is filled as far as it goes: for 100 bytes into 40, 40 are copied,
// *bufferSize becomes 100 and the result is a warning, which EFI_ERROR does not catch.
EFI_STATUS Deliver(const UINT8* source, UINTN length, VOID** buffer, UINTN* bufferSize) {
  EFI_STATUS status = EFI_SUCCESS;
  UINTN count = length;
  if (*buffer == nullptr) {
    *buffer = AllocateBootServicesPool(length);
    if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  } else if (length > *bufferSize) {
    count = *bufferSize;
    status = EFI_WARN_BUFFER_TOO_SMALL;
  }
  if (count != 0 && *buffer != source) CopyMemory(*buffer, source, count);
  *bufferSize = length;
  return status;
}

// Closes the tree below the stream as well. The caller must be at TPL_NOTIFY, and the record is
// gone on return.
void CloseStreamRecord(SectionStream* stream, BOOLEAN releaseBuffer) {
  // Has to precede the release of the record, since finding the slot reads the handle of this
  // stream and of its neighbours in the table.
  UnindexStream(stream);
  RemoveEntryList(&stream->Link);
  ForEachLinkSafe(&stream->Children, [](ListEntry* link) {
    SectionChild* child = ChildOfLink(link);
    RemoveEntryList(link);
    if (child->EncapsulatedStream != 0) {
      // An inner stream's buffer came from extraction and has no other owner, so it is released
      // whatever the caller chose for the outer one.
      if (SectionStream* inner = FindStream(child->EncapsulatedStream)) CloseStreamRecord(inner, TRUE);
    }
    // A pending wait record points at this child, so its event must be closed before the child is
    // freed, or the notify function would run on freed memory.
    ReleaseEncapsulationWait(*child);
    child->Signature = 0;
    (void)FreePool(child);
  });
  if (releaseBuffer && stream->Buffer != nullptr) (void)FreePool(stream->Buffer);
  stream->Signature = 0;
  (void)FreePool(stream);
}

}  // namespace

EFI_STATUS OpenStream(UINTN length, VOID* buffer, BOOLEAN copy, UINT32 authenticationStatus, UINT64* handle) {
  // An empty stream may have a null buffer; searches in it find nothing.
  if (handle == nullptr || (length != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  auto* stream = static_cast<SectionStream*>(AllocateBootServicesPool(sizeof(SectionStream)));
  if (stream == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8* data = static_cast<UINT8*>(buffer);
  // Without `copy` the stream uses the caller's buffer directly, so it must outlive the stream. On
  // failure the buffer remains the caller's to release.
  if (copy) {
    data = nullptr;
    if (length != 0) {
      data = static_cast<UINT8*>(AllocateCopyPool(EfiBootServicesData, length, buffer));
      if (data == nullptr) {
        (void)FreePool(stream);
        return EFI_OUT_OF_RESOURCES;
      }
    }
  }
  stream->Signature = kSectionStreamSignature;
  stream->Handle = reinterpret_cast<UINT64>(stream);
  stream->Buffer = data;
  stream->Length = length;
  InitializeList(&stream->Children);
  stream->AuthenticationStatus = authenticationStatus;
  {
    NotifyLevel level;
    InsertTailList(&StreamList, &stream->Link);
    // Counts the new stream, which is already linked. Without a table the list is counted afresh,
    // so each opening also retries an allocation that failed earlier.
    UINTN streams = StreamIndex != nullptr ? StreamIndexCount + 1 : 0;
    if (StreamIndex == nullptr) {
      for (ListEntry* link = StreamList.Forward; link != &StreamList; link = link->Forward) ++streams;
    }
    GrowStreamIndexFor(streams);
    // A table that grew indexed the new stream with the others.
    if (StreamIndex != nullptr && StreamIndexCount < streams) IndexStream(stream);
  }
  *handle = stream->Handle;
  return EFI_SUCCESS;
}

namespace {

// Instance `instance` of the type in the stream's tree, at TPL_NOTIFY.
EFI_STATUS LocateSection(UINT64 handle, EFI_SECTION_TYPE sectionType, UINTN instance, const UINT8** data,
                         UINTN* length, UINT32* authenticationStatus, BOOLEAN largeSectionsAllowed) {
  SectionStream* stream = FindStream(handle);
  if (stream == nullptr) return EFI_INVALID_PARAMETER;
  // Turns the zero-based instance into a count of matches; the largest UINTN wraps to 0 and is
  // refused below.
  UINTN counter = instance + 1;
  if (counter == 0) return EFI_NOT_FOUND;  // instance beyond any count
  SearchResult found;
  EFI_STATUS status = FindSectionInstance(*stream, sectionType, &counter, 0, &found);
  if (status == EFI_ABORTED) return EFI_NOT_FOUND;
  if (EFI_ERROR(status)) return status;
  const UINT8* header = found.Stream->Buffer + found.Child->OffsetInStream;
  UINTN headerSize = kCommonHeaderSize;
  if (Size24(header) == kSectionSizeExtended) {
    // The search is not resumed: a large section that takes the requested instance number hides
    // later small ones from this caller.
    if (!largeSectionsAllowed) return EFI_NOT_FOUND;
    headerSize = kCommonHeader2Size;
  }
  *authenticationStatus = found.AuthenticationStatus;
  *data = header + headerSize;
  *length = found.Child->Size - headerSize;
  return EFI_SUCCESS;
}

}  // namespace

// Gives a pointer into the stream's own buffer instead of a copy, so it is valid no longer than
// that buffer and is not the caller's to free.
EFI_STATUS StreamSectionInPlace(UINT64 handle, EFI_SECTION_TYPE sectionType, UINTN instance, const UINT8** data,
                                UINTN* length, UINT32* authenticationStatus, BOOLEAN largeSectionsAllowed) {
  if (data == nullptr || length == nullptr || authenticationStatus == nullptr) return EFI_INVALID_PARAMETER;
  NotifyLevel level;
  return LocateSection(handle, sectionType, instance, data, length, authenticationStatus, largeSectionsAllowed);
}

EFI_STATUS ReadStreamSection(UINT64 handle, const EFI_SECTION_TYPE* sectionType, UINTN instance, VOID** buffer,
                             UINTN* bufferSize, UINT32* authenticationStatus, BOOLEAN largeSectionsAllowed) {
  if (buffer == nullptr || bufferSize == nullptr || authenticationStatus == nullptr) return EFI_INVALID_PARAMETER;
  NotifyLevel level;
  // No type means the whole stream, headers included, without parsing any section.
  if (sectionType == nullptr) {
    SectionStream* stream = FindStream(handle);
    if (stream == nullptr) return EFI_INVALID_PARAMETER;
    *authenticationStatus = stream->AuthenticationStatus;
    return Deliver(stream->Buffer, static_cast<UINTN>(stream->Length), buffer, bufferSize);
  }
  const UINT8* data = nullptr;
  UINTN length = 0;
  UINT32 authentication = 0;
  // The results go to locals first, so a failed search leaves the caller's outputs untouched.
  EFI_STATUS status =
      LocateSection(handle, *sectionType, instance, &data, &length, &authentication, largeSectionsAllowed);
  if (EFI_ERROR(status)) return status;
  *authenticationStatus = authentication;
  return Deliver(data, length, buffer, bufferSize);
}

EFI_STATUS CloseStream(UINT64 handle, BOOLEAN releaseBuffer) {
  NotifyLevel level;
  SectionStream* stream = FindStream(handle);
  if (stream == nullptr) return EFI_INVALID_PARAMETER;
  CloseStreamRecord(stream, releaseBuffer);
  return EFI_SUCCESS;
}

// Only forgets: neither records nor table are freed, and handles given out before are no longer
// found.
void ResetSectionStreams() {
  InitializeList(&StreamList);
  // The table of an earlier boot is forgotten with its streams.
  StreamIndex = nullptr;
  StreamIndexMask = 0;
  StreamIndexCount = 0;
}

// Shows only children that searches have already created; it parses and extracts nothing itself.
void DumpSectionStreams() {
  NotifyLevel level;
  for (ListEntry* link : ListRange{&StreamList}) {
    SectionStream* stream = StreamOfLink(link);
    DebugPrint(DEBUG_INFO, "section stream %lx: %lu bytes at %p, authentication 0x%x\n", stream->Handle, stream->Length,
               stream->Buffer, stream->AuthenticationStatus);
    for (ListEntry* childLink : ListRange{&stream->Children}) {
      SectionChild* child = ChildOfLink(childLink);
      DebugPrint(DEBUG_INFO, "  section type 0x%02x at 0x%x, 0x%x bytes", child->Type, child->OffsetInStream,
                 child->Size);
      if (child->EncapsulatedStream != 0) DebugPrint(DEBUG_INFO, ", holds stream %lx", child->EncapsulatedStream);
      if (child->Event != nullptr) DebugPrint(DEBUG_INFO, ", waiting for %g", child->DefinitionGuid);
      DebugPrint(DEBUG_INFO, "\n");
    }
  }
}

// Returns null when the structures agree, or a text for the first broken rule.
const char* CheckSectionStreams() {
  UINTN open = 0;
  for (ListEntry* link : ListRange{&StreamList}) {
    SectionStream* stream = StreamOfLink(link);
    ++open;
    if (FindStream(reinterpret_cast<UINT64>(stream)) != stream) return "open stream missing from the stream index";
    if (stream->Signature != kSectionStreamSignature) return "stream record without its signature";
    if (stream->Handle != reinterpret_cast<UINT64>(stream)) return "stream handle is not the record's address";
    UINT64 lastEnd = 0;
    for (ListEntry* childLink : ListRange{&stream->Children}) {
      SectionChild* child = ChildOfLink(childLink);
      if (child->Signature != kSectionChildSignature) return "section child without its signature";
      // Gaps are allowed, because alignment padding may separate two sections; only a start before
      // the previous end is wrong.
      if (child->OffsetInStream < lastEnd) return "section children overlap or are out of order";
      lastEnd = static_cast<UINT64>(child->OffsetInStream) + child->Size;
      if (lastEnd > stream->Length) return "section child runs past its stream";
      if (child->EncapsulatedStream != 0 && FindStream(child->EncapsulatedStream) == nullptr) {
        return "section child names a stream that is not open";
      }
    }
  }
  // Each listed stream was found above, so equal counts prove that the table holds no stale or
  // doubled entry.
  if (StreamIndex != nullptr) {
    UINTN indexed = 0;
    for (UINTN slot = 0; slot <= StreamIndexMask; ++slot) indexed += StreamIndex[slot] != nullptr ? 1 : 0;
    if (indexed != open || StreamIndexCount != open) return "stream index holds other than the open streams";
  }
  return nullptr;
}
