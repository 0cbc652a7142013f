// The registry of GUID-defined section handlers and the one extraction
// protocol instance (FoundationExtractor) that serves every registered GUID.
#pragma once

#include "pi/GuidedSectionExtraction.h"
#include "uefi/Base.h"

// Sizes of the decoded section and of the scratch its decoder needs, and
// the section's attributes. `section` starts at the section header.
typedef EFI_STATUS (*EXTRACT_INFO_HANDLER)(const VOID* section, UINT32* outputSize, UINT32* scratchSize,
                                           UINT16* sectionAttributes);
// Decodes into *output (outputSize bytes) or replaces *output with the
// address of data it did not copy.
typedef EFI_STATUS (*EXTRACT_DECODE_HANDLER)(const VOID* section, VOID** output, VOID* scratch,
                                             UINT32* authenticationStatus);

// Three parallel arrays grown together in steps of 16 entries. Entries are
// never removed. Written at start-up and by RegisterExtractionHandler only
// (TPL_APPLICATION, boot processor); no lock.
struct ExtractionHandlerTableRecord {
  EFI_GUID* Guids;
  EXTRACT_INFO_HANDLER* InfoHandlers;
  EXTRACT_DECODE_HANDLER* DecodeHandlers;
  UINT32 Count;
  UINT32 Capacity;
};
extern ExtractionHandlerTableRecord ExtractionHandlerTable;

inline constexpr UINT32 kExtractionHandlerGrowth = 16;

// Grows every array by 16 entries; on failure the table is unchanged.
[[nodiscard]] EFI_STATUS GrowExtractionHandlerTable();

// Registers (or replaces the handlers of) `guid`; a new GUID is published as
// a configuration table holding a pool copy of the GUID, which is what
// CheckExtractor looks for.
[[nodiscard]] EFI_STATUS RegisterExtractionHandler(const EFI_GUID* guid, EXTRACT_INFO_HANDLER info,
                                                   EXTRACT_DECODE_HANDLER decode);

// The shared protocol instance.
extern const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL FoundationExtractor;

// Start-up step 20: FoundationExtractor under every registered GUID, last
// registered first, all on one new handle. false when any install failed.
bool InstallFoundationExtractor();

// Start-up: an empty table of capacity 0 (arrays of an earlier boot are
// forgotten, not freed).
void ResetExtractionHandlers();

// Debug output: one line per registered GUID.
void DumpExtractionHandlers();
// NULL when the table is consistent, else the first fault found.
const char* CheckExtractionHandlers();
