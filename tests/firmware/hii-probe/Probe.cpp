// Entry of the probe image that carries a generated "HII" resource.
#include "uefi/SystemTable.h"

extern "C" EFI_STATUS EFIAPI HiiProbeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }
