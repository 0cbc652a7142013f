// The part of image protection that exit from boot services relies on: the
// policy start-up fixes, and the attribute change through the processor
// driver. (The protection of images as they load is built on these.)
#pragma once

#include "uefi/Base.h"

// Bit 0: images of other origins, bit 1: images from a firmware volume and
// the foundation itself. 0 until memory protection is armed at start-up.
extern UINT32 ImageProtectionPolicy;

// SetMemoryAttributes of the CPU protocol over [base, base + length): the
// GCD's caching attributes at base (AND 0x101F) with the protection bits
// of `attributes` (AND 0xE6000). The caller has checked that the CPU
// protocol exists.
void ApplyImageAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);

// Start-up: the policy back to 0 for a fresh boot.
void ResetImageProtection();
