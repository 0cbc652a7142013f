#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/volumes/TokenFormat.h"

namespace {

// Name pairs from a small alphabet, so that most pairs repeat.
struct Names {
  std::vector<std::string> Texts;
  std::vector<TokenName> Entries;
  Names(std::mt19937& random, size_t count) {
    static const char* const kFirst[] = {"gA", "gB", "gLonger", ""};
    static const char* const kSecond[] = {"x", "y", "PcdZ", "PcdZZ"};
    Texts.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
      Texts.push_back(kFirst[random() % 4]);
      Texts.push_back(kSecond[random() % 4]);
    }
    for (size_t i = 0; i < count; ++i) {
      const std::string& first = Texts[2 * i];
      const std::string& second = Texts[2 * i + 1];
      Entries.push_back({static_cast<UINT16>(i + 1), first.c_str(), first.size(), second.c_str(), second.size()});
    }
  }
  TokenNameList List() { return {Entries.data(), Entries.size()}; }
};

// The index must give exactly the match of the cursor search: the first
// entry with both names from the cursor on, else the first before it.
TEST(TokenNameIndex, FindsWhatTheCursorSearchFinds) {
  auto boot = BootFoundation();
  std::mt19937 random(20261225);
  for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{300}}) {
    Names names(random, count);
    Names probes(random, 40);  // some pairs the list does not have
    probes.Entries.push_back({1, "gNone", 5, "x", 1});
    TokenNameList list = names.List();
    TokenNameIndex index;
    ASSERT_TRUE(BuildTokenNameIndex(list, &index));
    for (const TokenName& probe : probes.Entries) {
      for (UINTN cursor = 0; cursor <= count + 1; ++cursor) {
        ASSERT_EQ(FindTokenNameMatch(list, &index, cursor, probe), FindTokenNameMatch(list, nullptr, cursor, probe))
            << count << " entries, cursor " << cursor;
      }
    }
    FreeTokenNameIndex(&index);
  }
}

}  // namespace
