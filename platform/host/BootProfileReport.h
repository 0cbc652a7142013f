// The boot profile for people: a table of the images sorted by cost and the
// start-up steps, and an SVG timeline with one bar per image (its load and
// its entry point in two colours), from the records the foundation kept.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/start/BootProfile.h"

struct ProfiledImage {
  std::string Name;  // the file's user-interface name, else its GUID, else the handle
  UINT64 LoadStart, LoadTicks, EntryStart, EntryTicks;
  UINT64 Read, Decompress, Place, Relocate;
  bool Dispatched;
};

struct BootProfileView {
  UINT64 TicksPerSecond;
  UINT64 BootStart, BootTicks;  // FoundationMain to the last finished step
  std::vector<ProfiledImage> Images;  // in load order
  std::vector<std::pair<unsigned, UINT64>> Steps;  // finished steps: number, ticks
  UINT32 ImagesDropped;
};

// Reads BootProfile after a boot; names come from the volumes through
// EFI_FIRMWARE_VOLUME2_PROTOCOL, so the foundation's services must still be
// callable.
BootProfileView ReadBootProfile(UINT64 ticksPerSecond);

// The view of records read from elsewhere (a QEMU guest's memory), each
// image named by `nameOf`.
BootProfileView ViewOfRecords(const BootProfileRecords& records, UINT64 ticksPerSecond,
                              const std::function<std::string(const ImageProfile&)>& nameOf);

// Images by load + entry time, most expensive first, then the steps.
std::string BootProfileTable(const BootProfileView& view);

// A standalone SVG document (opens in any browser).
std::string BootProfileSvg(const BootProfileView& view);
