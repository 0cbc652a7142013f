// GCD initialisation from realistic hand-off lists: what each HOB becomes
// in the GCD maps and in the memory map, and the move of the list into pool.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "GcdTestSupport.h"
#include "foundation/image/ImageRecord.h"
#include "foundation/memory/GcdInternal.h"
#include "foundation/memory/ResourceAttributes.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "foundation/start/Startup.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT64 kMiB = 1ull << 20;
constexpr UINT64 kGiB = 1ull << 30;
// The same attributes with the tested bit cleared. Start-up enters such RAM as reserved and leaves
// it out of the memory map until an allocation needs it.
constexpr UINT32 kUntestedAttributes = kTestedMemoryAttributes & ~static_cast<UINT32>(EFI_RESOURCE_ATTRIBUTE_TESTED);
constexpr UINT64 kTestedCapabilities = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

EFI_HANDLE Foundation() {
  return GcdFoundationOwner();
}

// Descriptors GetMemoryMap returns.
std::vector<EFI_MEMORY_DESCRIPTOR> PublicMemoryMap() {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  // Space for eight descriptors more than asked for, so the second call still fits if the map has
  // grown in between.
  std::vector<UINT8> buffer(size + 8 * descriptorSize);
  size = buffer.size();
  EXPECT_EQ(
      GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptorSize, &version),
      EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  // The step is the reported descriptor size, which may be larger than
  // sizeof(EFI_MEMORY_DESCRIPTOR); stepping by the type's size would then read from the middle of
  // an entry. A reported size of zero would never advance, so the loop is not entered.
  for (UINTN at = 0; descriptorSize != 0 && at < size; at += descriptorSize) {
    out.push_back(*reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data() + at));
  }
  return out;
}

// The result points into the map passed in, so callers keep the vector in a variable before they
// read a field through it. With a temporary vector only the comparison with nullptr is meaningful.
// The end of a descriptor is exclusive: one page at 0x1000 covers 0x1000 to 0x1FFF.
const EFI_MEMORY_DESCRIPTOR* PublicDescriptorAt(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, UINT64 address) {
  for (const auto& d : map) {
    if (address >= d.PhysicalStart && address < d.PhysicalStart + (d.NumberOfPages << EFI_PAGE_SHIFT)) return &d;
  }
  return nullptr;
}

// Pages of the memory map's own entries inside [start, end).
UINT64 MapPagesWithin(UINT64 start, UINT64 end) {
  TplGuard guard(PageLock);
  UINT64 pages = 0;
  for (ListEntry* link : ListRange{&RangeList}) {
    const MemoryMapEntry* e = EntryOf(link);
    // End is the last byte, not the one after it: an entry from 0x1000 to 0x2FFF has 0x2000 bytes,
    // two pages. An entry that crosses either bound is left out completely, so entries reaching
    // out of the range make the sum too small.
    if (e->Start >= start && e->End < end) pages += (e->End - e->Start + 1) >> EFI_PAGE_SHIFT;
  }
  return pages;
}

// The harness layout with the hand-off table's free memory ending at
// `freeTop` (the rest of the RAM below the image is then memory the
// previous phase could have allocated from).
HostBootOptions Layout(std::function<void(HobBuilder&, const HostArena&, EFI_PHYSICAL_ADDRESS imageBase)> add,
                       UINT64 freeBytes = 0) {
  HostBootOptions options;
  // The callback runs during boot, after this function has returned, so add and both sizes are
  // captured by value. The lambdas the tests pass may capture their locals by reference, because
  // those outlive the boot call.
  options.ReplaceHobs = [add, freeBytes, imageBytes = options.ImageBytes](HobBuilder& hobs, const HostArena& arena) {
    const EFI_PHYSICAL_ADDRESS imageBase = arena.End() - imageBytes;
    // Zero leaves the table's free memory as the harness set it. With 8 MiB, free memory ends 8
    // MiB above the arena's start, and RAM beyond that is known from the resource HOBs alone.
    if (freeBytes != 0) hobs.Handoff()->EfiFreeMemoryTop = arena.Address() + freeBytes;
    add(hobs, arena, imageBase);
    hobs.AddModule(kHostFoundationModuleName, imageBase, imageBytes,
                   reinterpret_cast<EFI_PHYSICAL_ADDRESS>(&FoundationEntry));
  };
  return options;
}

TEST(GcdInit, OneRamRangeBecomesFoundationOwnedSystemMemory) {
  auto boot = BootFoundation();
  const HostArena& arena = boot->Arena();
  EXPECT_EQ(StartupSteps[7], StepState::Done);
  const auto entries = MemoryEntries();
  // The address space is cut in three: nothing below the arena, the arena, and nothing above it up
  // to the 48-bit limit. GCD ends are inclusive, hence the - 1 in the comparisons.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Base, 0u);
  EXPECT_EQ(entries[0].End, arena.Address() - 1);
  EXPECT_EQ(entries[0].MemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(entries[1].Base, arena.Address());
  EXPECT_EQ(entries[1].End, arena.End() - 1);
  EXPECT_EQ(entries[1].MemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(entries[1].Capabilities, kTestedCapabilities | EFI_MEMORY_RUNTIME)
      << "system memory gets the capability rows only";
  EXPECT_EQ(entries[1].Owner, Foundation()) << "every byte of RAM is handed to the memory map";
  EXPECT_EQ(entries[2].End, (1ull << 48) - 1);
  const auto io = IoEntries();
  ASSERT_EQ(io.size(), 1u);
  EXPECT_EQ(io[0].End, 0xFFFFu);

  // The memory map now covers the whole arena exactly once.
  EXPECT_EQ(MapPagesWithin(arena.Address(), arena.End()), arena.Size() >> EFI_PAGE_SHIFT);
  const char* mapFailure = CheckMemoryMapInvariants();
  EXPECT_EQ(mapFailure, nullptr) << mapFailure;
  EXPECT_EQ(GcdMemoryTypeAt(arena.Address()), EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(GcdMemoryTypeAt(arena.End()), EfiGcdMemoryTypeNonExistent);
  EXPECT_GCD_CONSISTENT();
}

TEST(GcdInit, HandOffListMovesIntoPoolAndItsPagesBecomeFree) {
  const EFI_GUID name = {0x1b9c4a57, 0x2f0e, 0x4b6d, {0x9a, 0x31, 0x5e, 0x77, 0xc2, 0x08, 0x14, 0x6f}};
  // 20000 bytes make the list span several pages. 7 is odd, so i * 7 runs through all 256 byte
  // values before it repeats, and data shifted by a few bytes in the copy would not compare equal.
  std::vector<UINT8> data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(i * 7);
  HostBootOptions options;
  options.AddHobs = [&](HobBuilder& hobs, const HostArena&) { hobs.AddGuid(name, data.data(), data.size()); };
  auto boot = BootFoundation(options);
  const auto handedOver = reinterpret_cast<UINT64>(boot->HandedOverList());
  const auto copy = reinterpret_cast<UINT64>(HobList);
  ASSERT_NE(copy, handedOver);
  const auto* table = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(HobList);
  ASSERT_EQ(table->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  // The copied table still holds the addresses of the first list, so its free-memory bottom is
  // measured from handedOver. Subtracting copy would give a meaningless length.
  const UINT64 listBytes = table->EfiFreeMemoryBottom - handedOver;
  EXPECT_TRUE(copy + listBytes <= handedOver || copy >= handedOver + listBytes)
      << "the copy never lands on the list it copies";

  const MemoryMapEntry* copyEntry = MapEntryAt(copy);
  ASSERT_NE(copyEntry, nullptr);
  EXPECT_EQ(copyEntry->Type, EfiBootServicesData);
  // The list's pages stay out of the memory map while it is copied, so that the pool cannot hand
  // them out as the target. Afterwards they are ordinary free memory, and nothing may point into
  // them any more.
  const MemoryMapEntry* oldEntry = MapEntryAt(handedOver);
  ASSERT_NE(oldEntry, nullptr) << "the held-back range joined the memory map after the copy";
  EXPECT_EQ(oldEntry->Type, EfiConventionalMemory);

  // Lookups after start-up read the copy, whole.
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(name, HobList);
  ASSERT_NE(hob, nullptr);
  EXPECT_GT(reinterpret_cast<UINT64>(hob), copy);
  EXPECT_LT(reinterpret_cast<UINT64>(hob), copy + listBytes);
  ASSERT_EQ(GuidHobDataSize(hob), data.size());
  EXPECT_EQ(std::memcmp(GuidHobData(hob), data.data(), data.size()), 0);
  EXPECT_NE(FindFoundationModuleHob(HobList), nullptr);
  EXPECT_GCD_CONSISTENT();
}

TEST(GcdInit, RamSplitByAllocationHobs) {
  UINT64 base = 0;
  auto boot = BootFoundation(Layout(
      [&](HobBuilder& hobs, const HostArena& arena, EFI_PHYSICAL_ADDRESS) {
        base = arena.Address();
        hobs.AddCpu(48, 16);
        hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base, arena.Size());
        // These two lie above the 8 MiB of free memory, in RAM the previous phase could have used;
        // each must become a map entry of exactly its own size.
        hobs.AddMemoryAllocation({}, base + 16 * kMiB, kMiB, EfiReservedMemoryType);
        hobs.AddMemoryAllocation({}, base + 20 * kMiB, 0x10000, EfiACPIMemoryNVS);
        // Inside the free memory the hand-off table offers: that memory is
        // the initial range already, so the GCD claim fails; the pages still
        // take the allocation's type instead of staying free memory.
        hobs.AddMemoryAllocation({}, base + 4 * kMiB, 0x1000, EfiLoaderData);
      },
      8 * kMiB));
  EXPECT_EQ(StartupSteps[7], StepState::Done);
  struct Case {
    // The rows at 16 MiB - 0x1000 and 17 MiB are the pages next to the reserved megabyte. They
    // must stay free, so an entry cut a page too wide at either side is caught.
    UINT64 Offset;
    UINT32 Type;
    UINT64 Start, End;  // offsets of the map entry, when checked (End != 0)
  } const cases[] = {
      {16 * kMiB, EfiReservedMemoryType, 16 * kMiB, 17 * kMiB - 1},
      {20 * kMiB, EfiACPIMemoryNVS, 20 * kMiB, 20 * kMiB + 0xFFFF},
      {16 * kMiB - 0x1000, EfiConventionalMemory, 0, 0},
      {17 * kMiB, EfiConventionalMemory, 0, 0},
      {4 * kMiB, EfiLoaderData, 4 * kMiB, 4 * kMiB + 0xFFF},
  };
  for (const auto& c : cases) {
    const MemoryMapEntry* e = MapEntryAt(base + c.Offset);
    ASSERT_NE(e, nullptr) << std::hex << c.Offset;
    EXPECT_EQ(e->Type, c.Type) << std::hex << c.Offset;
    if (c.End != 0) {
      EXPECT_EQ(e->Start, base + c.Start);
      EXPECT_EQ(e->End, base + c.End);
    }
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(base + c.Offset);
    EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
    EXPECT_EQ(d.ImageHandle, Foundation());
  }
  // 64 MiB in 4 KiB pages is 16384. An allocation added on top of a free entry instead of cut out
  // of it would raise the sum.
  EXPECT_EQ(MapPagesWithin(base, base + 64 * kMiB), (64 * kMiB) >> EFI_PAGE_SHIFT) << "no page entered twice";
  EFI_PHYSICAL_ADDRESS at = base + 16 * kMiB;
  // Allocation by address succeeds only on free pages: the reserved page at 16 MiB is refused, and
  // the page at 17 MiB, right after the reservation, is given out.
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_NOT_FOUND);
  at = base + 17 * kMiB;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  EXPECT_GCD_CONSISTENT();
}

TEST(GcdInit, UntestedMemoryIsReservedUntilAnAllocationNeedsIt) {
  UINT64 base = 0;
  auto boot = BootFoundation(Layout(
      [&](HobBuilder& hobs, const HostArena& arena, EFI_PHYSICAL_ADDRESS) {
        base = arena.Address();
        hobs.AddCpu(48, 16);
        hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base, 16 * kMiB);
        // 32 MiB of untested RAM lie between two tested blocks of 16 MiB, neither of which can
        // hold the 40 MiB asked for later.
        hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedAttributes, base + 16 * kMiB, 32 * kMiB);
        hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base + 48 * kMiB, 16 * kMiB);
      },
      16 * kMiB));
  const UINT64 untested = base + 16 * kMiB;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(untested);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeReserved);
  EXPECT_EQ(d.Length, 32 * kMiB);
  EXPECT_EQ(d.ImageHandle, nullptr);
  EXPECT_EQ(d.Capabilities, kTestedCapabilities | kGcdPresent | kGcdInitialized | EFI_MEMORY_RUNTIME)
      << "ranges other than system memory keep the state bits";
  EXPECT_EQ(MapEntryAt(untested), nullptr) << "untested memory is not in the memory map";
  const auto before = PublicMemoryMap();
  const EFI_MEMORY_DESCRIPTOR* reserved = PublicDescriptorAt(before, untested);
  ASSERT_NE(reserved, nullptr) << "GetMemoryMap reports the GCD-only range";
  EXPECT_EQ(reserved->Type, EfiReservedMemoryType);
  EXPECT_EQ(reserved->NumberOfPages, (32 * kMiB) >> EFI_PAGE_SHIFT);

  // 40 MiB fit only once the untested range joins the tested ones around it.
  EFI_PHYSICAL_ADDRESS pages = 0;
  // 40 MiB is 10240 pages. Wherever such a block lies in the 64 MiB arena, it covers offsets 24 to
  // 40 MiB, which are inside the untested range, so it cannot be had without promotion.
  const UINT64 count = (40 * kMiB) >> EFI_PAGE_SHIFT;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, count, &pages), EFI_SUCCESS);
  EXPECT_GE(pages, base);
  EXPECT_LE(pages + (count << EFI_PAGE_SHIFT), base + 64 * kMiB);
  std::memset(reinterpret_cast<void*>(pages), 0x5A, count << EFI_PAGE_SHIFT);
  d = MemoryDescriptorAt(untested);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_NE(d.Capabilities & kGcdTested, 0u);
  // Promotion records the foundation's image handle itself as the owner.
  EXPECT_EQ(d.ImageHandle, FoundationImageHandle);
  EXPECT_EQ(FreePages(pages, count), EFI_SUCCESS);
  EXPECT_GCD_CONSISTENT();
}

TEST(GcdInit, AddedSystemMemoryJoinsTheMemoryMap) {
  // RAM the hand-off list leaves out, added later by a driver.
  UINT64 base = 0;
  auto boot = BootFoundation(Layout(
      [&](HobBuilder& hobs, const HostArena& arena, EFI_PHYSICAL_ADDRESS) {
        base = arena.Address();
        hobs.AddCpu(48, 16);
        // The RAM between 32 MiB and the last MiB is named by no HOB. The last MiB is described
        // because the image lies at the top of the arena.
        hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base, 32 * kMiB);
        hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.End() - kMiB, kMiB);
      },
      32 * kMiB));
  EXPECT_EQ(MapEntryAt(base + 32 * kMiB), nullptr);
  struct Case {
    EFI_GCD_MEMORY_TYPE Type;
    UINT64 Offset, Length;      // of the added range
    // For the unaligned row, 48 MiB + 0x800 with 0x3000 bytes ends at 48 MiB + 0x3800. The whole
    // pages inside run from + 0x1000 to + 0x3000, so PagesOffset is 48 MiB + 0x1000 and Pages is
    // 2; half a page is left over at each end.
    UINT64 PagesOffset, Pages;  // the whole pages inside it
    UINT64 Capabilities;
  } const cases[] = {
      {EfiGcdMemoryTypeSystemMemory, 32 * kMiB, 8 * kMiB, 32 * kMiB, (8 * kMiB) >> EFI_PAGE_SHIFT, kTestedCapabilities},
      {EfiGcdMemoryTypeMoreReliable, 40 * kMiB, 4 * kMiB, 40 * kMiB, (4 * kMiB) >> EFI_PAGE_SHIFT, kTestedCapabilities},
      {EfiGcdMemoryTypeSystemMemory, 48 * kMiB + 0x800, 0x3000, 48 * kMiB + 0x1000, 2, kTestedCapabilities},
      // Capabilities copied from a descriptor carry RUNTIME; free memory
      // must not be marked for runtime use.
      {EfiGcdMemoryTypeSystemMemory, 52 * kMiB, kMiB, 52 * kMiB, kMiB >> EFI_PAGE_SHIFT,
       kTestedCapabilities | EFI_MEMORY_RUNTIME},
  };
  for (const auto& c : cases) {
    const UINT64 at = base + c.Offset;
    ASSERT_EQ(AddMemorySpace(c.Type, at, c.Length, c.Capabilities), EFI_SUCCESS) << std::hex << c.Offset;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR inside = MemoryDescriptorAt(base + c.PagesOffset);
    EXPECT_EQ(inside.GcdMemoryType, c.Type);
    EXPECT_EQ(inside.ImageHandle, Foundation()) << "the whole pages belong to the memory map";
    EXPECT_LE(inside.BaseAddress, base + c.PagesOffset) << "it may merge with equal neighbours";
    EXPECT_GE(inside.BaseAddress + inside.Length, base + c.PagesOffset + (c.Pages << EFI_PAGE_SHIFT));
    // True for the unaligned row alone: its first 0x800 bytes are in the GCD map but have no
    // owner.
    if (c.PagesOffset != c.Offset) {
      EXPECT_EQ(MemoryDescriptorAt(at).ImageHandle, nullptr) << "a partial page stays outside the memory map";
    }
    const MemoryMapEntry* entry = MapEntryAt(base + c.PagesOffset);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Type, EfiConventionalMemory);
    // Compared with kTestedCapabilities in every row, so the RUNTIME bit passed in the last one
    // must have been dropped.
    EXPECT_EQ(entry->Attribute, kTestedCapabilities);
    // The last whole page, 48 MiB + 0x2000 in the unaligned row. Allocating it by address and
    // writing to it checks the far end of the range, where a rounding mistake would show.
    EFI_PHYSICAL_ADDRESS page = base + c.PagesOffset + ((c.Pages - 1) << EFI_PAGE_SHIFT);
    ASSERT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, 1, &page), EFI_SUCCESS);
    std::memset(reinterpret_cast<void*>(page), 0xA5, EFI_PAGE_SIZE);
    EXPECT_GCD_CONSISTENT();
  }
  // The first row already added this address, and a range that overlaps existing memory is
  // refused.
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeSystemMemory, base + 32 * kMiB, 0x1000, 0), EFI_ACCESS_DENIED);
}

// Host memory standing in for a flash device at a fixed address. Start-up
// reads the header of every volume a HOB names, so what a HOB names must be
// readable here; erased flash (all ones) holds no volume header.
class FlashWindow {
 public:
  // The constructor does not report failure. A test asks Mapped before it boots, since a volume
  // HOB would otherwise name memory that cannot be read.
  FlashWindow(UINT64 address, UINT64 length) : Length(length) {
    // MAP_FIXED_NOREPLACE fails when something is mapped there already, where MAP_FIXED would
    // silently replace it. Kernels that do not know the flag take the address as a hint and may
    // choose another, so success alone does not prove the place.
    Start = mmap(reinterpret_cast<void*>(address), length, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (Start != MAP_FAILED) std::memset(Start, 0xFF, length);
  }
  ~FlashWindow() {
    if (Start != MAP_FAILED) munmap(Start, Length);
  }
  bool Mapped(UINT64 address) const { return Start == reinterpret_cast<void*>(address); }

 private:
  void* Start;
  UINT64 Length;
};

TEST(GcdInit, FirmwareVolumesBecomeAllocatedMemoryMappedIo) {
  constexpr UINT64 kFlash = 0x60000000;
  constexpr UINT64 kUndescribed = kFlash + 24 * kMiB;  // mapped, but no resource HOB covers it
  // 32 MiB are mapped but only the first 16 MiB get a resource HOB, so the volume at + 24 MiB can
  // be read and is still undescribed. The window is declared before boot and is therefore unmapped
  // after boot is destroyed.
  FlashWindow window(kFlash, 32 * kMiB);
  ASSERT_TRUE(window.Mapped(kFlash)) << "the host could not map the flash window at 0x60000000";
  constexpr UINT32 kFlashAttributes = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                                      EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
                                      EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE;
  HostBootOptions options;
  EFI_PHYSICAL_ADDRESS inRam = 0;
  options.AddHobs = [&](HobBuilder& hobs, const HostArena& arena) {
    hobs.AddResource(EFI_RESOURCE_FIRMWARE_DEVICE, kFlashAttributes, kFlash, 16 * kMiB);
    hobs.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, 0xFEC00000, 0x1000);
    hobs.AddResource(EFI_RESOURCE_IO, 0, 0, 0x1000);
    hobs.AddResource(EFI_RESOURCE_IO_RESERVED, 0, 0x1000, 0x100);
    // 0x10F0 to 0x110F shares 16 ports with the reserved range, which ends at 0x10FF. The whole
    // descriptor is dropped, not just the shared part, so the space from 0x1100 on stays
    // non-existent.
    hobs.AddResource(EFI_RESOURCE_IO, 0, 0x10F0, 0x20);  // overlaps: not entered
    hobs.AddFv(kFlash + 14 * kMiB, 2 * kMiB);
    hobs.AddFv(kFlash, kMiB);
    inRam = arena.Address() + 32 * kMiB;
    hobs.AddFv(inRam, kMiB);         // a volume copied to RAM stays system memory
    hobs.AddFv(kUndescribed, kMiB);  // a volume nothing describes is not entered
  };
  auto boot = BootFoundation(options);
  const UINT64 flashCapabilities = ResourceCapabilities(kFlashAttributes, true) | EFI_MEMORY_RUNTIME | kGcdPortSpace;
  EXPECT_EQ(flashCapabilities, EFI_MEMORY_UC | EFI_MEMORY_WP | kGcdPresent | kGcdInitialized | kGcdTested |
                                   EFI_MEMORY_RUNTIME | kGcdPortSpace);
  struct Case {
    // The two volumes cut the 16 MiB device into 1 MiB owned, 13 MiB without an owner and 2 MiB
    // owned: 1 + 13 + 2 = 16.
    UINT64 Address, Base, Length;
    EFI_GCD_MEMORY_TYPE Type;
    bool Owned;
  } const cases[] = {
      {kFlash + 14 * kMiB, kFlash + 14 * kMiB, 2 * kMiB, EfiGcdMemoryTypeMemoryMappedIo, true},
      {kFlash, kFlash, kMiB, EfiGcdMemoryTypeMemoryMappedIo, true},
      {kFlash + kMiB, kFlash + kMiB, 13 * kMiB, EfiGcdMemoryTypeMemoryMappedIo, false},
      {0xFEC00000, 0xFEC00000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, false},
      {kUndescribed, 0, 0, EfiGcdMemoryTypeNonExistent, false},  // length 0: extent not checked
  };
  for (const auto& c : cases) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(c.Address);
    EXPECT_EQ(d.GcdMemoryType, c.Type) << std::hex << c.Address;
    EXPECT_EQ(d.ImageHandle, c.Owned ? Foundation() : nullptr) << std::hex << c.Address;
    if (c.Length == 0) continue;
    EXPECT_EQ(d.BaseAddress, c.Base) << std::hex << c.Address;
    EXPECT_EQ(d.Length, c.Length) << std::hex << c.Address;
  }
  EXPECT_EQ(MemoryDescriptorAt(kFlash).Capabilities, flashCapabilities);
  EXPECT_EQ(MemoryDescriptorAt(inRam).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);

  const auto io = IoEntries();
  ASSERT_GE(io.size(), 3u);
  EXPECT_EQ(io[0].Base, 0u);
  EXPECT_EQ(io[0].End, 0xFFFu);
  EXPECT_EQ(io[0].IoType, EfiGcdIoTypeIo);
  EXPECT_EQ(io[1].Base, 0x1000u);
  EXPECT_EQ(io[1].End, 0x10FFu);
  EXPECT_EQ(io[1].IoType, EfiGcdIoTypeReserved);
  EXPECT_EQ(io[2].IoType, EfiGcdIoTypeNonExistent);

  // Boot-time memory-mapped I/O is not in the published map until it is
  // marked for runtime use.
  EXPECT_EQ(PublicDescriptorAt(PublicMemoryMap(), kFlash + 14 * kMiB), nullptr);
  ASSERT_EQ(SetMemorySpaceAttributes(kFlash + 14 * kMiB, 2 * kMiB, EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  const auto map = PublicMemoryMap();
  const EFI_MEMORY_DESCRIPTOR* flash = PublicDescriptorAt(map, kFlash + 14 * kMiB);
  ASSERT_NE(flash, nullptr);
  // Every memory-mapped I/O range may become port space (capability bit
  // 62); it is reported as such only once the attribute says so.
  EXPECT_EQ(flash->Type, EfiMemoryMappedIO);
  EXPECT_EQ(flash->NumberOfPages, (2 * kMiB) >> EFI_PAGE_SHIFT);
  EXPECT_NE(flash->Attribute & EFI_MEMORY_RUNTIME, 0u);
  constexpr UINT64 kPortSpace = 1ull << 62;
  // RUNTIME stays in the mask along with bit 62, because a memory-mapped range is published only
  // while it is marked for runtime use.
  ASSERT_EQ(SetMemorySpaceAttributes(kFlash + 14 * kMiB, 2 * kMiB, EFI_MEMORY_RUNTIME | kPortSpace), EFI_SUCCESS);
  const auto portMap = PublicMemoryMap();
  const EFI_MEMORY_DESCRIPTOR* port = PublicDescriptorAt(portMap, kFlash + 14 * kMiB);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->Type, EfiMemoryMappedIOPortSpace);
  EXPECT_EQ(port->Attribute & kPortSpace, 0u) << "bit 62 is never reported";
  EXPECT_GCD_CONSISTENT();
}

TEST(GcdInit, MemoryAboveFourGibAndBeyondTheAddressWidth) {
  constexpr UINT8 kWidth = 39;  // 512 GiB
  constexpr UINT32 kPersistentAttributes = kTestedMemoryAttributes | EFI_RESOURCE_ATTRIBUTE_PERSISTENT;
  UINT64 base = 0;
  auto boot = BootFoundation(Layout([&](HobBuilder& hobs, const HostArena& arena, EFI_PHYSICAL_ADDRESS) {
    base = arena.Address();
    hobs.AddCpu(kWidth, 16);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base, arena.Size());
    // Only memory nothing writes to during the test: untested, reserved,
    // device, persistent and unaccepted ranges.
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedAttributes, 4 * kGiB, 4 * kGiB);
    hobs.AddResource(EFI_RESOURCE_MEMORY_RESERVED, kTestedMemoryAttributes, 12 * kGiB, kGiB);
    hobs.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE, 16 * kGiB, 256 * kMiB);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kPersistentAttributes, 32 * kGiB, kGiB);
    hobs.AddResource(EFI_RESOURCE_MEMORY_UNACCEPTED, kTestedMemoryAttributes, 64 * kGiB, kGiB);
    // 2^39 is 512 GiB, the first address outside the space. The next range, 511 to 513 GiB, starts
    // inside and ends outside; it is dropped whole and not clipped, so 511 GiB must still be
    // non-existent.
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedAttributes, 1ull << kWidth, kGiB);  // beyond the width
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedAttributes, (1ull << kWidth) - kGiB, 2 * kGiB);  // across
  }));
  EXPECT_EQ(StartupSteps[7], StepState::Done);
  struct Case {
    UINT64 Address, Length;
    EFI_GCD_MEMORY_TYPE Type;
  } const cases[] = {
      {4 * kGiB, 4 * kGiB, EfiGcdMemoryTypeReserved},
      {12 * kGiB, kGiB, EfiGcdMemoryTypeReserved},
      {16 * kGiB, 256 * kMiB, EfiGcdMemoryTypeMemoryMappedIo},
      {32 * kGiB, kGiB, EfiGcdMemoryTypePersistent},
      {64 * kGiB, kGiB, EfiGcdMemoryTypeUnaccepted},
      {(1ull << kWidth) - kGiB, 0, EfiGcdMemoryTypeNonExistent},
  };
  for (const auto& c : cases) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(c.Address);
    EXPECT_EQ(d.GcdMemoryType, c.Type) << std::hex << c.Address;
    EXPECT_EQ(d.ImageHandle, nullptr);
    if (c.Length != 0) EXPECT_EQ(d.Length, c.Length) << std::hex << c.Address;
  }
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  // Inside the address width an unused address is described as non-existent; outside it the lookup
  // itself fails.
  EXPECT_EQ(GetMemorySpaceDescriptor(1ull << kWidth, &d), EFI_NOT_FOUND);
  EXPECT_EQ(MemoryEntries().back().End, (1ull << kWidth) - 1);

  // Nothing above the arena joined the memory map.
  {
    TplGuard guard(PageLock);
    // All the extra ranges start at 4 GiB or higher, so an entry reaching there would have come
    // from one of them.
    for (ListEntry* link : ListRange{&RangeList}) EXPECT_LT(EntryOf(link)->End, 4 * kGiB);
  }
  const auto map = PublicMemoryMap();
  struct Published {
    UINT64 Address;
    UINT32 Type;
    UINT64 Pages;
  } const published[] = {
      {4 * kGiB, EfiReservedMemoryType, (4 * kGiB) >> EFI_PAGE_SHIFT},
      {12 * kGiB, EfiReservedMemoryType, kGiB >> EFI_PAGE_SHIFT},
      {32 * kGiB, EfiPersistentMemory, kGiB >> EFI_PAGE_SHIFT},
      {64 * kGiB, EfiUnacceptedMemoryType, kGiB >> EFI_PAGE_SHIFT},
  };
  for (const auto& p : published) {
    const EFI_MEMORY_DESCRIPTOR* md = PublicDescriptorAt(map, p.Address);
    ASSERT_NE(md, nullptr) << std::hex << p.Address;
    EXPECT_EQ(md->Type, p.Type) << std::hex << p.Address;
    EXPECT_EQ(md->PhysicalStart, p.Address);
    EXPECT_EQ(md->NumberOfPages, p.Pages) << std::hex << p.Address;
  }
  EXPECT_NE(PublicDescriptorAt(map, 32 * kGiB)->Attribute & EFI_MEMORY_NV, 0u);
  EXPECT_EQ(PublicDescriptorAt(map, 16 * kGiB), nullptr) << "boot-time memory-mapped I/O is not published";
  EXPECT_GCD_CONSISTENT();
}

TEST(GcdInit, WithoutCpuHobThereAreNoMaps) {
  auto boot = BootFoundation(Layout([](HobBuilder& hobs, const HostArena& arena, EFI_PHYSICAL_ADDRESS) {
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.Address(), arena.Size());
  }));
  // Without the CPU HOB the width of the address space is unknown, so step 7 builds nothing;
  // start-up goes on and the GCD services work on empty maps.
  EXPECT_EQ(StartupSteps[7], StepState::Skipped);
  EXPECT_TRUE(IsListEmpty(&GcdMemorySpaceMap));
  EXPECT_TRUE(IsListEmpty(&GcdIoSpaceMap));
  EXPECT_EQ(HobList, boot->HandedOverList()) << "the list is not copied";
  EXPECT_EQ(GcdMemoryTypeAt(boot->Arena().Address()), EfiGcdMemoryTypeSystemMemory)
      << "the memory type still comes from the resource descriptors";
  EXPECT_EQ(GcdMemoryTypeAt(boot->Arena().End()), EfiGcdMemoryTypeNonExistent);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  EXPECT_EQ(GetMemorySpaceDescriptor(boot->Arena().Address(), &d), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS base = 0;
  // 12 is the alignment as a power of two, 4 KiB. With an empty map there is no range to search,
  // so even a request for any address finds nothing.
  EXPECT_EQ(AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeSystemMemory, 12, 0x1000, &base,
                                TestOwner(0), nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kFarSpace, 0x1000, 0), EFI_UNSUPPORTED);
  // Both outputs start with values the call must change, a count of 1 and a non-null pointer;
  // untouched outputs would fail the checks.
  UINTN count = 1;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = &d;
  EXPECT_EQ(GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(map, nullptr);
  EXPECT_GCD_CONSISTENT();
}

TEST(GcdInit, SixtyFourAddressBitsSpanTheWholeSpace) {
  auto boot = BootFoundation(Layout([](HobBuilder& hobs, const HostArena& arena, EFI_PHYSICAL_ADDRESS) {
    hobs.AddCpu(64, 16);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.Address(), arena.Size());
  }));
  // With 64 bits the size 2^64 does not fit in a UINT64, and shifting by 64 is undefined in C++,
  // so the limit cannot be computed as (1 << bits) - 1 like that of smaller widths. The last
  // address must come out as all ones.
  EXPECT_EQ(MemoryEntries().back().End, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(MemoryDescriptorAt(0xFFFFFFFFFFFFF000ull).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_GCD_CONSISTENT();
}

TEST(GcdInit, HandOffListSpanningTwoRangesIsHeldBackWhole) {
  // The list is longer than a page and its first page is a range of its own.
  const EFI_GUID name = {0x6e0f1d2c, 0x3b4a, 0x4c5d, {0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}};
  // 12000 bytes together with the headers take the list over the first page, which is the whole
  // first range, into the second. Had only the range with the list's start been held back, the
  // rest of the list could be allocated while it is being copied.
  std::vector<UINT8> data(12000, 0xC3);
  UINT64 base = 0;
  auto boot = BootFoundation(Layout([&](HobBuilder& hobs, const HostArena& arena, EFI_PHYSICAL_ADDRESS) {
    base = arena.Address();
    hobs.AddCpu(48, 16);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base, 0x1000);
    // The extra attribute makes the second range differ from the first, so that they stay two
    // ranges.
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes | EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE,
                     base + 0x1000, arena.Size() - 0x1000);
    hobs.AddGuid(name, data.data(), data.size());
  }));
  EXPECT_EQ(StartupSteps[7], StepState::Done);
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(name, HobList);
  ASSERT_NE(hob, nullptr);
  // The old list starts at the arena's base and is well under 64 KiB, so clearing the low 16 bits
  // of an address inside it gives the base. An address in the copy does not.
  EXPECT_NE(reinterpret_cast<UINT64>(hob) & ~0xFFFFull, base) << "read from the copy";
  ASSERT_EQ(GuidHobDataSize(hob), data.size());
  EXPECT_EQ(std::memcmp(GuidHobData(hob), data.data(), data.size()), 0);
  EXPECT_EQ(MapPagesWithin(base, base + 64 * kMiB), (64 * kMiB) >> EFI_PAGE_SHIFT);
  EXPECT_EQ(MapEntryAt(base)->Type, EfiConventionalMemory);
  EXPECT_EQ(MapEntryAt(base + 0x1000)->Type, EfiConventionalMemory);
  EXPECT_GCD_CONSISTENT();
}

TEST(GcdInit, AListTooLargeToCopyStaysWhereItIsAndCannotBeAllocated) {
  // 40 MiB of HOBs in a 64 MiB arena: more than the free memory the pool
  // could take the copy from.
  constexpr UINT64 kListBytes = 40 * kMiB;
  const EFI_GUID name = {0x0c7d2e91, 0x5a4b, 0x4e3f, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}};
  // A HOB's length field has 16 bits. 0xFF00 bytes and the 24-byte header make 65304, just below
  // the limit of 65535, so few HOBs are needed.
  std::vector<UINT8> data(0xFF00, 0x3C);
  HostBootOptions options;
  // The loop below stops at the first sum that reaches 40 MiB: 643 HOBs of 65304 bytes, 47432
  // bytes more than kListBytes. The spare 64 KiB hold that excess and the other HOBs.
  options.HobBytes = kListBytes + 64 * 1024;
  options.AddHobs = [&](HobBuilder& hobs, const HostArena&) {
    for (UINT64 added = 0; added < kListBytes; added += data.size() + sizeof(EFI_HOB_GUID_TYPE)) {
      hobs.AddGuid(name, data.data(), data.size());
    }
  };
  auto boot = BootFoundation(options);
  EXPECT_EQ(StartupSteps[7], StepState::Done);
  ASSERT_EQ(HobList, boot->HandedOverList()) << "no pool for the copy: the list stays in force where it is";
  const auto list = reinterpret_cast<UINT64>(HobList);
  const UINT64 listEnd = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(HobList)->EfiFreeMemoryBottom;
  for (UINT64 at : {list, listEnd - 1}) {
    EXPECT_EQ(MapEntryAt(at), nullptr) << "the list's memory is not free memory: " << std::hex << at;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(at);
    EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
    EXPECT_NE(d.ImageHandle, nullptr) << "nobody may allocate the list's memory: " << std::hex << at;
    EFI_PHYSICAL_ADDRESS base = at & ~EFI_PAGE_MASK;
    // The range is system memory in the GCD map, so its owner is what stands in the way of this
    // request.
    EXPECT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 12, EFI_PAGE_SIZE, &base,
                                  TestOwner(0), nullptr),
              EFI_NOT_FOUND)
        << std::hex << at;
  }
  EXPECT_NE(FindGuidHob(name, HobList), nullptr);
  EXPECT_GCD_CONSISTENT();
}

// HandOffListBytes gives the larger of two lengths: up to the end of the HOBs, and up to the
// table's free-memory bottom. The three changes to the bottom below take it inside the list,
// beyond it and before it.
TEST(GcdInit, ListLengthCoversTheWholeListEvenPastTheFreeMemoryBottom) {
  alignas(8) UINT8 buffer[4096] = {};
  HobBuilder hobs(buffer, sizeof(buffer), 0, 0x100000, 0x80000);
  hobs.AddCpu(48, 16);
  hobs.AddRaw(EFI_HOB_TYPE_UNUSED, 200);
  ASSERT_NE(hobs.Finish(), nullptr);
  const UINT64 whole = hobs.Used();
  EXPECT_EQ(HandOffListBytes(buffer), whole);
  // A free-memory bottom inside the list does not cut it short.
  hobs.Handoff()->EfiFreeMemoryBottom = reinterpret_cast<UINT64>(buffer) + 64;
  // 64 bytes lies within the list, so a length taken from the bottom would leave the later HOBs
  // out of the copy.
  EXPECT_EQ(HandOffListBytes(buffer), whole);
  // One beyond it includes the bytes up to it.
  hobs.Handoff()->EfiFreeMemoryBottom = reinterpret_cast<UINT64>(buffer) + whole + 512;
  EXPECT_EQ(HandOffListBytes(buffer), whole + 512);
  hobs.Handoff()->EfiFreeMemoryBottom = 0;  // below the list itself
  EXPECT_EQ(HandOffListBytes(buffer), whole);
}

}  // namespace

namespace {

// Free memory of the hand-off table reaching past the tested descriptor that
// holds it: into untested memory, and into space no descriptor names, with an
// allocation HOB inside it. The initial range is then the table's free memory
// as it stands, and the maps must still agree on every page of it.
TEST(GcdInit, FreeMemoryBeyondItsDescriptorIsClaimedWholeAndKeepsItsAllocations) {
  UINT64 base = 0;
  const UINT64 allocation = 8 * kMiB;
  auto boot = BootFoundation(Layout(
      [&](HobBuilder& hobs, const HostArena& arena, EFI_PHYSICAL_ADDRESS) {
        base = arena.Address();
        hobs.AddCpu(48, 16);
        // Offsets from base: tested to 16 MiB, untested to 32, nothing to 40, tested to 64. The
        // free memory ends at 36 MiB, so it crosses two borders and stops inside the undescribed
        // gap.
        hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base, 16 * kMiB);
        hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedAttributes, base + 16 * kMiB, 16 * kMiB);
        // 32 to 40 MiB: named by no descriptor. 40 MiB on: tested again.
        hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base + 40 * kMiB, 24 * kMiB);
        hobs.AddMemoryAllocation(EFI_HOB_MEMORY_ALLOC_STACK_GUID, base + allocation, 64 * 1024, EfiACPIMemoryNVS);
      },
      36 * kMiB));
  EXPECT_EQ(StartupSteps[2], StepState::Done);
  const char* mapFailure = CheckMemoryMapInvariants();
  EXPECT_EQ(mapFailure, nullptr) << mapFailure;
  EXPECT_GCD_CONSISTENT();
  // Every page of the free memory is the foundation's in the GCD map, where
  // it was untested or named by nothing too.
  for (UINT64 at : {base + 2 * kMiB, base + 20 * kMiB, base + 34 * kMiB}) {
    // 2, 20 and 34 MiB stand for the tested, the untested and the undescribed part of the free
    // memory.
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(at);
    EXPECT_EQ(d.ImageHandle, Foundation()) << std::hex << at;
    EXPECT_NE(d.GcdMemoryType, EfiGcdMemoryTypeNonExistent) << std::hex << at;
  }
  // The allocation inside it is not free memory.
  const auto map = PublicMemoryMap();
  const EFI_MEMORY_DESCRIPTOR* kept = PublicDescriptorAt(map, base + allocation);
  ASSERT_NE(kept, nullptr);
  // The type comes from the allocation HOB. As free memory the page would be reported as
  // EfiConventionalMemory and could be handed out while the stack is in use.
  EXPECT_EQ(kept->Type, EfiACPIMemoryNVS);
}

}  // namespace
