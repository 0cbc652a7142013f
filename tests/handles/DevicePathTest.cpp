// LocateDevicePath: the closest (longest prefix) match.
#include <cstring>

#include "HandleTestSupport.h"

namespace {

// Builds a device path of memory-mapped nodes, one per letter, each with
// the letter in its address, ended by the end-of-path node.
std::vector<UINT8> PathOf(const std::string& letters, UINT8 endSubType = END_ENTIRE_DEVICE_PATH_SUBTYPE) {
  // For "AB" the result is two nodes followed by a 4-byte end node. An empty string gives the end
  // node alone.
  std::vector<UINT8> bytes;
  for (char letter : letters) {
    // Zero-initialised so that the fields not set here are equal in every node. Two paths built
    // from the same letters are then byte-for-byte identical.
    MEMMAP_DEVICE_PATH node{};
    // The length is stored as two bytes, low byte first, so the high byte can be 0 while a node is
    // smaller than 256 bytes.
    node.Header = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {sizeof(node), 0}};
    node.StartingAddress = static_cast<UINT8>(letter);
    auto* raw = reinterpret_cast<const UINT8*>(&node);
    bytes.insert(bytes.end(), raw, raw + sizeof(node));
  }
  bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, endSubType, 4, 0});
  return bytes;
}

// The result points into the vector's own storage: the vector must outlive it and must not grow
// while it is in use.
EFI_DEVICE_PATH_PROTOCOL* AsPath(std::vector<UINT8>& bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

class DevicePathTest : public HandleTest {
 protected:
  // A handle with the path and kGuidA.
  EFI_HANDLE DeviceWith(std::vector<UINT8>& path) {
    // Taken by reference because the database receives a pointer into the caller's vector, not
    // into a local copy. The second install passes the handle just created, so both protocols end
    // up on one handle.
    EFI_HANDLE handle = NewHandle(kDevicePathGuid, AsPath(path));
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_EQ(InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, Iface(1)), EFI_SUCCESS);
    return handle;
  }
};

// The source A-B-C is matched by "A" with one node and by both "AB" paths with two. The tie goes
// to the handle installed first, and the remaining path then starts at the third node, C.
TEST_F(DevicePathTest, LongestPrefixWinsAndFirstOfEqualLengths) {
  auto a = PathOf("A");
  auto ab1 = PathOf("AB");
  auto ab2 = PathOf("AB");
  DeviceWith(a);
  EFI_HANDLE expected = DeviceWith(ab1);
  DeviceWith(ab2);
  auto source = PathOf("ABC");
  EFI_DEVICE_PATH_PROTOCOL* remaining = AsPath(source);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(LocateDevicePath(&kGuidA, &remaining, &found), EFI_SUCCESS);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(reinterpret_cast<UINT8*>(remaining), source.data() + 2 * sizeof(MEMMAP_DEVICE_PATH));
  EXPECT_EQ(reinterpret_cast<MEMMAP_DEVICE_PATH*>(remaining)->StartingAddress, static_cast<UINT64>('C'));

  // The first call moved this pointer on to node C, so it has to be set back to the start of the
  // source.
  remaining = AsPath(source);
  ASSERT_EQ(LocateDevicePath(&kDevicePathGuid, &remaining, &found), EFI_SUCCESS);
  EXPECT_EQ(found, expected) << "by device path GUID as well";
}

// A path with no nodes before its end is a prefix of length zero, so it matches even though "X"
// does not, and nothing is cut from the source.
TEST_F(DevicePathTest, EndOnlyPathMatchesEverySourceWithTheWholeRemainder) {
  auto endOnly = PathOf("");
  auto other = PathOf("X");
  EFI_HANDLE root = DeviceWith(endOnly);
  DeviceWith(other);
  auto source = PathOf("AB");
  EFI_DEVICE_PATH_PROTOCOL* remaining = AsPath(source);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(LocateDevicePath(&kGuidA, &remaining, &found), EFI_SUCCESS);
  EXPECT_EQ(found, root);
  EXPECT_EQ(remaining, AsPath(source));
}

TEST_F(DevicePathTest, ExactMatchLeavesTheEndNodeAndOnlyTheFirstInstanceCounts) {
  auto ab = PathOf("AB");
  EFI_HANDLE handle = DeviceWith(ab);
  // "AB" then an end-of-instance node and a second instance "AB".
  auto source = PathOf("AB", END_INSTANCE_DEVICE_PATH_SUBTYPE);
  // Appended before AsPath is called, because the insert may move the vector's storage.
  auto second = PathOf("AB");
  source.insert(source.end(), second.begin(), second.end());
  EFI_DEVICE_PATH_PROTOCOL* remaining = AsPath(source);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(LocateDevicePath(&kGuidA, &remaining, &found), EFI_SUCCESS);
  EXPECT_EQ(found, handle);
  // Both nodes of the first instance are consumed, so the pointer rests on the separator. The
  // second "AB" is not walked.
  EXPECT_EQ(remaining->Type, END_DEVICE_PATH_TYPE);
  EXPECT_EQ(remaining->SubType, END_INSTANCE_DEVICE_PATH_SUBTYPE);
}

// A null handle output gives "not found" while nothing matches. It becomes an invalid parameter
// once a match exists, and the source pointer is then left where it was.
TEST_F(DevicePathTest, HandleOutputIsCheckedOnlyOnAMatch) {
  auto a = PathOf("A");
  DeviceWith(a);
  auto matching = PathOf("AB");
  auto foreign = PathOf("ZZ");
  EFI_DEVICE_PATH_PROTOCOL* remaining = AsPath(foreign);
  EXPECT_EQ(LocateDevicePath(&kGuidA, &remaining, nullptr), EFI_NOT_FOUND);
  remaining = AsPath(matching);
  EXPECT_EQ(LocateDevicePath(&kGuidA, &remaining, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(remaining, AsPath(matching));
}

TEST_F(DevicePathTest, RefusesMissingArgumentsAndMalformedSourcePaths) {
  auto a = PathOf("A");
  DeviceWith(a);
  EFI_HANDLE found = nullptr;
  // Two different cases: a null pointer to the path variable, and a valid variable that holds a
  // null path.
  EFI_DEVICE_PATH_PROTOCOL* none = nullptr;
  auto source = PathOf("A");
  EFI_DEVICE_PATH_PROTOCOL* path = AsPath(source);
  EXPECT_EQ(LocateDevicePath(nullptr, &path, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateDevicePath(&kGuidA, nullptr, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LocateDevicePath(&kGuidA, &none, &found), EFI_INVALID_PARAMETER);
  // A node claiming 2 bytes: the walk stops instead of stalling or reading on.
  std::vector<UINT8> shortNode = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 2, 0};
  path = AsPath(shortNode);
  EXPECT_EQ(LocateDevicePath(&kGuidA, &path, &found), EFI_INVALID_PARAMETER);
  // Well-formed again, so the failure now comes from the GUID, which no handle carries.
  path = AsPath(source);
  EXPECT_EQ(LocateDevicePath(&kNeverUsed, &path, &found), EFI_NOT_FOUND);
}

TEST_F(DevicePathTest, HandlesWithMalformedPathsAreSkipped) {
  auto broken = PathOf("A");
  broken[1] = 0x77;  // hardware sub-type beyond the known ones
  // This is the only handle with kGuidA. Skipping it leaves no candidate, and the answer is "not
  // found" rather than an error about the caller's valid source path.
  DeviceWith(broken);
  auto source = PathOf("A");
  EFI_DEVICE_PATH_PROTOCOL* remaining = AsPath(source);
  EFI_HANDLE found = nullptr;
  EXPECT_EQ(LocateDevicePath(&kGuidA, &remaining, &found), EFI_NOT_FOUND);
}

}  // namespace
