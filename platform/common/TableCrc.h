// Refreshes a service table's CRC32 after a stand-in changed a slot, once
// CalculateCrc32 exists (the foundation refreshes all four tables at every
// architectural protocol arrival too).
#pragma once

#include "support/Library.h"

// CRC32 of table headers: the IEEE 802.3 polynomial, reflected.
UINT32 Crc32(const VOID* data, UINTN size);

inline void RefreshTableCrc(EFI_TABLE_HEADER* header) {
  if (LibBootServices == nullptr || header == nullptr) return;
  header->CRC32 = 0;
  UINT32 crc = 0;
  if (!EFI_ERROR(LibBootServices->CalculateCrc32(header, header->HeaderSize, &crc))) header->CRC32 = crc;
}
