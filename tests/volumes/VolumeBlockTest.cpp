// Block protocol instances over in-memory volumes: creation checks, the
// block map, reads at block ends, device paths, alignment and the
// ProcessFirmwareVolume service.
#include "VolumeTestSupport.h"
#include "foundation/events/Tpl.h"
#include "foundation/memory/Memory.h"

namespace {

using namespace voltest;

// Two blocks of 0x1000 and one of 0x2000 make a 0x4000-byte volume, with Lba 2 starting at 0x2000.
// In the header, BlockMap[0] and BlockMap[1] are the runs and BlockMap[2] the terminator. Tests
// edit these entries by index and expect these offsets, so a change here reaches most of them.
constexpr const char* kTwoRuns = R"(
file-system ffs2
block 2 0x1000
block 1 0x2000
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "payload"
)";

// The name needs an extended header, which kTwoRuns does without. The device path test and the
// checks of ExtHeaderOffset depend on it.
constexpr const char* kNamed = R"(
file-system ffs3
name 7a3c1f10-0d8e-4b47-9a31-2c4f6b9e0a11
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "payload"
)";

// Create checks the status of CreateFvbOnBuffer and hands back the block protocol, while Handle
// keeps the handle for tests that look up other protocols on it.
class VolumeBlockTest : public FoundationTest {
 protected:
  // Creates the instance and returns its block protocol (NULL on failure).
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Create(const HostImage& image, EFI_STATUS expected = EFI_SUCCESS,
                                              EFI_HANDLE parent = nullptr, UINT32 authentication = 0) {
    // The status check does not end the test, so callers assert that the returned pointer is not
    // null before using it.
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(CreateFvbOnBuffer(image.Data, parent, authentication, &handle), expected);
    Handle = handle;
    return expected == EFI_SUCCESS ? BlockOn(handle) : nullptr;
  }
  // Holds the handle of the latest Create only. A test with several volumes has to use it before
  // creating the next one.
  EFI_HANDLE Handle = nullptr;
};

TEST_F(VolumeBlockTest, BlockSizesFollowTheRunsOfTheBlockMap) {
  HostImage& image = Place(Build(kTwoRuns));
  auto* fvb = Create(image);
  ASSERT_NE(fvb, nullptr);
  struct Case {
    EFI_LBA Lba;
    EFI_STATUS Status;
    UINTN Size;
    UINTN Blocks;
  };
  // Blocks counts from the given Lba to the end of its run, not over the whole volume: Lba 0 has 2
  // blocks of 0x1000 left, Lba 1 has 1, and Lba 2 begins the next run. Lba 3 is one past the last
  // block.
  const Case cases[] = {
      {0, EFI_SUCCESS, 0x1000, 2},
      {1, EFI_SUCCESS, 0x1000, 1},
      {2, EFI_SUCCESS, 0x2000, 1},
      {3, EFI_INVALID_PARAMETER, 0, 0},
  };
  for (const Case& c : cases) {
    UINTN size = 0, blocks = 0;
    EXPECT_EQ(fvb->GetBlockSize(fvb, c.Lba, &size, &blocks), c.Status) << "Lba " << c.Lba;
    if (c.Status != EFI_SUCCESS) continue;
    EXPECT_EQ(size, c.Size) << "Lba " << c.Lba;
    EXPECT_EQ(blocks, c.Blocks) << "Lba " << c.Lba;
  }
  // The device keeps one table entry per block instead of one per run, with bases that add up the
  // lengths before them: 0, 0x1000, 0x2000.
  BufferVolumeBlock* device = BufferVolumeBlockOf(fvb);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->NumBlocks, 3u);
  EXPECT_EQ(device->BlockTable[1].Base, 0x1000u);
  EXPECT_EQ(device->BlockTable[2].Base, 0x2000u);
  EXPECT_EQ(device->BlockTable[2].Length, 0x2000u);
}

TEST_F(VolumeBlockTest, ReadsStopAtTheEndOfTheirBlock) {
  HostImage& image = Place(Build(kTwoRuns));
  auto* fvb = Create(image);
  ASSERT_NE(fvb, nullptr);
  struct Case {
    EFI_LBA Lba;
    UINTN Offset;
    UINTN Asked;
    EFI_STATUS Status;
    UINTN Got;
    size_t ImageOffset;  // where the copied bytes come from
  };
  // A read that crosses the block end copies what fits and still reports EFI_BAD_BUFFER_SIZE. At
  // Lba 0, offset 0xFF0, 0x1000 - 0xFF0 = 0x10 of the 0x20 bytes are copied. At Lba 2, offset
  // 0x1FF0, the source is 0x2000 + 0x1FF0 = 0x3FF0 in the image. Starting past the block, or in a
  // block that does not exist, copies nothing.
  const Case cases[] = {
      {0, 0, 0x40, EFI_SUCCESS, 0x40, 0},         {0, 0x1000, 0, EFI_SUCCESS, 0, 0},  // at the block end, nothing asked
      {0, 0x1000, 1, EFI_BAD_BUFFER_SIZE, 0, 0},  {0, 0xFF0, 0x20, EFI_BAD_BUFFER_SIZE, 0x10, 0xFF0},
      {1, 0x10, 0x20, EFI_SUCCESS, 0x20, 0x1010}, {2, 0x1FF0, 0x100, EFI_BAD_BUFFER_SIZE, 0x10, 0x3FF0},
      {2, 0x2001, 1, EFI_BAD_BUFFER_SIZE, 0, 0},  {3, 0, 1, EFI_BAD_BUFFER_SIZE, 0, 0},
  };
  for (const Case& c : cases) {
    // The fill value marks untouched bytes. Got stays below 0x100 in each case, so buffer[c.Got]
    // is inside the vector.
    std::vector<UINT8> buffer(0x100, 0x5A);
    UINTN count = c.Asked;
    EXPECT_EQ(fvb->Read(fvb, c.Lba, c.Offset, &count, buffer.data()), c.Status) << "Lba " << c.Lba << " +" << c.Offset;
    EXPECT_EQ(count, c.Got) << "Lba " << c.Lba << " +" << c.Offset;
    EXPECT_EQ(std::memcmp(buffer.data(), image.Data + c.ImageOffset, c.Got), 0);
    EXPECT_EQ(buffer[c.Got], 0x5A) << "nothing copied past the block end";
  }
  // Reading into the volume memory itself is allowed and copies nothing.
  UINTN count = 0x20;
  EXPECT_EQ(fvb->Read(fvb, 1, 0, &count, image.Data + 0x1000), EFI_SUCCESS);
}

TEST_F(VolumeBlockTest, ReadOfAnUnreadableVolumeIsDenied) {
  Bytes bytes = Build(kTwoRuns);
  // Only the read status is cleared. The instance is still created, and the refusal comes from
  // Read.
  reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(bytes.data())->Attributes &= ~EFI_FVB2_READ_STATUS;
  FixVolumeChecksum(bytes.data());
  HostImage& image = Place(bytes);
  auto* fvb = Create(image);
  ASSERT_NE(fvb, nullptr);
  UINT8 byte = 0;
  UINTN count = 1;
  EXPECT_EQ(fvb->Read(fvb, 0, 0, &count, &byte), EFI_ACCESS_DENIED);
}

TEST_F(VolumeBlockTest, MembersOfAReadOnlyInstance) {
  Bytes bytes = Build(std::string("attributes read-enabled-cap read-status write-status memory-mapped\n") + kTwoRuns);
  HostImage& image = Place(bytes);
  // A made-up value that is only compared with ParentHandle later, so it need not point to
  // anything.
  EFI_HANDLE parent = reinterpret_cast<EFI_HANDLE>(0x1234);
  auto* fvb = Create(image, EFI_SUCCESS, parent, 7);
  ASSERT_NE(fvb, nullptr);
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  EXPECT_EQ(fvb->GetAttributes(fvb, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes & EFI_FVB2_WRITE_STATUS, 0u) << "never reports write status";
  EXPECT_NE(attributes & EFI_FVB2_READ_STATUS, 0u);
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(fvb->GetPhysicalAddress(fvb, &address), EFI_SUCCESS);
  EXPECT_EQ(address, image.Address());
  EXPECT_EQ(fvb->SetAttributes(fvb, &attributes), EFI_UNSUPPORTED);
  UINTN count = 1;
  UINT8 byte = 0;
  EXPECT_EQ(fvb->Write(fvb, 0, 0, &count, &byte), EFI_UNSUPPORTED);
  // The arguments after the protocol are variadic pairs of first block and count, closed by the
  // terminator. They are written with explicit 64-bit types because variadic arguments are not
  // converted to the type the callee reads.
  EXPECT_EQ(fvb->EraseBlocks(fvb, EFI_LBA{0}, UINT64{1}, EFI_LBA_LIST_TERMINATOR), EFI_UNSUPPORTED);
  EXPECT_EQ(fvb->ParentHandle, parent);
  BufferVolumeBlock* device = BufferVolumeBlockOf(fvb);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->AuthenticationStatus, 7u);
  EXPECT_EQ(device->Handle, Handle);

  // Without the memory-mapped attribute the volume has no physical address to report, even though
  // it lies in memory here as well.
  Bytes unmapped = Build(std::string("attributes read-enabled-cap read-status\n") + kTwoRuns);
  HostImage& second = Place(unmapped);
  auto* other = Create(second);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->GetPhysicalAddress(other, &address), EFI_UNSUPPORTED);
}

TEST_F(VolumeBlockTest, DevicePathNamesTheVolumeOrItsMemoryRange) {
  HostImage& plain = Place(Build(kTwoRuns));
  ASSERT_NE(Create(plain), nullptr);
  auto* path = InterfaceOn<UINT8>(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
  ASSERT_NE(path, nullptr);
  // The range in the path is inclusive, so its end is the last byte of the volume and not the one
  // after it.
  UINT64 start = plain.Address(), end = plain.Address() + plain.Size - 1;
  // Eight fixed bytes and two 8-byte addresses make a node of 24 bytes, the 0x18 in its length
  // field. The 4-byte end node brings the path to 28.
  std::vector<UINT8> expected = {0x01, 0x03, 0x18, 0x00, 0x0B, 0x00, 0x00, 0x00};
  // Addresses are stored low byte first: 0x12345000 would give 00 50 34 12 and four zeros.
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<UINT8>(start >> (8 * i)));
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<UINT8>(end >> (8 * i)));
  expected.insert(expected.end(), {0x7F, 0xFF, 0x04, 0x00});
  EXPECT_EQ(std::vector<UINT8>(path, path + 28), expected);

  HostImage& named = Place(Build(kNamed));
  ASSERT_NE(Create(named), nullptr);
  // Handle now belongs to the named volume, as the second Create replaced it.
  path = InterfaceOn<UINT8>(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
  ASSERT_NE(path, nullptr);
  EFI_GUID name = Guid("7a3c1f10-0d8e-4b47-9a31-2c4f6b9e0a11");
  // The node is 4 bytes of header and the 16-byte volume name, 20 or 0x14 in all, and the end node
  // makes it 24.
  expected = {0x04, 0x07, 0x14, 0x00};
  expected.insert(expected.end(), reinterpret_cast<UINT8*>(&name), reinterpret_cast<UINT8*>(&name) + 16);
  expected.insert(expected.end(), {0x7F, 0xFF, 0x04, 0x00});
  EXPECT_EQ(std::vector<UINT8>(path, path + 24), expected);
}

// --- Alignment ----------------------------------------------------------------------
EFI_GCD_MEMORY_TYPE FakeGcdType = EfiGcdMemoryTypeNonExistent;
// The service is a plain function pointer without a context argument, so the fake takes its
// answers from these globals and leaves the address it was asked about in FakeGcdAsked.
EFI_STATUS FakeGcdStatus = EFI_SUCCESS;
EFI_PHYSICAL_ADDRESS FakeGcdAsked = 0;
// Stores the address before it can fail, so a failing lookup is seen as well. On success it
// describes a 0x1000-byte range starting at that address, which therefore contains it.
EFI_STATUS EFIAPI FakeMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) {
  FakeGcdAsked = address;
  if (EFI_ERROR(FakeGcdStatus)) return FakeGcdStatus;
  *out = {};
  out->BaseAddress = address;
  out->Length = 0x1000;
  out->GcdMemoryType = FakeGcdType;
  return EFI_SUCCESS;
}

TEST_F(VolumeBlockTest, MisalignedVolumesNeedSystemMemoryUnlessAlignmentIsWeak) {
  const std::string strict = std::string("alignment 64K\n") + kTwoRuns;
  const std::string weak = std::string("alignment 64K\nweak-alignment\n") + kTwoRuns;
  struct Case {
    const char* What;
    const std::string* Manifest;
    size_t Offset;  // from a 64 KiB boundary
    EFI_STATUS Lookup;
    EFI_GCD_MEMORY_TYPE Type;
    EFI_STATUS Expected;
  };
  // At 0x1000 past a 64 KiB boundary the volume misses its alignment, and the memory type decides:
  // system memory is accepted, while MMIO or a failed lookup is refused. The aligned and the weak
  // case are given a failing lookup, so they can pass only if acceptance does not depend on it.
  const Case cases[] = {
      {"aligned", &strict, 0, EFI_NOT_FOUND, EfiGcdMemoryTypeNonExistent, EFI_SUCCESS},
      {"4K-aligned in system memory", &strict, 0x1000, EFI_SUCCESS, EfiGcdMemoryTypeSystemMemory, EFI_SUCCESS},
      {"4K-aligned in MMIO", &strict, 0x1000, EFI_SUCCESS, EfiGcdMemoryTypeMemoryMappedIo, EFI_VOLUME_CORRUPTED},
      {"4K-aligned, lookup fails", &strict, 0x1000, EFI_NOT_FOUND, EfiGcdMemoryTypeSystemMemory, EFI_VOLUME_CORRUPTED},
      {"weak alignment", &weak, 0x1008, EFI_NOT_FOUND, EfiGcdMemoryTypeNonExistent, EFI_SUCCESS},
  };
  // The services table is shared with the other tests, so the entry is put back at the end. The
  // loop uses EXPECT and not ASSERT, because a failed ASSERT would return before that.
  EFI_GET_MEMORY_SPACE_DESCRIPTOR saved = DxeServicesTable.GetMemorySpaceDescriptor;
  DxeServicesTable.GetMemorySpaceDescriptor = &FakeMemorySpaceDescriptor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FakeGcdStatus = c.Lookup;
    FakeGcdType = c.Type;
    // Cleared for each case, so an address left by an earlier case cannot satisfy the check below.
    FakeGcdAsked = 0;
    HostImage& image = Place(Build(*c.Manifest), 0x10000, c.Offset);
    EXPECT_EQ(CreateFvbOnBuffer(image.Data, nullptr, 0, nullptr), c.Expected);
    if (c.Offset == 0x1000) EXPECT_EQ(FakeGcdAsked, image.Address()) << "the header address is looked up";
  }
  DxeServicesTable.GetMemorySpaceDescriptor = saved;
}

TEST_F(VolumeBlockTest, SmallAlignmentsAreRaisedToEightBytes) {
  Bytes bytes = Build(std::string("weak-alignment\n") + kTwoRuns);
  auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(bytes.data());
  // With the alignment bits zero the request is 2^0 = 1 byte, which offset 4 would meet. Its
  // refusal, and the success at offset 8, show that 8 bytes is the least accepted.
  header->Attributes &= ~(EFI_FVB2_WEAK_ALIGNMENT | EFI_FVB2_ALIGNMENT);  // asks for 1 byte
  HostImage& image = Place(bytes, 0x10000, 4);                            // outside GCD system memory
  EXPECT_EQ(CreateFvbOnBuffer(image.Data, nullptr, 0, nullptr), EFI_VOLUME_CORRUPTED);
  HostImage& eight = Place(bytes, 0x10000, 8);
  EXPECT_EQ(CreateFvbOnBuffer(eight.Data, nullptr, 0, nullptr), EFI_SUCCESS);
}

// --- Headers that are refused ---------------------------------------------------------
TEST_F(VolumeBlockTest, BrokenHeadersAreRefusedWithoutAHandle) {
  using Edit = void (*)(EFI_FIRMWARE_VOLUME_HEADER&);
  // Each case builds a good volume and spoils one header field through Change, a lambda without
  // captures that converts to a plain function pointer.
  struct Case {
    const char* What;
    const char* Manifest;
    Edit Change;
    EFI_STATUS Expected;
  };
  // The block sums are compared with an FvLength of 0x4000: 2 * 0x800 + 0x2000 = 0x3000 falls
  // short, and 2 * 0x1000 + 2 * 0x2000 = 0x6000 goes beyond. Zero blocks in the first entry end
  // the map at once with a sum of 0. The extended header needs 20 bytes, and the last case leaves
  // it 19.
  const Case cases[] = {
      {"signature", kTwoRuns, [](EFI_FIRMWARE_VOLUME_HEADER& h) { h.Signature = SignatureOf32("_FVX"); },
       EFI_VOLUME_CORRUPTED},
      {"header shorter than 64", kTwoRuns, [](EFI_FIRMWARE_VOLUME_HEADER& h) { h.HeaderLength = 56; },
       EFI_VOLUME_CORRUPTED},
      {"header longer than the volume", kTwoRuns, [](EFI_FIRMWARE_VOLUME_HEADER& h) { h.FvLength = 0x40; },
       EFI_VOLUME_CORRUPTED},
      {"end wraps the address space", kTwoRuns,
       [](EFI_FIRMWARE_VOLUME_HEADER& h) { h.FvLength = 0xFFFFFFFFFFFFF000ull; }, EFI_OUT_OF_RESOURCES},
      {"no terminator inside the header", kTwoRuns, [](EFI_FIRMWARE_VOLUME_HEADER& h) { h.BlockMap[2].NumBlocks = 1; },
       EFI_VOLUME_CORRUPTED},
      {"blocks short of FvLength", kTwoRuns, [](EFI_FIRMWARE_VOLUME_HEADER& h) { h.BlockMap[0].Length = 0x800; },
       EFI_VOLUME_CORRUPTED},
      {"blocks beyond FvLength", kTwoRuns, [](EFI_FIRMWARE_VOLUME_HEADER& h) { h.BlockMap[1].NumBlocks = 2; },
       EFI_VOLUME_CORRUPTED},
      {"no blocks at all", kTwoRuns, [](EFI_FIRMWARE_VOLUME_HEADER& h) { h.BlockMap[0].NumBlocks = 0; },
       EFI_VOLUME_CORRUPTED},
      {"extended header inside the header", kNamed,
       [](EFI_FIRMWARE_VOLUME_HEADER& h) { h.ExtHeaderOffset = static_cast<UINT16>(h.HeaderLength - 8); },
       EFI_VOLUME_CORRUPTED},
      {"extended header past the end", kNamed,
       [](EFI_FIRMWARE_VOLUME_HEADER& h) { h.FvLength = h.ExtHeaderOffset + 19; }, EFI_VOLUME_CORRUPTED},
  };
  // Counted before and after the cases, so a handle left behind by a refused volume would show up
  // even though the caller receives null.
  size_t before = HandlesWith(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes bytes = Build(c.Manifest);
    c.Change(*reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(bytes.data()));
    HostImage& image = Place(bytes);
    // Starts out non-null, so the null expected below must have been written by the call.
    EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(1);
    EXPECT_EQ(CreateFvbOnBuffer(image.Data, nullptr, 0, &handle), c.Expected);
    EXPECT_EQ(handle, nullptr) << "the handle is reported whatever the result";
    EXPECT_EQ(CheckPoolInvariants(), nullptr);
  }
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID).size(), before);
}

TEST_F(VolumeBlockTest, TheMapEndsAtTheFirstEntryWithoutBlocks) {
  Bytes bytes = Build(kTwoRuns);
  auto& header = *reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(bytes.data());
  // The header checksum is not recomputed after this edit and Create still succeeds, so the block
  // layer does not depend on it. The refusals in the table above therefore come from the edited
  // fields themselves.
  header.BlockMap[2].Length = 0x1234;  // {0, 0x1234} still ends the map
  HostImage& image = Place(bytes);
  EXPECT_NE(Create(image), nullptr);

  // The extended header may end exactly at the volume end.
  Bytes named = Build(kNamed);
  auto& namedHeader = *reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(named.data());
  // Exactly the 20 bytes of the extended header remain, one more than in the refused case above.
  namedHeader.ExtHeaderOffset = static_cast<UINT16>(namedHeader.FvLength - 20);
  HostImage& edge = Place(named);
  EXPECT_NE(Create(edge), nullptr);
}

// --- ProcessFirmwareVolume ---------------------------------------------------------------
TEST_F(VolumeBlockTest, ProcessFirmwareVolumeNeedsTheFileSystemToAccept) {
  HostImage& good = Place(Build(kTwoRuns));
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HANDLE handle = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(good, &status, &handle);
  EXPECT_EQ(status, EFI_SUCCESS);
  ASSERT_NE(fv, nullptr);
  // The block protocol, the device path and the firmware volume protocol. The last one is added by
  // the file system, and it is missing in the next case, where the count is 2.
  EXPECT_EQ(ProtocolCount(handle), 3u);
  EXPECT_EQ(BufferVolumeBlockOf(BlockOn(handle))->AuthenticationStatus, 0u);

  // Not an FFS2 or FFS3 file system: the block handle stays, alone.
  Bytes foreign = Build(kTwoRuns);
  // Any GUID that names no supported file system would do here. The checksum is then restored, so
  // the GUID is the only thing wrong with the header.
  reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(foreign.data())->FileSystemGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  FixVolumeChecksum(foreign.data());
  HostImage& other = Place(foreign);
  EXPECT_EQ(Process(other, &status, &handle), nullptr);
  EXPECT_EQ(status, EFI_VOLUME_CORRUPTED);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ProtocolCount(handle), 2u);
  EXPECT_NE(BlockOn(handle), nullptr);
  EXPECT_NE(InterfaceOn<VOID>(handle, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);

  // Refused by the block layer: no handle at all.
  Bytes broken = Build(kTwoRuns);
  // Offset 40 is the first byte of the signature, after the 16-byte zero vector, the 16-byte file
  // system GUID and the 8-byte FvLength.
  broken[40] = 'X';
  HostImage& refused = Place(broken);
  EXPECT_EQ(Process(refused, &status, &handle), nullptr);
  EXPECT_EQ(status, EFI_VOLUME_CORRUPTED);
  // The variable still held the handle of the foreign volume, so null here means the failed call
  // overwrote it.
  EXPECT_EQ(handle, nullptr);

  EXPECT_EQ(DxeServicesTable.ProcessFirmwareVolume(good.Data, good.Size, nullptr), EFI_INVALID_PARAMETER);
}

// A volume as short as its fixed header at the very end of its buffer: the
// first block map entry is not there to be read (a hand-off list's volume
// ending just below the top of memory crashed the start-up this way).
TEST_F(VolumeBlockTest, AVolumeNoLongerThanItsFixedHeaderIsRefusedWithoutReadingPastIt) {
  // The first length leaves no block map at all. The second adds 4 bytes, half of an 8-byte entry,
  // so NumBlocks would be there but Length would not.
  for (UINT64 length : {UINT64{kFvHeaderFixedSize}, UINT64{kFvHeaderFixedSize} + 4}) {
    Bytes whole = Build(kTwoRuns);
    whole.resize(length);
    auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(whole.data());
    // Both length fields agree with the shortened buffer, so the refusal cannot come from a header
    // that claims to be longer than its volume.
    header->FvLength = length;
    header->HeaderLength = static_cast<UINT16>(length);
    // Exactly `length` bytes in their own allocation, so the sanitizer sees
    // any read past them.
    auto exact = std::make_unique<UINT8[]>(length);
    std::memcpy(exact.get(), whole.data(), length);
    EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(1);
    EXPECT_EQ(DxeServicesTable.ProcessFirmwareVolume(exact.get(), length, &handle), EFI_VOLUME_CORRUPTED) << length;
    EXPECT_EQ(handle, nullptr) << length;
  }
}

TEST_F(VolumeBlockTest, AtCallbackLevelTheFileSystemComesOnlyWhenTheLevelDrops) {
  HostImage& image = Place(Build(kTwoRuns));
  // At this level a notification at TPL_CALLBACK is queued instead of run. The block protocol is
  // installed, but the file system, which reacts to that installation, has not yet added its own
  // protocol when the service looks for it.
  EFI_TPL saved = RaiseTPL(TPL_CALLBACK);
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(Process(image, &status, &handle), nullptr);
  EXPECT_EQ(status, EFI_VOLUME_CORRUPTED) << "the notification has not run yet";
  ASSERT_NE(handle, nullptr);
  // Lowering the level runs the queued notification before RestoreTPL returns, so the volume
  // protocol is on the same handle by the next line, although the service had already reported a
  // failure.
  RestoreTPL(saved);
  EXPECT_NE(VolumeOn(handle), nullptr) << "processed once the level dropped";
}

}  // namespace
