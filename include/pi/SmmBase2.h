// EFI_SMM_BASE2_PROTOCOL (PI standard, volume 4): tells whether the
// processor runs in system management mode.
#pragma once

#include "uefi/Base.h"

struct EFI_SMM_BASE2_PROTOCOL;
struct EFI_SMM_SYSTEM_TABLE2;  // opaque: the foundation never reads it

typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
typedef EFI_STATUS(EFIAPI* EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                       EFI_SMM_SYSTEM_TABLE2** Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
