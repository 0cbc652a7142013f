// InstallMultipleProtocolInterfaces and UninstallMultipleProtocolInterfaces:
// all pairs or none.
#include "HandleTestSupport.h"

namespace {

using MultipleTest = HandleTest;

// A lone end node: a device path that a second handle must not repeat.
const EFI_DEVICE_PATH_PROTOCOL kEndOnlyPath = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

TEST_F(MultipleTest, InstallsEveryPairOnOneHandle) {
  // A null handle variable asks the first pair to create the handle, and the second pair then
  // joins it. The null argument further down is different: there is no variable to receive a
  // handle, so the call is refused.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(BootServices->InstallMultipleProtocolInterfaces(&handle, &kGuidA, Iface(1), &kGuidB, Iface(2), nullptr),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(1));
  EXPECT_EQ(HandleProtocol(handle, &kGuidB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(2));
  EXPECT_EQ(BootServices->InstallMultipleProtocolInterfaces(nullptr, &kGuidA, Iface(1), nullptr),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(BootServices->UninstallMultipleProtocolInterfaces(handle, &kGuidA, Iface(1), &kGuidB, Iface(2), nullptr),
            EFI_SUCCESS);
  // Removing both pairs takes the last interface away, and a handle without interfaces stops being
  // valid.
  EXPECT_EQ(CheckHandle(handle), EFI_INVALID_PARAMETER);
}

TEST_F(MultipleTest, FailingThirdPairRollsBackAndRestoresTheHandleVariable) {
  // Taken before the call, because the new handle exists for a while: pairs one and two create and
  // fill it, pair three fails, and the rollback must remove it again so that the count returns to
  // this value.
  size_t handlesBefore = AllHandleList().size();
  EFI_HANDLE handle = nullptr;
  // The third pair repeats the first GUID, which the new handle then has.
  EXPECT_EQ(BootServices->InstallMultipleProtocolInterfaces(&handle, &kGuidA, Iface(1), &kGuidB, Iface(2), &kGuidA,
                                                            Iface(3), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(AllHandleList().size(), handlesBefore);
  VOID* found = nullptr;
  // Checks the pair in the middle, which had been installed successfully before the failure.
  EXPECT_EQ(LocateProtocol(&kGuidB, nullptr, &found), EFI_NOT_FOUND);

  // Same failure on a handle that was there before. A goes on, C is refused as a duplicate, and A
  // comes off again; the original C keeps the handle alive, so the variable must still name it.
  EFI_HANDLE existing = NewHandle(kGuidC, Iface(4));
  handle = existing;
  EXPECT_EQ(BootServices->InstallMultipleProtocolInterfaces(&handle, &kGuidA, Iface(1), &kGuidC, Iface(5), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, existing);
  EXPECT_EQ(HandleProtocol(existing, &kGuidA, &found), EFI_UNSUPPORTED) << "A was rolled back";
  // The failing calls must also leave the task priority level where it was.
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);
}

TEST_F(MultipleTest, RepeatedDevicePathIsAlreadyStarted) {
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(BootServices->InstallMultipleProtocolInterfaces(
                &first, &kDevicePathGuid, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&kEndOnlyPath), nullptr),
            EFI_SUCCESS);
  // Here the failure comes from another handle's content: A creates the second handle, the device
  // path matches the one on first, and undoing A removes the new handle, so second goes back to
  // null. The status differs from the EFI_INVALID_PARAMETER of a duplicate GUID.
  EFI_HANDLE second = nullptr;
  EXPECT_EQ(
      BootServices->InstallMultipleProtocolInterfaces(&second, &kGuidA, Iface(1), &kDevicePathGuid,
                                                      const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&kEndOnlyPath), nullptr),
      EFI_ALREADY_STARTED);
  EXPECT_EQ(second, nullptr);
  VOID* found = nullptr;
  EXPECT_EQ(LocateProtocol(&kGuidA, nullptr, &found), EFI_NOT_FOUND) << "A was rolled back";
}

TEST_F(MultipleTest, UninstallWithMissingSecondPairKeepsTheFirst) {
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  EXPECT_EQ(BootServices->UninstallMultipleProtocolInterfaces(handle, &kGuidA, Iface(1), &kGuidB, Iface(2), nullptr),
            EFI_INVALID_PARAMETER);
  // A is the handle's only interface. Removing it before noticing that B is missing would destroy
  // the handle, and putting A back afterwards could not revive the caller's handle value.
  ASSERT_EQ(CheckHandle(handle), EFI_SUCCESS) << "the handle must survive with its interface";
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(1));
}

// Calls that could only fail midway are refused before anything changes: a
// pair named twice (its first removal may empty the handle), or a handle
// that the earlier pairs would empty before the last one.
TEST_F(MultipleTest, UninstallThatWouldFailMidwayChangesNothing) {
  struct Case {
    const char* What;
    int Installed;  // 1: A only; 2: A and B
    // The rows differ in how many variadic arguments they pass, which a table cannot hold as data,
    // so each row wraps its own call. Lambdas without captures convert to this plain function
    // pointer.
    EFI_STATUS (*Uninstall)(EFI_HANDLE handle);
  };
  const Case kCases[] = {
      {"A twice on a handle with only A", 1,
       [](EFI_HANDLE h) {
         return BootServices->UninstallMultipleProtocolInterfaces(h, &kGuidA, Iface(1), &kGuidA, Iface(1), nullptr);
       }},
      {"A, B, A on a handle with A and B", 2,
       [](EFI_HANDLE h) {
         // Each pair named here is present when the call starts, so looking them up one by one
         // finds nothing wrong. Only the sequence fails: A and B leave the handle empty before the
         // second A is reached.
         return BootServices->UninstallMultipleProtocolInterfaces(h, &kGuidA, Iface(1), &kGuidB, Iface(2), &kGuidA,
                                                                  Iface(1), nullptr);
       }},
      {"B, A, then B again", 2,
       [](EFI_HANDLE h) {
         return BootServices->UninstallMultipleProtocolInterfaces(h, &kGuidB, Iface(2), &kGuidA, Iface(1), &kGuidB,
                                                                  Iface(2), nullptr);
       }},
      {"A and B, then C that was never there", 2,
       [](EFI_HANDLE h) {
         // In this row the last pair is absent from the start, yet removing A and B first would
         // already have emptied the handle.
         return BootServices->UninstallMultipleProtocolInterfaces(h, &kGuidA, Iface(1), &kGuidB, Iface(2), &kGuidC,
                                                                  Iface(3), nullptr);
       }},
  };
  for (const Case& c : kCases) {
    EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
    if (c.Installed == 2) {
      // Installing takes the address of a handle variable, so a copy is passed and handle itself
      // stays untouched.
      EFI_HANDLE same = handle;
      ASSERT_EQ(InstallProtocolInterface(&same, &kGuidB, EFI_NATIVE_INTERFACE, Iface(2)), EFI_SUCCESS);
    }
    // Lookups alone cannot tell an untouched handle from one whose interfaces were removed and put
    // back. An equal change key after the call shows that no removal took place at all.
    const UINT64 changeKey = static_cast<HandleRecord*>(handle)->ChangeKey;
    EXPECT_EQ(c.Uninstall(handle), EFI_INVALID_PARAMETER) << c.What;
    ASSERT_EQ(CheckHandle(handle), EFI_SUCCESS) << c.What;
    EXPECT_EQ(static_cast<HandleRecord*>(handle)->ChangeKey, changeKey) << c.What << ": nothing was removed";
    VOID* found = nullptr;
    EXPECT_EQ(HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS) << c.What;
    EXPECT_EQ(HandleProtocol(handle, &kGuidB, &found), c.Installed == 2 ? EFI_SUCCESS : EFI_UNSUPPORTED) << c.What;
    EXPECT_EQ(CheckHandleDatabase(), nullptr) << c.What;
    // Each row builds its own handle, so its interfaces are removed here. With A only, this
    // already ends the handle; with both, the removal of B does.
    ASSERT_EQ(UninstallProtocolInterface(handle, &kGuidA, Iface(1)), EFI_SUCCESS);
    if (c.Installed == 2) ASSERT_EQ(UninstallProtocolInterface(handle, &kGuidB, Iface(2)), EFI_SUCCESS);
  }
}

TEST_F(MultipleTest, UninstallRefusedMidwayReinstallsEarlierPairs) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(BootServices->InstallMultipleProtocolInterfaces(&handle, &kGuidA, Iface(1), &kGuidB, Iface(2), nullptr),
            EFI_SUCCESS);
  // A child open on B that no driver explains keeps B in place.
  EFI_HANDLE agent = NewHandle(kGuidC, Iface(3));
  EFI_HANDLE child = NewHandle(kChildGuid, Iface(4));
  VOID* found = nullptr;
  // Unlike a missing pair, this obstacle shows up only when B's removal is tried. A is already
  // gone by then and has to be installed again; B never leaves, so the handle stays valid
  // throughout.
  ASSERT_EQ(OpenProtocol(handle, &kGuidB, &found, agent, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  EXPECT_EQ(BootServices->UninstallMultipleProtocolInterfaces(handle, &kGuidA, Iface(1), &kGuidB, Iface(2), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  // The pair put back must carry its original interface pointer, not just the same GUID.
  EXPECT_EQ(found, Iface(1));
  EXPECT_EQ(HandleProtocol(handle, &kGuidB, &found), EFI_SUCCESS);
}

}  // namespace
