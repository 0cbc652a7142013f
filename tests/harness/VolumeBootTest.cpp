// Booting the foundation with volume images placed in the arena: what a
// driver sees through EFI_FIRMWARE_VOLUME2_PROTOCOL, that the volume memory
// is never free memory, placement and alignment of several volumes, the
// listing foundation-boot prints, and the errors for volumes that do not fit.
#include <algorithm>
#include <cstdio>
#include <string>

#include "memory/MemoryTestSupport.h"
#include "platform/host/VolumeListing.h"
#include "support/GuidNames.h"
#include "support/MemoryOps.h"
#include "volumes/VolumeTestSupport.h"

namespace {

using namespace voltest;

// The order and number of files matter to the tests below: the listing test pairs its expected
// types and names with these entries by position and expects a count of 4. The 4K alignment of the
// last file makes the builder put a pad file in front of it, which ListableFiles drops. The raw
// file has no user-interface section, so it covers the unnamed case.
const char* const kPlatformManifest = R"(
name 11111111-0000-4000-8000-0000000000f0
file dxe-core 11111111-0000-4000-8000-000000000001
  section pe32 text "MZ core"
  section ui "core"
file driver 11111111-0000-4000-8000-000000000002
  checksum
  section depex TRUE
  section pe32 text "MZ driver image"
  section ui "first driver"
file raw 11111111-0000-4000-8000-000000000003
  data text "raw data"
file application 11111111-0000-4000-8000-000000000004
  alignment 4K
  section pe32 text "MZ app"
)";

HostVolumeImage Image(const std::string& origin, const std::string& manifest) {
  return HostVolumeImage{origin, Build(manifest)};
}

// The files a reader lists, as the builder laid them out: pad files (in
// front of the aligned file) are not listed.
std::vector<fvbuild::FileInfo> ListableFiles(const HostVolumeImage& volume) {
  std::vector<fvbuild::FileInfo> files = FilesOf(volume.Bytes.data(), volume.Bytes.size());
  std::erase_if(files, [](const fvbuild::FileInfo& f) { return f.type == EFI_FV_FILETYPE_FFS_PAD; });
  return files;
}

// The volumes are handed over in the order given, and boot->Volumes() is read back by the same
// index. The default arena is 64 MiB; the oversized-volume test passes its own size in bytes.
HostBootOptions WithVolumes(std::vector<HostVolumeImage> volumes, UINTN arenaBytes = 64ull << 20) {
  HostBootOptions options;
  options.ArenaBytes = arenaBytes;
  options.Volumes = std::move(volumes);
  return options;
}

// The volume handle whose block protocol is at `base`, or NULL.
EFI_HANDLE VolumeHandleAt(EFI_PHYSICAL_ADDRESS base) {
  // Handles are matched by physical address, not by volume name, so two volumes built from the
  // same manifest would still be told apart. A handle without a block protocol, or one whose
  // address cannot be read, is passed over.
  for (EFI_HANDLE handle : HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID)) {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = BlockOn(handle);
    EFI_PHYSICAL_ADDRESS at = 0;
    if (fvb != nullptr && fvb->GetPhysicalAddress(fvb, &at) == EFI_SUCCESS && at == base) return handle;
  }
  return nullptr;
}

std::string GuidText(const EFI_GUID& guid) {
  // 32 hex digits, 4 hyphens and the terminating NUL make 37.
  char text[37];
  ::FormatGuid(guid, text);
  return text;
}

// Gives lowercase hex without leading zeros, so 4096 becomes "0x1000". The listing test searches
// for this exact spelling, so the two formats have to change together.
std::string HexText(UINT64 value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

TEST(HarnessVolumes, FilesOfAHandedOverVolumeShowThroughFirmwareVolume2) {
  HostVolumeImage volume = Image("platform", kPlatformManifest);
  // The expected files come from the built image itself, so the test needs no sizes written out by
  // hand. The image is copied into the boot options, which leaves this one usable afterwards.
  const std::vector<fvbuild::FileInfo> built = ListableFiles(volume);
  auto boot = BootFoundation(WithVolumes({volume}));
  ASSERT_EQ(boot->Volumes().size(), 1u);
  const PlacedVolume placed = boot->Volumes()[0];

  EFI_HANDLE handle = VolumeHandleAt(placed.Base);
  ASSERT_NE(handle, nullptr) << "no FV2 handle for the volume at " << HexText(placed.Base);
  std::vector<ListedFile> listed = ListFiles(VolumeOn(handle));
  // This has to stop the test on a mismatch, because the loop indexes both lists with the same
  // counter.
  ASSERT_EQ(listed.size(), built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    SCOPED_TRACE(GuidText(built[i].name));
    EXPECT_EQ(GuidText(listed[i].Name), GuidText(built[i].name));
    EXPECT_EQ(listed[i].Type, built[i].type);
    // The builder's size counts the file header, while the protocol reports the contents alone, so
    // the header is taken off before comparing.
    EXPECT_EQ(listed[i].Size, built[i].size - built[i].headerSize);
  }
  // Names, types and sizes could all match while the data is wrong, so one section is also read
  // back and compared by content.
  EXPECT_EQ(ReadSectionBytes(VolumeOn(handle), Guid("11111111-0000-4000-8000-000000000002"), EFI_SECTION_PE32, 0),
            Text("MZ driver image"));
}

TEST(HarnessVolumes, ListingNamesEveryVolumeAndFile) {
  HostVolumeImage volume = Image("platform", kPlatformManifest);
  const std::vector<fvbuild::FileInfo> built = ListableFiles(volume);
  auto boot = BootFoundation(WithVolumes({volume}));
  const PlacedVolume placed = boot->Volumes()[0];
  const std::string listing = DescribeVolumes();

  EXPECT_NE(listing.find("firmware volumes: 1"), std::string::npos) << listing;
  EXPECT_NE(listing.find("base " + HexText(placed.Base) + ", length " + HexText(placed.Length) + ", 4 files"),
            std::string::npos)
      << listing;
  struct Expected {
    const char* Type;
    const char* Ui;  // "" when the file has no user-interface section
  };
  // Each name carries its leading space and its quotes, so that it can be appended to the size and
  // searched for as one fragment, such as 0x20 bytes "core". That also checks that the name
  // directly follows the size.
  const Expected kExpected[] = {
      {"dxe-core", " \"core\""}, {"driver", " \"first driver\""}, {"raw", ""}, {"application", ""}};
  ASSERT_EQ(built.size(), std::size(kExpected));
  for (size_t i = 0; i < built.size(); ++i) {
    std::string size = HexText(built[i].size - built[i].headerSize) + " bytes";
    size_t line = listing.find(GuidText(built[i].name));
    ASSERT_NE(line, std::string::npos) << listing;
    // Cuts out the text from the GUID to the end of its line, so a match on a neighbouring file's
    // line does not count. If the last line has no newline, find returns npos and substr stops at
    // the end of the string.
    std::string text = listing.substr(line, listing.find('\n', line) - line);
    EXPECT_NE(text.find(kExpected[i].Type), std::string::npos) << text;
    EXPECT_NE(text.find(size + kExpected[i].Ui), std::string::npos) << text;
    // For a file without a name the search above looks for the size alone and would accept a stray
    // name after it. A quote must therefore be present exactly when a name is expected.
    EXPECT_EQ(text.find('"') != std::string::npos, kExpected[i].Ui[0] != 0) << text;
  }
  EXPECT_TRUE(VolumeProducedAt(placed.Base));
}

TEST(HarnessVolumes, VolumeMemoryIsAllocatedNeverFree) {
  HostVolumeImage volume = Image("platform", kPlatformManifest);
  auto boot = BootFoundation(WithVolumes({volume}));
  const PlacedVolume placed = boot->Volumes()[0];
  EXPECT_EQ(placed.Base % EFI_PAGE_SIZE, 0u);
  // The length is rounded up to whole pages: 0x1234 bytes would take 0x2000. The mask is widened
  // to 64 bits before it is inverted, so the upper half of the length is kept.
  EXPECT_EQ(placed.AllocatedLength, (volume.Bytes.size() + EFI_PAGE_MASK) & ~UINT64{EFI_PAGE_MASK});
  EXPECT_GE(placed.Base, boot->Arena().Address() + kVolumeMinimumFreeBytes);
  EXPECT_LE(placed.Base + placed.AllocatedLength, boot->ImageBase());

  // Every page of it is boot-services data in the map, never conventional.
  MapView map = ReadMemoryMap();
  ASSERT_EQ(map.Status, EFI_SUCCESS);
  // Adds up how much of the volume each descriptor covers, since the map may split it or merge it
  // with neighbours. For a volume at 0x5000 to 0x8000, a descriptor from 0x4000 to 0x6000 is
  // clipped to 0x5000 to 0x6000 and adds 0x1000. A total below the allocated length would mean
  // that some pages are absent from the map.
  UINT64 covered = 0;
  for (const auto& d : map.Descriptors) {
    const UINT64 end = d.PhysicalStart + (d.NumberOfPages << EFI_PAGE_SHIFT);
    const UINT64 from = std::max(d.PhysicalStart, placed.Base);
    const UINT64 to = std::min(end, placed.Base + placed.AllocatedLength);
    if (from >= to) continue;
    EXPECT_EQ(d.Type, static_cast<UINT32>(EfiBootServicesData)) << "at " << HexText(from);
    covered += to - from;
  }
  EXPECT_EQ(covered, placed.AllocatedLength);

  // Nobody gets its pages, and allocations all over the arena leave it intact.
  EFI_PHYSICAL_ADDRESS wanted = placed.Base;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, 1, &wanted), EFI_NOT_FOUND);
  std::vector<EFI_PHYSICAL_ADDRESS> taken;
  // Takes 64 KiB blocks until the allocator refuses, and fills each one with a pattern. If a block
  // overlapped the volume, the fill would destroy its bytes and the comparison below would fail.
  for (;;) {
    EFI_PHYSICAL_ADDRESS page = 0;
    if (AllocatePages(AllocateAnyPages, EfiBootServicesData, 16, &page) != EFI_SUCCESS) break;
    FillMemory8(reinterpret_cast<VOID*>(page), 16 * EFI_PAGE_SIZE, 0x5A);
    taken.push_back(page);
  }
  // Without at least one successful allocation the comparison that follows would prove nothing.
  EXPECT_FALSE(taken.empty());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const VOID*>(placed.Base), volume.Bytes.data(), volume.Bytes.size()), 0);
  for (EFI_PHYSICAL_ADDRESS page : taken) EXPECT_EQ(FreePages(page, 16), EFI_SUCCESS);

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR gcd;
  ASSERT_EQ(DxeServicesTable.GetMemorySpaceDescriptor(placed.Base, &gcd), EFI_SUCCESS);
  EXPECT_NE(gcd.ImageHandle, nullptr) << "the volume's memory is not allocated in the GCD map";
}

TEST(HarnessVolumes, SeveralVolumesArePlacedDownwardsEachAligned) {
  HostVolumeImage first = Image("first", kPlatformManifest);
  HostVolumeImage second = Image("second", R"(
name 22222222-0000-4000-8000-0000000000f0
alignment 64K
file driver 22222222-0000-4000-8000-000000000001
  section pe32 text "MZ second"
)");
  auto boot = BootFoundation(WithVolumes({first, second}));
  ASSERT_EQ(boot->Volumes().size(), 2u);
  const PlacedVolume a = boot->Volumes()[0];
  const PlacedVolume b = boot->Volumes()[1];
  EXPECT_LE(a.Base + a.AllocatedLength, boot->ImageBase());
  // The second volume must end at or below the start of the first, which checks both the downward
  // order and that they do not overlap.
  EXPECT_LE(b.Base + b.AllocatedLength, a.Base);
  EXPECT_EQ(b.Base % 0x10000, 0u);
  ASSERT_NE(VolumeHandleAt(a.Base), nullptr);
  ASSERT_NE(VolumeHandleAt(b.Base), nullptr);
  EXPECT_EQ(ListFiles(VolumeOn(VolumeHandleAt(b.Base))).size(), 1u);
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID).size(), 2u);
  // The hand-off table's free memory ends below the lowest volume.
  auto* handoff = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(boot->HandedOverList());
  EXPECT_EQ(handoff->EfiFreeMemoryTop, b.Base);
}

TEST(HarnessVolumes, RefusedVolumeIsNotReportedAsProduced) {
  HostVolumeImage broken = Image("broken", kPlatformManifest);
  // Offset 50 is the low byte of the header's 16-bit checksum field. Flipping all its bits is
  // certain to change it, and the signature and length stay intact.
  broken.Bytes[50] ^= 0xFF;  // the header checksum no longer holds
  auto boot = BootFoundation(WithVolumes({broken}));
  // The damaged volume still gets its place in the arena, because placement and production are
  // separate steps. Only the second one fails here.
  ASSERT_EQ(boot->Volumes().size(), 1u);
  EXPECT_FALSE(VolumeProducedAt(boot->Volumes()[0].Base));
  EXPECT_NE(DescribeVolumes().find("firmware volumes: none"), std::string::npos) << DescribeVolumes();
}

TEST(HarnessVolumes, OversizedVolumeIsRefusedWithTheArenaThatHoldsIt) {
  HostVolumeImage big = Image("big.fv", R"(
file raw 33333333-0000-4000-8000-000000000001
  data fill 0 3M
)");
  // Uses HostBoot directly because this boot is expected to fail and its error text is needed.
  HostBoot tooSmall(WithVolumes({big}, 4ull << 20));
  ASSERT_FALSE(tooSmall.Boot());
  const std::string& error = tooSmall.Error();
  EXPECT_NE(error.find("firmware volume big.fv (" + std::to_string(big.Bytes.size()) +
                       " bytes) does not fit in the 4 MiB arena"),
            std::string::npos)
      << error;
  const size_t option = error.find("--arena-mib ");
  ASSERT_NE(option, std::string::npos) << error;
  // The option text with its trailing space is 12 characters long, so the number starts right
  // after it. stoul stops at the first character that is not a digit.
  const UINTN suggested = std::stoul(error.substr(option + 12));
  EXPECT_GT(suggested, 4u);

  // The arena it suggests is enough.
  auto boot = BootFoundation(WithVolumes({big}, suggested << 20));
  ASSERT_EQ(boot->Volumes().size(), 1u);
  EXPECT_TRUE(VolumeProducedAt(boot->Volumes()[0].Base));
}

TEST(HarnessVolumes, PlacementRefusesWhatLeavesTooLittleFreeMemory) {
  // An arena of 8192 KiB at 0x40000000, less 64 KiB for the list, 256 KiB for the image and a free
  // minimum of 4096 KiB, leaves 3776 KiB. PlaceVolumes is called directly, so the limit can be
  // tested to the byte without booting.
  const VolumeLayoutRequest layout{0x40000000, 8ull << 20, 64ull << 10, 256ull << 10};
  struct Case {
    const char* Name;
    size_t Bytes;
    bool Fits;
  };
  // 8 MiB less the list, the image and the free minimum leaves 3776 KiB.
  const Case kCases[] = {
      {"exactly", (3776ull << 10), true},
      {"a byte over", (3776ull << 10) + 1, false},
      {"empty", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::vector<PlacedVolume> placed;
    const std::string error = PlaceVolumes(layout, {HostVolumeImage{c.Name, std::vector<UINT8>(c.Bytes, 0)}}, &placed);
    EXPECT_EQ(error.empty(), c.Fits) << error;
    EXPECT_EQ(placed.size(), c.Fits ? 1u : 0u);
    if (!c.Fits) EXPECT_NE(error.find(c.Name), std::string::npos) << error;
    // An exact fit leaves just the minimum free, which fixes the base: 64 KiB plus 4096 KiB above
    // the arena start is 0x40410000.
    if (c.Fits) EXPECT_EQ(placed[0].Base, layout.ArenaBase + layout.HobBytes + kVolumeMinimumFreeBytes);
  }
}

TEST(HarnessVolumes, FileTypesHaveTheirNames) {
  struct Case {
    EFI_FV_FILETYPE Type;
    const char* Text;
  };
  // Mixes types that have a name of their own with ones that fall back to a range name and the
  // number. 0xF0 and 0xF1 show that pad is singled out from the other ffs types, and 0x00 and 0x10
  // lie outside the named ranges.
  const Case kCases[] = {{0x01, "raw"},      {0x05, "dxe-core"},           {0x07, "driver"},
                         {0x0B, "fv-image"}, {0x0F, "mm-core-standalone"}, {0x10, "type 0x10"},
                         {0xC1, "oem 0xc1"}, {0xE0, "debug 0xe0"},         {0xF0, "pad"},
                         {0xF1, "ffs 0xf1"}, {0x00, "type 0x00"}};
  // The cast makes a failure print the type as a number; as an 8-bit value it would be printed as
  // a character.
  for (const Case& c : kCases) EXPECT_EQ(FileTypeText(c.Type), c.Text) << static_cast<int>(c.Type);
}

}  // namespace
