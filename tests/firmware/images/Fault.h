// The mailbox of the fault fixtures: a test installs it as a protocol; the
// fixture notes that it entered, raises its processor exception, and notes
// that it went on if a handler resumed it. Shared by the freestanding
// fixtures and the host tests, so plain fixed-size fields only.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID kFaultMailboxGuid = {
    0x2b7e4c90, 0x61d3, 0x4f0a, {0x9c, 0x15, 0x83, 0x4a, 0xe2, 0x07, 0xb6, 0x1d}};

// The unmapped address the page-fault fixture writes to: below 4 GiB, far
// from the host arena, the host program and every device model.
inline constexpr UINT64 kFaultUnmappedAddress = 0xDEAD0000;
inline constexpr UINT32 kFaultStoredValue = 0x600DF00D;

struct FaultMailbox {
  UINT32 Entered;
  UINT32 Resumed;
};
