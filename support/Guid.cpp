#include "support/MemoryOps.h"
#include "uefi/Base.h"

namespace {

// The halves of a GUID, byte-exact with no alignment assumption. The
// builtin becomes two loads in both builds (a CopyMemory call per half made
// every GUID comparison of the protocol database a call chain).
void Halves(const EFI_GUID& guid, UINT64* low, UINT64* high) {
  __builtin_memcpy(low, &guid, 8);
  __builtin_memcpy(high, reinterpret_cast<const UINT8*>(&guid) + 8, 8);
}

}  // namespace

UINT64 MixBits(UINT64 x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// Compared as two 64-bit halves, byte-exact, with no alignment assumption.
bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) {
  UINT64 a0, a1, b0, b1;
  Halves(a, &a0, &a1);
  Halves(b, &b0, &b1);
  return a0 == b0 && a1 == b1;
}

UINT64 GuidHash(const EFI_GUID& guid) {
  UINT64 low, high;
  Halves(guid, &low, &high);
  return MixBits(low ^ MixBits(high));
}
