#include "foundation/memory/ImageProtection.h"

#include "foundation/events/ArchProtocols.h"
#include "foundation/memory/Gcd.h"

namespace {
constexpr UINT64 kCacheAttributeMask = 0x101F;
constexpr UINT64 kProtectionAttributeMask = 0xE6000;
}  // namespace

UINT32 ImageProtectionPolicy = 0;

void ApplyImageAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor = {};
  UINT64 cache = 0;
  if (!EFI_ERROR(GetMemorySpaceDescriptor(base, &descriptor))) cache = descriptor.Attributes & kCacheAttributeMask;
  (void)CpuArch->SetMemoryAttributes(CpuArch, base, length, cache | (attributes & kProtectionAttributeMask));
}

void ResetImageProtection() { ImageProtectionPolicy = 0; }
