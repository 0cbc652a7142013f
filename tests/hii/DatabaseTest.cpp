// The HII database stores package lists as given, answers lookups by type,
// refuses malformed lists and keeps its records consistent.
#include <cstring>

#include "HiiTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the export path from each side: one handle, the null handle for all lists, a buffer one
// byte too small, and a handle already removed. Register and Export are fixture helpers that check
// the status of their own calls, so only the bytes are compared here.
TEST_F(HiiTest, ExportGivesBackTheRegisteredListByteForByte) {
  Bytes list = MakeList(kTestListGuid, {kEnglish, kRussian});
  // A made-up handle value is enough, because the test only compares it with what
  // GetPackageListHandle gives back.
  EFI_HANDLE driver = reinterpret_cast<EFI_HANDLE>(0x1234);
  EFI_HII_HANDLE handle = Register(list, driver);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Export(handle), list);

  // Starts as null, so a call that reported success without filling in the owner would fail the
  // comparison with driver.
  EFI_HANDLE owner = nullptr;
  EXPECT_EQ(Db().GetPackageListHandle(&Db(), handle, &owner), EFI_SUCCESS);
  EXPECT_EQ(owner, driver);

  // All lists at once: concatenated in registration order.
  Bytes second = MakeList(kOtherListGuid, {kEnglish}, nullptr);
  EFI_HII_HANDLE other = Register(second);
  Bytes both = list;
  both.insert(both.end(), second.begin(), second.end());
  // Each list keeps its own header and end package in the joined output; nothing is merged.
  // Swapping the two registrations would change the expected bytes.
  EXPECT_EQ(Export(nullptr), both);

  // A too-small buffer is left untouched and told the size.
  UINTN size = list.size() - 1;
  // The 0xAB fill makes even a partial write visible in the comparison below.
  Bytes small(size, 0xAB);
  EXPECT_EQ(Db().ExportPackageLists(&Db(), handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(small.data())),
            EFI_BUFFER_TOO_SMALL);
  // The size goes in as the buffer's capacity, list.size() - 1, and must come back as the full
  // length needed.
  EXPECT_EQ(size, list.size());
  EXPECT_EQ(small, Bytes(list.size() - 1, 0xAB));

  EXPECT_EQ(Db().RemovePackageList(&Db(), other), EFI_SUCCESS);
  EXPECT_EQ(Db().RemovePackageList(&Db(), other), EFI_NOT_FOUND);
  size = 0;
  // A dead handle must give EFI_NOT_FOUND even with size 0 and no buffer, where a live one would
  // answer EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(Db().ExportPackageLists(&Db(), other, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Export(nullptr), list);
}

// Both lists carry an English string package and only the first has forms, so a query for forms
// must return one handle and a query for strings both, in registration order.
TEST_F(HiiTest, ListPackageListsSelectsByPackageType) {
  EFI_HII_HANDLE withForms = Register(MakeList(kTestListGuid, {kEnglish}));
  EFI_HII_HANDLE stringsOnly = Register(MakeList(kOtherListGuid, {kEnglish}, nullptr));
  struct Case {
    UINT8 Type;
    std::vector<EFI_HII_HANDLE> Expected;
  } cases[] = {
      {EFI_HII_PACKAGE_TYPE_ALL, {withForms, stringsOnly}},
      {EFI_HII_PACKAGE_FORMS, {withForms}},
      {EFI_HII_PACKAGE_STRINGS, {withForms, stringsOnly}},
      {EFI_HII_PACKAGE_FONTS, {}},
  };
  for (const auto& c : cases) {
    UINTN length = 0;
    EFI_STATUS status = Db().ListPackageLists(&Db(), c.Type, nullptr, &length, nullptr);
    // A type that no list holds is reported as EFI_NOT_FOUND, not as success with length 0, so
    // there is no second call to make.
    if (c.Expected.empty()) {
      EXPECT_EQ(status, EFI_NOT_FOUND) << int(c.Type);
      continue;
    }
    ASSERT_EQ(status, EFI_BUFFER_TOO_SMALL) << int(c.Type);
    // The length counts bytes, not handles: with 8-byte handles, two matches give 16.
    ASSERT_EQ(length, c.Expected.size() * sizeof(EFI_HII_HANDLE));
    std::vector<EFI_HII_HANDLE> handles(c.Expected.size());
    EXPECT_EQ(Db().ListPackageLists(&Db(), c.Type, nullptr, &length, handles.data()), EFI_SUCCESS);
    EXPECT_EQ(handles, c.Expected) << int(c.Type);
  }
  UINTN length = 0;
  // The third argument is the package GUID. Asking for GUID packages without naming one is an
  // invalid request rather than an empty result.
  EXPECT_EQ(Db().ListPackageLists(&Db(), EFI_HII_PACKAGE_TYPE_GUID, nullptr, &length, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiTest, MalformedListsAreRefusedAndNothingIsStored) {
  const Bytes good = MakeList(kTestListGuid, {kEnglish});
  // The list header is a 16-byte GUID followed by a 4-byte length, so the first package starts at
  // 20. MakeList puts the forms package first, and both offsets rely on that.
  const size_t forms = 20;                                    // first package: the forms package
  const size_t strings = forms + HiiPackageLength(&good[forms]);  // then the string package
  // Each Break damages one field. Byte 16 is the low byte of the list length; f + 5 is the length
  // byte of the first opcode, where 0x80 leaves only the scope bit and a length of 0; the last
  // byte of the string package is its end block; the last byte of the list is the type of the end
  // package; s + 8 is the low byte of the offset to the string blocks, and 0xFF moves it to 255,
  // beyond this short package.
  struct Case {
    const char* What;
    void (*Break)(Bytes&, size_t forms, size_t strings);
  } cases[] = {
      {"list length beyond the data", [](Bytes& b, size_t, size_t) { b[16] += 8; }},
      {"package of length 0", [](Bytes& b, size_t f, size_t) { SetHiiPackageHeader(&b[f], 0, EFI_HII_PACKAGE_FORMS); }},
      {"package longer than the list",
       [](Bytes& b, size_t f, size_t) { SetHiiPackageHeader(&b[f], 0x10000, EFI_HII_PACKAGE_FORMS); }},
      {"opcode of length 0", [](Bytes& b, size_t f, size_t) { b[f + 5] = 0x80; }},
      {"string block of unknown type",
       [](Bytes& b, size_t, size_t s) { b[s + HiiPackageLength(&b[s]) - 1] = 0x99; }},
      {"no end package", [](Bytes& b, size_t, size_t) { b[b.size() - 1] = EFI_HII_PACKAGE_STRINGS; }},
      {"string header beyond the package", [](Bytes& b, size_t, size_t s) { b[s + 8] = 0xFF; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the damage from adding up, so a refusal can be put down to
    // one fault.
    Bytes bad = good;
    c.Break(bad, forms, strings);
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(Db().NewPackageList(&Db(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(bad.data()), nullptr,
                                  &handle),
              EFI_INVALID_PARAMETER)
        << c.What;
    EXPECT_EQ(CheckHiiDatabaseInvariants(), nullptr) << c.What;
  }
  UINTN length = 0;
  // With every case refused, even the query for all types must find nothing.
  EXPECT_EQ(Db().ListPackageLists(&Db(), EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, nullptr), EFI_NOT_FOUND);
  // The same GUID twice is one list too many.
  Register(good);
  EFI_HII_HANDLE twice = nullptr;
  EXPECT_EQ(Db().NewPackageList(&Db(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(good.data()), nullptr,
                                &twice),
            EFI_INVALID_PARAMETER);
}

struct Notified {
  UINT8 Type;
  EFI_HII_DATABASE_NOTIFY_TYPE Kind;
};
// The notify callback has no context argument, so the log is reached through this pointer. It has
// to be set before the first change that notifies, and it points at a local of the test.
std::vector<Notified>* NotifyLog;
EFI_STATUS EFIAPI RecordNotify(UINT8 type, const EFI_GUID*, const EFI_HII_PACKAGE_HEADER*, EFI_HII_HANDLE,
                               EFI_HII_DATABASE_NOTIFY_TYPE kind) {
  NotifyLog->push_back({type, kind});
  return EFI_SUCCESS;
}

TEST_F(HiiTest, UpdateReplacesPackagesOfTheSameTypeAndNotifies) {
  std::vector<Notified> log;
  NotifyLog = &log;
  EFI_HANDLE notify = nullptr;
  // The filter is the forms type, so string packages leave no record: registering a list with
  // forms and strings logs one entry, not two.
  ASSERT_EQ(Db().RegisterPackageNotify(&Db(), EFI_HII_PACKAGE_FORMS, nullptr, RecordNotify,
                                       EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_ADD_PACK |
                                           EFI_HII_DATABASE_NOTIFY_REMOVE_PACK,
                                       &notify),
            EFI_SUCCESS);
  EFI_HII_HANDLE handle = Register(MakeList(kTestListGuid, {kEnglish}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Kind, EFI_HII_DATABASE_NOTIFY_NEW_PACK);

  // New forms only: the strings of the stored list stay.
  const char* newForms = R"(formset guid=c25f2b5f-9a82-4e3b-8af9-e627e7ab3673 title=1 {
  form id=1 title=1 {
    subtitle prompt=4
  }
})";
  Bytes update = MakeList(kTestListGuid, {}, newForms);
  ASSERT_EQ(Db().UpdatePackageList(&Db(), handle, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(update.data())),
            EFI_SUCCESS);
  // One entry from the registration plus two from the update: the old forms package goes first,
  // then the new one arrives.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].Kind, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  EXPECT_EQ(log[2].Kind, EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  Bytes stored = Export(handle);
  Bytes expected = MakeList(kTestListGuid, {kEnglish}, nullptr);
  // Expected: header, the kept string package, then the new forms package.
  Bytes forms = hiipack::CompileForms(newForms, "u.forms");
  // The last 4 bytes are the end package, so the forms go just before it. They now follow the
  // strings, although the list was registered with forms first.
  expected.insert(expected.end() - 4, forms.begin(), forms.end());
  UINT32 length = static_cast<UINT32>(expected.size());
  // The insertion made the list longer, so the length field at offset 16 must be rewritten before
  // the bytes can match.
  std::memcpy(&expected[16], &length, 4);
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(Get(handle, "en-US", 4), u"Four");

  EXPECT_EQ(Db().UnregisterPackageNotify(&Db(), notify), EFI_SUCCESS);
  EXPECT_EQ(Db().RemovePackageList(&Db(), handle), EFI_SUCCESS);
  // Removing the list takes its forms package away too; the count stays at 3 only because the
  // callback was unregistered first.
  EXPECT_EQ(log.size(), 3u);
  NotifyLog = nullptr;
}

TEST_F(HiiTest, DumpNamesEveryListAndPackage) {
  Register(MakeList(kTestListGuid, {kEnglish, kRussian}));
  std::string text;
  // The lambda captures nothing, so it converts to a plain callback; the output string travels
  // through the context pointer.
  DumpHiiDatabase([](const CHAR8* line, VOID* ctx) { *static_cast<std::string*>(ctx) += std::string(line) + "\n"; },
                  &text);
  EXPECT_NE(text.find("609C6CAE-C55E-4DBA-BAAE-FFF021EAE196"), std::string::npos) << text;
  // The figure is the highest id, not the number of texts: the English source defines 1, 2 and 4
  // and still counts 4 ids.
  EXPECT_NE(text.find("strings en-US: 4 ids"), std::string::npos) << text;
  EXPECT_NE(text.find("strings ru-RU: 2 ids"), std::string::npos) << text;
  EXPECT_NE(text.find("package type 0x02"), std::string::npos) << text;
}

}  // namespace
