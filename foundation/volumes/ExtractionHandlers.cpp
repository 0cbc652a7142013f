// ExtractionHandlerTable, RegisterExtractionHandler and the ExtractSection
// member of FoundationExtractor.
#include "foundation/volumes/ExtractionHandlers.h"

#include "foundation/handles/Handles.h"
#include "foundation/memory/Memory.h"
#include "foundation/volumes/ConfigTable.h"
#include "pi/FirmwareSection.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"

// Keeps handlers for GUID-defined sections in three parallel arrays and decodes a section by
// looking up its GUID there. Registration appends an entry or swaps the handlers of an existing
// one, growing the arrays when they are full, and extraction runs the info handler for the sizes,
// then the decode handler for the data. Both rely on FindHandler, a linear search whose miss
// value, Count, is also the next free slot. InstallFoundationExtractor covers only GUIDs already
// in the table when it runs, so registration has to come first.
ExtractionHandlerTableRecord ExtractionHandlerTable = {nullptr, nullptr, nullptr, 0, 0};

namespace {

bool SameGuid(const EFI_GUID& left, const EFI_GUID& right) {
  return CompareMemory(&left, &right, sizeof(EFI_GUID)) == 0;
}

// Index of the GUID in the table, or Count when absent.
UINT32 FindHandler(const EFI_GUID& guid) {
  UINT32 index = 0;
  while (index < ExtractionHandlerTable.Count && !SameGuid(ExtractionHandlerTable.Guids[index], guid)) ++index;
  return index;
}

// Leaves the old array untouched and returns null when allocation fails, so the caller can still
// back out. The capacity must be at least count, or the copy would overrun the new array.
template <typename T>
T* Grown(T* old, UINT32 count, UINT32 capacity) {
  auto* grown = static_cast<T*>(AllocateBootServicesPool(sizeof(T) * capacity));
  if (grown != nullptr && count != 0) CopyMemory(grown, old, sizeof(T) * count);
  return grown;
}

EFI_STATUS EFIAPI ExtractSection(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL*, const VOID* InputSection,
                                 VOID** OutputBuffer, UINTN* OutputSize, UINT32* AuthenticationStatus) {
  if (InputSection == nullptr || OutputBuffer == nullptr || OutputSize == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ExtractionHandlerTable.Count == 0) return EFI_UNSUPPORTED;
  const auto* header = static_cast<const UINT8*>(InputSection);
  // The AND is 0xFF only when all three size bytes are 0xFF, which marks the extended header.
  // Bytes FF FF FE give FE, so the short header applies.
  bool large = (header[0] & header[1] & header[2]) == 0xFF;
  EFI_GUID guid;
  // The GUID directly follows the common header, 4 or 8 bytes in. It is copied out because the
  // section may not be aligned for an EFI_GUID.
  CopyMemory(&guid, header + (large ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER)),
             sizeof(guid));
  UINT32 index = FindHandler(guid);
  if (index == ExtractionHandlerTable.Count) return EFI_UNSUPPORTED;

  UINT32 outputSize = 0;
  UINT32 scratchSize = 0;
  UINT16 attributes = 0;
  EFI_STATUS status = ExtractionHandlerTable.InfoHandlers[index](InputSection, &outputSize, &scratchSize, &attributes);
  if (EFI_ERROR(status)) return status;

  VOID* scratch = nullptr;
  VOID* output = nullptr;
  // A size of 0 skips the allocation, so the decoder then receives a null scratch pointer.
  if (scratchSize != 0 && (scratch = AllocateBootServicesPool(scratchSize)) == nullptr) return EFI_OUT_OF_RESOURCES;
  if (outputSize != 0 && (output = AllocateBootServicesPool(outputSize)) == nullptr) {
    if (scratch != nullptr) (void)FreePool(scratch);
    return EFI_OUT_OF_RESOURCES;
  }
  *OutputBuffer = output;
  // OutputBuffer already holds the allocated buffer here, so the decoder can either fill it or put
  // another address in its place.
  status = ExtractionHandlerTable.DecodeHandlers[index](InputSection, OutputBuffer, scratch, AuthenticationStatus);
  if (EFI_ERROR(status)) {
    // Frees the local pointer, not *OutputBuffer, which the decoder may have redirected to memory
    // that was not allocated here.
    if (output != nullptr) (void)FreePool(output);
    if (scratch != nullptr) (void)FreePool(scratch);
    *OutputBuffer = nullptr;
    return status;
  }
  // The caller always owns a pool buffer, also when the decoder pointed at
  // data it did not copy.
  if (*OutputBuffer != output) {
    // When outputSize is 0, output is null and the decoder's pointer is dropped, leaving the
    // caller a null buffer with size 0.
    if (outputSize != 0) CopyMemory(output, *OutputBuffer, outputSize);
    *OutputBuffer = output;
  }
  *OutputSize = outputSize;
  // Scratch must outlive the copy above, since the decoder may have left *OutputBuffer pointing
  // into it.
  if (scratch != nullptr) (void)FreePool(scratch);
  return EFI_SUCCESS;
}

}  // namespace

const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL FoundationExtractor = {&ExtractSection};

EFI_STATUS GrowExtractionHandlerTable() {
  ExtractionHandlerTableRecord& table = ExtractionHandlerTable;
  UINT32 capacity = table.Capacity + kExtractionHandlerGrowth;
  // All three arrays are allocated before any old one is freed, so one failure can discard the new
  // ones and leave the table intact. A full table of 16 entries moves to arrays of 32, with Count
  // still 16.
  EFI_GUID* guids = Grown(table.Guids, table.Count, capacity);
  EXTRACT_INFO_HANDLER* infos = Grown(table.InfoHandlers, table.Count, capacity);
  EXTRACT_DECODE_HANDLER* decodes = Grown(table.DecodeHandlers, table.Count, capacity);
  if (guids == nullptr || infos == nullptr || decodes == nullptr) {
    if (guids != nullptr) (void)FreePool(guids);
    if (infos != nullptr) (void)FreePool(infos);
    if (decodes != nullptr) (void)FreePool(decodes);
    return EFI_OUT_OF_RESOURCES;
  }
  if (table.Guids != nullptr) (void)FreePool(table.Guids);
  if (table.InfoHandlers != nullptr) (void)FreePool(table.InfoHandlers);
  if (table.DecodeHandlers != nullptr) (void)FreePool(table.DecodeHandlers);
  table.Guids = guids;
  table.InfoHandlers = infos;
  table.DecodeHandlers = decodes;
  table.Capacity = capacity;
  return EFI_SUCCESS;
}

EFI_STATUS RegisterExtractionHandler(const EFI_GUID* guid, EXTRACT_INFO_HANDLER info, EXTRACT_DECODE_HANDLER decode) {
  if (guid == nullptr || info == nullptr || decode == nullptr) return EFI_INVALID_PARAMETER;
  ExtractionHandlerTableRecord& table = ExtractionHandlerTable;
  UINT32 index = FindHandler(*guid);
  // Replacing handlers returns early: the entry keeps its position and its GUID is not published
  // again.
  if (index != table.Count) {
    table.InfoHandlers[index] = info;
    table.DecodeHandlers[index] = decode;
    return EFI_SUCCESS;
  }
  if (table.Count == table.Capacity) {
    EFI_STATUS status = GrowExtractionHandlerTable();
    if (EFI_ERROR(status)) return status;
  }
  // The index is still right after growth, which changes Capacity but not Count, and the table
  // reference picks up the new arrays.
  table.Guids[index] = *guid;
  table.InfoHandlers[index] = info;
  table.DecodeHandlers[index] = decode;
  ++table.Count;
  // Without the copy the handler stays registered, unpublished: extraction
  // through the protocol then waits for nothing (CheckExtractor fails).
  VOID* copy = AllocateCopyPool(EfiBootServicesData, sizeof(EFI_GUID), guid);
  if (copy != nullptr) {
    // InstallConfigurationTable takes a non-const GUID pointer, hence the local copy.
    EFI_GUID name = *guid;
    if (EFI_ERROR(InstallConfigurationTable(&name, copy))) (void)FreePool(copy);
  }
  return EFI_SUCCESS;
}

bool InstallFoundationExtractor() {
  EFI_HANDLE handle = nullptr;
  bool allInstalled = true;
  // Counting from Count down to 1 and using index - 1 keeps the unsigned index from wrapping at 0.
  // With three entries the order is 2, 1, 0, and a failed install does not stop the rest.
  for (UINT32 index = ExtractionHandlerTable.Count; index > 0; --index) {
    EFI_STATUS status =
        InstallInterfaceCommon(&handle, &ExtractionHandlerTable.Guids[index - 1], EFI_NATIVE_INTERFACE,
                               const_cast<EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL*>(&FoundationExtractor), true);
    if (EFI_ERROR(status)) {
      DebugPrint(DEBUG_ERROR, "section extraction: protocol %g not installed (status 0x%lx)\n",
                 &ExtractionHandlerTable.Guids[index - 1], status);
      allInstalled = false;
    }
  }
  return allInstalled;
}

void ResetExtractionHandlers() {
  ExtractionHandlerTable = {nullptr, nullptr, nullptr, 0, 0};
}

void DumpExtractionHandlers() {
  DebugPrint(DEBUG_INFO, "extraction handlers: %u of %u\n", ExtractionHandlerTable.Count,
             ExtractionHandlerTable.Capacity);
  for (UINT32 index = 0; index < ExtractionHandlerTable.Count; ++index) {
    DebugPrint(DEBUG_INFO, "  %g info %p decode %p\n", &ExtractionHandlerTable.Guids[index],
               reinterpret_cast<VOID*>(ExtractionHandlerTable.InfoHandlers[index]),
               reinterpret_cast<VOID*>(ExtractionHandlerTable.DecodeHandlers[index]));
  }
}

const char* CheckExtractionHandlers() {
  const ExtractionHandlerTableRecord& table = ExtractionHandlerTable;
  // These checks come first because the loops below index the arrays up to Count. A table of
  // capacity 0 passes with null arrays, since Count must then be 0 and the loops do not run.
  if (table.Count > table.Capacity) return "more extraction handlers than capacity";
  if (table.Capacity % kExtractionHandlerGrowth != 0) return "extraction table capacity is not a multiple of 16";
  if (table.Capacity != 0 && (table.Guids == nullptr || table.InfoHandlers == nullptr || table.DecodeHandlers == nullptr))
    return "extraction table without its arrays";
  for (UINT32 i = 0; i < table.Count; ++i) {
    if (table.InfoHandlers[i] == nullptr || table.DecodeHandlers[i] == nullptr) return "extraction entry without handlers";
    for (UINT32 j = i + 1; j < table.Count; ++j) {
      // FindHandler stops at the first match, so the handlers of a second entry with the same GUID
      // would never be reached.
      if (SameGuid(table.Guids[i], table.Guids[j])) return "extraction GUID registered twice";
    }
  }
  return nullptr;
}
