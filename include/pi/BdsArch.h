// EFI_BDS_ARCH_PROTOCOL (PI standard, DXE architectural protocols):
// boot device selection, entered once at the end of start-up.
#pragma once

#include "uefi/Base.h"

struct EFI_BDS_ARCH_PROTOCOL;

// Does not return.
typedef VOID(EFIAPI* EFI_BDS_ENTRY)(EFI_BDS_ARCH_PROTOCOL* This);

struct EFI_BDS_ARCH_PROTOCOL {
  EFI_BDS_ENTRY Entry;
};
static_assert(sizeof(EFI_BDS_ARCH_PROTOCOL) == 8);
