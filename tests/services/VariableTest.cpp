// Variables keep the GetVariable/SetVariable rules; the clock rolls over
// days, months and years.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/start/Globals.h"
#include "platform/variables/Variables.h"
#include "support/Library.h"
#include "uefi/Variable.h"

namespace {

constexpr EFI_GUID kVendor = {0xc101c711, 0x14fa, 0x4c94, {0x84, 0xd0, 0x0f, 0xde, 0xbc, 0xdd, 0x60, 0x1f}};
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class VariableTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    ASSERT_EQ(StartVariableServices({2025, 12, 31, 23, 59, 58, 0, 0, 2047, 0, 0}), EFI_SUCCESS);
    Rt = LibSystemTable->RuntimeServices;
  }
  void TearDown() override { EXPECT_EQ(CheckVariableInvariants(), nullptr); }
  EFI_STATUS Set(const char16_t* name, UINT32 attributes, std::vector<uint8_t> data, EFI_GUID guid = kVendor) {
    return Rt->SetVariable(const_cast<CHAR16*>(name), &guid, attributes, data.size(), data.data());
  }
  std::vector<uint8_t> Get(const char16_t* name, EFI_STATUS* status, UINT32* attributes = nullptr) {
    EFI_GUID guid = kVendor;
    UINTN size = 0;
    *status = Rt->GetVariable(const_cast<CHAR16*>(name), &guid, attributes, &size, nullptr);
    if (*status != EFI_BUFFER_TOO_SMALL) return {};
    std::vector<uint8_t> data(size);
    *status = Rt->GetVariable(const_cast<CHAR16*>(name), &guid, attributes, &size, data.data());
    return data;
  }
  EFI_RUNTIME_SERVICES* Rt = nullptr;
};

TEST_F(VariableTest, SetGetAppendDeleteFollowTheRules) {
  EFI_STATUS status;
  Get(u"SanitizeSetup", &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  ASSERT_EQ(Set(u"SanitizeSetup", kNvBs, {1, 2, 3}), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"SanitizeSetup", &status, &attributes), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(attributes, kNvBs);
  // Same name, other vendor: another variable.
  EFI_GUID other = kVendor;
  other.Data1 ^= 1;
  ASSERT_EQ(Set(u"SanitizeSetup", kBs, {9}, other), EFI_SUCCESS);
  EXPECT_EQ(Get(u"SanitizeSetup", &status), (std::vector<uint8_t>{1, 2, 3}));

  struct Case {
    const char* What;
    UINT32 Attributes;
    std::vector<uint8_t> Data;
    EFI_STATUS Status;
    std::vector<uint8_t> After;
  } cases[] = {
      {"other attributes", kBs, {7}, EFI_INVALID_PARAMETER, {1, 2, 3}},
      {"runtime without boot access", EFI_VARIABLE_RUNTIME_ACCESS, {7}, EFI_INVALID_PARAMETER, {1, 2, 3}},
      {"authenticated", kNvBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, {7}, EFI_UNSUPPORTED, {1, 2, 3}},
      {"append", kNvBs | EFI_VARIABLE_APPEND_WRITE, {4, 5}, EFI_SUCCESS, {1, 2, 3, 4, 5}},
      {"append nothing", kNvBs | EFI_VARIABLE_APPEND_WRITE, {}, EFI_SUCCESS, {1, 2, 3, 4, 5}},
      {"replace", kNvBs, {6}, EFI_SUCCESS, {6}},
      {"delete by size 0", kNvBs, {}, EFI_SUCCESS, {}},
      {"delete again", kNvBs, {}, EFI_NOT_FOUND, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Set(u"SanitizeSetup", c.Attributes, c.Data), c.Status) << c.What;
    EXPECT_EQ(Get(u"SanitizeSetup", &status), c.After) << c.What;
    EXPECT_EQ(CheckVariableInvariants(), nullptr) << c.What;
  }
  EXPECT_EQ(Set(u"", kBs, {1}), EFI_INVALID_PARAMETER);

  // A failure the platform reports is passed on, and nothing changes.
  InjectSetVariableStatus(EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"Locked", kBs, {1}), EFI_SECURITY_VIOLATION);
  InjectSetVariableStatus(EFI_SUCCESS);
  Get(u"Locked", &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

TEST_F(VariableTest, GetNextVariableNameVisitsEachVariableOnce) {
  ASSERT_EQ(Set(u"A", kBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Longer name", kBs, {2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"C", kNvBs, {3}), EFI_SUCCESS);
  std::vector<std::u16string> names;
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * 2;
    EFI_STATUS status = Rt->GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      name.resize(size / 2);
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    names.emplace_back(name.data());
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"Longer name", u"C"}));
  CHAR16 unknown[] = u"Nope";
  UINTN size = sizeof unknown;
  EXPECT_EQ(Rt->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI TestCrc32(VOID* data, UINTN size, UINT32* crc) {
  UINT32 c = 0xFFFFFFFF;
  for (UINTN i = 0; i < size; ++i) {
    c ^= static_cast<const UINT8*>(data)[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  *crc = ~c;
  return EFI_SUCCESS;
}

TEST_F(VariableTest, RuntimeTableCarriesTheServicesWithAFreshChecksum) {
  EXPECT_EQ(Rt->GetVariable, &StandInGetVariable);
  EXPECT_EQ(Rt->SetVariable, &StandInSetVariable);
  EXPECT_EQ(Rt->GetTime, &StandInGetTime);
  // Without a CRC service the checksum stays 0; with one it is right.
  EXPECT_EQ(Rt->Hdr.CRC32, 0u);
  auto saved = BootServicesTable.CalculateCrc32;
  BootServicesTable.CalculateCrc32 = TestCrc32;
  ASSERT_EQ(StartVariableServices({2025, 1, 1, 0, 0, 0, 0, 0, 2047, 0, 0}), EFI_SUCCESS);
  BootServicesTable.CalculateCrc32 = saved;
  UINT32 stored = Rt->Hdr.CRC32;
  Rt->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  TestCrc32(Rt, Rt->Hdr.HeaderSize, &crc);
  Rt->Hdr.CRC32 = stored;
  EXPECT_NE(stored, 0u);
  EXPECT_EQ(stored, crc);
}

TEST_F(VariableTest, ClockRollsOverMidnightMonthsAndYears) {
  struct Case {
    EFI_TIME Start;
    UINT64 Seconds;
    EFI_TIME Expected;
  } cases[] = {
      {{2025, 12, 31, 23, 59, 58, 0, 0, 2047, 0, 0}, 3, {2026, 1, 1, 0, 0, 1, 0, 0, 2047, 0, 0}},
      {{2024, 2, 28, 23, 0, 0, 0, 0, 2047, 0, 0}, 3600, {2024, 2, 29, 0, 0, 0, 0, 0, 2047, 0, 0}},
      {{2023, 2, 28, 23, 0, 0, 0, 0, 2047, 0, 0}, 3600, {2023, 3, 1, 0, 0, 0, 0, 0, 2047, 0, 0}},
      {{2025, 12, 31, 0, 0, 0, 0, 0, 2047, 0, 0}, 366ull * 86400, {2027, 1, 1, 0, 0, 0, 0, 0, 2047, 0, 0}},
  };
  for (const auto& c : cases) {
    EFI_TIME start = c.Start;
    ASSERT_EQ(Rt->SetTime(&start), EFI_SUCCESS);
    AdvanceStandInClock(c.Seconds);
    EFI_TIME now{};
    ASSERT_EQ(Rt->GetTime(&now, nullptr), EFI_SUCCESS);
    EXPECT_EQ(now.Year, c.Expected.Year);
    EXPECT_EQ(now.Month, c.Expected.Month);
    EXPECT_EQ(now.Day, c.Expected.Day);
    EXPECT_EQ(now.Hour, c.Expected.Hour);
    EXPECT_EQ(now.Minute, c.Expected.Minute);
    EXPECT_EQ(now.Second, c.Expected.Second);
  }
  EFI_TIME bad = {2023, 2, 29, 0, 0, 0, 0, 0, 2047, 0, 0};
  EXPECT_EQ(Rt->SetTime(&bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
