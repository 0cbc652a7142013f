// The file index behind ReadFile by name and GetNextFile key checks: the
// same answers a walk of the file list gives, for many files, for names
// met twice and for pad files.
#include "VolumeTestSupport.h"

namespace {

using namespace voltest;

// Builds volumes from generated file specs, places and processes them, and compares the answers of
// GetNextFile and of reads by name with what was put in. Names are computed from a number, so a
// test can work out again which name and text belong to file n without keeping a table.
// CheckVolumeReader inspects the reader behind the protocol after processing, and in the large
// test once more after the reads.
EFI_GUID NumberedName(UINT32 n) {
  // The number goes into the first field and its low 16 bits into the last two bytes: 700 is
  // 0x2BC, giving 0x5f1d02bc and a tail of 02 bc.
  return EFI_GUID{0x5f1d0000u + n, 0x1234, 0x4abc, {0x80, 0, 0, 0, 0, 0, static_cast<UINT8>(n >> 8), static_cast<UINT8>(n)}};
}

fvbuild::FileSpec RawSectionFile(UINT8 type, const EFI_GUID& name, const std::string& text) {
  fvbuild::FileSpec file;
  file.name = name;
  file.type = type;
  fvbuild::SectionSpec section;
  section.type = EFI_SECTION_RAW;
  section.body.assign(text.begin(), text.end());
  file.sections.push_back(section);
  return file;
}

VolumeReader& ReaderOf(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv) {
  // Steps back from the protocol member to the reader that contains it, so the pointer must be the
  // FvInstance of a VolumeReader; any other protocol pointer would give a meaningless address.
  return *reinterpret_cast<VolumeReader*>(reinterpret_cast<UINT8*>(fv) - offsetof(VolumeReader, FvInstance));
}

class FileIndexTest : public FoundationTest {};

TEST_F(FileIndexTest, ManyFilesAreListedInOrderAndEachIsReadByItsName) {
  constexpr UINT32 kFiles = 700;
  fvbuild::VolumeSpec volume;
  for (UINT32 n = 0; n < kFiles; ++n) {
    UINT8 type = n % 3 == 0 ? EFI_FV_FILETYPE_FREEFORM : EFI_FV_FILETYPE_DRIVER;
    volume.files.push_back(RawSectionFile(type, NumberedName(n), "file " + std::to_string(n)));
  }
  HostImage& image = Place(fvbuild::BuildVolume(volume));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(CheckVolumeReader(ReaderOf(fv)), nullptr);

  auto files = ListFiles(fv);
  ASSERT_EQ(files.size(), kFiles);
  for (UINT32 n = 0; n < kFiles; ++n) EXPECT_TRUE(GuidEqual(files[n].Name, NumberedName(n))) << n;
  // Multiples of 3 from 0 to 699 are freeform: (700 + 2) / 3 = 234 of them, which leaves 466
  // drivers.
  EXPECT_EQ(ListFiles(fv, EFI_FV_FILETYPE_DRIVER).size(), kFiles - (kFiles + 2) / 3);
  // Backwards, so no read can profit from where the previous one ended.
  for (UINT32 n = kFiles; n-- > 0;) {
    Bytes body = ReadSectionBytes(fv, NumberedName(n), EFI_SECTION_RAW, 0);
    ASSERT_EQ(std::string(body.begin(), body.end()), "file " + std::to_string(n));
  }
  // Names run from 0 to 699, so number 700 is the first one that is missing.
  EXPECT_EQ(ReadWholeFile(fv, NumberedName(kFiles)), Bytes{});
  EXPECT_EQ(CheckVolumeReader(ReaderOf(fv)), nullptr);
}

TEST_F(FileIndexTest, ANameMetTwiceReadsTheFirstNonPadFile) {
  const EFI_GUID shared = NumberedName(1);
  fvbuild::VolumeSpec volume;
  // The pad file has to stand first: a lookup that took the first equal name without looking at
  // the type would then return "pad".
  volume.files.push_back(RawSectionFile(EFI_FV_FILETYPE_FFS_PAD, NumberedName(90), "pad"));
  volume.files.push_back(RawSectionFile(EFI_FV_FILETYPE_FREEFORM, NumberedName(91), "first"));
  volume.files.push_back(RawSectionFile(EFI_FV_FILETYPE_DRIVER, NumberedName(92), "second"));
  Bytes bytes = fvbuild::BuildVolume(volume);
  // The builder refuses duplicate names; the reader must still cope with
  // volumes from elsewhere that have them.
  for (const auto& file : FilesOf(bytes.data(), bytes.size())) {
    // The name is the first field of the file header and is counted in the header checksum, so the
    // checksum is mended after each copy; otherwise the volume would be refused.
    std::memcpy(bytes.data() + file.offset, &shared, sizeof(shared));
    FixFileHeaderChecksum(bytes.data() + file.offset);
  }
  HostImage& image = Place(bytes);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(CheckVolumeReader(ReaderOf(fv)), nullptr);
  Bytes body = ReadSectionBytes(fv, shared, EFI_SECTION_RAW, 0);
  EXPECT_EQ(std::string(body.begin(), body.end()), "first") << "pad files are never found by name";
  // Both files of the shared name are still listed; the duplicate matters to lookup by name alone.
  EXPECT_EQ(ListFiles(fv).size(), 2u);
}

TEST_F(FileIndexTest, AKeyFromAnotherVolumeIsNotFollowed) {
  fvbuild::VolumeSpec first, second;
  first.files.push_back(RawSectionFile(EFI_FV_FILETYPE_DRIVER, NumberedName(10), "a"));
  first.files.push_back(RawSectionFile(EFI_FV_FILETYPE_DRIVER, NumberedName(11), "b"));
  second.files.push_back(RawSectionFile(EFI_FV_FILETYPE_DRIVER, NumberedName(20), "c"));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* one = Process(Place(fvbuild::BuildVolume(first)));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* two = Process(Place(fvbuild::BuildVolume(second)));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  UINT64 key = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_GUID name;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINTN size = 0;
  ASSERT_EQ(one->GetNextFile(one, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  // The type is both filter and result: a successful call stores the found file's type there, so
  // it goes back to 0, meaning all types, before the next call.
  type = 0;
  UINT64 foreign = key;
  EXPECT_EQ(two->GetNextFile(two, &foreign, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  EXPECT_EQ(foreign, key) << "a refused key is left as it was";
  // Misaligned and near-miss addresses are refused too, without being read.
  for (UINT64 bogus : {key + 1, key + 8, key - 8}) {
    type = 0;
    EXPECT_EQ(one->GetNextFile(one, &bogus, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  }
  type = 0;
  // The refused calls worked on copies, so key still stands at the first file and the listing goes
  // on to the second.
  ASSERT_EQ(one->GetNextFile(one, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_TRUE(GuidEqual(name, NumberedName(11)));
}

}  // namespace
