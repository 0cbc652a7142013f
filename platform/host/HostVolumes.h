// Firmware-volume images the harness hands to the foundation: read from
// files (foundation-boot --fv) or built by a test, then placed at the top of
// the arena below the foundation's image, as a previous boot phase leaves
// volumes it copied to memory.
#pragma once

#include <string>
#include <vector>

#include "uefi/Base.h"

struct HostVolumeImage {
  std::string Origin;  // file name or a test's label; names the volume in messages
  std::vector<UINT8> Bytes;
};

// Reads a volume image file and checks that it is one volume: a volume
// header with its signature whose length is the file's. Returns "" and fills
// `image`, or a message saying what failed on which file and what to do.
[[nodiscard]] std::string ReadVolumeImageFile(const std::string& path, HostVolumeImage* image);

// Where one volume went: Bytes.size() bytes at Base, inside Allocated whole
// pages (the memory allocation HOB) at the same base.
struct PlacedVolume {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Length;
  UINT64 AllocatedLength;
};

// Free memory the foundation gets below the volumes, at the least: its
// start-up needs far less, but a boot that only just fits is no use.
inline constexpr UINT64 kVolumeMinimumFreeBytes = 4ull << 20;

// The layout the volumes need inside an arena.
struct VolumeLayoutRequest {
  EFI_PHYSICAL_ADDRESS ArenaBase;
  UINT64 ArenaBytes;
  UINT64 HobBytes;    // the hand-off list at the arena base
  UINT64 ImageBytes;  // the foundation's image at the arena top
};

// Places the volumes downwards from the foundation's image, in order, each
// page aligned and aligned as its header asks, leaving at least
// kVolumeMinimumFreeBytes above the hand-off list. Returns "" and the
// placements, or a message naming the volume that does not fit and the
// arena size that would hold them all.
[[nodiscard]] std::string PlaceVolumes(const VolumeLayoutRequest& layout, const std::vector<HostVolumeImage>& volumes,
                                       std::vector<PlacedVolume>* placed);
