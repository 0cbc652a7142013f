/*
 * Drives the boot service that adds, replaces and removes configuration tables, then checks the
 * array, its capacity, the header CRC, the pool traffic and the event signals. Each fixture case
 * boots a foundation, hooks a PoolSpy and empties the array through the service itself, so later
 * counts have a known base. Install passes one GUID and pointer to the service, and ExpectEntries
 * compares the whole array with an expected list in order. The final test boots twice without the
 * fixture to look at what start-up publishes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "foundation/volumes/ConfigTable.h"
#include "libhelpers/ServiceSpies.h"
#include "uefi/Guids.h"

namespace {

// The GUIDs differ only in their first field, so TestGuid(2) begins with 0xC0F1A002 and shares the
// remaining bytes with the others.
EFI_GUID TestGuid(UINT32 n) { return {0xC0F1A000u + n, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4}}; }
// Made-up addresses that are compared but never read here: TestTable(9) is 0x1090. Even n = 0
// gives 0x1000, which matters because a null table asks the service for a removal.
VOID* TestTable(UINTN n) { return reinterpret_cast<VOID*>(0x1000 + 0x10 * n); }

// The GUID is taken by value, so the service sees the address of a local copy and not of an array
// entry. The case where the two alias has to call the service directly.
EFI_STATUS Install(EFI_GUID guid, VOID* table) { return BootServices->InstallConfigurationTable(&guid, table); }

EFI_SYSTEM_TABLE& Table() { return *ConfigTableSystemTable(); }

// The count is asserted before the loop, which indexes the live array by the expected size. A
// failed ASSERT leaves only this helper, so a caller that must stop as well wraps the call in
// ASSERT_NO_FATAL_FAILURE.
void ExpectEntries(const std::vector<std::pair<EFI_GUID, VOID*>>& expected) {
  ASSERT_EQ(Table().NumberOfTableEntries, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(GuidEqual(Table().ConfigurationTable[i].VendorGuid, expected[i].first)) << "entry " << i;
    EXPECT_EQ(Table().ConfigurationTable[i].VendorTable, expected[i].second) << "entry " << i;
  }
  EXPECT_EQ(CheckConfigTableInvariants(), nullptr);
}

// A booted foundation whose configuration tables are all removed again
// through the service, so each case starts from a known, empty array.
class ConfigTableTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    Spy = std::make_unique<PoolSpy>();  // after the boot, which resets the slots
    // Entry 0 is removed again and again while the later entries slide down. The ASSERT also ends
    // the loop when a removal fails, as the count would then never reach zero.
    while (Table().NumberOfTableEntries > 0) {
      ASSERT_EQ(Install(Table().ConfigurationTable[0].VendorGuid, nullptr), EFI_SUCCESS);
    }
    // Drops the pool calls made while emptying the array, so a test sees only its own.
    Spy->Clear();
  }
  std::unique_ptr<PoolSpy> Spy;
  PoolSpy& Pool() { return *Spy; }
};

TEST_F(ConfigTableTest, SeventeenTablesGrowTheArrayOnceTo768BytesInInsertionOrder) {
  // The array start-up made stays: 384 bytes, empty after SetUp.
  ASSERT_EQ(ConfigTableCapacity, 384u);
  std::vector<std::pair<EFI_GUID, VOID*>> expected;
  for (UINT32 i = 0; i < 17; ++i) {
    ASSERT_EQ(Install(TestGuid(i), TestTable(i)), EFI_SUCCESS) << "table " << i;
    expected.push_back({TestGuid(i), TestTable(i)});
    // An entry takes 24 bytes, a 16-byte GUID and an 8-byte pointer. Sixteen entries fill 16 * 24
    // = 384 bytes exactly, so the array grows at i = 16, where 408 bytes are needed, and not one
    // table earlier.
    EXPECT_EQ(ConfigTableCapacity, i < 16 ? 384u : 768u) << "after table " << i;
  }
  ExpectEntries(expected);
  std::vector<UINTN> sizes;
  for (const auto& a : Pool().Allocations) {
    EXPECT_EQ(a.Type, EfiRuntimeServicesData);
    sizes.push_back(a.Size);
  }
  // One allocation for seventeen installs: the array doubles instead of growing by an entry at a
  // time.
  EXPECT_EQ(sizes, std::vector<UINTN>{768});
  // The outgrown array went back to pool; the live one is the new one.
  ASSERT_EQ(Pool().Allocations.size(), 1u);
  EXPECT_EQ(Table().ConfigurationTable, Pool().Allocations[0].Buffer);
  EXPECT_EQ(Pool().Frees.size(), 1u);
  EXPECT_EQ(Pool().Live(), 1u);
}

TEST_F(ConfigTableTest, RemovingTheMiddleOfThreeKeepsTheOthersContiguous) {
  for (UINT32 i = 0; i < 3; ++i) ASSERT_EQ(Install(TestGuid(i), TestTable(i)), EFI_SUCCESS);
  // The third entry has to slide from slot 2 to slot 1, since readers walk the array by count and
  // would trip over a hole.
  ASSERT_EQ(Install(TestGuid(1), nullptr), EFI_SUCCESS);
  ExpectEntries({{TestGuid(0), TestTable(0)}, {TestGuid(2), TestTable(2)}});
}

TEST_F(ConfigTableTest, AbsentRemovalFailsAndReplacementKeepsTheCount) {
  ASSERT_EQ(Install(TestGuid(0), TestTable(0)), EFI_SUCCESS);
  ASSERT_EQ(Install(TestGuid(1), TestTable(1)), EFI_SUCCESS);
  EXPECT_EQ(Install(TestGuid(7), nullptr), EFI_NOT_FOUND);
  ExpectEntries({{TestGuid(0), TestTable(0)}, {TestGuid(1), TestTable(1)}});
  // A known GUID with a new pointer is replaced in place: entry 0 keeps its position and the count
  // stays 2.
  EXPECT_EQ(Install(TestGuid(0), TestTable(9)), EFI_SUCCESS);
  ExpectEntries({{TestGuid(0), TestTable(9)}, {TestGuid(1), TestTable(1)}});
  EXPECT_EQ(BootServices->InstallConfigurationTable(nullptr, TestTable(1)), EFI_INVALID_PARAMETER);
}

// The context is the test's vector, and each call appends one element, so its size is the number
// of notifications.
VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) { static_cast<std::vector<int>*>(context)->push_back(1); }

TEST_F(ConfigTableTest, FailedGrowthChangesNothingAndSignalsNobody) {
  // Sixteen entries fill the 384 bytes, so the next install cannot succeed without an allocation.
  for (UINT32 i = 0; i < 16; ++i) ASSERT_EQ(Install(TestGuid(i), TestTable(i)), EFI_SUCCESS);
  EFI_CONFIGURATION_TABLE* array = Table().ConfigurationTable;
  std::vector<int> notified;
  EFI_EVENT event = nullptr;
  // The event joins the group of the very table whose install will fail, so a signal sent too
  // early would show up in notified.
  EFI_GUID group = TestGuid(16);
  ASSERT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CountNotify, &notified, &group, &event),
            EFI_SUCCESS);
  Table().Hdr.CRC32 = 0xA5C3A5C3;  // a driver-computed value that must stay
  // Set only after the event exists, so the refusal of memory hits the install and not the test's
  // own preparation.
  Pool().Fail = [](EFI_MEMORY_TYPE, UINTN) { return true; };
  EXPECT_EQ(Install(group, TestTable(16)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Table().NumberOfTableEntries, 16u);
  EXPECT_EQ(Table().ConfigurationTable, array);
  EXPECT_EQ(ConfigTableCapacity, 384u);
  EXPECT_EQ(Table().Hdr.CRC32, 0xA5C3A5C3u);
  EXPECT_TRUE(Pool().Frees.empty());
  EXPECT_TRUE(notified.empty()) << "drivers must not hear of a table that was not installed";
  EXPECT_EQ(CheckConfigTableInvariants(), nullptr);
  (void)BootServices->CloseEvent(event);
}

// CalculateCrc32 as a driver would provide it: records what it saw.
struct CrcCall {
  UINTN Size;
  // The header's CRC32 field at the moment of the call. It must be zero then, because the checksum
  // is defined over the header with that field cleared.
  UINT32 FieldSeen;
};
// Global because the CalculateCrc32 signature has no context argument; the test clears it before
// use.
std::vector<CrcCall> CrcCalls;
// The result carries the call number, 0xC0DE0001 for the first call and 0xC0DE0002 for the second,
// so the field shows which computation wrote it last.
EFI_STATUS EFIAPI RecordingCrc(VOID* data, UINTN size, UINT32* crc) {
  CrcCalls.push_back({size, static_cast<EFI_TABLE_HEADER*>(data)->CRC32});
  *crc = 0xC0DE0000u + static_cast<UINT32>(CrcCalls.size());
  return EFI_SUCCESS;
}

TEST_F(ConfigTableTest, HeaderCrcIsRecomputedOnAddAndRemoveOnly) {
  // With the placeholder in the slot the field stays 0.
  ASSERT_EQ(Install(TestGuid(0), TestTable(0)), EFI_SUCCESS);
  EXPECT_EQ(Table().Hdr.CRC32, 0u);

  CrcCalls.clear();
  BootServicesTable.CalculateCrc32 = &RecordingCrc;
  Table().Hdr.CRC32 = 0xFFFFFFFF;  // a stale value the computation must not include
  ASSERT_EQ(Install(TestGuid(1), TestTable(1)), EFI_SUCCESS);
  ASSERT_EQ(CrcCalls.size(), 1u);
  EXPECT_EQ(CrcCalls[0].Size, Table().Hdr.HeaderSize);
  EXPECT_EQ(CrcCalls[0].FieldSeen, 0u);
  EXPECT_EQ(Table().Hdr.CRC32, 0xC0DE0001u);

  // A replacement alters an array entry but neither the count nor the array pointer in the system
  // table, so the checksummed bytes stay the same and no call is expected.
  ASSERT_EQ(Install(TestGuid(1), TestTable(5)), EFI_SUCCESS);  // replace
  EXPECT_EQ(CrcCalls.size(), 1u);
  EXPECT_EQ(Install(TestGuid(3), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(CrcCalls.size(), 1u);
  ASSERT_EQ(Install(TestGuid(0), nullptr), EFI_SUCCESS);  // remove
  ASSERT_EQ(CrcCalls.size(), 2u);
  EXPECT_EQ(Table().Hdr.CRC32, 0xC0DE0002u);
}

// A table's GUID doubles as an event group. The second event, in the group of another GUID, shows
// that the signal goes to the matching group alone.
TEST_F(ConfigTableTest, GroupOfTheTableGuidIsSignalledOnInstallReplaceAndRemove) {
  std::vector<int> inGroup, otherGroup;
  EFI_EVENT event = nullptr, other = nullptr;
  EFI_GUID group = TestGuid(4), otherGuid = TestGuid(5);
  ASSERT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CountNotify, &inGroup, &group, &event),
            EFI_SUCCESS);
  ASSERT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CountNotify, &otherGroup, &otherGuid,
                                        &other),
            EFI_SUCCESS);

  ASSERT_EQ(Install(group, TestTable(1)), EFI_SUCCESS);
  EXPECT_EQ(inGroup.size(), 1u) << "install";
  ASSERT_EQ(Install(group, TestTable(2)), EFI_SUCCESS);
  EXPECT_EQ(inGroup.size(), 2u) << "replace";
  ASSERT_EQ(Install(group, nullptr), EFI_SUCCESS);
  EXPECT_EQ(inGroup.size(), 3u) << "remove";
  EXPECT_EQ(Install(group, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(inGroup.size(), 3u) << "a failed removal changes nothing and signals nobody";
  EXPECT_TRUE(otherGroup.empty());
  (void)BootServices->CloseEvent(event);
  (void)BootServices->CloseEvent(other);
}

TEST_F(ConfigTableTest, RemovalByTheEntrysOwnGuidSignalsThatGuidsGroup) {
  // The GUID handed in may be the entry's own field, which the removal
  // moves: the entry after it slides into its place.
  std::vector<int> removed, next;
  EFI_EVENT a = nullptr, b = nullptr;
  EFI_GUID removedGuid = TestGuid(0), nextGuid = TestGuid(1);
  for (UINT32 i = 0; i < 3; ++i) ASSERT_EQ(Install(TestGuid(i), TestTable(i)), EFI_SUCCESS);
  ASSERT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CountNotify, &removed, &removedGuid, &a),
            EFI_SUCCESS);
  ASSERT_EQ(BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &CountNotify, &next, &nextGuid, &b),
            EFI_SUCCESS);
  // Bypasses Install, whose copy would hide the aliasing. Once the entries slide, the pointer
  // passed here refers to TestGuid(1), so a service that read it only afterwards would signal next
  // instead of removed.
  ASSERT_EQ(BootServices->InstallConfigurationTable(&Table().ConfigurationTable[0].VendorGuid, nullptr), EFI_SUCCESS);
  ExpectEntries({{TestGuid(1), TestTable(1)}, {TestGuid(2), TestTable(2)}});
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_TRUE(next.empty());
  (void)BootServices->CloseEvent(a);
  (void)BootServices->CloseEvent(b);
}

TEST_F(ConfigTableTest, RandomSequenceMatchesAModelAndKeepsTheInvariants) {
  // A fixed seed, so a failing step number can be reproduced.
  std::mt19937 random(20261223);
  std::vector<std::pair<EFI_GUID, VOID*>> model;
  for (int step = 0; step < 400; ++step) {
    // Forty ids over 400 steps make repeats common, which exercises replacement and removal, and
    // leave room for more than the 16 entries that fit the first array.
    UINT32 id = random() % 40;
    bool remove = random() % 3 == 0;
    VOID* table = remove ? nullptr : TestTable(random() % 1000 + 1);
    // The model is searched first because the expected status depends on whether the GUID is
    // present before the call.
    auto at = std::find_if(model.begin(), model.end(), [&](auto& e) { return GuidEqual(e.first, TestGuid(id)); });
    EFI_STATUS expected = EFI_SUCCESS;
    if (remove && at == model.end()) {
      expected = EFI_NOT_FOUND;
    } else if (remove) {
      // Erasing from the vector keeps the order of the rest, as the service must; moving the last
      // entry into the gap would fail ExpectEntries.
      model.erase(at);
    } else if (at != model.end()) {
      at->second = table;
    } else {
      model.push_back({TestGuid(id), table});
    }
    ASSERT_EQ(Install(TestGuid(id), table), expected) << "step " << step;
    ASSERT_EQ(CheckConfigTableInvariants(), nullptr) << "step " << step;
    ASSERT_NO_FATAL_FAILURE(ExpectEntries(model)) << "step " << step;
  }
  DumpConfigTables();
}

TEST(ConfigTableStartup, StartupPublishesItsTablesInOrderAndEachBootStartsAfresh) {
  // The second round shows that neither entries nor a grown capacity carry over from the previous
  // boot.
  for (int boot = 0; boot < 2; ++boot) {
    auto booted = BootFoundation();
    const EFI_SYSTEM_TABLE& table = Table();
    struct Expected {
      EFI_GUID Guid;
      VOID* Table;
    };
    const Expected expected[] = {
        {EFI_DXE_SERVICES_TABLE_GUID, &DxeServicesTable},
        {EFI_HOB_LIST_GUID, HobList},
        {TypeBinSizesGuid, TypeBinSizes},
    };
    // Looks for the three tables as a subsequence, so other entries may lie between them. With the
    // HOB list ahead of the DXE services table, next would stop at 1, because the earlier entry
    // was passed over before it was wanted.
    size_t next = 0;
    for (UINTN i = 0; i < table.NumberOfTableEntries && next < 3; ++i) {
      if (!GuidEqual(table.ConfigurationTable[i].VendorGuid, expected[next].Guid)) continue;
      EXPECT_EQ(table.ConfigurationTable[i].VendorTable, expected[next].Table) << "table " << next;
      ++next;
    }
    EXPECT_EQ(next, 3u) << "boot " << boot << ": the three tables are missing or out of order";
    EXPECT_EQ(ConfigTableCapacity, 384u) << "boot " << boot;
    EXPECT_EQ(CheckConfigTableInvariants(), nullptr);
  }
}

}  // namespace
