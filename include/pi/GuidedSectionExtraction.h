// EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL (PI standard, volume 3): one
// decoder of GUID-defined sections, installed under the section GUID it
// decodes.
#pragma once

#include "uefi/Base.h"

struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL;

// *OutputBuffer receives a pool buffer the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_EXTRACT_GUIDED_SECTION)(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL* This,
                                                       const VOID* InputSection, VOID** OutputBuffer,
                                                       UINTN* OutputSize, UINT32* AuthenticationStatus);

struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL {
  EFI_EXTRACT_GUIDED_SECTION ExtractSection;
};
static_assert(sizeof(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL) == 8);
