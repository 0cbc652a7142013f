// InstallProtocolInterface, UninstallProtocolInterface,
// ReinstallProtocolInterface, HandleProtocol and CheckHandle.
#include "HandleTestSupport.h"

namespace {

using InstallTest = HandleTest;

// Creating a handle advances the global change counter by one and stores the new value as the
// handle's key. Adding a second protocol to that handle leaves the key alone.
TEST_F(InstallTest, NullHandleCreatesHandleWithNextChangeKeyAndSecondGuidKeepsIt) {
  UINT64 before = HandleChangeCounter;
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(HandleRecordOf(handle).ChangeKey, before + 1);
  EXPECT_EQ(AllHandleList().back(), handle) << "new handles are appended";
  // The handle argument is both input and output, so a copy is passed and compared with the
  // original afterwards.
  EFI_HANDLE same = handle;
  ASSERT_EQ(InstallProtocolInterface(&same, &kGuidB, EFI_NATIVE_INTERFACE, Iface(2)), EFI_SUCCESS);
  EXPECT_EQ(same, handle);
  EXPECT_EQ(HandleRecordOf(handle).ChangeKey, before + 1);
  VOID* found = nullptr;
  ASSERT_EQ(HandleProtocol(handle, &kGuidB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(2));
}

// The refused install still has a lasting effect: its duplicate test opens the existing interface
// in the foundation's name, and that open record stays.
TEST_F(InstallTest, SecondInstallOfOneGuidIsRefusedAndLeavesFoundationOpen) {
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  EFI_HANDLE same = handle;
  EXPECT_EQ(InstallProtocolInterface(&same, &kGuidA, EFI_NATIVE_INTERFACE, Iface(2)), EFI_INVALID_PARAMETER);
  // Read before HandleProtocol is called below, since that call records an open of the same kind.
  auto opens = Opens(handle, kGuidA);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].AgentHandle, FoundationImageHandle);
  EXPECT_EQ(opens[0].Attributes, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  VOID* found = nullptr;
  ASSERT_EQ(HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(1));
}

TEST_F(InstallTest, InstallRefusesBadArguments) {
  EFI_HANDLE live = NewHandle(kGuidA, Iface(1));
  HandleRecord fake{};  // not in system memory of the arena: on the host stack
  EFI_HANDLE stale = NewHandle(kGuidC, Iface(3));
  // Removing the only interface frees the handle, so the variable now holds a stale value.
  ASSERT_EQ(UninstallProtocolInterface(stale, &kGuidC, Iface(3)), EFI_SUCCESS);
  // One bad call per row. Where the handle is null, the call would otherwise create a new handle,
  // which is why the handle list is counted before and after.
  struct Case {
    const char* What;
    bool NullHandlePointer;
    EFI_HANDLE Handle;
    EFI_GUID* Guid;
    UINT32 Type;
  } cases[] = {
      {"no handle pointer", true, nullptr, &kGuidB, EFI_NATIVE_INTERFACE},
      {"no GUID", false, nullptr, nullptr, EFI_NATIVE_INTERFACE},
      {"non-native type", false, nullptr, &kGuidB, 1},
      {"non-native type on a live handle", false, live, &kGuidB, 1},
      {"foreign record", false, &fake, &kGuidB, EFI_NATIVE_INTERFACE},
      {"stale handle", false, stale, &kGuidB, EFI_NATIVE_INTERFACE},
  };
  size_t handlesBefore = AllHandleList().size();
  for (const Case& c : cases) {
    // A fresh copy for each row, so that any write through the pointer shows up in the comparison
    // below.
    EFI_HANDLE handle = c.Handle;
    EXPECT_EQ(InstallProtocolInterface(c.NullHandlePointer ? nullptr : &handle, c.Guid,
                                       static_cast<EFI_INTERFACE_TYPE>(c.Type), Iface(2)),
              EFI_INVALID_PARAMETER)
        << c.What;
    EXPECT_EQ(handle, c.Handle) << c.What;
  }
  EXPECT_EQ(AllHandleList().size(), handlesBefore);
}

// With 0, 1 or 2 allocations allowed, the install fails at the entry, the interface record or the
// handle record in turn. Each time it must undo what it had already built.
TEST_F(InstallTest, ExhaustedPoolLeavesNoHandleBehind) {
  // Allocation order of a first install: protocol entry, interface record,
  // handle record.
  for (int allowed = 0; allowed < 3; ++allowed) {
    // A GUID not used before in each round, so that the protocol entry has to be allocated again.
    EFI_GUID guid = MakeTestGuid(static_cast<UINT8>(0x80 + allowed));
    size_t handlesBefore = AllHandleList().size();
    EFI_HANDLE handle = nullptr;
    {
      // The inner scope puts the real pool service back before the database is examined.
      PoolFailure failure(allowed);
      EXPECT_EQ(InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, Iface(1)), EFI_OUT_OF_RESOURCES)
          << allowed << " allocations allowed";
    }
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(AllHandleList().size(), handlesBefore);
    EXPECT_EQ(CheckHandleDatabase(), nullptr);
  }
  // On an existing handle, a failed entry creation is a lack of pool too.
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  EFI_GUID fresh = MakeTestGuid(0x90);
  PoolFailure failure(0);  // the duplicate test allocates nothing for a GUID the handle lacks
  EXPECT_EQ(InstallProtocolInterface(&handle, &fresh, EFI_NATIVE_INTERFACE, Iface(2)), EFI_OUT_OF_RESOURCES);
}

// Removing one of two interfaces keeps the handle and gives it a new change key. Removing the last
// one takes the handle off the list and makes it invalid.
TEST_F(InstallTest, UninstallingLastInterfaceFreesTheHandle) {
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  EFI_HANDLE same = handle;
  ASSERT_EQ(InstallProtocolInterface(&same, &kGuidB, EFI_NATIVE_INTERFACE, Iface(2)), EFI_SUCCESS);
  UINT64 key = HandleRecordOf(handle).ChangeKey;
  ASSERT_EQ(UninstallProtocolInterface(handle, &kGuidA, Iface(1)), EFI_SUCCESS);
  EXPECT_EQ(HandleRecordOf(handle).ChangeKey, HandleChangeCounter);
  EXPECT_GT(HandleRecordOf(handle).ChangeKey, key);
  ASSERT_EQ(UninstallProtocolInterface(handle, &kGuidB, Iface(2)), EFI_SUCCESS);
  // Only the pointer value is compared from here on. The record behind it has been freed and must
  // not be read.
  for (EFI_HANDLE h : AllHandleList()) EXPECT_NE(h, handle);
  // A marker value: finding it unchanged shows that a call with an invalid handle does not write
  // the output.
  VOID* found = Iface(9);
  EXPECT_EQ(HandleProtocol(handle, &kGuidB, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(found, Iface(9));
}

// None of these refused calls may change the database, so the original interface is still found at
// the end.
TEST_F(InstallTest, UninstallAndReinstallReportBadRequests) {
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  HandleRecord fake{};
  EXPECT_EQ(UninstallProtocolInterface(handle, nullptr, Iface(1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(UninstallProtocolInterface(&fake, &kGuidA, Iface(1)), EFI_INVALID_PARAMETER);
  // The GUID alone is not enough; the interface pointer has to match the installed one as well.
  EXPECT_EQ(UninstallProtocolInterface(handle, &kGuidA, Iface(2)), EFI_NOT_FOUND) << "another interface pointer";
  EXPECT_EQ(UninstallProtocolInterface(handle, &kNeverUsed, Iface(1)), EFI_NOT_FOUND);
  EXPECT_EQ(ReinstallProtocolInterface(handle, nullptr, Iface(1), Iface(2)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReinstallProtocolInterface(&fake, &kGuidA, Iface(1), Iface(2)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReinstallProtocolInterface(handle, &kGuidA, Iface(2), Iface(3)), EFI_NOT_FOUND);
  VOID* found = nullptr;
  ASSERT_EQ(HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(1));
}

// A reinstall keeps the record's place on its handle but moves it to the end of the protocol's
// list. With handles 1 and 2 both carrying kGuidA, reinstalling on the first turns the order 1, 2
// into 2, 1.
TEST_F(InstallTest, ReinstallReplacesInPlaceAndMovesToProtocolTail) {
  EFI_HANDLE first = NewHandle(kGuidA, Iface(1));
  EFI_HANDLE second = NewHandle(kGuidA, Iface(2));
  EFI_HANDLE same = first;
  ASSERT_EQ(InstallProtocolInterface(&same, &kGuidB, EFI_NATIVE_INTERFACE, Iface(3)), EFI_SUCCESS);
  UINT64 key = HandleRecordOf(first).ChangeKey;
  ASSERT_EQ(ReinstallProtocolInterface(first, &kGuidA, Iface(1), Iface(4)), EFI_SUCCESS);
  EXPECT_GT(HandleRecordOf(first).ChangeKey, key);
  VOID* found = nullptr;
  ASSERT_EQ(HandleProtocol(first, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(4));
  // Oldest first: the reinstalled interface now follows the other handle's.
  ASSERT_EQ(LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(2));
  EFI_HANDLE order[2] = {};
  // The size is in bytes, not in handles; there is room for exactly the two expected.
  UINTN size = sizeof(order);
  ASSERT_EQ(LocateHandle(ByProtocol, &kGuidA, nullptr, &size, order), EFI_SUCCESS);
  EXPECT_EQ(order[0], second);
  EXPECT_EQ(order[1], first);
  // The record keeps its place on the handle: B was installed later and is
  // still listed first.
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(ProtocolsPerHandle(first, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(GuidEqual(*guids[0], kGuidB));
  EXPECT_TRUE(GuidEqual(*guids[1], kGuidA));
  // The array comes from the pool and belongs to the caller. The GUIDs it points to are not freed
  // here.
  EXPECT_EQ(FreePool(guids), EFI_SUCCESS);
}

// Three identical opens by the foundation give one record with a count of 3, not three records.
TEST_F(InstallTest, HandleProtocolFoldsRepeatedCallsIntoOneRecord) {
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  VOID* found = nullptr;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  auto opens = Opens(handle, kGuidA);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].OpenCount, 3u);
  EXPECT_EQ(opens[0].AgentHandle, FoundationImageHandle);
  // Set to a marker so that the null below must come from the call. On a live handle that lacks
  // the protocol the output is cleared, unlike with an invalid handle.
  found = Iface(9);
  EXPECT_EQ(HandleProtocol(handle, &kGuidB, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
}

TEST_F(InstallTest, StartUpInstallsTheFoundationImageHandle) {
  ASSERT_NE(FoundationImageHandle, nullptr);
  VOID* found = nullptr;
  // The cast is needed because the service takes a non-const GUID pointer, while this GUID is a
  // constant.
  ASSERT_EQ(HandleProtocol(FoundationImageHandle, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID), &found),
            EFI_SUCCESS);
  // The installed interface is the structure inside the foundation's own image record, not a copy
  // of it.
  EXPECT_EQ(found, &FoundationImage.LoadedImage);
  EXPECT_EQ(FoundationImage.Handle, FoundationImageHandle);
}

}  // namespace
