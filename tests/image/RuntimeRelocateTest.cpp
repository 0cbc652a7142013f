// The runtime switch's replay of a runtime image's fix-up log: the image
// moved by a delta equals the same image loaded at the new address, sites
// the image has written since keep its value, and an image loaded at its
// link base (nothing moved at load) still has a log to replay.
#include <gtest/gtest.h>

#include "image/ImageTestSupport.h"
#include "platform/runtime/VirtualMap.h"

namespace {

using namespace imgtest;

// RVA of the first DIR64 site of a loaded PE32+ image.
UINT64 FirstDir64Site(const UINT8* image) {
  UINT32 nt;
  std::memcpy(&nt, image + kDosNtHeaderOffsetField, sizeof(nt));
  EFI_IMAGE_NT_HEADERS64 headers;
  std::memcpy(&headers, image + nt, sizeof(headers));
  const EFI_IMAGE_DATA_DIRECTORY directory = headers.OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  for (UINT32 offset = 0; offset < directory.Size;) {
    EFI_IMAGE_BASE_RELOCATION block;
    std::memcpy(&block, image + directory.VirtualAddress + offset, sizeof(block));
    for (UINT32 i = 0; i < (block.SizeOfBlock - sizeof(block)) / 2; ++i) {
      UINT16 entry;
      std::memcpy(&entry, image + directory.VirtualAddress + offset + sizeof(block) + 2 * i, sizeof(entry));
      if (entry >> 12 == EFI_IMAGE_REL_BASED_DIR64) return block.VirtualAddress + (entry & 0xFFF);
    }
    offset += block.SizeOfBlock;
  }
  ADD_FAILURE() << "no DIR64 site";
  return 0;
}

// The loaded bytes, less the header's ImageBase (the replay leaves the
// header as the loader wrote it).
std::vector<UINT8> Contents(const Loader& loader) {
  std::vector<UINT8> bytes(loader.Buffer->Data, loader.Buffer->Data + loader.Context.LoadSize);
  const size_t imageBase = loader.Context.NtHeaderOffset + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase);
  std::memset(bytes.data() + imageBase, 0, sizeof(UINT64));
  return bytes;
}

EFI_RUNTIME_IMAGE_ENTRY EntryOf(Loader& loader) {
  EFI_RUNTIME_IMAGE_ENTRY entry{};
  entry.ImageBase = loader.Buffer->Data;
  entry.ImageSize = loader.Context.LoadSize;
  entry.RelocationData = loader.Log.data();
  return entry;
}

TEST(RuntimeRelocateTest, ReplayGivesTheImageAsLoadedThereAndSparesSitesItWrote) {
  const Bytes file = Fixture("probe-runtime.efi");
  Loader here(file), there(file);
  ASSERT_EQ(here.LoadAndRelocate(), EFI_SUCCESS);
  ASSERT_EQ(there.LoadAndRelocate(), EFI_SUCCESS);
  ASSERT_FALSE(here.Log.empty());
  const UINT64 site = FirstDir64Site(here.Buffer->Data);
  // The image stored its own pointer there after the load.
  const UINT64 written = 0x123456789ull;
  std::memcpy(here.Buffer->Data + site, &written, sizeof(written));
  std::memcpy(there.Buffer->Data + site, &written, sizeof(written));

  const UINT64 delta = there.Buffer->Address() - here.Buffer->Address();
  ASSERT_EQ(RelocateRuntimeImage(EntryOf(here), delta), EFI_SUCCESS);
  EXPECT_EQ(Contents(here), Contents(there));
}

TEST(RuntimeRelocateTest, AnImageLoadedAtItsLinkBaseStillHasALogToReplay) {
  const Bytes file = Fixture("probe-runtime.efi");
  Loader elsewhere(file);
  ASSERT_EQ(elsewhere.LoadAndRelocate(), EFI_SUCCESS);
  // Loaded into a buffer but relocated for its link base: nothing moves.
  Loader atLinkBase(file);
  ASSERT_EQ(atLinkBase.Inspect(), EFI_SUCCESS);
  const UINT64 linkBase = atLinkBase.Context.LoadBase;
  atLinkBase.Buffer = std::make_unique<HostBuffer>(atLinkBase.Context.LoadSize);
  atLinkBase.Context.LoadBase = atLinkBase.Buffer->Address();
  ASSERT_EQ(LoadImageIntoBuffer(&atLinkBase.Context), EFI_SUCCESS);
  atLinkBase.Log.assign(atLinkBase.Context.FixupLogSize, 0);
  atLinkBase.Context.FixupLog = atLinkBase.Log.data();
  atLinkBase.Context.RunBase = linkBase;
  ASSERT_EQ(RelocateImage(&atLinkBase.Context), EFI_SUCCESS);

  ASSERT_EQ(RelocateRuntimeImage(EntryOf(atLinkBase), elsewhere.Buffer->Address() - linkBase), EFI_SUCCESS);
  EXPECT_EQ(Contents(atLinkBase), Contents(elsewhere));
}

TEST(RuntimeRelocateTest, ImagesThatCannotBeWalkedAreRefused) {
  const Bytes file = Fixture("probe-runtime.efi");
  Loader loader(file);
  ASSERT_EQ(loader.LoadAndRelocate(), EFI_SUCCESS);
  const std::vector<UINT8> before = Contents(loader);
  struct Case {
    const char* What;
    void (*Spoil)(EFI_RUNTIME_IMAGE_ENTRY&, std::vector<UINT8>& header);
  } cases[] = {
      {"no header signature", [](EFI_RUNTIME_IMAGE_ENTRY&, std::vector<UINT8>& h) { h[0] = 0; h[1] = 0; }},
      {"no fix-up log", [](EFI_RUNTIME_IMAGE_ENTRY& e, std::vector<UINT8>&) { e.RelocationData = nullptr; }},
      {"too small for its headers", [](EFI_RUNTIME_IMAGE_ENTRY& e, std::vector<UINT8>&) { e.ImageSize = 64; }},
  };
  for (const auto& c : cases) {
    EFI_RUNTIME_IMAGE_ENTRY entry = EntryOf(loader);
    std::vector<UINT8> header(loader.Buffer->Data, loader.Buffer->Data + 2);
    c.Spoil(entry, header);
    std::memcpy(loader.Buffer->Data, header.data(), header.size());
    EXPECT_EQ(RelocateRuntimeImage(entry, 0x100000), EFI_UNSUPPORTED) << c.What;
    std::memcpy(loader.Buffer->Data, file.data(), 2);
    EXPECT_EQ(Contents(loader), before) << c.What;
  }
}

}  // namespace
