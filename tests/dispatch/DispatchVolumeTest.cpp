// Volumes as the dispatcher meets them: nested volume images (at once, or
// when their expression holds; suppressed when the earlier phase published
// them; aligned and trimmed to their used size; refused when they claim
// more than their section), the same volume under two handles, the
// foundation's own file, and authentication of nested volumes.
#include "DispatchTestSupport.h"
#include "foundation/image/ImageRecord.h"
#include "pi/FirmwareVolume.h"
#include "platform/host/HostBoot.h"

namespace {

using namespace dispatchtest;

// These GUIDs appear again as text in the manifests below, so a value changed here has to be
// changed there too, or the lookups by name find nothing.
const EFI_GUID kA = Guid("2b9e4c10-0000-4a00-8000-00000000000a");
const EFI_GUID kB = Guid("2b9e4c10-0000-4a00-8000-00000000000b");
const EFI_GUID kF = Guid("2b9e4c10-0000-4a00-8000-0000000000ff");
const EFI_GUID kOuterName = Guid("6e6f6e65-0000-4c00-8000-0000000000a0");
const EFI_GUID kInnerName = Guid("6e6f6e65-0000-4c00-8000-0000000000b0");
// Driver A installs this protocol in the test where file F waits for it; the expression text
// passed there spells out the same GUID.
const EFI_GUID kP = Guid("9f3a7700-0000-4b00-8000-000000000001");

const std::string kOuter = R"(
name 6e6f6e65-0000-4c00-8000-0000000000a0
file driver 2b9e4c10-0000-4a00-8000-00000000000a
  section depex TRUE
  section raw text "a"
)";

// Gives two lowercase digits per byte with no separators, so the bytes 0x0A 0xFF become "0aff".
// The buffer holds the two digits and the terminating zero.
std::string Hex(const Bytes& bytes) {
  std::string text;
  char pair[3];
  for (UINT8 b : bytes) {
    std::snprintf(pair, sizeof(pair), "%02x", b);
    text += pair;
  }
  return text;
}

// A nested volume named kInnerName holding driver B.
Bytes InnerVolume(const std::string& settings = "") {
  // The settings go between the name and the first file because they describe the volume as a
  // whole, not the driver in it.
  return Build("name 6e6f6e65-0000-4c00-8000-0000000000b0\n" + settings + R"(
file driver 2b9e4c10-0000-4a00-8000-00000000000b
  section depex TRUE
  section raw text "b"
)");
}

// kOuter with volume-image file F holding `inner`, behind `depex` if given.
std::string OuterWith(const Bytes& inner, const char* depex = nullptr) {
  // Without `depex` no expression section is written at all, which is the case where the nested
  // volume is opened as soon as the outer one arrives.
  std::string file = "file fv-image 2b9e4c10-0000-4a00-8000-0000000000ff\n";
  if (depex != nullptr) file += std::string("  section depex ") + depex + "\n";
  return kOuter + file + "  section fv-image hex " + Hex(inner) + "\n";
}

// Counts the handles that carry the block protocol, one for each volume opened. The tests compare
// against a count taken beforehand, so volumes already present after boot do not matter.
size_t BlockHandles() {
  EFI_GUID guid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  // The lookup reports an error when no handle carries the protocol, so an error counts as zero.
  if (EFI_ERROR(LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &buffer))) return 0;
  (void)FreePool(buffer);
  return count;
}

// The block device of the newest volume.
BufferVolumeBlock* NewestBlock() {
  // Takes the last handle in the returned buffer, which relies on the lookup listing handles in
  // the order they were created. Returns null when there is no volume, and the caller must not
  // free the result.
  EFI_GUID guid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  if (EFI_ERROR(LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &buffer))) return nullptr;
  VOID* fvb = nullptr;
  (void)HandleProtocol(buffer[count - 1], &guid, &fvb);
  (void)FreePool(buffer);
  return BufferVolumeBlockOf(static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(fvb));
}

// Makes the header valid again after a test has edited it: all its 16-bit words, the checksum
// included, must add up to zero modulo 0x10000.
void FixHeaderChecksum(UINT8* fv) {
  auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(fv);
  // The old checksum must not count towards the new sum.
  header->Checksum = 0;
  UINT16 sum = 0;
  // Adds little-endian words and keeps the low 16 bits. If the other words add up to 0x1234, the
  // checksum becomes 0xEDCC, and the two together wrap to zero.
  for (size_t i = 0; i + 1 < header->HeaderLength; i += 2) sum = static_cast<UINT16>(sum + (fv[i] | fv[i + 1] << 8));
  header->Checksum = static_cast<UINT16>(0x10000 - sum);
}

TEST_F(DispatchTest, AVolumeImageWithoutExpressionOpensOnArrival) {
  size_t before = BlockHandles();
  EFI_HANDLE outer = Process(OuterWith(InnerVolume()));
  // Both the outer and the nested volume are there before Dispatch has run.
  EXPECT_EQ(BlockHandles(), before + 2);
  EXPECT_EQ(DriverNamed(kF), nullptr) << "opened at once, not a driver";
  ASSERT_NE(DriverNamed(kB), nullptr);
  EXPECT_EQ(NewestBlock()->FvbInstance.ParentHandle, outer);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Images->Started, Names({kA, kB}));
}

TEST_F(DispatchTest, AVolumeImageWithAnExpressionOpensWhenItHolds) {
  size_t before = BlockHandles();
  Process(OuterWith(InnerVolume(), "9f3a7700-0000-4b00-8000-000000000001"));
  // Only the outer volume is open; F waits as a record in the driver list until its expression
  // holds.
  EXPECT_EQ(BlockHandles(), before + 1);
  ASSERT_NE(DriverNamed(kF), nullptr);
  EXPECT_EQ(DriverNamed(kF)->VolumeImage, 1);
  EXPECT_EQ(DriverNamed(kB), nullptr);
  (*Images)[kA].Installs = {kP};
  // One call does it all: A starts and installs kP, F's expression then holds, the nested volume
  // is opened, and B is queued and started.
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(BlockHandles(), before + 2);
  EXPECT_EQ(Images->Started, Names({kA, kB}));
  EXPECT_EQ(Images->Loaded, Names({kA, kB})) << "a volume image is opened, never loaded";
  EXPECT_EQ(DriverNamed(kF)->Initialized, 1);
}

TEST_F(DispatchTest, AnAlignedNestedVolumeIsCopiedUpToItsUsedSize) {
  Bytes inner = InnerVolume("alignment 64K\nused-size\n");
  auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(inner.data());
  // The extended header's offset counts from the start of the volume, and its first entry follows
  // directly: two bytes of size, two of type, then here the 32-bit used size.
  UINT8* entry = inner.data() + header->ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
  ASSERT_EQ(entry[2], EFI_FV_EXT_TYPE_USED_SIZE_TYPE);
  UINT32 used = 0;
  std::memcpy(&used, entry + 4, sizeof(used));
  // The 24 bytes overwritten below must lie inside the image but past the used part.
  ASSERT_LT(used + 24, inner.size());
  // What lies past the used size is not the volume's: were it copied, the
  // reader would take it for a damaged file and refuse the volume.
  std::memset(inner.data() + used, 0x5A, 24);
  Process(OuterWith(inner));
  BufferVolumeBlock* block = NewestBlock();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<UINT64>(block->BaseAddress) % 0x10000, 0u);
  EXPECT_EQ(block->BaseAddress[used], 0xFF) << "the rest is the erase value";
  EXPECT_NE(DriverNamed(kB), nullptr);
}

TEST_F(DispatchTest, AnExtendedHeaderEntryOfSizeZeroEndsTheUsedSizeSearch) {
  Bytes inner = InnerVolume("alignment 64K\nused-size\n");
  auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(inner.data());
  UINT8* entry = inner.data() + header->ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
  // Clears the entry's 16-bit size. A search that steps by this size would stay on the same entry
  // forever, so it has to stop here.
  entry[0] = entry[1] = 0;
  Process(OuterWith(inner));
  // The whole image is copied, and the volume is whole.
  EXPECT_NE(DriverNamed(kB), nullptr);
}

TEST_F(DispatchTest, ANestedVolumeClaimingMoreThanItsSectionIsRefused) {
  Bytes inner = InnerVolume();
  auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(inner.data());
  header->FvLength += 0x10000;
  // Without a correct checksum the volume could be refused for that instead of for its length, and
  // the test would prove nothing.
  FixHeaderChecksum(inner.data());
  size_t before = BlockHandles();
  Process(OuterWith(inner));
  EXPECT_EQ(BlockHandles(), before + 1) << "only the outer volume";
  EXPECT_EQ(DriverNamed(kB), nullptr);
}

TEST_F(DispatchTest, ANestedVolumeThatFailsAuthenticationIsNotOpened) {
  struct Refusing {
    // Must stay the first member: Refuse casts the protocol pointer it is given back to the whole
    // struct.
    EFI_SECURITY_ARCH_PROTOCOL Protocol{&Refuse};
    int Calls = 0;
    static EFI_STATUS EFIAPI Refuse(const EFI_SECURITY_ARCH_PROTOCOL* self, UINT32, const EFI_DEVICE_PATH_PROTOCOL* file) {
      auto* me = reinterpret_cast<Refusing*>(const_cast<EFI_SECURITY_ARCH_PROTOCOL*>(self));
      ++me->Calls;
      EXPECT_TRUE(GuidEqual(FileNameOf(file), kF));
      return EFI_SECURITY_VIOLATION;
    }
  };
  static Refusing security;  // the foundation keeps pointing at it
  // The static object keeps its count if the test is repeated in the same process.
  security.Calls = 0;
  archtest::InstallOnNewHandle(EFI_SECURITY_ARCH_PROTOCOL_GUID, &security.Protocol);
  size_t before = BlockHandles();
  Process(OuterWith(InnerVolume()));
  // The single call is for F; the outer volume was opened without asking.
  EXPECT_EQ(security.Calls, 1);
  EXPECT_EQ(BlockHandles(), before + 1);
  EXPECT_EQ(DriverNamed(kB), nullptr);
}

TEST_F(DispatchTest, TheSameVolumeUnderASecondHandleIsScannedOnce) {
  EFI_HANDLE first = Process(kOuter);
  size_t drivers = CountOf(&DriverList);
  size_t known = CountOf(&KnownVolumeList);
  // A second producer publishes the same volume: its block protocol and file
  // system on a handle of its own, with a path of its own.
  VOID* fvb = nullptr;
  VOID* fv = nullptr;
  EFI_GUID fvbGuid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  EFI_GUID fvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  ASSERT_EQ(HandleProtocol(first, &fvbGuid, &fvb), EFI_SUCCESS);
  ASSERT_EQ(HandleProtocol(first, &fvGuid, &fv), EFI_SUCCESS);
  // Static because the protocol database stores the pointer and not a copy. The path must also
  // differ from the first handle's, since installing a device path that is already present fails.
  static const UINT8 kPath[] = {0x01, 0x04, 0x14, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE second = nullptr;
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&second, &fvbGuid, fvb, &pathGuid, const_cast<UINT8*>(kPath), &fvGuid, fv,
                                              nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(CountOf(&DriverList), drivers);
  EXPECT_EQ(CountOf(&KnownVolumeList), known);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Images->Started, Names({kA}));
}

TEST_F(DispatchTest, TheFoundationsOwnFileGivesItsLoadedImageAPath) {
  ASSERT_EQ(FoundationImage.LoadedImage.FilePath, nullptr);
  EFI_HANDLE volume = Process(kOuter + "file dxe-core " + Name(kHostFoundationModuleName) + R"(
  section raw text "the foundation"
)");
  const EFI_DEVICE_PATH_PROTOCOL* path = FoundationImage.LoadedImage.FilePath;
  ASSERT_NE(path, nullptr);
  // A 4-byte node header and the 16-byte file name, followed by a 4-byte end node.
  EXPECT_EQ(DevicePathSize(path), 24u);
  EXPECT_TRUE(GuidEqual(FileNameOf(path), kHostFoundationModuleName));
  EXPECT_EQ(FoundationImage.LoadedImage.DeviceHandle, volume);
  EXPECT_EQ(DriverNamed(kHostFoundationModuleName), nullptr) << "never dispatched";
}

// Boots with an FV2 hand-off block naming F in kOuterName (or another
// volume), as an earlier phase that already published the nested volume.
class PublishedVolumeTest : public DispatchTest, public ::testing::WithParamInterface<bool> {
 protected:
  HostBootOptions Options() override {
    HostBootOptions options;
    // The lambda captures nothing, and can still call GetParam because that is a static member.
    options.AddHobs = [](HobBuilder& hobs, const HostArena&) {
      auto* hob = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME2*>(
          hobs.AddRaw(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2) - sizeof(EFI_HOB_GENERIC_HEADER)));
      // A match needs the name of the volume that contains F. With false the block gives the
      // nested volume's own name beside F, which must not suppress it.
      hob->FvName = GetParam() ? kOuterName : kInnerName;
      hob->FileName = kF;
    };
    return options;
  }
};

TEST_P(PublishedVolumeTest, AVolumeTheEarlierPhasePublishedIsNotOpenedAgain) {
  const bool matches = GetParam();
  size_t before = BlockHandles();
  Process(OuterWith(InnerVolume()));
  // A match leaves only the outer volume; otherwise the nested one is opened on arrival as well.
  EXPECT_EQ(BlockHandles(), before + (matches ? 1 : 2));
  EXPECT_EQ(DriverNamed(kB) != nullptr, !matches);
  EXPECT_EQ(DriverNamed(kF), nullptr);
}
INSTANTIATE_TEST_SUITE_P(MatchingNames, PublishedVolumeTest, ::testing::Bool());

}  // namespace
