// Helpers shared by the GCD tests: readable views of both maps and the
// consistency check after every step.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "common/TestBoot.h"
#include "foundation/memory/Gcd.h"
#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"

struct GcdEntry {
  UINT64 Base;
  UINT64 End;
  EFI_GCD_MEMORY_TYPE MemoryType;
  EFI_GCD_IO_TYPE IoType;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_HANDLE Owner;
  EFI_HANDLE Device;
};

inline std::vector<GcdEntry> EntriesOf(ListEntry& map) {
  std::vector<GcdEntry> out;
  for (ListEntry* link : ListRange{&map}) {
    const GcdRange* r = GcdRangeOf(link);
    out.push_back({r->BaseAddress, r->EndAddress, r->GcdMemoryType, r->GcdIoType, r->Capabilities, r->Attributes,
                   r->ImageHandle, r->DeviceHandle});
  }
  return out;
}
inline std::vector<GcdEntry> MemoryEntries() {
  return EntriesOf(GcdMemorySpaceMap);
}
inline std::vector<GcdEntry> IoEntries() {
  return EntriesOf(GcdIoSpaceMap);
}

// The memory entry holding `address` (through the public service).
inline EFI_GCD_MEMORY_SPACE_DESCRIPTOR MemoryDescriptorAt(UINT64 address) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  EXPECT_EQ(GetMemorySpaceDescriptor(address, &d), EFI_SUCCESS) << std::hex << address;
  return d;
}

// The memory-map entry holding `address`, or nullptr.
inline const MemoryMapEntry* MapEntryAt(UINT64 address) {
  TplGuard guard(PageLock);
  return FindEntryContaining(address);
}

#define EXPECT_GCD_CONSISTENT()                                       \
  do {                                                                \
    const char* gcdFailure = CheckGcdInvariants();                    \
    EXPECT_EQ(gcdFailure, nullptr) << (gcdFailure ? gcdFailure : ""); \
  } while (0)

// Owners the tests hand to the allocation services (never dereferenced).
inline EFI_HANDLE TestOwner(int n) {
  static int owners[8];
  return &owners[n];
}

// Free address space far above the host arena, nothing reads or writes it.
inline constexpr UINT64 kFarSpace = 0x10000000000ull;  // 1 TiB
inline constexpr UINT64 kMmioCapabilities = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

// A 32 MiB arena whose lower half is tested memory and whose upper half is
// untested system memory, of which an earlier phase kept the first megabyte.
// Nothing is promoted at start-up: free memory ends at the untested half.
class UntestedUpperHalfTest : public FoundationTest {
 protected:
  static constexpr UINT64 kHalf = 16ull << 20;
  static constexpr UINT32 kUntestedAttributes =
      kTestedMemoryAttributes & ~static_cast<UINT32>(EFI_RESOURCE_ATTRIBUTE_TESTED);

  HostBootOptions Options() override {
    HostBootOptions options;
    options.ArenaBytes = 2 * kHalf;
    options.ReplaceHobs = [this](HobBuilder& hobs, const HostArena& arena) {
      Lower = arena.Address();
      Upper = arena.Address() + kHalf;
      hobs.Handoff()->EfiFreeMemoryTop = Upper;
      hobs.AddCpu(48, 16);
      hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, Lower, kHalf);
      AddUntested(hobs);
    };
    return options;
  }
  virtual void AddUntested(HobBuilder& hobs) {
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedAttributes, Upper, kHalf);
    hobs.AddMemoryAllocation({}, Upper, 1ull << 20, EfiBootServicesData);
  }

  UINT64 Lower = 0;
  UINT64 Upper = 0;
};
