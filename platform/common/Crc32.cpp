/*
 * Computes a CRC32 bit by bit, without a lookup table or any call to boot services.
 */
#include "platform/common/TableCrc.h"

UINT32 Crc32(const VOID* data, UINTN size) {
  UINT32 crc = 0xFFFFFFFFu;
  const auto* bytes = static_cast<const UINT8*>(data);
  for (UINTN i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (unsigned bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}
