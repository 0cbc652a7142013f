#include <gtest/gtest.h>

#include "tokens/TokenTestSupport.h"

namespace {

using namespace tokentest;

// The pristine database in flash.
constexpr const char* kFlash = R"(
selector 0x1111
token 1 gPlat PcdBootCount u32 7
token 2 gPlat PcdName string 8 "flash"
token 3 gPlat PcdBlob buffer 8 hex 0102
token 4 gPlat PcdCounter u16 0 zero
token 5 gPlat PcdNarrow u16 5
token 6 gPlat PcdHii hii 4
token 7 gPlat PcdFlashOnly u8 9
)";

struct Boot {
  UINT32 BootMode = BOOT_WITH_FULL_CONFIGURATION;
  int Decision = -1;  // byte 120 of the decision block; -1: no block
  const OldTokens* Old = nullptr;
  std::vector<Bytes> Volumes;
};

std::unique_ptr<HostBoot> BootWith(const Boot& setup) {
  HostBootOptions options;
  for (size_t i = 0; i < setup.Volumes.size(); ++i) {
    options.Volumes.push_back({"tokens " + std::to_string(i), setup.Volumes[i]});
  }
  options.AddHobs = [&setup](HobBuilder& hobs, const HostArena&) {
    hobs.Handoff()->BootMode = setup.BootMode;
    if (setup.Decision >= 0) {
      UINT8 decision[kRefreshDecisionOffset + 8] = {};
      decision[kRefreshDecisionOffset] = static_cast<UINT8>(setup.Decision);
      hobs.AddGuid(TokenRefreshDecisionHobGuid, decision, sizeof(decision));
    }
    if (setup.Old != nullptr) setup.Old->AddHobs(hobs);
  };
  return BootFoundation(std::move(options));
}

class TokenRefreshTest : public ::testing::Test {
 protected:
  fvbuild::BuiltTokens Flash = Tokens(kFlash);
  fvbuild::BuiltTokens OldBuilt = Tokens(R"(
selector 0x2222
token 1 gPlat PcdBootCount u32 42
)");
  OldTokens Old{OldBuilt};
};

TEST_F(TokenRefreshTest, OnlyARecoveryBootOrTheDecisionBlockRefreshes) {
  struct Case {
    UINT32 BootMode;
    int Decision;
    bool Refreshed;
  };
  const Case cases[] = {
      {BOOT_WITH_FULL_CONFIGURATION, -1, false},
      {BOOT_IN_RECOVERY_MODE, -1, true},
      {BOOT_WITH_FULL_CONFIGURATION, 1, true},
      {BOOT_IN_RECOVERY_MODE, 0, false},  // the block decides over the boot mode
      {BOOT_IN_RECOVERY_MODE, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "boot mode " << c.BootMode << ", decision " << c.Decision);
    auto boot = BootWith({c.BootMode, c.Decision, &Old, {FlashVolume({true, &Flash})}});
    EXPECT_EQ(HobListTable(), HobList);
    EXPECT_EQ(CurrentDatabase(), c.Refreshed ? InMemory(Tokens(R"(
selector 0x2222
token 1 gPlat PcdBootCount u32 42
token 2 gPlat PcdName string 8 "flash"
token 3 gPlat PcdBlob buffer 8 hex 0102
token 4 gPlat PcdCounter u16 0 zero
token 5 gPlat PcdNarrow u16 5
token 6 gPlat PcdHii hii 4
token 7 gPlat PcdFlashOnly u8 9
)"))
                                             : Old.Database);
    EXPECT_EQ(BlocksNamed(TokenDatabaseHobGuid, EFI_HOB_TYPE_UNUSED).size(), c.Refreshed ? 1u : 0u);
    // The old name table is consumed only by a refresh.
    EXPECT_EQ(BlocksNamed(TokenNameTableGuid, EFI_HOB_TYPE_GUID_EXTENSION).size(), c.Refreshed ? 0u : 1u);
  }
}

TEST_F(TokenRefreshTest, RecoveryLeavesExactlyOneDatabaseHoldingTheFlashCopyZeroExtended) {
  // Without name tables nothing is carried over: the flash copy as it is.
  OldTokens oldWithoutNames{OldBuilt, false};
  auto boot = BootWith({BOOT_IN_RECOVERY_MODE, -1, &oldWithoutNames, {FlashVolume({true, &Flash, false})}});
  const Bytes db = CurrentDatabase();
  ASSERT_GE(db.size(), Flash.database.size() + Flash.zeroLength);
  EXPECT_EQ(Bytes(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(Flash.database.size())), Flash.database);
  for (size_t i = Flash.database.size(); i < db.size(); ++i) ASSERT_EQ(db[i], 0) << i;
  EXPECT_EQ(db.size() % 8, 0u);
  // The new list is the one in force everywhere and still holds every
  // earlier block (the foundation's own module block, the volume blocks).
  EXPECT_EQ(HobListTable(), HobList);
  EXPECT_NE(FindFoundationModuleHob(HobList), nullptr);
  EXPECT_NE(FindHobOfType(EFI_HOB_TYPE_FV, HobList), nullptr);
  EXPECT_EQ(BlocksNamed(TokenDatabaseHobGuid, EFI_HOB_TYPE_UNUSED).size(), 1u);
}

TEST_F(TokenRefreshTest, ValuesCarryOverByNameUnderTheSizeRules) {
  // Old order differs from the new one, so the cursor search wraps.
  fvbuild::BuiltTokens old = Tokens(R"(
selector 0xABCDEF
token 1 gPlat PcdElsewhere u8 1
token 2 gPlat PcdCounter u16 0x1234
token 3 gPlat PcdBlob buffer 4 hex 0a0b0c
token 4 gPlat PcdName string 16 "a much longer"
token 5 gPlat PcdBootCount u32 42
token 6 gPlat PcdNarrow u32 0x10001
token 7 gPlat PcdHii hii 4
token 8 gOther PcdFlashOnly u8 99
)");
  OldTokens handedOver{old};
  auto boot = BootWith({BOOT_IN_RECOVERY_MODE, -1, &handedOver, {FlashVolume({true, &Flash})}});
  const Bytes db = CurrentDatabase();
  const std::vector<std::string> expected = {
      "token 1 u32: 0x2a",                         // a fixed value of the same size
      "token 2 string max 8 current 6: \"flash\"",  // the old text exceeds the new maximum
      "token 3 buffer max 8 current 3: 0a 0b 0c",  // a variable value takes the old size
      "token 4 u16: 0x1234",                       // into the zero-initialised part
      "token 5 u16: 0x5",                          // a u32 does not go into a u16
      "token 6 hii max 4 (value stored elsewhere)",
      "token 7 u8: 0x9",                           // only in flash (the old one is in another space)
  };
  EXPECT_EQ(Values(db), expected);
  EXPECT_EQ(Selector(db), 0xABCDEFu);
}

TEST_F(TokenRefreshTest, AStringThatFitsTakesTheOldTextAndSize) {
  fvbuild::BuiltTokens old = Tokens("token 1 gPlat PcdName string 32 \"old\"\n");
  OldTokens handedOver{old};
  auto boot = BootWith({BOOT_IN_RECOVERY_MODE, -1, &handedOver, {FlashVolume({true, &Flash})}});
  const std::vector<std::string> values = Values(CurrentDatabase());
  ASSERT_EQ(values.size(), 7u);
  EXPECT_EQ(values[1], "token 2 string max 8 current 4: \"old\"");
  EXPECT_EQ(values[0], "token 1 u32: 0x7");
}

TEST_F(TokenRefreshTest, WithoutTheNamedVolumeTheFirstVolumeHoldingTheFileIsUsed) {
  fvbuild::BuiltTokens second = Tokens("selector 0x5\ntoken 1 gPlat PcdBootCount u32 5\n");
  fvbuild::BuiltTokens third = Tokens("selector 0x6\ntoken 1 gPlat PcdBootCount u32 6\n");
  OldTokens oldWithoutNames{OldBuilt, false};
  auto boot = BootWith({BOOT_IN_RECOVERY_MODE,
                        -1,
                        &oldWithoutNames,
                        {FlashVolume({false, nullptr}, 0x10), FlashVolume({false, &second}),
                         FlashVolume({false, &third})}});
  EXPECT_EQ(CurrentDatabase(), InMemory(second));
}

TEST_F(TokenRefreshTest, FailuresLeaveTheHandedOverDatabaseInForce) {
  // No database file anywhere; a flash database too large for a block.
  std::string huge = "token 1 gPlat PcdHuge buffer 0xFFF0 hex 00\n";
  fvbuild::BuiltTokens tooLarge = Tokens(huge);
  const std::vector<Bytes> volumes[] = {{FlashVolume({true, nullptr}, 0x20)}, {FlashVolume({true, &tooLarge})}};
  for (const auto& volume : volumes) {
    auto boot = BootWith({BOOT_IN_RECOVERY_MODE, -1, &Old, volume});
    EXPECT_EQ(CurrentDatabase(), Old.Database);
    EXPECT_EQ(BlocksNamed(TokenNameTableGuid, EFI_HOB_TYPE_GUID_EXTENSION).size(), 1u);
    EXPECT_EQ(HobListTable(), HobList);
  }
}

}  // namespace
