/*
 * Checks the device path helpers for validity, size, duplication, joining and lookup against paths
 * laid out byte by byte. The validity and size checks need no set-up, while the tests of copying
 * and lookup run in a fixture with a PoolSpy in place, so that the type and size of pool requests
 * can be read back. Results are compared as bytes, and the length of a result comes from
 * DevicePathSize, so the copy tests rest on the size helper being right.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/TestBoot.h"
#include "libhelpers/DevicePaths.h"
#include "libhelpers/ProtocolDatabase.h"
#include "libhelpers/ServiceSpies.h"
#include "support/DevicePathLib.h"

namespace {

constexpr EFI_GUID kVendorA = {0xA1, 0x1, 0x2, {1, 1, 1, 1, 1, 1, 1, 1}};
// Differs from kVendorA so that an append which swapped its arguments would give different bytes.
constexpr EFI_GUID kVendorB = {0xB2, 0x3, 0x4, {2, 2, 2, 2, 2, 2, 2, 2}};
// Passed as MaxSize where a row expects no bound on the walk.
constexpr UINTN kNoLimit = 0;

// Validation as one table: each path, the MaxSize it is checked against,
// and the verdict.
TEST(DevicePathIsValid, Verdicts) {
  // Four header bytes and 8 of payload make 12, and the end node brings the path to 16. The
  // MaxSize rows below therefore use 16 (fits), 15 (one short) and 12 (no end node).
  const Bytes acpi = Node(ACPI_DEVICE_PATH, 1, Bytes(8));
  const UINTN acpiPathSize = acpi.size() + 4;
  struct Case {
    const char* What;
    Bytes Path;
    UINTN MaxSize;
    bool Valid;
  };
  // Subtype rows come in pairs, the last value accepted and the first refused, so a limit moved by
  // one fails a row. Node writes all four header bytes even when the length field says 3 or
  // 0xFFFF; the 0xFFFF row needs its MaxSize of 0x100, since the bytes are not really there. The
  // rows near the top catch a bound found by adding to MaxSize: (~0 - 2) + 4 wraps to 1.
  const Case cases[] = {
      {"lone end node", EndNode(), kNoLimit, true},
      {"end node of 5 bytes", EndNode(5), kNoLimit, false},
      {"end node of 3 bytes", Path({Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}, 3), Bytes(8)}),
       kNoLimit, false},
      {"hardware subtype 6", Path({Node(HARDWARE_DEVICE_PATH, 6), EndNode()}), kNoLimit, true},
      {"hardware subtype 7", Path({Node(HARDWARE_DEVICE_PATH, 7), EndNode()}), kNoLimit, false},
      {"ACPI subtype 4", Path({Node(ACPI_DEVICE_PATH, 4), EndNode()}), kNoLimit, true},
      {"ACPI subtype 5", Path({Node(ACPI_DEVICE_PATH, 5), EndNode()}), kNoLimit, false},
      {"messaging subtype 32", Path({Node(MESSAGING_DEVICE_PATH, 32), EndNode()}), kNoLimit, true},
      {"messaging subtype 33", Path({Node(MESSAGING_DEVICE_PATH, 33), EndNode()}), kNoLimit, false},
      {"media subtype 9", Path({Node(MEDIA_DEVICE_PATH, 9), EndNode()}), kNoLimit, true},
      {"media subtype 10", Path({Node(MEDIA_DEVICE_PATH, 10), EndNode()}), kNoLimit, false},
      {"BBS subtype 1", Path({Node(BBS_DEVICE_PATH, 1), EndNode()}), kNoLimit, true},
      {"BBS subtype 2", Path({Node(BBS_DEVICE_PATH, 2), EndNode()}), kNoLimit, false},
      {"subtype 0", Path({Node(HARDWARE_DEVICE_PATH, 0), EndNode()}), kNoLimit, false},
      {"type 0", Path({Node(0, 1), EndNode()}), kNoLimit, false},
      {"type 6", Path({Node(6, 1), EndNode()}), kNoLimit, false},
      {"end type with subtype 2", Path({Node(END_DEVICE_PATH_TYPE, 2), EndNode()}), kNoLimit, false},
      {"node shorter than its header", Path({Node(HARDWARE_DEVICE_PATH, 1, {}, 3), EndNode()}), kNoLimit, false},
      {"node of length 0 (would never advance)", Path({Bytes{HARDWARE_DEVICE_PATH, 1, 0, 0}, EndNode()}), kNoLimit,
       false},
      {"node longer than MaxSize", Path({Node(HARDWARE_DEVICE_PATH, 1, {}, 0xFFFF), EndNode()}), 0x100, false},
      {"file path with NUL", Path({FilePathNode(u"a.efi"), EndNode()}), kNoLimit, true},
      {"file path without NUL", Path({FilePathNode(u"a.efi", false), EndNode()}), kNoLimit, false},
      {"file path with no text at all", Path({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP), EndNode()}), kNoLimit,
       false},
      {"file path of odd length", Path({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 0}), EndNode()}),
       kNoLimit, false},
      {"end-instance node of 4 bytes", Path({acpi, EndInstanceNode(), acpi, EndNode()}), kNoLimit, true},
      {"end-instance node of 5 bytes", Path({acpi, EndInstanceNode(5), acpi, EndNode()}), kNoLimit, false},
      {"MaxSize 1", EndNode(), 1, false},
      {"MaxSize 2", EndNode(), 2, false},
      {"MaxSize 3", EndNode(), 3, false},
      {"MaxSize 4 holds a lone end node", EndNode(), 4, true},
      {"MaxSize exactly the path", Path({acpi, EndNode()}), acpiPathSize, true},
      {"MaxSize one byte short", Path({acpi, EndNode()}), acpiPathSize - 1, false},
      {"MaxSize leaves no room for the end node", Path({acpi, EndNode()}), acpi.size(), false},
      {"largest MaxSize does not wrap", Path({acpi, EndNode()}), ~static_cast<UINTN>(0), true},
      {"MaxSize near the top does not wrap", Path({acpi, EndNode()}), ~static_cast<UINTN>(0) - 2, true},
  };
  for (const auto& c : cases) {
    // A copy, because the table is const and AsPath takes a mutable vector. The pointer is taken
    // only after the resize, which may move the bytes.
    Bytes path = c.Path;
    path.resize(path.size() + 8, 0xEE);  // bytes after the path must not matter
    EXPECT_EQ(DevicePathIsValid(AsPath(path), c.MaxSize), c.Valid ? TRUE : FALSE) << c.What;
  }
  EXPECT_EQ(DevicePathIsValid(nullptr, kNoLimit), FALSE) << "NULL path";
}

TEST(DevicePathSize, CountsTheEndNodeAndIsZeroWhenInvalid) {
  // 20 bytes of vendor node, 8 of file path (header, one character, NUL) and 4 of end node: 32 in
  // all.
  Bytes valid = Path({VendorNode(kVendorA), FilePathNode(u"x"), EndNode()});
  EXPECT_EQ(DevicePathSize(AsPath(valid)), valid.size());
  // The lengths are well formed and only the subtype is out of range, so a helper that merely
  // added up lengths would answer 8 here instead of 0.
  Bytes invalid = Path({Node(MESSAGING_DEVICE_PATH, 33), EndNode()});
  EXPECT_EQ(DevicePathSize(AsPath(invalid)), 0u);
  EXPECT_EQ(DevicePathSize(nullptr), 0u);
}

// The helpers reach pool through the library's boot-services pointer.
class DevicePathCopyTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    // Made after the base set-up, so its records cannot include requests from before this point.
    Pool = std::make_unique<PoolSpy>();
  }
  // For an invalid or NULL path the size is 0 and the result is empty, so a bad copy shows up as a
  // mismatch instead of a read through wild lengths.
  static Bytes Contents(const EFI_DEVICE_PATH_PROTOCOL* path) {
    auto* p = reinterpret_cast<const UINT8*>(path);
    return Bytes(p, p + DevicePathSize(path));
  }
  std::unique_ptr<PoolSpy> Pool;
};

TEST_F(DevicePathCopyTest, DuplicateIsABootDataCopy) {
  Bytes path = Path({VendorNode(kVendorA), EndNode()});
  EFI_DEVICE_PATH_PROTOCOL* copy = DuplicateDevicePath(AsPath(path));
  ASSERT_NE(copy, nullptr);
  // Without this, a helper that returned its argument would pass the comparison of contents.
  EXPECT_NE(reinterpret_cast<UINT8*>(copy), path.data());
  EXPECT_EQ(Contents(copy), path);
  ASSERT_EQ(Pool->Allocations.size(), 1u);
  EXPECT_EQ(Pool->Allocations[0].Type, EfiBootServicesData);
  EXPECT_EQ(Pool->Allocations[0].Size, path.size());

  // The refusals follow the good call without clearing the spy, so the count at the end covers
  // them as well.
  Bytes invalid = Path({Node(MEDIA_DEVICE_PATH, 10), EndNode()});
  EXPECT_EQ(DuplicateDevicePath(AsPath(invalid)), nullptr);
  EXPECT_EQ(DuplicateDevicePath(nullptr), nullptr);
  Pool->Fail = [](EFI_MEMORY_TYPE, UINTN) { return true; };
  EXPECT_EQ(DuplicateDevicePath(AsPath(path)), nullptr);
  // Still the one block from the first call: invalid and NULL input must be turned down before
  // pool is asked, and the refused request leaves no record.
  EXPECT_EQ(Pool->Allocations.size(), 1u);
}

TEST_F(DevicePathCopyTest, AppendJoinsFirstWithoutItsEndToAllOfSecond) {
  Bytes first = Path({VendorNode(kVendorA), EndNode()});
  Bytes second = Path({VendorNode(kVendorB), FilePathNode(u"f"), EndNode()});
  Bytes invalid = Path({Node(HARDWARE_DEVICE_PATH, 9), EndNode()});
  // A valid path with no nodes before its end, which must add nothing to the joined path.
  Bytes empty = EndNode();
  struct Case {
    const char* What;
    EFI_DEVICE_PATH_PROTOCOL* First;
    EFI_DEVICE_PATH_PROTOCOL* Second;
    Bytes Expected;  // empty: NULL result
  };
  // The pointers reach into the vectors above, so those must not be resized while the table is in
  // use. In the row "both", the 24 bytes of first lose their 4-byte end node and gain the 32 of
  // second, giving 52.
  const Case cases[] = {
      {"both NULL: a lone end node", nullptr, nullptr, EndNode()},
      {"first NULL: a copy of second", nullptr, AsPath(second), second},
      {"second NULL: a copy of first", AsPath(first), nullptr, first},
      {"both", AsPath(first), AsPath(second), Path({VendorNode(kVendorA), VendorNode(kVendorB), FilePathNode(u"f"),
                                                    EndNode()})},
      {"empty first", AsPath(empty), AsPath(second), second},
      {"invalid first", AsPath(invalid), AsPath(second), {}},
      {"invalid second", AsPath(first), AsPath(invalid), {}},
      {"invalid second alone", nullptr, AsPath(invalid), {}},
  };
  for (const auto& c : cases) {
    EFI_DEVICE_PATH_PROTOCOL* result = AppendDevicePath(c.First, c.Second);
    // Empty can stand for NULL because even the shortest valid result, a lone end node, has 4
    // bytes.
    if (c.Expected.empty()) {
      EXPECT_EQ(result, nullptr) << c.What;
      continue;
    }
    ASSERT_NE(result, nullptr) << c.What;
    // The result must be a new block even when one side is NULL or empty and the bytes equal the
    // other argument.
    EXPECT_NE(result, c.First) << c.What;
    EXPECT_NE(result, c.Second) << c.What;
    EXPECT_EQ(Contents(result), c.Expected) << c.What;
    // The spy is not cleared between rows, so the newest record is the one that belongs to this
    // row.
    EXPECT_EQ(Pool->Allocations.back().Size, c.Expected.size()) << c.What;
    EXPECT_EQ(Pool->Allocations.back().Type, EfiBootServicesData) << c.What;
  }
}

TEST_F(DevicePathCopyTest, GetDevicePathReturnsTheHandlesInterfaceOrNull) {
  TestProtocols protocols;
  // Has no end node; the comparison below expects the published path to have gained one.
  Bytes path = VendorNode(kVendorA);
  // Only its address is used, as an interface pointer, and being static it stays valid after the
  // test body returns.
  static int other;
  EFI_HANDLE withPath = protocols.Publish(path, {});
  // A real handle that carries another protocol, so the lookup fails for want of a device path and
  // not for a bad handle.
  EFI_HANDLE withoutPath = protocols.PublishWithoutPath({kVendorB, &other});
  EFI_DEVICE_PATH_PROTOCOL* found = GetDevicePath(withPath);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Contents(found), Path({path, EndNode()}));
  EXPECT_EQ(GetDevicePath(withoutPath), nullptr);
  EXPECT_EQ(GetDevicePath(nullptr), nullptr);
}

}  // namespace
