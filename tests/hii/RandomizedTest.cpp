// Random sequences of registrations, removals, updates and string edits,
// checked after every step against a plain model of the lists and their
// strings, with the database invariants holding throughout.
#include <map>
#include <random>

#include "HiiTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kLanguagePool[] = {"en-US", "de-DE", "ja-JP"};

// What the database should answer for one registered list. Languages holds the codes that have a
// string package, which may be one without any strings.
struct ModelList {
  EFI_GUID Guid;
  std::vector<std::string> Languages;
  // language -> id -> text (absent: not defined in that language)
  std::map<std::string, std::map<EFI_STRING_ID, std::u16string>> Strings;
  // Largest id over all languages of the list, not per language; NewString is expected to hand out
  // the one after it.
  EFI_STRING_ID Largest = 0;
};

// Writes the model's strings as generator source. There is no escaping, and characters from 0x80
// up become '?', so source and model agree only for plain text such as the letters word() makes.
std::string Source(const std::string& language, const std::map<EFI_STRING_ID, std::u16string>& strings) {
  std::string text = "language " + language + "\n";
  for (const auto& [id, s] : strings) {
    std::string narrow;
    for (char16_t c : s) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    text += std::to_string(id) + " \"" + narrow + "\"\n";
  }
  return text;
}

TEST_F(HiiTest, RandomSequencesKeepTheDatabaseAndTheModelInStep) {
  // The fixed seed, with plain remainders instead of library distributions, repeats the same
  // sequence on every run, so a failing step can be reproduced.
  std::mt19937 random(20261225);
  std::map<EFI_HII_HANDLE, ModelList> model;
  // Goes into each new GUID and is never reused, because a second list with the same GUID would be
  // refused.
  UINT32 made = 0;
  auto word = [&]() {
    std::u16string s;
    // Gives 1 to 12 letters, never an empty text.
    for (int n = 1 + static_cast<int>(random() % 12); n > 0; --n) s += static_cast<char16_t>(u'a' + random() % 26);
    return s;
  };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    int action = static_cast<int>(random() % 6);
    // An empty model forces a registration, since the other actions need a list to work on.
    if (model.empty() || action == 0) {
      ModelList list;
      list.Guid = {0x1000u + made++, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
      std::vector<std::string> sources;
      for (const char* language : kLanguagePool) {
        // The first language is never skipped, as the list is still empty then. Every list so has
        // at least one language, which the remainder by Languages.size() below depends on.
        if (random() % 2 == 0 && !list.Languages.empty()) continue;
        list.Languages.push_back(language);
        auto& strings = list.Strings[language];
        for (EFI_STRING_ID id = 1; id <= 8; ++id) {
          if (random() % 3 != 0) strings[id] = word();
        }
        for (const auto& [id, s] : strings) list.Largest = std::max(list.Largest, id);
        sources.push_back(Source(language, strings));
      }
      // Ids beyond a language's last string are not reserved in it.
      EFI_HII_HANDLE handle = Register(MakeList(list.Guid, sources, random() % 2 ? kTestForms : nullptr));
      ASSERT_NE(handle, nullptr);
      model[handle] = list;
    } else {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      EFI_HII_HANDLE handle = it->first;
      ModelList& list = it->second;
      const std::string& language = list.Languages[random() % list.Languages.size()];
      switch (action) {
        case 1: {
          ASSERT_EQ(Db().RemovePackageList(&Db(), handle), EFI_SUCCESS);
          // Ends the life of what list and language refer to, so neither may be used after this.
          model.erase(it);
          break;
        }
        case 2: {  // replace a defined string
          auto& strings = list.Strings[language];
          // Each id is left out one time in three, so a language can be without strings and there
          // is nothing to replace.
          if (strings.empty()) break;
          auto s = strings.begin();
          std::advance(s, random() % strings.size());
          std::u16string text = word();
          ASSERT_EQ(Str().SetString(&Str(), handle, s->first, language.c_str(), text.c_str(), nullptr), EFI_SUCCESS);
          s->second = text;
          break;
        }
        case 3: {  // a new string: one past the largest id of any language
          std::u16string text = word();
          EFI_STRING_ID id = 0;
          ASSERT_EQ(Str().NewString(&Str(), handle, &id, language.c_str(), nullptr, text.c_str(), nullptr),
                    EFI_SUCCESS);
          // With ids up to 8 in any language the new one is 9, even if the chosen language stops
          // at 5.
          EXPECT_EQ(id, list.Largest + 1);
          list.Largest = id;
          list.Strings[language][id] = text;
          break;
        }
        case 4: {  // a new forms package replaces the old one, strings stay
          // Lists registered without forms take this path too and gain their first forms package.
          Bytes update = MakeList(list.Guid, {}, kTestForms);
          ASSERT_EQ(Db().UpdatePackageList(&Db(), handle,
                                           reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(update.data())),
                    EFI_SUCCESS);
          break;
        }
        // Action 5 changes nothing; the checks below still run.
        default: break;
      }
    }
    ASSERT_EQ(CheckHiiDatabaseInvariants(), nullptr);
    // Every list answers exactly as the model says.
    for (const auto& [handle, list] : model) {
      for (const auto& [language, strings] : list.Strings) {
        // Goes one past the largest id, so an id that nobody defined is also asked for in each
        // language.
        for (EFI_STRING_ID id = 1; id <= list.Largest + 1; ++id) {
          EFI_STATUS status;
          std::u16string text = Get(handle, language.c_str(), id, &status);
          auto want = strings.find(id);
          if (want == strings.end()) {
            EXPECT_EQ(status, EFI_NOT_FOUND) << language << " " << id;
          } else {
            EXPECT_EQ(status, EFI_SUCCESS) << language << " " << id;
            EXPECT_EQ(text, want->second) << language << " " << id;
          }
        }
      }
    }
  }
}

}  // namespace
