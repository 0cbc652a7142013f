// Dump and consistency check of both GCD maps (debugging and tests).
#include "foundation/memory/GcdInternal.h"
#include "support/Debug.h"

namespace {

// Verifies and prints the two GCD maps. CheckGcdInvariants runs CheckMap over the memory map and
// then the I/O map, and reports the first problem as a fixed string, or nullptr. DumpGcdMaps walks
// the same lists and turns type values into text through the two name helpers. Each map is read
// under its own lock, and neither function changes an entry.
const char* MemoryTypeName(EFI_GCD_MEMORY_TYPE type) {
  constexpr const char* kNames[] = {"NonExistent", "Reserved",     "SystemMemory", "MMIO",
                                    "Persistent",  "MoreReliable", "Unaccepted"};
  return type < EfiGcdMemoryTypeMaximum ? kNames[type] : "Unknown";
}

// The table is indexed by the enum value, so its order must follow the enum; values from the
// maximum upwards give "Unknown".
const char* IoTypeName(EFI_GCD_IO_TYPE type) {
  constexpr const char* kNames[] = {"NonExistent", "Reserved", "Io"};
  return type < EfiGcdIoTypeMaximum ? kNames[type] : "Unknown";
}

// Walks the list once, carrying the base the next entry must have. After an entry 0-0xFFF that is
// 0x1000: a next base of 0x2000 is a gap, and 0x800 an overlap.
const char* CheckMap(GcdSpace space, UINT64 spaceEnd) {
  ListEntry& map = GcdMapOf(space);
  // An empty list is accepted only while the recorded end of the space is still 0.
  if (IsListEmpty(&map)) return spaceEnd == 0 ? nullptr : "map is empty although it was built";
  UINT64 expectedBase = 0;
  const GcdRange* previous = nullptr;
  for (ListEntry* link : ListRange{&map}) {
    const GcdRange* range = GcdRangeOf(link);
    if (link->Forward->Back != link) return "broken list links";
    if (range->Signature != kGcdRangeSignature) return "entry without the gcdm signature";
    // Needed before the base comparison: after an end at the largest UINT64, expectedBase wraps to
    // 0, and a following entry based at 0 would match it.
    if (previous != nullptr && previous->EndAddress == kAllAddresses) return "entry after the end of the space";
    if (range->BaseAddress != expectedBase) {
      return range->BaseAddress > expectedBase ? "gap between entries" : "entries overlap or are out of order";
    }
    if (range->EndAddress < range->BaseAddress) return "entry ends before it starts";
    if (space == GcdSpace::Memory && range->GcdIoType != EfiGcdIoTypeNonExistent)
      return "memory entry with an I/O type";
    if (space == GcdSpace::Io && (range->GcdMemoryType != EfiGcdMemoryTypeNonExistent || range->Capabilities != 0)) {
      return "I/O entry with memory state";
    }
    if (previous != nullptr && GcdSameState(*previous, *range)) return "equal neighbours not merged";
    previous = range;
    expectedBase = range->EndAddress + 1;
  }
  // `previous` is not null here, since the empty map returned earlier.
  if (previous->EndAddress != spaceEnd) return "map does not reach the end of its space";
  return nullptr;
}

}  // namespace

const char* CheckGcdInvariants() {
  const char* problem;
  {
    // The inner block ends this guard before the I/O lock is taken, while `problem` outlives it.
    TplGuard guard(GcdMemoryLock);
    problem = CheckMap(GcdSpace::Memory, GcdMemorySpaceEnd);
  }
  if (problem != nullptr) return problem;
  TplGuard guard(GcdIoLock);
  return CheckMap(GcdSpace::Io, GcdIoSpaceEnd);
}

void DumpGcdMaps() {
  {
    TplGuard guard(GcdMemoryLock);
    DebugPrint(DEBUG_INFO, "GCD memory space map:\n");
    DebugPrint(DEBUG_INFO,
               "  base             end              capabilities     attributes       owner            device          "
               " type\n");
    for (ListEntry* link : ListRange{&GcdMemorySpaceMap}) {
      const GcdRange* range = GcdRangeOf(link);
      DebugPrint(DEBUG_INFO, "  %016lx-%016lx %016lx %016lx %p %p %a\n", range->BaseAddress, range->EndAddress,
                 range->Capabilities, range->Attributes, range->ImageHandle, range->DeviceHandle,
                 MemoryTypeName(range->GcdMemoryType));
    }
  }
  // The memory map's guard has already ended with its block, so the two listings are separate
  // snapshots.
  TplGuard guard(GcdIoLock);
  DebugPrint(DEBUG_INFO, "GCD I/O space map:\n");
  for (ListEntry* link : ListRange{&GcdIoSpaceMap}) {
    const GcdRange* range = GcdRangeOf(link);
    DebugPrint(DEBUG_INFO, "  %016lx-%016lx %p %p %a\n", range->BaseAddress, range->EndAddress, range->ImageHandle,
               range->DeviceHandle, IoTypeName(range->GcdIoType));
  }
}
