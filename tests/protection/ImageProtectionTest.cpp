// Image protection and the memory attributes table: what the processor
// driver is asked to do for each image, when the table is built and what it
// lists, on small images made in memory and on a real driver from a volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Builder.h"
#include "Manifest.h"
#include "common/ArchDoubles.h"
#include "common/TestBoot.h"
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageRecord.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "foundation/volumes/ConfigTable.h"
#include "support/DevicePathLib.h"
#include "support/ProtocolLib.h"
#include "uefi/Guids.h"
#include "uefi/PeImage.h"

namespace {

using archtest::CpuDouble;

// Lays out small PE32+ images in allocated pages, passes them to the protection code and compares
// the attribute calls recorded by a processor driver double with the expected page ranges. The
// policy, the list of protected images and the attributes table are foundation globals, so each
// test sets the policy it needs before guarding an image. Protection calls appear only once
// InstallCpu has run; the table appears after the End of DXE group is signalled. The last test
// repeats the range check on a driver loaded from a built volume.
constexpr UINT32 kCode = 0x60000020;  // code, execute, read
constexpr UINT32 kData = 0xC0000040;  // initialized data, read, write

// The section header fields that the tests vary. MemoryImage uses SizeOfRawData for the virtual
// size too, so the two never disagree.
struct Section {
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 Characteristics;
};

// A PE32+ image laid out in pages of `type` as a loader would leave it:
// headers at the base, sections at their addresses.
struct MemoryImage {
  // The image size may end inside a page; the allocation is rounded up, so 0x3800 bytes take four
  // pages. The section addresses are written into the headers unchecked, which lets a test
  // describe sections that overlap or run past the end.
  MemoryImage(UINT32 imageSize, UINT32 sectionAlignment, std::vector<Section> sections,
              EFI_MEMORY_TYPE type = EfiBootServicesCode) {
    Pages = EfiSizeToPages(imageSize);
    // A constructor cannot use the ASSERT macros, because they return from the function; a failed
    // allocation is therefore reported without stopping here.
    EXPECT_EQ(AllocatePages(AllocateAnyPages, type, Pages, &Base), EFI_SUCCESS);
    auto* bytes = reinterpret_cast<UINT8*>(Base);
    // Header fields that are not set below must read as zero, whatever the pages held before.
    std::memset(bytes, 0, Pages << EFI_PAGE_SHIFT);
    EFI_IMAGE_DOS_HEADER dos{};
    dos.e_magic = EFI_IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = 0x80;
    std::memcpy(bytes, &dos, sizeof(dos));
    EFI_IMAGE_NT_HEADERS64 nt{};
    nt.Signature = EFI_IMAGE_NT_SIGNATURE;
    nt.FileHeader.Machine = EFI_IMAGE_MACHINE_X64;
    nt.FileHeader.NumberOfSections = static_cast<UINT16>(sections.size());
    // A reader finds the section table from this size: 0x80, plus 24 bytes of signature and file
    // header, plus the optional header. That is the same place as 0x80 + sizeof(nt), where the
    // loop below writes the headers.
    nt.FileHeader.SizeOfOptionalHeader = sizeof(EFI_IMAGE_OPTIONAL_HEADER64);
    nt.OptionalHeader.Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    nt.OptionalHeader.SectionAlignment = sectionAlignment;
    nt.OptionalHeader.SizeOfImage = imageSize;
    std::memcpy(bytes + 0x80, &nt, sizeof(nt));
    for (size_t i = 0; i < sections.size(); ++i) {
      EFI_IMAGE_SECTION_HEADER header{};
      header.VirtualAddress = sections[i].VirtualAddress;
      header.SizeOfRawData = sections[i].SizeOfRawData;
      header.VirtualSize = sections[i].SizeOfRawData;
      header.Characteristics = sections[i].Characteristics;
      std::memcpy(bytes + 0x80 + sizeof(nt) + i * sizeof(header), &header, sizeof(header));
    }
    // Both descriptions name the same pages: Loaded is what GuardImage takes, Runtime what
    // TrackRuntimeImage takes. Both carry the size before rounding, so the code under test has to
    // do the page rounding itself.
    Loaded.ImageBase = bytes;
    Loaded.ImageSize = imageSize;
    Runtime.ImageBase = bytes;
    Runtime.ImageSize = imageSize;
  }
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINT64 Pages = 0;
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  EFI_RUNTIME_IMAGE_ENTRY Runtime{};
};

// Comparison by value lets a test match a whole vector of calls at once, so a missing, extra or
// reordered call fails as well as a wrong range.
struct Range {
  UINT64 Base, Length, Attributes;
  bool operator==(const Range& o) const { return Base == o.Base && Length == o.Length && Attributes == o.Attributes; }
};

// Keeps the order in which the double received the calls. Nothing is cleared between steps, so a
// test that looks at back() sees the latest call.
std::vector<Range> Calls(const CpuDouble& cpu) {
  std::vector<Range> calls;
  for (const auto& call : cpu.SetAttributes) calls.push_back({call.Base, call.Length, call.Attributes});
  return calls;
}

// Returns an empty list when the table is not installed, or when its pointer is null or all ones,
// so a caller that expects entries must check for them.
std::vector<EFI_MEMORY_DESCRIPTOR> TableEntries() {
  VOID* table = nullptr;
  EFI_GUID guid = EFI_MEMORY_ATTRIBUTES_TABLE_GUID;
  if (EFI_ERROR(GetConfigurationTable(&guid, &table)) || table == nullptr ||
      table == reinterpret_cast<VOID*>(~static_cast<UINTN>(0))) {
    return {};
  }
  auto* header = static_cast<EFI_MEMORY_ATTRIBUTES_TABLE*>(table);
  EXPECT_EQ(header->Version, 2u);
  EXPECT_EQ(header->DescriptorSize, 48u);
  std::vector<EFI_MEMORY_DESCRIPTOR> entries;
  for (UINT32 i = 0; i < header->NumberOfEntries; ++i) {
    EFI_MEMORY_DESCRIPTOR d;
    // Steps by DescriptorSize, not by the size of the structure: entries are 48 bytes apart while
    // the structure takes 40, so entry 1 starts at byte 48. Plain array indexing would go wrong
    // from the second entry on.
    std::memcpy(&d, reinterpret_cast<UINT8*>(header + 1) + i * header->DescriptorSize, sizeof(d));
    entries.push_back(d);
  }
  return entries;
}

// The end of each range is exclusive: two pages at 0x5000 cover 0x5000 to 0x6FFF, and 0x7000
// belongs to the next descriptor.
bool TableCovers(const std::vector<EFI_MEMORY_DESCRIPTOR>& entries, UINT64 address) {
  return std::any_of(entries.begin(), entries.end(), [&](const EFI_MEMORY_DESCRIPTOR& d) {
    return address >= d.PhysicalStart && address < d.PhysicalStart + (d.NumberOfPages << EFI_PAGE_SHIFT);
  });
}

// Signalling one member of an event group signals the whole group, so a temporary event with an
// empty notification function is enough to reach the foundation's own handlers. The ASSERT macros
// here leave this helper, not the calling test, so callers check the resulting flags themselves.
void SignalGroupEvent(const EFI_GUID& group) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID*) EFIAPI {}, nullptr, &group, &event),
            EFI_SUCCESS);
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(CloseEvent(event), EFI_SUCCESS);
}

class ImageProtectionTest : public FoundationTest {
 protected:
  // Installing the protocol is what makes the foundation adopt the double; CpuArch must point to
  // it before the call returns. Tests choose when to call this, since images handled before and
  // after it take different paths.
  void InstallCpu() {
    EFI_GUID guid = EFI_CPU_ARCH_PROTOCOL_GUID;
    ASSERT_EQ(InstallProtocolInterface(&CpuHandle, &guid, EFI_NATIVE_INTERFACE, &Cpu.Protocol), EFI_SUCCESS);
    ASSERT_EQ(CpuArch, &Cpu.Protocol);
  }
  // Runs after each test of this fixture and its subclasses, so a test that leaves the protection
  // records inconsistent fails even if its own checks passed. The fault text is streamed only on
  // failure, when the pointer is not null.
  void TearDown() override {
    const char* fault = CheckImageProtectionRecords();
    EXPECT_EQ(fault, nullptr) << fault;
  }
  // The installed protocol points into this member, so the double has to stay in place while the
  // protocol is installed.
  CpuDouble Cpu;
  EFI_HANDLE CpuHandle = nullptr;
};

TEST_F(ImageProtectionTest, CodeAtTheBaseIsReadOnlyAndTheRestNonExecutableToTheAlignedEnd) {
  InstallCpu();
  ImageProtectionPolicy |= kProtectOtherImages;
  MemoryImage image(0x3800, 0x1000, {{0, 0x1800, kCode}, {0x2000, 0x800, kData}});
  GuardImage(&image.Loaded, nullptr);
  // The 0x1800 bytes of code round up to two pages. The second range runs to 0x4000, the
  // page-aligned end of the 0x3800-byte image, although the data section itself ends at 0x2800.
  EXPECT_EQ(Calls(Cpu), (std::vector<Range>{{image.Base, 0x2000, EFI_MEMORY_RO},
                                            {image.Base + 0x2000, 0x2000, EFI_MEMORY_XP}}));
  UnguardImage(&image.Loaded);
  EXPECT_EQ(Calls(Cpu).back(), (Range{image.Base, 0x4000, 0})) << "unload clears the whole recorded range";
}

TEST_F(ImageProtectionTest, GapsBeforeEachCodeSectionAreNonExecutable) {
  InstallCpu();
  ImageProtectionPolicy |= kProtectOtherImages;
  // Listed out of order: protection sorts them.
  MemoryImage image(0x6000, 0x1000, {{0x4000, 0x100, kCode}, {0x1000, 0x1000, kCode}, {0x2000, 0x1000, kData}});
  GuardImage(&image.Loaded, nullptr);
  // The first page holds the headers. The range at 0x2000 joins the data section with the unused
  // page at 0x3000, the 0x100 bytes of code at 0x4000 take a full page, and the last range fills
  // the image up to 0x6000.
  EXPECT_EQ(Calls(Cpu), (std::vector<Range>{{image.Base, 0x1000, EFI_MEMORY_XP},
                                            {image.Base + 0x1000, 0x1000, EFI_MEMORY_RO},
                                            {image.Base + 0x2000, 0x2000, EFI_MEMORY_XP},
                                            {image.Base + 0x4000, 0x1000, EFI_MEMORY_RO},
                                            {image.Base + 0x5000, 0x1000, EFI_MEMORY_XP}}));
}

TEST_F(ImageProtectionTest, ImagesThatCannotBeDescribedStayUnprotected) {
  InstallCpu();
  ImageProtectionPolicy |= kProtectOtherImages;
  struct Case {
    const char* what;
    UINT32 alignment;
    std::vector<Section> sections;
  };
  // Each image is 0x4000 bytes long. With 512-byte alignment, code and other contents can share a
  // page, which page attributes cannot separate. The third case ends at 0x5000, past the image; in
  // the fourth, the first section runs to 0x3000 while the second starts at 0x2000.
  const Case cases[] = {
      {"512-byte section alignment", 0x200, {{0x200, 0x200, kCode}}},
      {"no code section", 0x1000, {{0x1000, 0x1000, kData}}},
      {"code past the image end", 0x1000, {{0x3000, 0x2000, kCode}}},
      {"overlapping code sections", 0x1000, {{0x1000, 0x2000, kCode}, {0x2000, 0x1000, kCode}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryImage image(0x4000, c.alignment, c.sections);
    GuardImage(&image.Loaded, nullptr);
    EXPECT_TRUE(Cpu.SetAttributes.empty());
  }
  // A refused image must leave no record either, not just cause no calls.
  EXPECT_TRUE(IsListEmpty(&ProtectedImages));
}

TEST_F(ImageProtectionTest, NothingIsProtectedWithoutTheProcessorDriverOrOutsideThePolicy) {
  ImageProtectionPolicy |= kProtectOtherImages;
  MemoryImage image(0x2000, 0x1000, {{0x1000, 0x1000, kCode}});
  GuardImage(&image.Loaded, nullptr);
  EXPECT_TRUE(IsListEmpty(&ProtectedImages)) << "no processor driver yet";
  // Assigns instead of adding a bit, so the permission for other images set above is gone and
  // volume images alone are covered.
  ImageProtectionPolicy = kProtectVolumeImages;
  InstallCpu();
  GuardImage(&image.Loaded, nullptr);
  EXPECT_TRUE(Cpu.SetAttributes.empty()) << "policy 2: an image from no volume is not protected";
  // A device path that leads to a handle, but not one with a volume: a
  // vendor node on a handle of its own, then the file.
  struct {
    // The nodes must follow one another without gaps, since a path is walked by the length in each
    // node. The vendor node's 20 bytes are its 4-byte header and the 16-byte GUID, which puts the
    // end node at offset 20.
    EFI_DEVICE_PATH_PROTOCOL Vendor;
    EFI_GUID Guid;
    EFI_DEVICE_PATH_PROTOCOL End;
  } path = {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}},
            {0x3a1f6b2e, 0x44c1, 0x4f0e, {0x9d, 0x11, 0x52, 0x6c, 0x0a, 0x7e, 0x31, 0x09}},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  EFI_HANDLE device = nullptr;
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  // The handle database keeps the pointer, not a copy, so the path must live as long as the checks
  // that search for it.
  ASSERT_EQ(InstallProtocolInterface(&device, &pathGuid, EFI_NATIVE_INTERFACE, &path), EFI_SUCCESS);
  EXPECT_EQ(ImageGuardPolicy(&image.Loaded, &path.Vendor), 0u);
  GuardImage(&image.Loaded, &path.Vendor);
  EXPECT_TRUE(Cpu.SetAttributes.empty()) << "policy 2: an image from a device without a volume is not protected";
  // A loader that found a volume on the path says so; nothing else counts
  // as a volume's image without a search of the path.
  EXPECT_EQ(ImageGuardPolicy(&image.Loaded, &path.Vendor, ImageOrigin::FirmwareVolume), 1u);
  EXPECT_EQ(ImageGuardPolicy(&image.Loaded, &path.Vendor, ImageOrigin::Unknown), 0u);
  ImageProtectionPolicy |= kProtectOtherImages;
  EXPECT_EQ(ImageGuardPolicy(&image.Loaded, &path.Vendor), 1u) << "bit 0 covers images of other origins";
}

TEST_F(ImageProtectionTest, TheProcessorDriverCatchesUpImagesLoadedBeforeIt) {
  ImageProtectionPolicy |= kProtectOtherImages;
  MemoryImage image(0x2000, 0x1000, {{0x1000, 0x1000, kCode}});
  EFI_HANDLE handle = nullptr;
  EFI_GUID loaded = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  // GuardImage is not called in this test. The loaded image protocol on a handle is what lets the
  // foundation find the image when the processor driver arrives.
  ASSERT_EQ(InstallProtocolInterface(&handle, &loaded, EFI_NATIVE_INTERFACE, &image.Loaded), EFI_SUCCESS);
  InstallCpu();
  EXPECT_EQ(Calls(Cpu), (std::vector<Range>{{image.Base, 0x1000, EFI_MEMORY_XP},
                                            {image.Base + 0x1000, 0x1000, EFI_MEMORY_RO}}));
}

TEST_F(ImageProtectionTest, CachingAttributesComeFromTheGcdAndProtectionFromTheRequest) {
  InstallCpu();
  MemoryImage image(0x1000, 0x1000, {{0, 0x1000, kCode}});
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
  ASSERT_EQ(DxeServicesTable.GetMemorySpaceDescriptor(image.Base, &descriptor), EFI_SUCCESS);
  // The request mixes protection with caching and runtime bits. The expected value takes bits 0 to
  // 4 and 12 from the GCD descriptor, so the requested UC, which is bit 0, has no effect unless
  // the GCD sets it too. RUNTIME is bit 63, outside that mask, and is dropped; RO is the one
  // requested bit that gets through.
  ASSERT_EQ(ApplyImageAttributes(image.Base, 0x1000, EFI_MEMORY_RO | EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  EXPECT_EQ(Calls(Cpu).back(), (Range{image.Base, 0x1000, (descriptor.Attributes & 0x101F) | EFI_MEMORY_RO}));
}

// None of the tests on this fixture installs the processor driver, so what they check about the
// table does not depend on one.
class AttributesTableTest : public ImageProtectionTest {};

TEST_F(AttributesTableTest, EndOfDxeSplitsRuntimeImagesIntoCodeAndData) {
  MemoryImage image(0x5000, 0x1000, {{0x1000, 0x1800, kCode}, {0x3000, 0x1000, kData}}, EfiRuntimeServicesCode);
  // Has to come before the End of DXE signal, because the set of recorded images is frozen there.
  TrackRuntimeImage(&image.Runtime);
  SignalGroupEvent(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  ASSERT_TRUE(EndOfDxeReached);
  const auto entries = TableEntries();
  struct Piece {
    UINT64 Offset, Pages, Attribute;
  };
  // The 0x1800 bytes of code at 0x1000 round up to two pages and end at 0x3000. The last piece
  // covers the data page and the unused page behind it, up to the image end at 0x5000.
  const Piece expected[] = {{0, 1, EFI_MEMORY_XP}, {0x1000, 2, EFI_MEMORY_RO}, {0x3000, 2, EFI_MEMORY_XP}};
  for (const Piece& piece : expected) {
    // Looks for an entry that starts exactly at the piece, so an entry merged with its neighbour
    // is not accepted.
    auto found = std::find_if(entries.begin(), entries.end(), [&](const EFI_MEMORY_DESCRIPTOR& d) {
      return d.PhysicalStart == image.Base + piece.Offset;
    });
    ASSERT_NE(found, entries.end()) << std::hex << piece.Offset;
    // The non-executable pieces keep the type of the allocation; code and data differ in their
    // attributes alone.
    EXPECT_EQ(found->Type, EfiRuntimeServicesCode);
    EXPECT_EQ(found->NumberOfPages, piece.Pages) << std::hex << piece.Offset;
    EXPECT_EQ(found->Attribute, EFI_MEMORY_RUNTIME | piece.Attribute) << std::hex << piece.Offset;
  }
  // Frozen after End of DXE: a later runtime image is not recorded.
  MemoryImage later(0x2000, 0x1000, {{0x1000, 0x1000, kCode}}, EfiRuntimeServicesCode);
  TrackRuntimeImage(&later.Runtime);
  EXPECT_EQ(RuntimeImageRecordCount, 1u);
}

TEST_F(AttributesTableTest, AnUndescribableRuntimeImageTurnsTheTableOff) {
  MemoryImage image(0x2000, 0x200, {{0x200, 0x200, kCode}}, EfiRuntimeServicesCode);
  TrackRuntimeImage(&image.Runtime);
  // One image that cannot be split into pages turns recording off as a whole, rather than just
  // leaving out its own entry.
  EXPECT_FALSE(ImageRecordsEnabled);
  // Both signals are sent, since the table must stay absent at each point where it could otherwise
  // be published.
  SignalGroupEvent(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  SignalGroupEvent(EFI_EVENT_GROUP_READY_TO_BOOT);
  VOID* table = nullptr;
  EFI_GUID guid = EFI_MEMORY_ATTRIBUTES_TABLE_GUID;
  EXPECT_EQ(GetConfigurationTable(&guid, &table), EFI_NOT_FOUND) << "never installed";
}

TEST_F(AttributesTableTest, RuntimeAllocationsAfterReadyToBootReplaceTheTableUntilExit) {
  SignalGroupEvent(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  SignalGroupEvent(EFI_EVENT_GROUP_READY_TO_BOOT);
  ASSERT_TRUE(ReadyToBootReached);
  // Kept for its address: the checks below tell a rebuilt table from an untouched one by comparing
  // pointers.
  EFI_MEMORY_ATTRIBUTES_TABLE* first = InstalledAttributesTable;
  ASSERT_NE(first, nullptr);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &pages), EFI_SUCCESS);
  EXPECT_NE(InstalledAttributesTable, first) << "a new table replaces the old one";
  auto entries = TableEntries();
  ASSERT_TRUE(TableCovers(entries, pages));
  // The same search as TableCovers, repeated because the descriptor itself is needed. The
  // assertion before it guarantees a match, so the iterator may be dereferenced.
  auto data = std::find_if(entries.begin(), entries.end(), [&](const EFI_MEMORY_DESCRIPTOR& d) {
    return pages >= d.PhysicalStart && pages < d.PhysicalStart + (d.NumberOfPages << EFI_PAGE_SHIFT);
  });
  EXPECT_EQ(data->Type, EfiRuntimeServicesData);
  EXPECT_NE(data->Attribute & EFI_MEMORY_XP, 0u) << "runtime data is never executable";

  // Runtime pool that needs pages of its own shows in the rebuilt table.
  VOID* pool = nullptr;
  // Three pages are too much for a shared pool page, so the request must allocate runtime pages
  // and thereby change the memory map.
  ASSERT_EQ(AllocatePool(EfiRuntimeServicesData, 3 * EFI_PAGE_SIZE, &pool), EFI_SUCCESS);
  EXPECT_TRUE(TableCovers(TableEntries(), reinterpret_cast<UINT64>(pool))) << "runtime pool changes rebuild it too";
  ASSERT_EQ(FreePool(pool), EFI_SUCCESS);
  // Rounds the freed address down to the start of its page, so 0x5018 becomes 0x5000. The pointer
  // serves as a number here and is not dereferenced.
  EXPECT_FALSE(TableCovers(TableEntries(), reinterpret_cast<UINT64>(pool) & ~EFI_PAGE_MASK));

  // Sets the flag directly instead of leaving boot services, so FreePages can still be called
  // below.
  ExitBootServicesDone = TRUE;
  EFI_MEMORY_ATTRIBUTES_TABLE* frozen = InstalledAttributesTable;
  ASSERT_EQ(FreePages(pages, 3), EFI_SUCCESS);
  EXPECT_EQ(InstalledAttributesTable, frozen) << "after ExitBootServices the table is left alone";
  // The pages are free by now but still listed, which shows that the table was not edited in place
  // either.
  EXPECT_TRUE(TableCovers(TableEntries(), pages));
}

// A real driver from a real volume: the policy protects volume images.
class VolumeImageProtectionTest : public ImageProtectionTest {
 protected:
  // Supplies the volume as part of the boot options, so the firmware volume protocol is already
  // there when the test body starts.
  HostBootOptions Options() override {
    constexpr const char* kManifest = R"(
file driver 7a4f5e18-0c2b-4d6f-9e3a-1b2c3d4e5f60
  section pe32 file probe-driver.efi
)";
    fvbuild::Manifest manifest = fvbuild::ParseManifest(kManifest, "protect.fvm", FW_IMAGE_DIR);
    HostBootOptions options;
    options.Volumes.push_back({"protect.fvm", fvbuild::BuildVolume(manifest.volume)});
    return options;
  }
};

TEST_F(VolumeImageProtectionTest, ADriverFromAVolumeHasItsCodeReadOnlyAndEverythingElseNonExecutable) {
  // Comes before the load so that the double sees the calls made for the driver. The policy is
  // left at its default, which must already cover volume images.
  InstallCpu();
  EFI_GUID fv = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(LocateHandleBuffer(ByProtocol, &fv, nullptr, &count, &handles), EFI_SUCCESS);
  // With exactly one volume, handles[0] can only be the one built from the manifest.
  ASSERT_EQ(count, 1u);
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  VOID* volumePath = nullptr;
  ASSERT_EQ(HandleProtocol(handles[0], &pathGuid, &volumePath), EFI_SUCCESS);
  (void)FreePool(handles);
  // The volume's path, then the file node, then the end.
  std::vector<UINT8> path(static_cast<UINT8*>(volumePath),
                          static_cast<UINT8*>(volumePath) + DevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(volumePath)) - 4);
  const EFI_GUID file = {0x7a4f5e18, 0x0c2b, 0x4d6f, {0x9e, 0x3a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60}};
  // The node length is 20: the 4-byte header and the 16-byte file GUID appended next. The volume
  // path was copied without its 4-byte end node, which would otherwise end the path before the
  // file.
  path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 0});
  path.insert(path.end(), reinterpret_cast<const UINT8*>(&file), reinterpret_cast<const UINT8*>(&file) + 16);
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EFI_HANDLE image = nullptr;
  // No source buffer is passed, so the image has to be read through the device path, and that
  // makes it an image from a volume.
  ASSERT_EQ(LoadImage(FALSE, FoundationImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()), nullptr,
                      0, &image),
            EFI_SUCCESS);
  EFI_GUID loadedGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  VOID* loaded = nullptr;
  ASSERT_EQ(HandleProtocol(image, &loadedGuid, &loaded), EFI_SUCCESS);
  const auto* info = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(loaded);
  const auto base = reinterpret_cast<UINT64>(info->ImageBase);
  // Rounds the end up to a page, so a size of 0x3234 gives an end 0x4000 above the base.
  const UINT64 end = base + ((info->ImageSize + EFI_PAGE_MASK) & ~EFI_PAGE_MASK);
  // The calls tile the page-aligned image exactly, alternating XP and RO,
  // with the entry point inside a read-only piece.
  auto calls = Calls(Cpu);
  ASSERT_FALSE(calls.empty());
  UINT64 cursor = base;
  bool entryInCode = false;
  const auto* record = RecordOfHandle(image);
  for (const Range& call : calls) {
    // Each range must begin where the previous one ended, so gaps, overlaps and reordering all
    // fail. Earlier calls were not cleared, so attributes set for anything else would show up here
    // too.
    EXPECT_EQ(call.Base, cursor);
    EXPECT_TRUE(call.Attributes == EFI_MEMORY_RO || call.Attributes == EFI_MEMORY_XP);
    const UINT64 entry = reinterpret_cast<UINT64>(record->EntryPoint);
    if (call.Attributes == EFI_MEMORY_RO && entry >= call.Base && entry < call.Base + call.Length) entryInCode = true;
    cursor = call.Base + call.Length;
  }
  EXPECT_EQ(cursor, end);
  EXPECT_TRUE(entryInCode);
  ASSERT_EQ(UnloadImage(image), EFI_SUCCESS);
  // Unloading clears the attributes with a single call over the whole rounded range, not piece by
  // piece.
  EXPECT_EQ(Calls(Cpu).back(), (Range{base, end - base, 0}));
}

}  // namespace
