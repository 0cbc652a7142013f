// QEMU's firmware configuration device (I/O ports 0x510 selector, 0x511
// data): the RAM layout of the machine comes from its "etc/e820" file.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT32 kE820Ram = 1;

#pragma pack(push, 1)
struct E820Entry {
  UINT64 Address;
  UINT64 Length;
  UINT32 Type;
};
#pragma pack(pop)
static_assert(sizeof(E820Entry) == 20);

// True when the device answers with its "QEMU" signature.
bool FwCfgPresent();
// Finds a file by name in the device's directory.
bool FwCfgFindFile(const char* name, UINT16* selector, UINT32* size);
// Selects an item and reads `size` bytes of it from the start.
void FwCfgRead(UINT16 selector, VOID* buffer, UINT32 size);
// The RAM size item (bytes of RAM in all, below and above 4 GiB).
UINT64 FwCfgRamSize();
