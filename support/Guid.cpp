#include "support/MemoryOps.h"
#include "uefi/Base.h"

// Compared as two 64-bit halves, byte-exact, with no alignment assumption.
// The fixed-size builtin copies become plain loads (this runs for every
// event of a signalled group and every protocol looked up; calls of the
// general CopyMemory cost more than the comparison).
bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) {
  UINT64 a0, a1, b0, b1;
  __builtin_memcpy(&a0, &a, 8);
  __builtin_memcpy(&a1, reinterpret_cast<const UINT8*>(&a) + 8, 8);
  __builtin_memcpy(&b0, &b, 8);
  __builtin_memcpy(&b1, reinterpret_cast<const UINT8*>(&b) + 8, 8);
  return a0 == b0 && a1 == b1;
}
