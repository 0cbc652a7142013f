// What the status-code stand-in learns from the dispatcher's progress codes
// (driver start begin and end, with the image handle): every driver started,
// in order, with its start and end time. The boot manager prints it.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID BootTimelineProtocolGuid = {
    0x2f0b7c55, 0x1d3e, 0x4a86, {0xb2, 0x9c, 0x4e, 0x71, 0x08, 0xd5, 0x3a, 0x6f}};

struct BootTimelineEntry {
  EFI_HANDLE Image;
  EFI_GUID FileName;        // the firmware file it came from; zero when not from a volume
  UINT64 StartNanoseconds;  // 0 on a machine without a clock source here
  UINT64 EndNanoseconds;    // 0 while the driver's entry point runs
};

struct BootTimelineProtocol {
  UINT32 Count;     // entries in use; starts beyond Capacity are counted, not kept
  UINT32 Capacity;
  const BootTimelineEntry* Entries;
};
static_assert(sizeof(BootTimelineEntry) == 40);
static_assert(sizeof(BootTimelineProtocol) == 16);
