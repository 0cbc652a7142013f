// Strings per language: lookup, sizes, new ids shared by all languages,
// replacement, and the language lists.
#include "HiiTestSupport.h"

namespace {

TEST_F(HiiTest, GetStringFindsTextPerLanguage) {
  EFI_HII_HANDLE handle = Register(MakeList(kTestListGuid, {kEnglish, kRussian}));
  struct Case {
    const char* Language;
    EFI_STRING_ID Id;
    EFI_STATUS Status;
    std::u16string Text;
  } cases[] = {
      {"en-US", 1, EFI_SUCCESS, u"Media"},
      {"en-us", 2, EFI_SUCCESS, u"Help text"},  // language codes compare without case
      {"ru-RU", 1, EFI_SUCCESS, u"Медиа"},
      {"en-US", 4, EFI_SUCCESS, u"Four"},
      {"en-US", 3, EFI_NOT_FOUND, u""},  // skipped id
      {"en-US", 5, EFI_NOT_FOUND, u""},
      {"ru-RU", 4, EFI_NOT_FOUND, u""},
      {"de-DE", 1, EFI_INVALID_LANGUAGE, u""},
      {"en", 1, EFI_INVALID_LANGUAGE, u""},  // exact codes only; best-match is the caller's
  };
  for (const auto& c : cases) {
    EFI_STATUS status;
    std::u16string text = Get(handle, c.Language, c.Id, &status);
    EXPECT_EQ(status, c.Status) << c.Language << " " << c.Id;
    EXPECT_EQ(text, c.Text) << c.Language << " " << c.Id;
  }
  // The size asked for counts the NUL, in bytes.
  UINTN size = 0;
  EXPECT_EQ(Str().GetString(&Str(), "en-US", handle, 1, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  size = 0;
  EXPECT_EQ(Str().GetString(&Str(), "en-US", nullptr, 1, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiTest, NewStringTakesTheSameIdInEveryLanguage) {
  EFI_HII_HANDLE handle = Register(MakeList(kTestListGuid, {kEnglish, kRussian}));
  EFI_STRING_ID id = 0;
  ASSERT_EQ(Str().NewString(&Str(), handle, &id, "en-US", nullptr, u"Disk 0", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 5);  // one past the largest id of any language
  EXPECT_EQ(Get(handle, "en-US", 5), u"Disk 0");
  EFI_STATUS status;
  Get(handle, "ru-RU", 5, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);  // reserved there, not defined
  // Setting the reserved id in the other language fills it in.
  EXPECT_EQ(Str().SetString(&Str(), handle, 5, "ru-RU", u"Диск 0", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(handle, "ru-RU", 5), u"Диск 0");
  // The next new string goes past both.
  ASSERT_EQ(Str().NewString(&Str(), handle, &id, "ru-RU", nullptr, u"Ещё", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 6);
  // Earlier strings are unchanged by the rebuilds.
  EXPECT_EQ(Get(handle, "en-US", 4), u"Four");
  EXPECT_EQ(Get(handle, "ru-RU", 2), u"Справка");
  // A language without a package gets one.
  ASSERT_EQ(Str().NewString(&Str(), handle, &id, "de-DE", nullptr, u"Platte", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(Get(handle, "de-DE", 7), u"Platte");
  EXPECT_EQ(CheckHiiDatabaseInvariants(), nullptr);
}

TEST_F(HiiTest, SetStringReplacesOnlyExistingIds) {
  EFI_HII_HANDLE handle = Register(MakeList(kTestListGuid, {kEnglish}));
  EXPECT_EQ(Str().SetString(&Str(), handle, 1, "en-US", u"A much longer replacement text", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(handle, "en-US", 1), u"A much longer replacement text");
  EXPECT_EQ(Get(handle, "en-US", 2), u"Help text");
  EXPECT_EQ(Str().SetString(&Str(), handle, 9, "en-US", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Str().SetString(&Str(), handle, 1, "fr-FR", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Str().SetString(&Str(), handle, 0, "en-US", u"x", nullptr), EFI_INVALID_PARAMETER);
  // The exported list carries the change, the forms package unchanged.
  std::vector<uint8_t> exported = Export(handle);
  std::vector<uint8_t> forms = hiipack::CompileForms(kTestForms, "t.forms");
  EXPECT_TRUE(std::equal(forms.begin(), forms.end(), exported.begin() + 20));
}

TEST_F(HiiTest, LanguageListsNamePrimaryAndSecondaryLanguages) {
  const std::string both = "language zh-Hans;zh-CN\n1 \"中\"\n";
  EFI_HII_HANDLE handle = Register(MakeList(kTestListGuid, {kEnglish, kRussian, both}));
  UINTN size = 0;
  ASSERT_EQ(Str().GetLanguages(&Str(), handle, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  std::string languages(size, '\0');
  ASSERT_EQ(Str().GetLanguages(&Str(), handle, languages.data(), &size), EFI_SUCCESS);
  EXPECT_STREQ(languages.c_str(), "en-US;ru-RU;zh-Hans");
  size = 0;
  ASSERT_EQ(Str().GetSecondaryLanguages(&Str(), handle, "zh-Hans", nullptr, &size), EFI_BUFFER_TOO_SMALL);
  std::string secondary(size, '\0');
  ASSERT_EQ(Str().GetSecondaryLanguages(&Str(), handle, "zh-Hans", secondary.data(), &size), EFI_SUCCESS);
  EXPECT_STREQ(secondary.c_str(), "zh-CN");
  size = 0;
  EXPECT_EQ(Str().GetSecondaryLanguages(&Str(), handle, "fr-FR", nullptr, &size), EFI_INVALID_LANGUAGE);
}

}  // namespace
