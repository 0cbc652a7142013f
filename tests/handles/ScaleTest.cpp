// Lookups that cost the same however large the database grows: the GUID
// index (lookups among thousands of GUIDs find the one
// record of each, the index grows as GUIDs arrive, and without room for it
// the database still answers by walking its list), and the change list
// behind ConnectChangedHandles.
#include "HandleTestSupport.h"

namespace {

EFI_GUID Numbered(UINT32 n) {
  // Names that differ only in their last bytes, as generated names do.
  return EFI_GUID{0x6b1e0000, 0x4c2d, 0x4e11, {0x90, 0, 0, 0, 0, 0, static_cast<UINT8>(n >> 8), static_cast<UINT8>(n)}};
}

using ScaleTest = HandleTest;

// Refuses every pool allocation of at least `Limit` bytes: the records of
// the database are small, its GUID index is not.
class LargePoolFailure {
 public:
  explicit LargePoolFailure(UINTN limit) {
    Real = BootServicesTable.AllocatePool;
    Limit = limit;
    BootServicesTable.AllocatePool = &Allocate;
  }
  ~LargePoolFailure() { BootServicesTable.AllocatePool = Real; }
  static inline int Refused = 0;

 private:
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    if (size >= Limit) {
      ++Refused;
      *buffer = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    return Real(type, size, buffer);
  }
  static inline EFI_ALLOCATE_POOL Real = nullptr;
  static inline UINTN Limit = 0;
};

TEST_F(ScaleTest, ThousandsOfGuidsAreEachFoundThroughTheIndex) {
  constexpr UINT32 kGuids = 3000;
  static UINT32 interfaces[kGuids];
  for (UINT32 n = 0; n < kGuids; ++n) {
    EFI_HANDLE handle = nullptr;
    EFI_GUID guid = Numbered(n);
    ASSERT_EQ(InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &interfaces[n]), EFI_SUCCESS);
  }
  ASSERT_NE(GuidIndex, nullptr);
  EXPECT_GE(GuidIndexMask + 1, 2 * GuidIndexCount);
  for (UINT32 n = kGuids; n-- > 0;) {
    EFI_GUID guid = Numbered(n);
    VOID* found = nullptr;
    ASSERT_EQ(LocateProtocol(&guid, nullptr, &found), EFI_SUCCESS) << n;
    EXPECT_EQ(found, &interfaces[n]);
  }
  EFI_GUID absent = Numbered(kGuids);
  VOID* found = nullptr;
  EXPECT_EQ(LocateProtocol(&absent, nullptr, &found), EFI_NOT_FOUND);
}

TEST_F(ScaleTest, WithoutRoomForTheIndexLookupsWalkTheList) {
  static UINT32 interfaces[200];
  const UINT32 installed = 200;
  {
    // Pool for the records, never for a grown index.
    LargePoolFailure failure(1024);
    for (UINT32 n = 0; n < installed; ++n) {
      EFI_HANDLE handle = nullptr;
      EFI_GUID guid = Numbered(n);
      ASSERT_EQ(InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &interfaces[n]), EFI_SUCCESS) << n;
    }
    EXPECT_GT(LargePoolFailure::Refused, 0) << "the index had to grow";
    EXPECT_EQ(GuidIndex, nullptr);
  }
  EXPECT_EQ(CheckHandleDatabase(), nullptr);
  for (UINT32 n = 0; n < installed; ++n) {
    EFI_GUID guid = Numbered(n);
    VOID* found = nullptr;
    ASSERT_EQ(LocateProtocol(&guid, nullptr, &found), EFI_SUCCESS) << n;
    EXPECT_EQ(found, &interfaces[n]);
  }
  // With pool back, the next new GUID brings the index back.
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = Numbered(500);
  ASSERT_EQ(InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &interfaces[0]), EFI_SUCCESS);
  EXPECT_NE(GuidIndex, nullptr);
}

}  // namespace

namespace {

// ConnectChangedHandles finds the changed handles from the change list,
// and connects them in creation order, old handles that changed included.
TEST_F(ScaleTest, ChangedHandlesAreConnectedInCreationOrder) {
  std::vector<std::string> log;
  FakeDriver driver("driver", 1, &log);
  driver.Install();
  static UINT32 interfaces[8];
  EFI_GUID other = Numbered(7);
  std::vector<EFI_HANDLE> handles;
  for (int i = 0; i < 3; ++i) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(InstallProtocolInterface(&handle, &other, EFI_NATIVE_INTERFACE, &interfaces[i]), EFI_SUCCESS);
    ASSERT_EQ(InstallProtocolInterface(&handle, &kDeviceGuid, EFI_NATIVE_INTERFACE, &interfaces[i]), EFI_SUCCESS);
    handles.push_back(handle);
  }
  const UINT64 key = HandleChangeCounter;
  // A removal changes a handle: the third first, then a new fourth handle,
  // then the first.
  ASSERT_EQ(UninstallProtocolInterface(handles[2], &other, &interfaces[2]), EFI_SUCCESS);
  EFI_HANDLE fourth = nullptr;
  ASSERT_EQ(InstallProtocolInterface(&fourth, &kDeviceGuid, EFI_NATIVE_INTERFACE, &interfaces[4]), EFI_SUCCESS);
  ASSERT_EQ(UninstallProtocolInterface(handles[0], &other, &interfaces[0]), EFI_SUCCESS);
  EXPECT_EQ(CheckHandleDatabase(), nullptr);
  ConnectChangedHandles(key);
  EXPECT_EQ(driver.StartedOn, (std::vector<EFI_HANDLE>{handles[0], handles[2], fourth}));
}

}  // namespace
