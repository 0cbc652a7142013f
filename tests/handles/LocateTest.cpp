// LocateHandle, LocateHandleBuffer and LocateProtocol.
#include "HandleTestSupport.h"

namespace {

using LocateTest = HandleTest;

TEST_F(LocateTest, AllHandlesWithoutBufferReportsTheTotalSize) {
  NewHandle(kGuidA, Iface(1));
  NewHandle(kGuidB, Iface(2));
  // A null buffer is accepted while size is 0, so the first call only reports the bytes needed, at
  // 8 per handle. The second call passes that size back unchanged with a buffer of exactly that
  // room.
  UINTN size = 0;
  EXPECT_EQ(LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8 * AllHandleList().size());
  std::vector<EFI_HANDLE> buffer(size / 8);
  ASSERT_EQ(LocateHandle(AllHandles, nullptr, nullptr, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, AllHandleList()) << "creation order";
}

// The handle made first gets kGuidA last. The search must follow the order in which kGuidA was
// installed and give first, then second; a walk in order of handle creation would give the
// reverse.
TEST_F(LocateTest, ByProtocolFindsHandlesInInstallationOrder) {
  EFI_HANDLE second = NewHandle(kGuidB, Iface(2));
  EFI_HANDLE first = NewHandle(kGuidA, Iface(1));
  EFI_HANDLE same = second;
  ASSERT_EQ(InstallProtocolInterface(&same, &kGuidA, EFI_NATIVE_INTERFACE, Iface(3)), EFI_SUCCESS);
  EFI_HANDLE buffer[2] = {};
  // Room for one handle where two match: the call stores one, raises size from 8 to 16 and still
  // fails. The retry can therefore use size as it stands.
  UINTN size = 8;
  EXPECT_EQ(LocateHandle(ByProtocol, &kGuidA, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(buffer[0], first) << "what fits is stored";
  ASSERT_EQ(LocateHandle(ByProtocol, &kGuidA, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], first);
  EXPECT_EQ(buffer[1], second);
}

TEST_F(LocateTest, ByProtocolOfUnusedOrEmptiedGuidIsNotFound) {
  UINTN size = 0;
  EXPECT_EQ(LocateHandle(ByProtocol, &kNeverUsed, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  // This empties the GUID's list but leaves its record, so the searches below reach "not found"
  // through an empty list, while kNeverUsed reaches it through a missing record.
  ASSERT_EQ(UninstallProtocolInterface(handle, &kGuidA, Iface(1)), EFI_SUCCESS);
  EXPECT_NE(LookupGuidRecord(kGuidA, false), nullptr) << "the entry outlives its interfaces";
  EXPECT_EQ(LocateHandle(ByProtocol, &kGuidA, nullptr, &size, nullptr), EFI_NOT_FOUND);
  // A non-null start value makes the later null check prove that the failing call clears its
  // output.
  VOID* found = Iface(9);
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

// Two rows pass neither size nor buffer rules alone: with a null size pointer an unused GUID gives
// EFI_NOT_FOUND and a used one EFI_INVALID_PARAMETER, which fixes the GUID lookup ahead of the
// size check.
TEST_F(LocateTest, LocateHandleValidatesInItsOwnOrder) {
  NewHandle(kGuidA, Iface(1));
  EFI_HANDLE buffer[1];
  UINTN eight = 8;
  UINTN zero = 0;
  struct Case {
    const char* What;
    // Held as a plain integer so that a row can carry 7, which is cast to the search type only at
    // the call.
    UINT32 Type;
    EFI_GUID* Guid;
    VOID* Key;
    UINTN* Size;
    EFI_HANDLE* Buffer;
    EFI_STATUS Expected;
  } cases[] = {
      {"room without a buffer", AllHandles, nullptr, nullptr, &eight, nullptr, EFI_INVALID_PARAMETER},
      {"notify search without key", ByRegisterNotify, nullptr, nullptr, &zero, nullptr, EFI_INVALID_PARAMETER},
      {"notify search with a foreign key", ByRegisterNotify, nullptr, Iface(5), &zero, nullptr, EFI_INVALID_PARAMETER},
      {"protocol search without GUID", ByProtocol, nullptr, nullptr, &zero, nullptr, EFI_INVALID_PARAMETER},
      {"unused GUID before the size check", ByProtocol, &kNeverUsed, nullptr, nullptr, nullptr, EFI_NOT_FOUND},
      {"unknown search type", 7, &kGuidA, nullptr, &zero, nullptr, EFI_INVALID_PARAMETER},
      {"no size pointer", ByProtocol, &kGuidA, nullptr, nullptr, buffer, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(c.Type), c.Guid, c.Key, c.Size, c.Buffer), c.Expected)
        << c.What;
    // The rows share these two variables and a call may write through the size pointer, so both
    // are put back before the next row.
    eight = 8;
    zero = 0;
  }
}

TEST_F(LocateTest, LocateHandleBufferReturnsAPoolArray) {
  EFI_HANDLE first = NewHandle(kGuidA, Iface(1));
  EFI_HANDLE second = NewHandle(kGuidA, Iface(2));
  UINTN count = 99;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], first);
  EXPECT_EQ(buffer[1], second);
  // The array belongs to the caller, who gives it back with FreePool.
  EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);

  EXPECT_EQ(LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, nullptr, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateHandleBuffer(ByProtocol, nullptr, nullptr, &count, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateHandleBuffer(ByProtocol, &kNeverUsed, nullptr, &count, &buffer), EFI_NOT_FOUND);
  // Before the failing calls count was 2 and buffer still held the freed array's address, so 0 and
  // null show that failure resets both outputs.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
  {
    PoolFailure failure(0);
    EXPECT_EQ(LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_OUT_OF_RESOURCES);
  }
}

TEST_F(LocateTest, LocateProtocolGivesTheOldestAndBacksOffWhenTheLockIsHeld) {
  NewHandle(kGuidA, Iface(1));
  NewHandle(kGuidA, Iface(2));
  VOID* found = nullptr;
  EXPECT_EQ(LocateProtocol(nullptr, nullptr, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(1));
  ASSERT_EQ(LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(1)) << "without a key every call starts from the oldest";
  // With the lock already taken, LocateProtocol must return at once, clear found, which held
  // Iface(1), and leave the lock to its holder. The state check comes before the release for that
  // reason.
  LockAcquire(ProtocolLock);
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(ProtocolLock.State, LockState::Acquired);
  LockRelease(ProtocolLock);
}

}  // namespace
