// A booted foundation with the HII stand-in started, and package lists made
// by the generator from inline sources.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Forms.h"
#include "PackageList.h"
#include "Strings.h"
#include "common/TestBoot.h"
#include "foundation/start/Globals.h"
#include "platform/hii/HiiServices.h"
#include "support/Library.h"
#include "uefi/Guids.h"

// The dump test spells this GUID out as text, so the two have to change together.
inline constexpr EFI_GUID kTestListGuid = {0x609c6cae, 0xc55e, 0x4dba, {0xba, 0xae, 0xff, 0xf0, 0x21, 0xea, 0xe1, 0x96}};
inline constexpr EFI_GUID kOtherListGuid = {0xb4048392, 0x194c, 0x475f, {0xbf, 0xb5, 0x09, 0xb4, 0xbe, 0x1f, 0x67, 0x0b}};

// Titles and prompts are string ids; 1 and 2 are defined by both kEnglish and kRussian.
inline constexpr const char* kTestForms = R"(
formset guid=c25f2b5f-9a82-4e3b-8af9-e627e7ab3673 title=1 help=2 {
  varstore guid=c101c711-14fa-4c94-84d0-0fdebcdd601f id=0x2992 size=4 name=TestSetup
  form id=1 title=1 {
    subtitle prompt=2
    label number=0x298e
    label number=0x298f
  }
})";

// Puts the forms package first and then one string package per source, in the order given. Tests
// compute offsets from that order. A null forms leaves the forms out, and an empty source list
// gives forms only.
inline std::vector<uint8_t> MakeList(const EFI_GUID& guid, const std::vector<std::string>& stringSources,
                                     const char* forms = kTestForms) {
  std::vector<std::vector<uint8_t>> packages;
  if (forms != nullptr) packages.push_back(hiipack::CompileForms(forms, "test.forms"));
  for (const auto& s : stringSources) {
    packages.push_back(hiipack::EncodeStringPackage(hiipack::ParseStringSource(s, "test.strings")));
  }
  return hiipack::BuildPackageList(guid, packages);
}

// Id 3 is left out on purpose so that lookups meet a gap; the largest id is 4, against 2 in
// kRussian.
inline const std::string kEnglish = "language en-US\n1 \"Media\"\n2 \"Help text\"\n4 \"Four\"\n";
inline const std::string kRussian = "language ru-RU\n1 \"Медиа\"\n2 \"Справка\"\n";

class HiiTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    // The base class has to boot the foundation before the services can be started on it.
    ASSERT_EQ(StartHiiServices(&ServicesHandle), EFI_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(CheckHiiDatabaseInvariants(), nullptr); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A refused list
  // therefore still returns to the caller, and tests that need the handle check it for null.
  EFI_HII_HANDLE Register(const std::vector<uint8_t>& list, EFI_HANDLE driver = nullptr) {
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(Db().NewPackageList(&Db(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), driver,
                                  &handle),
              EFI_SUCCESS);
    return handle;
  }
  // Asks for the size with no buffer, then fetches. A null handle exports all lists; an empty
  // database would fail the first expectation.
  std::vector<uint8_t> Export(EFI_HII_HANDLE handle) {
    UINTN size = 0;
    EXPECT_EQ(Db().ExportPackageLists(&Db(), handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(Db().ExportPackageLists(&Db(), handle, &size,
                                      reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(out.data())),
              EFI_SUCCESS);
    return out;
  }
  // Returns an empty string on any failure, so pass status to tell a missing id from an unknown
  // language.
  std::u16string Get(EFI_HII_HANDLE handle, const char* language, EFI_STRING_ID id, EFI_STATUS* status = nullptr) {
    UINTN size = 0;
    EFI_STATUS s = Str().GetString(&Str(), language, handle, id, nullptr, &size, nullptr);
    if (s == EFI_BUFFER_TOO_SMALL) {
      std::u16string text(size / 2, u'\0');
      s = Str().GetString(&Str(), language, handle, id, text.data(), &size, nullptr);
      // The size is in bytes and includes the NUL: "Four" takes 10, which makes 5 units, cut here
      // to 4.
      text.resize(size / 2 - 1);
      if (status) *status = s;
      return text;
    }
    if (status) *status = s;
    return u"";
  }
  EFI_HII_DATABASE_PROTOCOL& Db() { return HiiDatabaseInstance; }
  EFI_HII_STRING_PROTOCOL& Str() { return HiiStringInstance; }
  EFI_HII_CONFIG_ROUTING_PROTOCOL& Routing() { return HiiConfigRoutingInstance; }
  EFI_HANDLE ServicesHandle = nullptr;
};
