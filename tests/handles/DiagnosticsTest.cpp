// The database dump and the consistency check itself.
#include "HandleTestSupport.h"

namespace {

using DiagnosticsTest = HandleTest;

TEST_F(DiagnosticsTest, DumpNamesKnownGuidsAndShowsOpens) {
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  VOID* found = nullptr;
  // Leaves the single open record that the last expectation looks for: attribute 0x1 is the
  // by-handle-protocol open, with a count of 1.
  ASSERT_EQ(HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  // The serial log already holds earlier output, so only the text after this offset is searched.
  size_t before = Boot->Serial().size();
  DumpHandleDatabase();
  std::string dump = Boot->Serial().substr(before);
  EXPECT_NE(dump.find("5b1b31a1-9562-11d2-8e3f-00a0c969723b EFI_LOADED_IMAGE_PROTOCOL_GUID"), std::string::npos)
      << dump;
  // A test GUID has no known name, so the word "interface" follows the number directly.
  EXPECT_NE(dump.find("5f1c2a90-3d4e-4b7a-9c21-6e0d447b1001 interface"), std::string::npos) << dump;
  EXPECT_NE(dump.find("attributes 0x1 count 1"), std::string::npos) << dump;
}

// Each step damages one thing, checks the reported message and repairs it before the next, so that
// every message has a single cause.
TEST_F(DiagnosticsTest, CheckReportsCorruptedRecords) {
  EFI_HANDLE handle = NewHandle(kGuidA, Iface(1));
  EFI_HANDLE same = handle;
  ASSERT_EQ(InstallProtocolInterface(&same, &kGuidB, EFI_NATIVE_INTERFACE, Iface(2)), EFI_SUCCESS);
  ASSERT_EQ(CheckHandleDatabase(), nullptr);
  ProtocolInterfaceRecord* record = FirstInterfaceRecord(handle, kGuidA);
  ASSERT_NE(record, nullptr);

  ++record->OpenRecordCount;
  EXPECT_STREQ(CheckHandleDatabase(), "an interface's OpenRecordCount differs from its open-record list");
  --record->OpenRecordCount;

  // Kept because the next line overwrites it. With A's record pointing at B's entry, both records
  // on the handle stand for kGuidB.
  ProtocolGuidRecord* entryA = record->Entry;
  record->Entry = FirstInterfaceRecord(handle, kGuidB)->Entry;
  EXPECT_STREQ(CheckHandleDatabase(), "a handle carries one GUID twice");
  record->Entry = entryA;

  HandleRecordOf(handle).Signature = 0;
  EXPECT_STREQ(CheckHandleDatabase(), "a handle on the handle list has a wrong signature");
  HandleRecordOf(handle).Signature = kHandleSignature;

  // The record stays on its handle's list and leaves only the protocol's, so the two lists
  // disagree until it is inserted again.
  RemoveEntryList(&record->OnProtocolLink);
  EXPECT_STREQ(CheckHandleDatabase(), "an interface record is missing from its protocol's list");
  InsertTailList(&entryA->InterfaceList, &record->OnProtocolLink);
  EXPECT_EQ(CheckHandleDatabase(), nullptr);
}

}  // namespace
