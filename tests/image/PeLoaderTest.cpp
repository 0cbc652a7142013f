// The PE/COFF loader on the real fixture images and on small malformed
// variants of them, outside any foundation (the loader needs none).
#include <functional>

#include "ImageTestSupport.h"
#include "PeConvert.h"

namespace imgtest {
namespace {

// Runs the PE/COFF loader's three steps, inspect, load into a buffer and relocate, over fixture
// images held in host memory. A Loader object holds one image and its context. A test either calls
// its LoadAndRelocate or takes the steps by hand to change the context in between, and the order
// is fixed because each step uses what the one before left in the context. Expected values are
// mostly read back from the fixture's own headers. Malformed inputs are made by patching a few
// bytes of a good image, then checking both the returned status and LoadError.
constexpr size_t kOptNumberOfRva = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes);
constexpr size_t kOptSizeOfHeaders = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders);
constexpr size_t kOptSizeOfImage = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage);
constexpr size_t kOptEntry = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint);
constexpr size_t kOptMagic = offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Magic);

// File offset of the first relocation block of a PE fixture.
size_t FirstRelocationBlock(const Bytes& image) {
  PeLayout pe(image);
  // The directory entry holds an RVA, which FileOffsetOf turns into a position in the file.
  // PeLayout::Directory assumes the PE32+ optional header, so this helper does not fit PE32
  // images; the IA32 test works out its own directory offset.
  return FileOffsetOf(image, Get<UINT32>(image, pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC)));
}

TEST(PeInspect, RelocatableDriverReportsWhatPlacingNeeds) {
  Bytes image = Fixture("probe-driver.efi");
  PeLayout pe(image);
  Loader loader(image);
  ASSERT_EQ(loader.Inspect(), EFI_SUCCESS);
  const PeImageContext& c = loader.Context;
  EXPECT_EQ(c.Machine, EFI_IMAGE_MACHINE_X64);
  EXPECT_EQ(c.Subsystem, 11);
  EXPECT_EQ(c.NtHeaderOffset, pe.Nt);
  // Expected values are read from the fixture instead of being written down, so they follow the
  // image if it is linked differently.
  EXPECT_EQ(c.LoadBase, Get<UINT64>(image, pe.Opt64(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase))));
  EXPECT_EQ(c.LoadSize, Get<UINT32>(image, pe.Opt64(kOptSizeOfImage)));
  EXPECT_EQ(c.SizeOfHeaders, Get<UINT32>(image, pe.Opt64(kOptSizeOfHeaders)));
  EXPECT_EQ(c.SectionAlignment, 0x1000u);
  EXPECT_FALSE(c.RelocsStripped);
  EXPECT_FALSE(c.IsTe);
  EXPECT_NE(c.DebugEntryRva, 0u) << "the linker leaves a CodeView entry in every image";
  EXPECT_EQ(c.LoadError, 0u);
  // The linker's own layout is the accepted extreme: 240-byte optional header, 16 directories.
  EXPECT_EQ(Get<UINT16>(image, pe.File + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader)), 240);
  // The two numbers depend on each other: a PE32+ optional header has 112 bytes before its
  // directories, and 112 + 16 * 8 = 240.
  EXPECT_EQ(Get<UINT32>(image, pe.Opt64(kOptNumberOfRva)), 16u);
}

TEST(PeInspect, StrippedAndIa32FixturesAreRecognised) {
  Loader stripped(Fixture("probe-stripped.efi"));
  ASSERT_EQ(stripped.Inspect(), EFI_SUCCESS);
  EXPECT_TRUE(stripped.Context.RelocsStripped);
  // The link bases of these two images are fixed numbers, so the fixtures must go on being linked
  // at these addresses.
  EXPECT_EQ(stripped.Context.LoadBase, 0x41800000u);
  Loader ia32(Fixture("probe-ia32.efi"));
  ASSERT_EQ(ia32.Inspect(), EFI_SUCCESS);
  EXPECT_EQ(ia32.Context.Machine, EFI_IMAGE_MACHINE_IA32);
  EXPECT_EQ(ia32.Context.LoadBase, 0x400000u);
  Loader runtime(Fixture("probe-runtime.efi"));
  ASSERT_EQ(runtime.Inspect(), EFI_SUCCESS);
  EXPECT_EQ(runtime.Context.Subsystem, 12);
}

// One patched header and the outcome Inspect must give. Edit receives the layout of the unpatched
// image, because a patch may destroy the very fields a layout is computed from.
struct HeaderCase {
  const char* Name;
  std::function<void(Bytes&, const PeLayout&)> Edit;
  EFI_STATUS Status;
  UINT32 Error;
};

TEST(PeInspect, MalformedHeadersAreRefused) {
  const HeaderCase kCases[] = {
      {"15 directories in a 240-byte optional header",
       [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Opt64(kOptNumberOfRva), 15); }, EFI_UNSUPPORTED,
       kLoaderErrorUnsupported},
      {"17 directories", [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Opt64(kOptNumberOfRva), 17); },
       EFI_UNSUPPORTED, kLoaderErrorUnsupported},
      {"headers as large as the image",
       [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Opt64(kOptSizeOfHeaders), Get<UINT32>(b, pe.Opt64(kOptSizeOfImage))); },
       EFI_UNSUPPORTED, kLoaderErrorUnsupported},
      {"headers ending inside the section table",
       [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Opt64(kOptSizeOfHeaders), static_cast<UINT32>(pe.Sections + 40)); },
       EFI_UNSUPPORTED, kLoaderErrorUnsupported},
      {"more sections than the image has room for",
       [](Bytes& b, const PeLayout& pe) { Put<UINT16>(b, pe.File + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections), 0x4000); },
       EFI_UNSUPPORTED, kLoaderErrorUnsupported},
      {"raw data starting inside the headers",
       [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Section(0, offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData)), 0x100); },
       EFI_UNSUPPORTED, kLoaderErrorUnsupported},
      {"a section mapped inside the headers",
       [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Section(0, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress)), 0x100); },
       EFI_UNSUPPORTED, kLoaderErrorUnsupported},
      {"raw data wrapping past 4 GiB",
       [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Section(1, offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData)), 0xFFFFFF00u); },
       EFI_UNSUPPORTED, kLoaderErrorUnsupported},
      {"raw data beyond the end of the file",
       [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Section(1, offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData)), 0x100000); },
       EFI_UNSUPPORTED, kLoaderErrorReadFailed},
      {"a security directory wrapping past 4 GiB",
       [](Bytes& b, const PeLayout& pe) {
         // Offset 0xFFFFFFF0 plus size 0x20 is 0x100000010, which is 0x10 when cut to 32 bits. A
         // sum kept in 32 bits would therefore look like a small, valid range.
         Put<UINT32>(b, pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY), 0xFFFFFFF0u);
         Put<UINT32>(b, pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) + 4, 0x20);
       },
       EFI_UNSUPPORTED, kLoaderErrorUnsupported},
      {"unknown optional-header magic", [](Bytes& b, const PeLayout& pe) { Put<UINT16>(b, pe.Opt64(kOptMagic), 0x107); },
       EFI_UNSUPPORTED, kLoaderErrorBadFormat},
      {"no PE signature", [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Nt, 0x12345678); }, EFI_UNSUPPORTED,
       kLoaderErrorBadFormat},
      {"machine 0x1C2", [](Bytes& b, const PeLayout& pe) { Put<UINT16>(b, pe.File, EFI_IMAGE_MACHINE_ARMTHUMB_MIXED); },
       EFI_UNSUPPORTED, kLoaderErrorNone},
      {"NT header offset beyond the file", [](Bytes& b, const PeLayout&) { Put<UINT32>(b, kDosNtHeaderOffsetField, 0x7FFFFFF0u); },
       EFI_UNSUPPORTED, kLoaderErrorReadFailed},
  };
  const Bytes original = Fixture("probe-driver.efi");
  // Computed once from the good image. Building it from a patched one could read far outside the
  // file, for instance when the NT header offset has been set to 0x7FFFFFF0.
  const PeLayout pe(original);
  for (const auto& c : kCases) {
    Bytes image = original;
    c.Edit(image, pe);
    Loader loader(image);
    EXPECT_EQ(loader.Inspect(), c.Status) << c.Name;
    // The status is EFI_UNSUPPORTED in each of these cases, so LoadError is what tells them apart:
    // a bad format, an unsupported layout or a failed read. The unknown machine is refused with no
    // load error set.
    EXPECT_EQ(loader.Context.LoadError, c.Error) << c.Name;
  }
  // 100 bytes hold the 64-byte DOS header but not the headers that follow it, so the read comes
  // back short. No layout is built for this piece, since its fields would lie past the end.
  Bytes cut(original.begin(), original.begin() + 100);
  Loader shortFile(cut);
  EXPECT_EQ(shortFile.Inspect(), EFI_UNSUPPORTED) << "a file shorter than the header set";
  EXPECT_EQ(shortFile.Context.LoadError, kLoaderErrorReadFailed);
  EXPECT_EQ(InspectImage(nullptr), EFI_INVALID_PARAMETER);
}

TEST(PeLoad, SectionsEntryAndRelocationsAtAnotherAddress) {
  Bytes image = Fixture("probe-driver.efi");
  PeLayout pe(image);
  Loader loader(image);
  ASSERT_EQ(loader.LoadAndRelocate(), EFI_SUCCESS);
  const PeImageContext& c = loader.Context;
  const UINT64 base = loader.Buffer->Address();
  // The entry point is an RVA, so its address is the buffer's base plus that value, whatever base
  // the image was linked for.
  EXPECT_EQ(c.EntryAddress, base + Get<UINT32>(image, pe.Opt64(kOptEntry)));
  // Headers and each section's bytes as in the file, the rest of each section zero.
  EXPECT_EQ(std::memcmp(loader.At(0), image.data(), 0x78), 0);
  for (size_t i = 0; i < pe.Count; ++i) {
    auto section = Get<EFI_IMAGE_SECTION_HEADER>(image, pe.Section(i, 0));
    // Only bytes that are both mapped and present in the file can be compared. With a virtual size
    // of 0x234 and raw data padded to 0x400 that is 0x234; with the sizes swapped it is still
    // 0x234.
    UINT32 size = std::min(section.VirtualSize, section.SizeOfRawData);
    // .data holds the relocated pointer.
    if (std::memcmp(section.Name, ".data", 6) != 0) EXPECT_EQ(std::memcmp(loader.At(section.VirtualAddress), image.data() + section.PointerToRawData, size), 0);
  }
  // The loaded header names the new base; the one DIR64 site moved by the delta.
  EXPECT_EQ(Get<UINT64>(Bytes(loader.At(0), loader.At(0) + 0x200), pe.Opt64(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase))),
            base);
  size_t block = FirstRelocationBlock(image);
  UINT32 page = Get<UINT32>(image, block);
  // The block starts with an 8-byte header, page RVA and block size, followed by 16-bit entries.
  // The top four bits of an entry are the type and the low twelve the offset in the page: 0xA008
  // on page 0x3000 is type 10, DIR64, at RVA 0x3008.
  UINT16 entry = Get<UINT16>(image, block + 8);
  ASSERT_EQ(entry >> 12, EFI_IMAGE_REL_BASED_DIR64);
  UINT32 site = page + (entry & 0xFFF);
  // The original value is read at a file offset and the relocated one at an RVA, because raw data
  // and mapped sections are laid out differently.
  UINT64 before = Get<UINT64>(image, FileOffsetOf(image, site));
  UINT64 after;
  std::memcpy(&after, loader.At(site), 8);
  // The pointer keeps its distance from the image base. Linked at 0x10000 and loaded at 0x50000, a
  // value of 0x13010 becomes 0x53010. The arithmetic is unsigned and wraps, so it also holds when
  // the new base is lower.
  EXPECT_EQ(after, before - loader.LinkBase + base);
  // The fix-up log holds that new value, and is sized directory size / 2 * 8.
  UINT32 directorySize = Get<UINT32>(image, pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC) + 4);
  // Room for the worst case: each two bytes of directory could be an entry that logs eight bytes.
  // A 12-byte directory gives 12 / 2 * 8 = 48, which is more than needed because the block header
  // is counted too.
  EXPECT_EQ(c.FixupLogSize, directorySize / 2 * 8);
  EXPECT_EQ(Get<UINT64>(loader.Log, 0), after);
}

TEST(PeLoad, BufferAndAddressChecks) {
  Bytes image = Fixture("probe-driver.efi");
  {
    Loader loader(image);
    ASSERT_EQ(loader.Inspect(), EFI_SUCCESS);
    HostBuffer buffer(loader.Context.LoadSize);
    loader.Context.LoadBase = buffer.Address();
    // Only the size the context claims shrinks; the real buffer is still large enough. The check
    // is thus tested without risking a write past the end.
    loader.Context.LoadSize -= 1;
    EXPECT_EQ(LoadImageIntoBuffer(&loader.Context), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(loader.Context.LoadError, kLoaderErrorBadSize);
    // The right size is restored before the address is cleared, so the next failure can come only
    // from the address.
    loader.Context.LoadSize += 1;
    loader.Context.LoadBase = 0;
    EXPECT_EQ(LoadImageIntoBuffer(&loader.Context), EFI_INVALID_PARAMETER);
    EXPECT_EQ(loader.Context.LoadError, kLoaderErrorBadAddress);
    // Relocation never writes into a buffer smaller than the image.
    loader.Context.LoadBase = buffer.Address();
    // A good load comes first, so the image is complete when the size is cut again. The failure
    // below then shows that RelocateImage checks the size itself and does not rely on the load
    // step having done so.
    ASSERT_EQ(LoadImageIntoBuffer(&loader.Context), EFI_SUCCESS);
    loader.Context.LoadSize -= 0x1000;
    EXPECT_EQ(RelocateImage(&loader.Context), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(loader.Context.LoadError, kLoaderErrorBadSize);
  }
  {
    // An image without relocations loads only at its link base.
    Loader loader(Fixture("probe-stripped.efi"));
    ASSERT_EQ(loader.Inspect(), EFI_SUCCESS);
    HostBuffer buffer(loader.Context.LoadSize);
    // The host allocator decides this address, while the fixture is linked at 0x41800000. Without
    // relocations the image cannot be adapted to the difference.
    loader.Context.LoadBase = buffer.Address();
    EXPECT_EQ(LoadImageIntoBuffer(&loader.Context), EFI_INVALID_PARAMETER);
    EXPECT_EQ(loader.Context.LoadError, kLoaderErrorBadAddress);
  }
  {
    // A runtime driver without relocations could never follow the OS's virtual map.
    Bytes runtime = Fixture("probe-runtime.efi");
    PeLayout pe(runtime);
    size_t characteristics = pe.File + offsetof(EFI_IMAGE_FILE_HEADER, Characteristics);
    // Only the flag is set; the relocation data stays in the file. The refusal therefore follows
    // from the flag and the subsystem, not from a missing directory.
    Put<UINT16>(runtime, characteristics, Get<UINT16>(runtime, characteristics) | EFI_IMAGE_FILE_RELOCS_STRIPPED);
    Loader loader(runtime);
    EXPECT_EQ(loader.LoadAndRelocate(), EFI_LOAD_ERROR);
    EXPECT_EQ(loader.Context.LoadError, kLoaderErrorBadSubsystem);
  }
  struct LoadCase {
    const char* Name;
    std::function<void(Bytes&, const PeLayout&)> Edit;
    EFI_STATUS Status;
    UINT32 Error;
  };
  // These patches go through LoadAndRelocate, which stops at the first failing step, so status and
  // LoadError both belong to that step. The section cases keep the raw data as it was and change
  // only where, or how large, the section is in memory.
  const LoadCase kCases[] = {
      {"entry point outside the image",
       [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Opt64(kOptEntry), Get<UINT32>(b, pe.Opt64(kOptSizeOfImage))); },
       EFI_LOAD_ERROR, kLoaderErrorBadAddress},
      {"a section larger than the image",
       [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Section(1, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize)), 0x100000); },
       EFI_LOAD_ERROR, kLoaderErrorSectionNotLoaded},
      {"a section placed past the image",
       [](Bytes& b, const PeLayout& pe) { Put<UINT32>(b, pe.Section(2, offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress)), 0x7FFFF000); },
       EFI_LOAD_ERROR, kLoaderErrorSectionNotLoaded},
  };
  const PeLayout pe(image);
  for (const auto& c : kCases) {
    Bytes edited = image;
    c.Edit(edited, pe);
    Loader loader(edited);
    EXPECT_EQ(loader.LoadAndRelocate(), c.Status) << c.Name;
    EXPECT_EQ(loader.Context.LoadError, c.Error) << c.Name;
  }
}

// The arithmetic of each relocation type, on the fixture's one DIR64 site.
TEST(PeRelocate, EachTypeAddsItsPartOfTheDelta) {
  const Bytes original = Fixture("probe-driver.efi");
  const size_t block = FirstRelocationBlock(original);
  // The page RVA plus the entry's low twelve bits. The type is patched below but this offset is
  // kept, so the site is the same in each case.
  const UINT32 site = Get<UINT32>(original, block) + (Get<UINT16>(original, block + 8) & 0xFFF);
  const UINT64 before = Get<UINT64>(original, FileOffsetOf(original, site));
  struct Case {
    UINT16 Type;
    EFI_STATUS Status;
  };
  // The last two types must be refused with EFI_UNSUPPORTED; the first five succeed, though
  // ABSOLUTE changes nothing.
  const Case kCases[] = {{EFI_IMAGE_REL_BASED_ABSOLUTE, EFI_SUCCESS}, {EFI_IMAGE_REL_BASED_HIGH, EFI_SUCCESS},
                         {EFI_IMAGE_REL_BASED_LOW, EFI_SUCCESS},      {EFI_IMAGE_REL_BASED_HIGHLOW, EFI_SUCCESS},
                         {EFI_IMAGE_REL_BASED_DIR64, EFI_SUCCESS},    {EFI_IMAGE_REL_BASED_HIGHADJ, EFI_UNSUPPORTED},
                         {7, EFI_UNSUPPORTED}};
  for (const auto& c : kCases) {
    Bytes image = original;
    // Replaces the top four bits and keeps the offset: type 3 at offset 0x010 is written as
    // 0x3010.
    Put<UINT16>(image, block + 8, static_cast<UINT16>(c.Type << 12 | (site & 0xFFF)));
    Loader loader(image);
    EXPECT_EQ(loader.LoadAndRelocate(), c.Status) << "type " << c.Type;
    if (EFI_ERROR(c.Status)) {
      EXPECT_EQ(loader.Context.LoadError, kLoaderErrorRelocFailed);
      continue;
    }
    // The buffer's address differs from run to run, so the delta is known only after the load and
    // the expected value has to be computed from it.
    const UINT64 delta = loader.Buffer->Address() - loader.LinkBase;
    // Starts out as the unchanged value, which is what the default branch leaves for ABSOLUTE, an
    // entry used only as padding.
    UINT64 expected = before;
    switch (c.Type) {
      case EFI_IMAGE_REL_BASED_HIGH:
        // Only the 16-bit word at the site changes, and it gets the upper half of the delta's low
        // 32 bits. With a delta of 0x12340000 the word 0x3010 becomes 0x4244; the six bytes above
        // it stay.
        expected = (before & ~0xFFFFull) | static_cast<UINT16>(static_cast<UINT16>(before) + static_cast<UINT16>(delta >> 16));
        break;
      case EFI_IMAGE_REL_BASED_LOW:
        // Adds the lowest 16 bits of the delta and drops the carry: 0xF010 plus 0x2000 leaves
        // 0x1010 in the word, and the next word is not touched.
        expected = (before & ~0xFFFFull) | static_cast<UINT16>(static_cast<UINT16>(before) + static_cast<UINT16>(delta));
        break;
      case EFI_IMAGE_REL_BASED_HIGHLOW:
        // The sum wraps within 32 bits, so 0xFFFFF000 plus 0x2000 gives 0x1000 and the upper half
        // of the eight bytes stays as it was.
        expected = (before & ~0xFFFFFFFFull) | static_cast<UINT32>(static_cast<UINT32>(before) + static_cast<UINT32>(delta));
        break;
      case EFI_IMAGE_REL_BASED_DIR64: expected = before + delta; break;
      default: break;
    }
    UINT64 after;
    std::memcpy(&after, loader.At(site), 8);
    EXPECT_EQ(after, expected) << "type " << c.Type;
  }
}

TEST(PeRelocate, EntriesOfOneBlockApplyInOrderUpToTheFirstFailure) {
  const Bytes original = Fixture("probe-driver.efi");
  const size_t block = FirstRelocationBlock(original);
  const UINT32 page = Get<UINT32>(original, block);
  // An 8-byte header plus two 2-byte entries make 12. A smaller block would put the second entry,
  // patched below, into whatever follows the block.
  ASSERT_GE(Get<UINT32>(original, block + 4), 12u) << "the first block needs two entries";
  const UINT16 first = Get<UINT16>(original, block + 8);
  ASSERT_EQ(first >> 12, EFI_IMAGE_REL_BASED_DIR64);
  const UINT32 site = page + (first & 0xFFF);
  const UINT64 before = Get<UINT64>(original, FileOffsetOf(original, site));
  // The DIR64 entry, then a second entry on the same site of a type a block
  // of DIR64 entries rarely has: the first is applied either way, the second
  // fails or adds its part on top.
  struct Case {
    UINT16 Type;
    EFI_STATUS Status;
  };
  // Type 4 must stop the relocation after the first entry, while HIGHLOW must build on the first
  // entry's result.
  for (const Case& c : {Case{4, EFI_UNSUPPORTED}, Case{EFI_IMAGE_REL_BASED_HIGHLOW, EFI_SUCCESS}}) {
    Bytes image = original;
    // The second entry sits two bytes behind the first. It is given the first one's offset, so
    // both work on the same eight bytes and their order becomes visible.
    Put<UINT16>(image, block + 10, static_cast<UINT16>(c.Type << 12 | (site & 0xFFF)));
    // With a fix-up log (LoadAndRelocate keeps one) and without.
    Loader logged(image);
    EXPECT_EQ(logged.LoadAndRelocate(), c.Status) << "type " << c.Type;
    Loader plain(image);
    ASSERT_EQ(plain.Inspect(), EFI_SUCCESS);
    // These are the steps of LoadAndRelocate done by hand, leaving out the one that hands over a
    // log, so Context.FixupLog stays null.
    plain.LinkBase = plain.Context.LoadBase;
    plain.Buffer = std::make_unique<HostBuffer>(plain.Context.LoadSize);
    plain.Context.LoadBase = plain.Buffer->Address();
    ASSERT_EQ(LoadImageIntoBuffer(&plain.Context), EFI_SUCCESS);
    EXPECT_EQ(RelocateImage(&plain.Context), c.Status) << "type " << c.Type;
    for (const Loader* loader : {&logged, &plain}) {
      // Each loader has its own buffer and so its own delta; the two results cannot be compared
      // with each other directly.
      const UINT64 delta = loader->Buffer->Address() - loader->LinkBase;
      // What the DIR64 entry alone produces. On failure this is the final value, since work done
      // before the bad entry is not undone.
      UINT64 expected = before + delta;
      if (!EFI_ERROR(c.Status)) {
        // The low 32 bits receive the delta a second time. With a value of 0x3010 and a delta of
        // 0x20000, the first entry gives 0x23010 and the second 0x43010.
        expected = (expected & ~0xFFFFFFFFull) |
                   static_cast<UINT32>(static_cast<UINT32>(expected) + static_cast<UINT32>(delta));
      }
      UINT64 after;
      std::memcpy(&after, loader->At(site), 8);
      EXPECT_EQ(after, expected) << "type " << c.Type << (loader == &plain ? " without" : " with") << " a log";
    }
  }
}

TEST(PeRelocate, MalformedBlocksFailAndTheLinkBaseTouchesNothing) {
  const Bytes original = Fixture("probe-driver.efi");
  const PeLayout pe(original);
  const size_t block = FirstRelocationBlock(original);
  struct Case {
    const char* Name;
    std::function<void(Bytes&)> Edit;
    EFI_STATUS Status;
  };
  const Case kCases[] = {
      {"block size 0", [&](Bytes& b) { Put<UINT32>(b, block + 4, 0); }, EFI_LOAD_ERROR},
      {"block size below its header", [&](Bytes& b) { Put<UINT32>(b, block + 4, 4); }, EFI_LOAD_ERROR},
      {"block running past the directory", [&](Bytes& b) { Put<UINT32>(b, block + 4, 0x1000); }, EFI_LOAD_ERROR},
      {"page outside the image", [&](Bytes& b) { Put<UINT32>(b, block, 0x7FFF0000); }, EFI_LOAD_ERROR},
      {"site at the last byte of the image",
       [&](Bytes& b) {
         // The page is placed so that offset 0xFFF is the image's last byte. For a 0x6000-byte
         // image the page is 0x5000 and the site 0x5FFF, so the eight bytes of a DIR64 value would
         // run seven bytes past the end. Checking just the start of the site would not catch this.
         Put<UINT32>(b, block, Get<UINT32>(b, pe.Opt64(kOptSizeOfImage)) - 0x1000);
         Put<UINT16>(b, block + 8, static_cast<UINT16>(EFI_IMAGE_REL_BASED_DIR64 << 12 | 0xFFF));
       },
       EFI_LOAD_ERROR},
      {"type 4", [&](Bytes& b) { Put<UINT16>(b, block + 8, static_cast<UINT16>(4 << 12)); }, EFI_UNSUPPORTED},
      {"directory outside the image",
       [&](Bytes& b) { Put<UINT32>(b, pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC), 0x7FFF0000); }, EFI_LOAD_ERROR},
  };
  for (const auto& c : kCases) {
    Bytes image = original;
    c.Edit(image);
    Loader loader(image);
    EXPECT_EQ(loader.LoadAndRelocate(), c.Status) << c.Name;
    // The status differs between a broken block and an unknown type, but LoadError is the same for
    // all of them.
    EXPECT_EQ(loader.Context.LoadError, kLoaderErrorRelocFailed) << c.Name;

    // Running at the link base the blocks are never walked (only the
    // directory itself must lie inside the image).
    if (std::string(c.Name) == "directory outside the image") continue;
    Loader atLink(image);
    ASSERT_EQ(atLink.Inspect(), EFI_SUCCESS);
    const UINT64 link = atLink.Context.LoadBase;
    atLink.Buffer = std::make_unique<HostBuffer>(atLink.Context.LoadSize);
    atLink.Context.LoadBase = atLink.Buffer->Address();
    ASSERT_EQ(LoadImageIntoBuffer(&atLink.Context), EFI_SUCCESS);
    // The snapshot is taken after loading and before relocating, because loading already rewrites
    // the header's image base. The comparison below then shows only what RelocateImage changed.
    Bytes loaded(atLink.Buffer->Data, atLink.Buffer->Data + atLink.Context.LoadSize);
    // The image lies in a buffer at another address but is said to run at its link base. That
    // makes the delta zero, so even broken blocks do no harm and the call succeeds.
    atLink.Context.RunBase = link;
    EXPECT_EQ(RelocateImage(&atLink.Context), EFI_SUCCESS) << c.Name;
    EXPECT_EQ(std::memcmp(loaded.data(), atLink.Buffer->Data, loaded.size()), 0) << c.Name;
    // The entry address follows the run base, not the buffer in which the bytes currently lie.
    EXPECT_EQ(atLink.Context.EntryAddress, link + Get<UINT32>(image, pe.Opt64(kOptEntry)));
  }
}

TEST(PeRelocate, Ia32ImageGetsHighLowFixups) {
  Bytes image = Fixture("probe-ia32.efi");
  Loader loader(image);
  ASSERT_EQ(loader.LoadAndRelocate(), EFI_SUCCESS);
  // A host buffer usually lies above 4 GiB, while this image has 32-bit pointers. Cutting the
  // delta to 32 bits matches the wrapping sum the fix-up makes.
  const UINT32 delta = static_cast<UINT32>(loader.Buffer->Address() - loader.LinkBase);
  PeLayout pe(image);
  // PE32 directories sit 16 bytes earlier than PE32+ ones.
  size_t directory = pe.Optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) + EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC * 8;
  // The directory offset was computed with the 32-bit header type, because PeLayout::Directory
  // would look 16 bytes too far in a PE32 image.
  size_t block = FileOffsetOf(image, Get<UINT32>(image, directory));
  UINT32 site = Get<UINT32>(image, block) + (Get<UINT16>(image, block + 8) & 0xFFF);
  ASSERT_EQ(Get<UINT16>(image, block + 8) >> 12, EFI_IMAGE_REL_BASED_HIGHLOW);
  UINT32 after;
  std::memcpy(&after, loader.At(site), 4);
  EXPECT_EQ(after, Get<UINT32>(image, FileOffsetOf(image, site)) + delta);
  UINT32 base;
  std::memcpy(&base, loader.At(pe.Optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase)), 4);
  // The header field is 32 bits wide, so it can hold only the low half of the buffer's address.
  EXPECT_EQ(base, static_cast<UINT32>(loader.Buffer->Address()));
  EXPECT_EQ(Get<UINT32>(loader.Log, 0), after) << "32-bit values are logged 4-byte aligned";
}

TEST(PeCodeView, RecordAndPdbPathInsideTheSections) {
  Loader loader(Fixture("probe-codeview.efi"));
  ASSERT_EQ(loader.LoadAndRelocate(), EFI_SUCCESS);
  EXPECT_NE(loader.Context.DebugEntryRva, 0u);
  ASSERT_NE(loader.Context.CodeViewRecord, nullptr);
  // A CodeView record of this kind starts with the four characters RSDS; the file name follows
  // after a fixed part of 24 bytes.
  EXPECT_EQ(std::memcmp(loader.Context.CodeViewRecord, "RSDS", 4), 0);
  ASSERT_NE(loader.Context.PdbPath, nullptr);
  EXPECT_STREQ(loader.Context.PdbPath, "probe-codeview.pdb");
}

TEST(PeCodeView, PayloadOutsideTheSectionsIsPlacedAfterTheLast) {
  const Bytes inside = Fixture("probe-codeview.efi");
  // The same image with its debug payload moved out of the sections. Loading the sections alone
  // would not bring it into memory, so the loader has to place it separately.
  const Bytes outside = peconv::DetachCodeView(inside);
  Loader plain(inside), detached(outside);
  ASSERT_EQ(plain.Inspect(), EFI_SUCCESS);
  ASSERT_EQ(detached.LoadAndRelocate(), EFI_SUCCESS);
  // The unmodified image serves as the yardstick: the difference in LoadSize is the extra room
  // reserved for the payload. More than 24 bytes means there is space for a name behind the
  // record's fixed part.
  const UINT32 size = detached.Context.LoadSize - plain.Context.LoadSize;
  EXPECT_GT(size, 24u) << "LoadSize grows by the payload's SizeOfData";
  PeLayout pe(outside);
  auto last = Get<EFI_IMAGE_SECTION_HEADER>(outside, pe.Section(pe.Count - 1, 0));
  // The larger of the two sizes marks where the last section ends. At RVA 0x5000 with virtual size
  // 0x234 and raw size 0x400, the payload belongs at 0x5400.
  const UINT64 end = last.VirtualAddress + std::max(last.VirtualSize, last.SizeOfRawData);
  EXPECT_EQ(reinterpret_cast<UINT64>(detached.Context.CodeViewRecord), detached.Buffer->Address() + end);
  EXPECT_STREQ(detached.Context.PdbPath, "probe-codeview.pdb");
  auto entry = *reinterpret_cast<const EFI_IMAGE_DEBUG_DIRECTORY_ENTRY*>(detached.At(detached.Context.DebugEntryRva));
  EXPECT_EQ(entry.RVA, end) << "the loaded entry points at the placed payload";

  // An RSDS record too short to hold its file name is refused.
  Bytes tooShort = outside;
  // The debug entry itself still lies in a section, and only its payload was moved, so its RVA can
  // be translated to a file offset as usual.
  size_t entryAt = FileOffsetOf(tooShort, detached.Context.DebugEntryRva);
  // 20 bytes are fewer than the 24 of the record's fixed part, so there is no room left for even
  // an empty name.
  Put<UINT32>(tooShort, entryAt + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData), 20);
  Loader refused(tooShort);
  EXPECT_EQ(refused.LoadAndRelocate(), EFI_UNSUPPORTED);
  EXPECT_EQ(refused.Context.LoadError, kLoaderErrorUnsupported);
}

TEST(PeResource, HiiResourceIsFound) {
  Bytes image = Fixture("probe-hii.efi");
  Loader loader(image);
  ASSERT_EQ(loader.LoadAndRelocate(), EFI_SUCCESS);
  ASSERT_NE(loader.Context.HiiResourceAddress, 0u);
  const auto* list = reinterpret_cast<const UINT8*>(loader.Context.HiiResourceAddress);
  const UINT8 kListGuid[4] = {0x2e, 0x7a, 0x1f, 0x5c};
  EXPECT_EQ(std::memcmp(list, kListGuid, 4), 0);
  UINT32 length;
  // The package list starts with a 16-byte GUID, and its 32-bit total length follows at offset 16.
  // It is copied out with memcpy, so the address needs no particular alignment.
  std::memcpy(&length, list + 16, 4);
  EXPECT_EQ(length, 24u);

  Loader none(Fixture("probe-driver.efi"));
  ASSERT_EQ(none.LoadAndRelocate(), EFI_SUCCESS);
  // An image without this resource still loads successfully; a zero address is how its absence is
  // reported.
  EXPECT_EQ(none.Context.HiiResourceAddress, 0u);

  // A root directory claiming more entries than the directory holds.
  PeLayout pe(image);
  size_t root = FileOffsetOf(image, Get<UINT32>(image, pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE)));
  Bytes broken = image;
  // Each entry takes 8 bytes, so 0x400 of them would need 0x2000 bytes behind the root header. A
  // loader that trusted the count would walk off the end of the directory.
  Put<UINT16>(broken, root + offsetof(EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries), 0x400);
  Loader refused(broken);
  EXPECT_EQ(refused.LoadAndRelocate(), EFI_UNSUPPORTED);
  EXPECT_EQ(refused.Context.LoadError, kLoaderErrorUnsupported);
}

TEST(PeTe, ConvertedDriverLoadsAtItsAdjustedLinkBase) {
  const Bytes pe = Fixture("probe-driver.efi");
  const Bytes te = peconv::PeToTe(pe);
  Loader loader(te);
  ASSERT_EQ(loader.Inspect(), EFI_SUCCESS);
  auto header = Get<EFI_TE_IMAGE_HEADER>(te, 0);
  EXPECT_TRUE(loader.Context.IsTe);
  // In a TE image a 40-byte header takes the place of StrippedSize bytes of PE headers, but RVAs
  // keep their old numbering. With a StrippedSize of 0x200, the file's first byte stands for RVA
  // 512 - 40 = 472, so the link address of that byte is ImageBase + 472.
  EXPECT_EQ(loader.Context.LoadBase, header.ImageBase + header.StrippedSize - 40);
  EXPECT_EQ(loader.Context.SectionAlignment, 0u);
  EXPECT_FALSE(loader.Context.RelocsStripped);

  Loader placed(te);
  ASSERT_EQ(placed.LoadAndRelocate(), EFI_SUCCESS);
  const UINT64 adjustment = header.StrippedSize - 40;
  // The buffer's start minus the adjustment is where RVA 0 would lie. That address is in front of
  // the buffer and serves only as a base for sums; real RVAs lie far enough up to land inside.
  EXPECT_EQ(placed.Context.EntryAddress, placed.Buffer->Address() - adjustment + header.AddressOfEntryPoint);
  // The relocated pointer equals the PE loaded at the same place as the TE's RVA 0.
  Loader asPe(pe);
  ASSERT_EQ(asPe.LoadAndRelocate(), EFI_SUCCESS);
  size_t block = FirstRelocationBlock(pe);
  UINT32 site = Get<UINT32>(pe, block) + (Get<UINT16>(pe, block + 8) & 0xFFF);
  UINT64 inTe, inPe;
  std::memcpy(&inTe, placed.Buffer->Data - adjustment + site, 8);
  std::memcpy(&inPe, asPe.At(site), 8);
  // The two buffers have different addresses, so the pointers themselves differ. Taking off each
  // image's RVA 0 leaves the target's RVA, which must be the same in both forms.
  EXPECT_EQ(inTe - (placed.Buffer->Address() - adjustment), inPe - asPe.Buffer->Address());
}

TEST(PeTe, MalformedTeHeadersAreRefused) {
  const Bytes te = peconv::PeToTe(Fixture("probe-driver.efi"));
  struct Case {
    const char* Name;
    std::function<void(Bytes&)> Edit;
  };
  // A StrippedSize of 40 equals the TE header's own size, the lowest value that must still be
  // refused. The second case copies StrippedSize, at offset 6, into BaseOfCode, so the code would
  // start exactly where the stripped part ends. The third clears only the address of the first
  // directory and leaves its size.
  const Case kCases[] = {
      {"StrippedSize 40", [](Bytes& b) { Put<UINT16>(b, offsetof(EFI_TE_IMAGE_HEADER, StrippedSize), 40); }},
      {"BaseOfCode not above StrippedSize",
       [](Bytes& b) { Put<UINT32>(b, offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode), Get<UINT16>(b, 6)); }},
      {"relocation directory with a size and no address",
       [](Bytes& b) { Put<UINT32>(b, offsetof(EFI_TE_IMAGE_HEADER, DataDirectory), 0); }},
  };
  for (const auto& c : kCases) {
    Bytes image = te;
    c.Edit(image);
    Loader loader(image);
    EXPECT_EQ(loader.Inspect(), EFI_UNSUPPORTED) << c.Name;
    EXPECT_EQ(loader.Context.LoadError, kLoaderErrorUnsupported) << c.Name;
  }
}

TEST(PeRead, FromBufferShortensReadsAtTheEnd) {
  UINT8 data[64];
  for (UINT8 i = 0; i < 64; ++i) data[i] = i;
  ImageSource source{kImageSourceSignature, FALSE, data, sizeof(data)};
  UINT8 out[16] = {};
  UINTN size = 16;
  // 16 bytes are asked for at offset 56 of 64, so only 8 are left. The read succeeds and reports
  // the shorter count through size, which callers must check for themselves.
  EXPECT_EQ(ReadFromBuffer(&source, 56, &size, out), EFI_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(out[0], 56);
  EXPECT_EQ(out[7], 63);
  size = 16;
  // Reading exactly at the end is no error: it succeeds with zero bytes. The size is set to 16
  // again before each of these reads because the call overwrites it.
  EXPECT_EQ(ReadFromBuffer(&source, 64, &size, out), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  size = 16;
  // The offset plus 16 wraps around to 11, which would look like a range inside the buffer. The
  // wrap has to be noticed and refused, not shortened.
  EXPECT_EQ(ReadFromBuffer(&source, ~0ull - 4, &size, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFromBuffer(nullptr, 0, &size, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFromBuffer(&source, 0, nullptr, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFromBuffer(&source, 0, &size, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace imgtest

namespace imgtest {
namespace {

// PE32 has 16 bytes less before its directories: 224 bytes hold exactly 16.
TEST(PeInspect, Pe32DirectoryCountMustFillItsOptionalHeader) {
  Bytes image = Fixture("probe-ia32.efi");
  PeLayout pe(image);
  // Asserted first, because the directory count is only right or wrong in relation to this size:
  // 96 + 16 * 8 = 224.
  ASSERT_EQ(Get<UINT16>(image, pe.File + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader)), 224);
  Loader good(image);
  EXPECT_EQ(good.Inspect(), EFI_SUCCESS);
  // 15 directories would end at 96 + 15 * 8 = 216, leaving 8 bytes of the optional header
  // unaccounted for, and that mismatch is enough for a refusal.
  Put<UINT32>(image, pe.Optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes), 15);
  Loader bad(image);
  EXPECT_EQ(bad.Inspect(), EFI_UNSUPPORTED);
  EXPECT_EQ(bad.Context.LoadError, kLoaderErrorUnsupported);
}

TEST(PeInspect, ExtendedDllCharacteristicsComeFromTheirDebugEntry) {
  Loader loader(WithExtendedDllCharacteristics(EFI_IMAGE_DLLCHARACTERISTICS_EX_FORWARD_CFI_COMPAT | 1, 11));
  ASSERT_EQ(loader.Inspect(), EFI_SUCCESS);
  // The payload is reported as it stands: the flag 0x40 together with the extra bit 1 gives 0x41,
  // so bits other than the flag are not filtered out.
  EXPECT_EQ(loader.Context.ExtendedDllCharacteristics, 0x41u);
  EXPECT_EQ(loader.Context.DebugEntryRva, 0u) << "no CodeView entry any more";
}

// The HII resource the build's resource generator makes (another tool than
// the fixture's llvm-rc script) is found and holds the generated list.
TEST(PeResource, GeneratedPackageListIsTheResourceData) {
  const std::string images = std::string(FW_IMAGE_DIR) + "/../test-images/hii-probe.efi";
  const std::string list = std::string(FW_IMAGE_DIR) + "/../hii/hii-probe.hii";
  std::ifstream imageIn(images, std::ios::binary), listIn(list, std::ios::binary);
  // Both files come from the firmware build, in directories next to the fixture images. Asserting
  // here stops the test before it hands an empty image to the loader.
  ASSERT_TRUE(imageIn.good() && listIn.good()) << "missing " << images << " or " << list << ": build the firmware preset";
  Bytes image((std::istreambuf_iterator<char>(imageIn)), std::istreambuf_iterator<char>());
  Bytes expected((std::istreambuf_iterator<char>(listIn)), std::istreambuf_iterator<char>());
  Loader loader(image);
  ASSERT_EQ(loader.LoadAndRelocate(), EFI_SUCCESS);
  ASSERT_NE(loader.Context.HiiResourceAddress, 0u);
  // The length comes from the generated list, so the comparison covers that whole list where the
  // loader says the resource starts.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(loader.Context.HiiResourceAddress), expected.data(), expected.size()),
            0);
}

}  // namespace
}  // namespace imgtest
