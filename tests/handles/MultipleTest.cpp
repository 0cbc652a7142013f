// InstallMultipleProtocolInterfaces and UninstallMultipleProtocolInterfaces:
// all pairs or none.
#include "HandleTestSupport.h"

namespace {

using MultipleTest = HandleTest;

// A lone end node: a device path that a second handle must not repeat.
const EFI_DEVICE_PATH_PROTOCOL kEndOnlyPath = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

TEST_F(MultipleTest, InstallsEveryPairOnOneHandle) {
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
  EXPECT_EQ(CheckHandle(handle), EFI_INVALID_PARAMETER);
}

TEST_F(MultipleTest, FailingThirdPairRollsBackAndRestoresTheHandleVariable) {
  size_t handlesBefore = AllHandleList().size();
  EFI_HANDLE handle = nullptr;
  // The third pair repeats the first GUID, which the new handle then has.
  EXPECT_EQ(BootServices->InstallMultipleProtocolInterfaces(&handle, &kGuidA, Iface(1), &kGuidB, Iface(2), &kGuidA,
                                                            Iface(3), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(AllHandleList().size(), handlesBefore);
  VOID* found = nullptr;
  EXPECT_EQ(LocateProtocol(&kGuidB, nullptr, &found), EFI_NOT_FOUND);

  EFI_HANDLE existing = NewHandle(kGuidC, Iface(4));
  handle = existing;
  EXPECT_EQ(BootServices->InstallMultipleProtocolInterfaces(&handle, &kGuidA, Iface(1), &kGuidC, Iface(5), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, existing);
  EXPECT_EQ(HandleProtocol(existing, &kGuidA, &found), EFI_UNSUPPORTED) << "A was rolled back";
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);
}

TEST_F(MultipleTest, RepeatedDevicePathIsAlreadyStarted) {
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(BootServices->InstallMultipleProtocolInterfaces(
                &first, &kDevicePathGuid, const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&kEndOnlyPath), nullptr),
            EFI_SUCCESS);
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
  ASSERT_EQ(CheckHandle(handle), EFI_SUCCESS) << "the handle must survive with its interface";
  VOID* found = nullptr;
  EXPECT_EQ(HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(1));
}

TEST_F(MultipleTest, UninstallRefusedMidwayReinstallsEarlierPairs) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(BootServices->InstallMultipleProtocolInterfaces(&handle, &kGuidA, Iface(1), &kGuidB, Iface(2), nullptr),
            EFI_SUCCESS);
  // A child open on B that no driver explains keeps B in place.
  EFI_HANDLE agent = NewHandle(kGuidC, Iface(3));
  EFI_HANDLE child = NewHandle(kChildGuid, Iface(4));
  VOID* found = nullptr;
  ASSERT_EQ(OpenProtocol(handle, &kGuidB, &found, agent, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  EXPECT_EQ(BootServices->UninstallMultipleProtocolInterfaces(handle, &kGuidA, Iface(1), &kGuidB, Iface(2), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Iface(1));
  EXPECT_EQ(HandleProtocol(handle, &kGuidB, &found), EFI_SUCCESS);
}

}  // namespace
