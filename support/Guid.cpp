#include "support/MemoryOps.h"
#include "uefi/Base.h"

// Compared as two 64-bit halves, byte-exact, with no alignment assumption.
bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) {
  UINT64 a0, a1, b0, b1;
  CopyMemory(&a0, &a, 8);
  CopyMemory(&a1, reinterpret_cast<const UINT8*>(&a) + 8, 8);
  CopyMemory(&b0, &b, 8);
  CopyMemory(&b1, reinterpret_cast<const UINT8*>(&b) + 8, 8);
  return a0 == b0 && a1 == b1;
}
