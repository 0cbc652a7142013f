// Section streams: a file's data opened as a tree of PI sections, searched
// depth-first for the n-th section of a type. Encapsulations (compression,
// GUID-defined) become child streams through ExtractEncapsulation; the file
// system keeps one top-level stream per file so each is extracted once.
#pragma once

#include "pi/FirmwareSection.h"
#include "support/List.h"
#include "uefi/SystemTable.h"

inline constexpr UINT32 kSectionStreamSignature = SignatureOf32("SXSS");
inline constexpr UINT32 kSectionChildSignature = SignatureOf32("SXCS");

// EfiBootServicesData pool; on StreamList from OpenStream to CloseStream.
struct SectionStream {
  UINT32 Signature;  // kSectionStreamSignature; cleared before the record is freed
  ListEntry Link;    // StreamList
  UINT64 Handle;     // the record's own address, given to callers
  UINT8* Buffer;     // owned or borrowed, see OpenStream
  UINT64 Length;
  ListEntry Children;           // SectionChild records created so far, in stream order
  UINT32 AuthenticationStatus;  // of every section directly in this stream
};
static_assert(sizeof(SectionStream) == 72);

// Zero-filled pool; one per section met by a search, kept until the
// top-level stream is closed.
struct SectionChild {
  UINT32 Signature;  // kSectionChildSignature
  ListEntry Link;    // parent's Children
  UINT32 Type;
  UINT32 Size;  // header included (ExtendedSize for the large form)
  UINT32 OffsetInStream;
  UINT64 EncapsulatedStream;       // 0 for a leaf or a pending GUID-defined section
  const EFI_GUID* DefinitionGuid;  // GUID-defined sections only, inside the parent buffer
  EFI_EVENT Event;                 // protocol-notify event of a pending extraction
};
static_assert(sizeof(SectionChild) == 64);

// Every open stream, top-level and encapsulated; guarded by running at
// TPL_NOTIFY. A handle is valid only while its record is on this list.
extern ListEntry StreamList;

// A stream over `length` bytes at `buffer`: a pool copy with `copy`,
// otherwise the buffer itself (borrowed from the caller, or owned by the
// stream when the stream is an encapsulation's).
[[nodiscard]] EFI_STATUS OpenStream(UINTN length, VOID* buffer, BOOLEAN copy, UINT32 authenticationStatus,
                                    UINT64* handle);

// Instance `instance` of `*sectionType` anywhere in the stream's tree (its
// contents after the common header), or the whole stream when
// `sectionType` is NULL. A NULL *buffer gets a pool buffer; otherwise at
// most *bufferSize bytes are copied (EFI_WARN_BUFFER_TOO_SMALL when cut).
// *bufferSize always receives the full length.
[[nodiscard]] EFI_STATUS ReadStreamSection(UINT64 handle, const EFI_SECTION_TYPE* sectionType, UINTN instance,
                                           VOID** buffer, UINTN* bufferSize, UINT32* authenticationStatus,
                                           BOOLEAN largeSectionsAllowed);

// The same search without a copy: *data points at the section's contents
// inside the stream's tree, valid while the stream stays open.
[[nodiscard]] EFI_STATUS StreamSectionInPlace(UINT64 handle, EFI_SECTION_TYPE sectionType, UINTN instance,
                                              const UINT8** data, UINTN* length, UINT32* authenticationStatus,
                                              BOOLEAN largeSectionsAllowed);

// Closes the stream with every child and nested stream; the buffer is
// released only with `releaseBuffer`.
EFI_STATUS CloseStream(UINT64 handle, BOOLEAN releaseBuffer);

// --- Between the stream code and the extraction of encapsulations ---------
// (SectionExtract.cpp) Called by AddChildSection for a compression or
// GUID-defined child before it is linked: sets child.EncapsulatedStream (or
// arms a wait for an extractor in child.Event). An error makes
// AddChildSection release the child and return the error. A child left
// without a stream (pending extractor) is passed over by searches.
[[nodiscard]] EFI_STATUS ExtractEncapsulation(SectionStream& parent, SectionChild& child);
// Releases what ExtractEncapsulation attached to a child other than its
// stream (a pending wait); called by CloseStream before freeing the child.
void ReleaseEncapsulationWait(SectionChild& child);

// Start-up: no streams.
void ResetSectionStreams();
// Debug output: every open stream with its children (type, offset, size,
// the stream it encapsulates or a pending wait).
void DumpSectionStreams();
// Tests and debugging: NULL when every stream and child is well formed.
const char* CheckSectionStreams();
