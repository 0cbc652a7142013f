// The recovery-notice string sources, generated and registered as the
// driver's eleven-language package list: each language answers for its own
// ids, English alone for the English-only ones, and a string set in every
// language (the "%d%%" progress text) reads back in each.
#include <fstream>
#include <iterator>

#include "HiiTestSupport.h"

namespace {

constexpr const char* kLanguages[] = {"en-US", "es-ES", "de-DE", "fr-FR", "zh-chs", "zh-cht",
                                      "ru-RU", "ko-KR", "uk-UA", "ja-JP", "pt-PT"};

std::string Source(const std::string& language) {
  std::string path = std::string(FW_SOURCE_DIR) + "/drivers/recovery-notice/strings/RecoveryNotice." + language + ".strings";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HiiTest, RecoveryStringPackagesAnswerPerLanguage) {
  std::vector<std::string> sources;
  for (const char* language : kLanguages) sources.push_back(Source(language));
  EFI_HII_HANDLE handle = Register(MakeList(kOtherListGuid, sources, nullptr));
  ASSERT_NE(handle, nullptr);

  UINTN size = 0;
  ASSERT_EQ(Str().GetLanguages(&Str(), handle, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  std::string languages(size, '\0');
  ASSERT_EQ(Str().GetLanguages(&Str(), handle, languages.data(), &size), EFI_SUCCESS);
  EXPECT_STREQ(languages.c_str(), "en-US;es-ES;de-DE;fr-FR;zh-chs;zh-cht;ru-RU;ko-KR;uk-UA;ja-JP;pt-PT");

  EXPECT_EQ(Get(handle, "en-US", 23), u"Cloud Recovery");
  EXPECT_EQ(Get(handle, "zh-chs", 23), u"云端还原");
  EXPECT_EQ(Get(handle, "ko-KR", 26), u"네트워크 오류");
  EXPECT_EQ(Get(handle, "es-ES", 1), u"Español");
  for (const char* language : kLanguages) {
    for (EFI_STRING_ID id : {1, 2, 3, 11, 15, 17, 26, 28}) {
      EFI_STATUS status;
      EXPECT_FALSE(Get(handle, language, id, &status).empty()) << language << " " << id;
      EXPECT_EQ(status, EFI_SUCCESS) << language << " " << id;
    }
    if (std::string(language) == "en-US") continue;
    for (EFI_STRING_ID id : {4, 10, 16, 27}) {  // English only
      EFI_STATUS status;
      Get(handle, language, id, &status);
      EXPECT_EQ(status, EFI_NOT_FOUND) << language << " " << id;
    }
  }

  // The driver writes its progress text into string 27 of every language.
  for (const char* language : kLanguages) {
    EXPECT_EQ(Str().SetString(&Str(), handle, 27, language, u"35%", nullptr), EFI_SUCCESS) << language;
  }
  for (const char* language : kLanguages) EXPECT_EQ(Get(handle, language, 27), u"35%") << language;
  EXPECT_EQ(Get(handle, "ja-JP", 28), u"OK [エンター]");
}

}  // namespace
