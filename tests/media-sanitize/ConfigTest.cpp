// ExtractConfig and RouteConfig: the request grammar, the variable behind
// the varstore, and what malformed requests get.
#include <cstring>

#include "SanitizeFixture.h"
#include "drivers/media-sanitize/ConfigString.h"
#include "drivers/media-sanitize/Globals.h"
#include "foundation/memory/Memory.h"
#include "support/DevicePathLib.h"
#include "uefi/Variable.h"

using namespace sanitize;

namespace {

// The header comes back as a pool string owned by the caller, so it is copied into a host string
// and then freed.
std::u16string Header(const EFI_GUID& guid, const std::u16string& name, const EFI_DEVICE_PATH_PROTOCOL* path) {
  CHAR16* header = BuildRequestHeader(guid, name.c_str(), path);
  std::u16string text(header);
  FreePool(header);
  return text;
}

}  // namespace

class ConfigTest : public SanitizeTest {
 protected:
  void SetUp() override {
    SanitizeTest::SetUp();
    Storage.AddDevice("Disk", nullptr);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    // Taken after StartDriver because it needs the driver handle and the device path on it.
    OurHeader = Header(kVarstoreGuid, kVarstoreName, GetDevicePath(Driver.DriverHandle));
  }
  // Calls ExtractConfig with a pool copy of the request, or with null when there is none, and
  // releases both strings afterwards. The result is handed over on success alone, so after a
  // failure the caller's string keeps its old content.
  EFI_STATUS Extract(const std::u16string* request, std::u16string* results, size_t* progress) {
    CHAR16* req = request ? PoolString(*request) : nullptr;
    EFI_STRING at = nullptr;
    EFI_STRING out = nullptr;
    EFI_STATUS status = ConfigAccess()->ExtractConfig(ConfigAccess(), req, &at, &out);
    // Progress is turned into a character offset while the request still exists. An offset of 0
    // can mean the start of the string, a progress pointer left null or a call without a request.
    if (progress) *progress = req && at ? static_cast<size_t>(at - req) : 0;
    if (!EFI_ERROR(status) && out) {
      *results = out;
      FreePool(out);
    }
    if (req) FreePool(req);
    return status;
  }
  // Works like Extract for RouteConfig, which has no result string. The offset is again computed
  // before the text is freed.
  EFI_STATUS Route(const std::u16string& configuration, size_t* progress = nullptr) {
    CHAR16* text = PoolString(configuration);
    EFI_STRING at = nullptr;
    EFI_STATUS status = ConfigAccess()->RouteConfig(ConfigAccess(), text, &at);
    if (progress) *progress = static_cast<size_t>(at - text);
    FreePool(text);
    return status;
  }
  std::u16string OurHeader;
};

TEST_F(ConfigTest, RequestHeaderIsLowerCaseHexOfGuidNameAndPath) {
  std::u16string h = OurHeader;
  // The positions used throughout these tests follow from this layout: "GUID=" takes 5 characters
  // and its 32 digits end at 37, where the & stands. The name digits begin at 43, and 13
  // characters of four digits each end at 95, where "&PATH=" follows.
  ASSERT_EQ(h.rfind(u"GUID=11c701c1fa14944c84d00fdebcdd601f&NAME=", 0), 0u) << Narrow(h.c_str());
  EXPECT_EQ(h.substr(43, 52), u"00530061006e006900740069007a006500530065007400750070");
  size_t path = h.find(u"&PATH=") + 6;
  for (const std::u16string& digits : {h.substr(5, 32), h.substr(43, 52), h.substr(path)}) {
    EXPECT_EQ(digits.find_first_not_of(u"0123456789abcdef"), std::u16string::npos) << Narrow(digits.c_str());
  }
  EXPECT_EQ(h.substr(h.size() - 8), u"7fff0400");  // the path's end node
}

TEST_F(ConfigTest, HeaderOnlyRequestReturnsTheWholeRecord) {
  TriggerPageBuild();
  std::u16string results;
  size_t progress = 0;
  ASSERT_EQ(Extract(&OurHeader, &results, &progress), EFI_SUCCESS);
  EXPECT_EQ(progress, OurHeader.size());
  // The width c1 is 193, the size of the whole record, so a request without elements is answered
  // as if it had asked for all of it.
  EXPECT_EQ(results.rfind(OurHeader + u"&OFFSET=0&WIDTH=c1&VALUE=", 0), 0u) << Narrow(results.c_str());
  std::vector<ConfigElement> elements;
  size_t error = 0;
  // The extra 1 skips the & between the header and the first element.
  ASSERT_TRUE(ParseConfigElements(results.substr(OurHeader.size() + 1), &elements, &error));
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].Value, StoredSetup());
}

TEST_F(ConfigTest, RequestWithElementsIsPassedOn) {
  TriggerPageBuild();
  std::u16string request = OurHeader + u"&OFFSET=1&WIDTH=2";
  std::u16string results;
  ASSERT_EQ(Extract(&request, &results, nullptr), EFI_SUCCESS);
  // Offset 1 with width 2 covers bytes 1 and 2. The value is written as one number with its low
  // byte last, so "0002" means that byte 1 is 2 and byte 2 is 0.
  EXPECT_EQ(results, OurHeader + u"&OFFSET=1&WIDTH=2&VALUE=0002");  // slot 1 empty, slot 0 Clear
}

TEST_F(ConfigTest, MalformedAndForeignRequests) {
  TriggerPageBuild();
  std::u16string otherGuid = Header({1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, kVarstoreName, GetDevicePath(Driver.DriverHandle));
  std::u16string otherName = Header(kVarstoreGuid, u"SanitizeSetuq", GetDevicePath(Driver.DriverHandle));
  struct Case {
    const char* What;
    std::u16string Request;
    EFI_STATUS Status;
    size_t Progress;
  };
  // Progress tells where parsing stopped. A header that is well formed but belongs to someone else
  // gives 0, while a syntax error gives its position: "GUID=" and 15 digits stop at 20, three name
  // digits after 43 stop at 46, and an unknown element stops at the & behind the header.
  const Case cases[] = {
      {"another GUID", otherGuid, EFI_NOT_FOUND, 0},
      {"another name", otherName, EFI_NOT_FOUND, 0},
      {"no GUID element", u"NAME=" + OurHeader.substr(5), EFI_INVALID_PARAMETER, 0},
      {"short GUID", OurHeader.substr(0, 20) + u"&" + OurHeader.substr(38), EFI_INVALID_PARAMETER, 20},
      {"no & at 37", OurHeader.substr(0, 37) + u"X" + OurHeader.substr(38), EFI_INVALID_PARAMETER, 37},
      {"odd name digits", OurHeader.substr(0, 43) + u"005" + OurHeader.substr(95), EFI_INVALID_PARAMETER, 46},
      {"no PATH", OurHeader.substr(0, 95), EFI_INVALID_PARAMETER, 95},
      {"unknown element", OurHeader + u"&WIDTH=1", EFI_INVALID_PARAMETER, OurHeader.size()},
  };
  for (const Case& c : cases) {
    std::u16string results;
    size_t progress = 99999;
    EXPECT_EQ(Extract(&c.Request, &results, &progress), c.Status) << c.What;
    EXPECT_EQ(progress, c.Progress) << c.What;
  }
  // A name longer than 80 characters is refused where it passes the limit.
  std::u16string longName = OurHeader.substr(0, 43) + std::u16string(324, u'0') + u"&PATH=00";
  std::u16string results;
  size_t progress = 0;
  // The name has 324 digits, which is 81 characters. The limit of 80 is used up after 320 digits,
  // so parsing stops at 43 + 320 = 363 and not at the end of the name.
  EXPECT_EQ(Extract(&longName, &results, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, 43u + 320u);
}

TEST_F(ConfigTest, ExtractWithoutRequestListsEveryVarstoreOfTheFormset) {
  TriggerPageBuild();
  std::u16string results;
  ASSERT_EQ(Extract(nullptr, &results, nullptr), EFI_SUCCESS);
  // Without a request the width is written with 16 upper-case digits, unlike the short "c1" of the
  // header-only answer. A comparison of the two texts would fail although the value is the same.
  EXPECT_EQ(results.rfind(OurHeader + u"&OFFSET=0&WIDTH=00000000000000C1&VALUE=", 0), 0u) << Narrow(results.c_str());
  // Without the variable nothing can be produced.
  Vars.Variables.clear();
  EXPECT_EQ(Extract(nullptr, &results, nullptr), EFI_NOT_FOUND);
  std::u16string request = OurHeader;
  size_t progress = 1;
  EXPECT_EQ(Extract(&request, &results, &progress), EFI_NOT_FOUND);
  // The header is valid here, but as no data can be produced nothing of it counts as processed.
  EXPECT_EQ(progress, 0u);
}

TEST_F(ConfigTest, RouteCreatesTheVariableWhenAbsentAndUpdatesItOtherwise) {
  // No page has been built in this test, so the variable does not exist yet and the first Route
  // has to create it.
  ASSERT_TRUE(StoredSetup().empty());
  // The last two digits stand for the first byte, so the 384 zeros followed by "01" set byte 0 to
  // 1 and leave the other 192 bytes at 0.
  ASSERT_EQ(Route(OurHeader + u"&OFFSET=0&WIDTH=c1&VALUE=" + std::u16string(2 * 193 - 2, u'0') + u"01"), EFI_SUCCESS);
  auto* variable = Vars.Get(kVarstoreGuid, kVarstoreName);
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(variable->Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  ASSERT_EQ(variable->Data.size(), 193u);
  EXPECT_EQ(variable->Data[0], 1);

  // Changed directly in the store, so that keeping the old attributes can be told from writing the
  // default ones again.
  variable->Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // Offsets are hexadecimal: 21 is byte 33. Byte 0 must still be 1 afterwards, which shows that
  // the driver reads the variable, changes the one byte and writes the whole back.
  ASSERT_EQ(Route(OurHeader + u"&OFFSET=21&WIDTH=1&VALUE=05"), EFI_SUCCESS);
  variable = Vars.Get(kVarstoreGuid, kVarstoreName);
  EXPECT_EQ(variable->Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS) << "the attributes read are kept";
  EXPECT_EQ(variable->Data[0x21], 5);
  EXPECT_EQ(variable->Data[0], 1);
}

TEST_F(ConfigTest, RouteRefusals) {
  EFI_STRING at = nullptr;
  EXPECT_EQ(ConfigAccess()->RouteConfig(ConfigAccess(), nullptr, &at), EFI_INVALID_PARAMETER);
  CHAR16* text = PoolString(OurHeader);
  EXPECT_EQ(ConfigAccess()->RouteConfig(ConfigAccess(), text, nullptr), EFI_INVALID_PARAMETER);
  FreePool(text);
  // Replaces the path by a single vendor hardware node: type 01, subtype 04, length 0x14, so 4
  // header bytes and a 16-byte GUID, followed by the end node. The path is well formed but is not
  // the driver's, hence not found instead of invalid.
  std::u16string unknownPath = OurHeader.substr(0, OurHeader.find(u"PATH=") + 5) + u"01041400" +
                               std::u16string(32, u'e') + u"7fff0400&OFFSET=0&WIDTH=1&VALUE=01";
  EXPECT_EQ(Route(unknownPath), EFI_NOT_FOUND);
  std::u16string other = Header(kVarstoreGuid, u"Other", GetDevicePath(Driver.DriverHandle));
  EXPECT_EQ(Route(other + u"&OFFSET=0&WIDTH=1&VALUE=01"), EFI_NOT_FOUND);
  // Elements without a routing header in front are a syntax error.
  EXPECT_EQ(Route(u"OFFSET=0&WIDTH=1&VALUE=01"), EFI_INVALID_PARAMETER);
  // The forced status stays in effect for every later write, so these cases come last. A security
  // violation reaches the caller as access denied, while write protected is passed through
  // unchanged.
  Vars.SetStatus = EFI_SECURITY_VIOLATION;
  EXPECT_EQ(Route(OurHeader + u"&OFFSET=0&WIDTH=1&VALUE=01"), EFI_ACCESS_DENIED);
  Vars.SetStatus = EFI_WRITE_PROTECTED;
  EXPECT_EQ(Route(OurHeader + u"&OFFSET=0&WIDTH=1&VALUE=01"), EFI_WRITE_PROTECTED);
}
