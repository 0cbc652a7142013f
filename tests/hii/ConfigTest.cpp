// Configuration strings both ways, their malformed forms, and routing to
// the configuration-access instance a PATH names.
#include <cstring>

#include "HiiTestSupport.h"
#include "uefi/protocol/HiiConfigAccess.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Header of a varstore named "Ab" with GUID bytes 00..0f and a one-node
// (end only) device path.
const std::u16string kHeader =
    u"GUID=000102030405060708090a0b0c0d0e0f&NAME=00410062&PATH=7fff0400";

std::u16string BlockToConfig(EFI_HII_CONFIG_ROUTING_PROTOCOL& r, const std::u16string& request, const Bytes& block,
                             EFI_STATUS* status, size_t* progress) {
  EFI_STRING config = nullptr;
  EFI_STRING stop = nullptr;
  *status = r.BlockToConfig(&r, const_cast<CHAR16*>(request.c_str()), block.data(), block.size(), &config, &stop);
  *progress = stop ? static_cast<size_t>(stop - request.c_str()) : SIZE_MAX;
  std::u16string out = config ? std::u16string(config) : u"";
  if (config) LibBootServices->FreePool(config);
  return out;
}

TEST_F(HiiTest, BlockToConfigWritesEachFieldLastByteFirst) {
  Bytes block = {0x11, 0x22, 0x33, 0x44, 0xA5, 0xB6};
  struct Case {
    std::u16string Request;
    std::u16string Config;
  } cases[] = {
      {kHeader + u"&OFFSET=0&WIDTH=4", kHeader + u"&OFFSET=0&WIDTH=4&VALUE=44332211"},
      {kHeader + u"&OFFSET=4&WIDTH=2&OFFSET=1&WIDTH=1",
       kHeader + u"&OFFSET=4&WIDTH=2&VALUE=b6a5&OFFSET=1&WIDTH=1&VALUE=22"},
      // Browser-style requests carry no header; WIDTH may have leading zeros.
      {u"OFFSET=0&WIDTH=0000000000000006", u"OFFSET=0&WIDTH=0000000000000006&VALUE=b6a544332211"},
      {u"OFFSET=5&WIDTH=1&OFFSET=0&WIDTH=1", u"OFFSET=5&WIDTH=1&VALUE=b6&OFFSET=0&WIDTH=1&VALUE=11"},
  };
  for (const auto& c : cases) {
    EFI_STATUS status;
    size_t progress;
    std::u16string config = BlockToConfig(Routing(), c.Request, block, &status, &progress);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(config, c.Config);
    EXPECT_EQ(progress, c.Request.size());  // at the terminating NUL
  }
}

TEST_F(HiiTest, BlockToConfigReportsWhereARequestGoesWrong) {
  Bytes block(8, 0);
  struct Case {
    std::u16string Request;
    EFI_STATUS Status;
    size_t Progress;
  } cases[] = {
      {u"OFFSET=8&WIDTH=1", EFI_DEVICE_ERROR, 0},  // beyond the block
      {u"OFFSET=0&WIDTH=1&OFFSET=6&WIDTH=3", EFI_DEVICE_ERROR, 17},
      {u"OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, 16},
      {u"OFFSET=x&WIDTH=1", EFI_INVALID_PARAMETER, 7},
      {u"OFFSET=0&LENGTH=1", EFI_INVALID_PARAMETER, 8},
      {u"OFFSET=0&WIDTH=1&", EFI_INVALID_PARAMETER, 17},
      {u"WIDTH=1", EFI_INVALID_PARAMETER, 0},
      {u"GUID=0001&NAME=00&PATH=7fff0400&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 9},
      {u"GUID=000102030405060708090a0b0c0d0e0f&NAME=00410&PATH=7fff0400&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER,
       48},  // a name of 5 digits
      {u"GUID=000102030405060708090a0b0c0d0e0f&NAME=0041&PATH=7ff&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 56},
  };
  for (const auto& c : cases) {
    EFI_STATUS status;
    size_t progress;
    std::u16string config = BlockToConfig(Routing(), c.Request, block, &status, &progress);
    std::string narrow(c.Request.begin(), c.Request.end());
    EXPECT_EQ(status, c.Status) << narrow;
    EXPECT_EQ(progress, c.Progress) << narrow;
    EXPECT_EQ(config, u"") << narrow;
  }
}

TEST_F(HiiTest, ConfigToBlockRoundTripsAndChecksBeforeWriting) {
  Bytes original = {1, 2, 3, 4, 5, 6, 7, 8};
  EFI_STATUS status;
  size_t progress;
  std::u16string config = BlockToConfig(Routing(), kHeader + u"&OFFSET=1&WIDTH=3&OFFSET=6&WIDTH=2", original,
                                        &status, &progress);
  ASSERT_EQ(status, EFI_SUCCESS);
  Bytes block(8, 0);
  UINTN size = block.size();
  EFI_STRING stop = nullptr;
  ASSERT_EQ(Routing().ConfigToBlock(&Routing(), config.data(), block.data(), &size, &stop), EFI_SUCCESS);
  EXPECT_EQ(block, (Bytes{0, 2, 3, 4, 0, 0, 7, 8}));
  EXPECT_EQ(size, 7u);  // the largest index written
  EXPECT_EQ(*stop, 0);

  // A short VALUE is a number with its leading zeros left out.
  std::u16string shortValue = u"OFFSET=0&WIDTH=2&VALUE=5";
  ASSERT_EQ(Routing().ConfigToBlock(&Routing(), shortValue.data(), block.data(), &size, &stop), EFI_SUCCESS);
  EXPECT_EQ(block[0], 5);
  EXPECT_EQ(block[1], 0);

  // Too small a block: told the size, nothing written. No block: the same
  // size with EFI_INVALID_PARAMETER (callers allocate and retry).
  Bytes small(4, 0xEE);
  size = small.size();
  EXPECT_EQ(Routing().ConfigToBlock(&Routing(), config.data(), small.data(), &size, &stop), EFI_DEVICE_ERROR);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(small, Bytes(4, 0xEE));
  size = 0;
  EXPECT_EQ(Routing().ConfigToBlock(&Routing(), config.data(), nullptr, &size, &stop), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 8u);

  // A malformed element late in the string leaves the block untouched.
  struct Case {
    std::u16string Response;
    size_t Progress;
  } cases[] = {
      {u"OFFSET=0&WIDTH=1&VALUE=aa&OFFSET=1&WIDTH=1", 42},             // VALUE missing
      {u"OFFSET=0&WIDTH=1&VALUE=aa&OFFSET=1&WIDTH=1&VALUE=123", 52},   // longer than the width
      {u"OFFSET=0&WIDTH=1&VALUE=zz", 23},
      {u"OFFSET=ffffffffffffffff&WIDTH=2&VALUE=00", 0},                // wraps around
  };
  for (const auto& c : cases) {
    Bytes untouched(8, 0x5A);
    size = untouched.size();
    std::u16string r = c.Response;
    EXPECT_EQ(Routing().ConfigToBlock(&Routing(), r.data(), untouched.data(), &size, &stop), EFI_INVALID_PARAMETER)
        << std::string(r.begin(), r.end());
    EXPECT_EQ(static_cast<size_t>(stop - r.data()), c.Progress) << std::string(r.begin(), r.end());
    EXPECT_EQ(untouched, Bytes(8, 0x5A));
  }
}

// A driver's configuration access: answers with its header and remembers
// what it was asked.
struct FakeAccess {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Protocol;
  std::u16string LastRequest;
  std::u16string LastRoute;
};
FakeAccess* Fake;

EFI_STATUS EFIAPI FakeExtract(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const EFI_STRING request, EFI_STRING* progress,
                              EFI_STRING* results) {
  Fake->LastRequest = request ? request : u"(null)";
  std::u16string answer = std::u16string(request ? request : u"") + u"&VALUE=07";
  VOID* copy = nullptr;
  LibBootServices->AllocatePool(EfiBootServicesData, (answer.size() + 1) * 2, &copy);
  std::memcpy(copy, answer.c_str(), (answer.size() + 1) * 2);
  *results = static_cast<EFI_STRING>(copy);
  *progress = request + (request ? std::char_traits<char16_t>::length(request) : 0);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeRoute(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const EFI_STRING configuration,
                            EFI_STRING* progress) {
  Fake->LastRoute = configuration;
  // Refuses anything with a WIDTH other than 1, pointing at it.
  const CHAR16* wide = std::u16string_view(configuration).find(u"WIDTH=2") != std::u16string_view::npos
                           ? configuration + std::u16string_view(configuration).find(u"WIDTH=2")
                           : nullptr;
  if (wide) {
    *progress = const_cast<EFI_STRING>(wide);
    return EFI_INVALID_PARAMETER;
  }
  *progress = configuration + std::char_traits<char16_t>::length(configuration);
  return EFI_SUCCESS;
}

TEST_F(HiiTest, RoutingFindsTheHandleWhosePathTheRequestNames) {
  FakeAccess fake{{FakeExtract, FakeRoute, nullptr}, {}, {}};
  Fake = &fake;
  // Vendor node + end: 20 + 4 bytes.
  struct {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } path = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}}, kTestListGuid},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  EFI_HANDLE handle = nullptr;
  EFI_GUID dp = EFI_DEVICE_PATH_PROTOCOL_GUID;
  EFI_GUID access = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
  ASSERT_EQ(LibBootServices->InstallMultipleProtocolInterfaces(&handle, &dp, &path, &access, &fake.Protocol, nullptr),
            EFI_SUCCESS);
  std::u16string pathHex;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&path);
  for (size_t i = 0; i < sizeof path; ++i) {
    const char16_t digits[] = u"0123456789abcdef";
    pathHex += digits[bytes[i] >> 4];
    pathHex += digits[bytes[i] & 15];
  }
  std::u16string header = u"GUID=000102030405060708090a0b0c0d0e0f&NAME=0041&PATH=" + pathHex;
  std::u16string two = header + u"&OFFSET=0&WIDTH=1&" + header + u"&OFFSET=1&WIDTH=1";
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  ASSERT_EQ(Routing().ExtractConfig(&Routing(), two.data(), &progress, &results), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(results),
            header + u"&OFFSET=0&WIDTH=1&VALUE=07&" + header + u"&OFFSET=1&WIDTH=1&VALUE=07");
  EXPECT_EQ(fake.LastRequest, header + u"&OFFSET=1&WIDTH=1");
  LibBootServices->FreePool(results);

  // A PATH no handle carries: not found, progress at that section.
  std::u16string stranger = header + u"&OFFSET=0&WIDTH=1&GUID=000102030405060708090a0b0c0d0e0f&NAME=0041&PATH=7fff0400";
  EXPECT_EQ(Routing().ExtractConfig(&Routing(), stranger.data(), &progress, &results), EFI_NOT_FOUND);
  EXPECT_EQ(static_cast<size_t>(progress - stranger.data()), header.size() + 18);

  // A PATH that is no device path at all: refused where it starts.
  std::u16string broken = u"GUID=000102030405060708090a0b0c0d0e0f&NAME=0041&PATH=7fff04&OFFSET=0&WIDTH=1";
  EXPECT_EQ(Routing().ExtractConfig(&Routing(), broken.data(), &progress, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(static_cast<size_t>(progress - broken.data()), 53u);

  // BlockToConfig and ConfigToBlock read the header as text only: a
  // placeholder path is fine there.
  std::u16string placeholder = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00&OFFSET=0&WIDTH=1&VALUE=7f";
  UINT8 byte = 0;
  UINTN size = 1;
  EXPECT_EQ(Routing().ConfigToBlock(&Routing(), placeholder.data(), &byte, &size, &progress), EFI_SUCCESS);
  EXPECT_EQ(byte, 0x7f);

  // RouteConfig hands each section over; the driver's progress maps back.
  std::u16string route = header + u"&OFFSET=0&WIDTH=1&VALUE=01&" + header + u"&OFFSET=1&WIDTH=2&VALUE=0102";
  EXPECT_EQ(Routing().RouteConfig(&Routing(), route.data(), &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(static_cast<size_t>(progress - route.data()), route.find(u"WIDTH=2"));
  EXPECT_EQ(fake.LastRoute, header + u"&OFFSET=1&WIDTH=2&VALUE=0102");

  // ExportConfig asks every configuration-access handle for everything.
  ASSERT_EQ(Routing().ExportConfig(&Routing(), &results), EFI_SUCCESS);
  EXPECT_EQ(fake.LastRequest, u"(null)");
  LibBootServices->FreePool(results);
  Fake = nullptr;
}

}  // namespace
