// Variables keep the GetVariable/SetVariable rules; the clock rolls over
// days, months and years.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/start/Globals.h"
#include "platform/variables/Variables.h"
#include "support/Library.h"
#include "uefi/Variable.h"

namespace {

// Vendor GUID that the helpers use unless told otherwise. Tests get a second vendor by changing
// Data1 alone, and DumpNamesEveryVariable expects this value spelled out as text, so a new value
// here must be changed there too.
constexpr EFI_GUID kVendor = {0xc101c711, 0x14fa, 0x4c94, {0x84, 0xd0, 0x0f, 0xde, 0xbc, 0xdd, 0x60, 0x1f}};
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Fixture that starts the variable services and the clock afresh for each test and reaches them
// through the runtime services table, as a caller of the firmware would.
class VariableTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    ASSERT_EQ(StartVariableServices({2025, 12, 31, 23, 59, 58, 0, 0, 2047, 0, 0}), EFI_SUCCESS);
    Rt = LibSystemTable->RuntimeServices;
  }
  // Checks the store after every test, so a test that leaves it inconsistent fails even when its
  // own expectations held. A null result means that no rule is broken.
  void TearDown() override { EXPECT_EQ(CheckVariableInvariants(), nullptr); }
  // Takes the GUID and data by value because SetVariable wants non-const pointers. Empty data
  // becomes size 0, which deletes the variable, or changes nothing when the append attribute is
  // set.
  EFI_STATUS Set(const char16_t* name, UINT32 attributes, std::vector<uint8_t> data, EFI_GUID guid = kVendor) {
    return Rt->SetVariable(const_cast<CHAR16*>(name), &guid, attributes, data.size(), data.data());
  }
  // Reads in two calls: the first, with size 0 and no buffer, must answer EFI_BUFFER_TOO_SMALL and
  // give the size for the second. Any other status goes to the caller with an empty vector, so a
  // missing variable reads as {} with EFI_NOT_FOUND.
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

  // The rows run in order, each on the value the row before it left: {1, 2, 3} grows to {1, 2, 3,
  // 4, 5}, is replaced by {6}, then deleted, so the second delete finds nothing. Moving a row
  // changes what the later ones must expect.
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
    // Read back after refused calls too: an error status must leave the old value whole.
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
  // One unit holding only the terminator: the empty name starts the walk, and the buffer is too
  // small for any real name, so the growing path is taken at once. "A" needs 4 bytes against the 2
  // offered.
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * 2;
    EFI_STATUS status = Rt->GetNextVariableName(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // The size comes back in bytes, hence the halving. resize keeps the old contents, which
      // matters because the previous name is also the position the next call continues from.
      name.resize(size / 2);
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    names.emplace_back(name.data());
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"Longer name", u"C"}));
  // A name that is not in the store marks no position to continue from, so the call is refused
  // rather than ending the walk with EFI_NOT_FOUND.
  CHAR16 unknown[] = u"Nope";
  UINTN size = sizeof unknown;
  EXPECT_EQ(Rt->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
}

// Bitwise CRC-32 in its reflected form: starts from all ones, takes the low bit first and inverts
// the result. It serves both as the boot service and as the reference the stored checksum is
// compared with.
EFI_STATUS EFIAPI TestCrc32(VOID* data, UINTN size, UINT32* crc) {
  UINT32 c = 0xFFFFFFFF;
  for (UINTN i = 0; i < size; ++i) {
    c ^= static_cast<const UINT8*>(data)[i];
    // 0u - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is mixed
    // in only for a set bit: c = 2 becomes 1, while c = 1 becomes 0xEDB88320.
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
  // The checksum covers the header that contains it and is defined with its own field as 0, so the
  // field is cleared for the calculation and put back afterwards.
  Rt->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  TestCrc32(Rt, Rt->Hdr.HeaderSize, &crc);
  Rt->Hdr.CRC32 = stored;
  EXPECT_NE(stored, 0u);
  EXPECT_EQ(stored, crc);
}

// What a runtime driver's ExitBootServices hook leaves: no boot services.
class AtRuntime {
 public:
  // LibBootServices stays null for the lifetime of the object. The destructor puts it back, so the
  // object belongs in an inner scope that ends before anything needs boot services again.
  AtRuntime() : Saved(LibBootServices) { LibBootServices = nullptr; }
  ~AtRuntime() { LibBootServices = Saved; }

 private:
  EFI_BOOT_SERVICES* Saved;
};

std::vector<std::u16string> AllNames(EFI_RUNTIME_SERVICES* rt) {
  std::vector<std::u16string> names;
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  // size is both input and output, so it is set back to the full buffer before each call. Any
  // status but success ends the loop, including a name longer than 63 characters, which would cut
  // the list short without an error.
  for (UINTN size = sizeof(name); rt->GetNextVariableName(&size, name, &guid) == EFI_SUCCESS; size = sizeof(name)) {
    names.emplace_back(name);
  }
  return names;
}

TEST_F(VariableTest, AtRuntimeOnlyRuntimeVariablesExistAndNoneAreWritten) {
  constexpr UINT32 kBsRt = kBs | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(Set(u"BootOnly", kBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Shared", kBsRt, {2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"AlsoBootOnly", kNvBs, {3}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"SharedToo", kBsRt, {4}), EFI_SUCCESS);
  UINT64 maximum = 0, remaining = 0, largest = 0;
  {
    AtRuntime runtime;
    struct Case {
      const char16_t* Name;
      EFI_STATUS Status;
    } reads[] = {{u"BootOnly", EFI_NOT_FOUND}, {u"Shared", EFI_SUCCESS}, {u"AlsoBootOnly", EFI_NOT_FOUND},
                 {u"SharedToo", EFI_SUCCESS}};
    for (const auto& c : reads) {
      EFI_STATUS status;
      Get(c.Name, &status);
      // Prints the length of the name to identify the row; the four lengths differ (8, 6, 12 and
      // 9).
      EXPECT_EQ(status, c.Status) << std::u16string(c.Name).size();
    }
    EXPECT_EQ(AllNames(Rt), (std::vector<std::u16string>{u"Shared", u"SharedToo"}));
    // A variable hidden at runtime must not serve as a position in the walk either, or its
    // existence would show.
    CHAR16 hidden[] = u"BootOnly";
    EFI_GUID guid = kVendor;
    UINTN size = sizeof(hidden);
    EXPECT_EQ(Rt->GetNextVariableName(&size, hidden, &guid), EFI_INVALID_PARAMETER);
    // Replacing, deleting and creating are each refused, even with attributes that include runtime
    // access.
    EXPECT_EQ(Set(u"Shared", kBsRt, {9}), EFI_UNSUPPORTED);
    EXPECT_EQ(Set(u"Shared", kBsRt, {}), EFI_UNSUPPORTED);
    EXPECT_EQ(Set(u"New", kBsRt, {9}), EFI_UNSUPPORTED);
    EXPECT_EQ(Rt->QueryVariableInfo(kBs, &maximum, &remaining, &largest), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Rt->QueryVariableInfo(kBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
  }
  EFI_STATUS status;
  // Boot services are back: the value is still {2}, and all four names are listed, without "New".
  EXPECT_EQ(Get(u"Shared", &status), (std::vector<uint8_t>{2}));
  EXPECT_EQ(AllNames(Rt).size(), 4u);
}

// A ConvertPointer double that records where each pointer it is handed
// lives and leaves it as it is (a moved pointer could not be followed on
// the host).
std::vector<VOID**> ConvertedFields;
EFI_STATUS EFIAPI RecordPointer(UINTN, VOID** address) {
  ConvertedFields.push_back(address);
  return EFI_SUCCESS;
}

TEST_F(VariableTest, VirtualAddressChangeConvertsEveryPointerOfTheStoreOnce) {
  // Only this copy of the table gets the recording function; the real runtime table stays as it
  // is.
  EFI_RUNTIME_SERVICES recording = *Rt;
  recording.ConvertPointer = &RecordPointer;
  const char16_t* names[] = {u"A", u"Bb", u"Ccc"};
  for (int count : {0, 1, 3}) {
    SCOPED_TRACE(count);
    ResetVariableStore();
    for (int i = 0; i < count; ++i) ASSERT_EQ(Set(names[i], kBs, {static_cast<uint8_t>(i)}), EFI_SUCCESS);
    // The list is global and outlives the round, so it is emptied after the variables are set and
    // just before the conversion it must describe.
    ConvertedFields.clear();
    ConvertVariableStore(&recording);
    // Both links, the name and the data of each record, and the head's two
    // links (they point at the head itself when the store is empty).
    EXPECT_EQ(ConvertedFields.size(), 4u * count + 2);
    std::set<VOID**> distinct(ConvertedFields.begin(), ConvertedFields.end());
    EXPECT_EQ(distinct.size(), ConvertedFields.size()) << "a pointer converted twice";
    EXPECT_EQ(AllNames(Rt).size(), static_cast<size_t>(count));
  }
}

TEST_F(VariableTest, ClockRollsOverMidnightMonthsAndYears) {
  // The rows cover a year's end (23:59:58 plus 3 s is 00:00:01 on 1 January), 28 February in a
  // leap year and in a common one, and a long jump: 366 days from 31 December 2025 are one day to
  // 1 January 2026 and 365 more to 1 January 2027.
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

namespace {

// Random sets, appends and deletes against a plain model of the store.
TEST_F(VariableTest, RandomSequencesKeepTheStoreAndTheModelInStep) {
  // The fixed seed repeats the same sequence on every run, so a step number from a failure trace
  // can be reached again. Adding or moving a call to random() changes all later steps.
  std::mt19937 random(1225);
  const std::u16string names[] = {u"A", u"Boot0001", u"SanitizeSetup", u"X"};
  // Keyed by vendor number and name, holding attributes and data. A missing key means that the
  // variable must not exist.
  std::map<std::pair<int, std::u16string>, std::pair<UINT32, std::vector<uint8_t>>> model;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    int vendor = static_cast<int>(random() % 2);
    EFI_GUID guid = kVendor;
    guid.Data1 += static_cast<UINT32>(vendor);
    const std::u16string& name = names[random() % 4];
    UINT32 attributes = random() % 2 ? kBs : kNvBs;
    bool append = random() % 4 == 0;
    std::vector<uint8_t> data(random() % 5);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    auto key = std::make_pair(vendor, name);
    auto it = model.find(key);
    EFI_STATUS expected;
    // An append with other attributes is refused even if it carries no data. Otherwise it extends
    // the value or creates the variable, but an empty append to a missing name succeeds without
    // creating one, so model[key] is touched only when there is data.
    if (append) {
      if (it != model.end() && it->second.first != attributes) {
        expected = EFI_INVALID_PARAMETER;
      } else {
        expected = EFI_SUCCESS;
        if (!data.empty()) {
          auto& stored = model[key];
          stored.first = attributes;
          stored.second.insert(stored.second.end(), data.begin(), data.end());
        }
      }
    } else if (data.empty()) {
      expected = it == model.end() ? EFI_NOT_FOUND : EFI_SUCCESS;
      if (it != model.end()) model.erase(it);
    } else if (it != model.end() && it->second.first != attributes) {
      expected = EFI_INVALID_PARAMETER;
    } else {
      expected = EFI_SUCCESS;
      model[key] = {attributes, data};
    }
    EXPECT_EQ(Rt->SetVariable(const_cast<CHAR16*>(name.c_str()), &guid,
                              attributes | (append ? EFI_VARIABLE_APPEND_WRITE : 0), data.size(), data.data()),
              expected);
    ASSERT_EQ(CheckVariableInvariants(), nullptr);
    // All eight pairs of vendor and name are read after each step, so a change that reaches the
    // wrong variable is caught at the step that made it.
    for (int v = 0; v < 2; ++v) {
      for (const auto& n : names) {
        EFI_GUID g = kVendor;
        g.Data1 += static_cast<UINT32>(v);
        // Appends add at most 4 bytes each, but they add up. A value over 64 bytes would fail the
        // success assertion below, so longer data or more frequent appends may need a larger
        // buffer.
        UINT8 buffer[64];
        UINTN size = sizeof buffer;
        UINT32 attr = 0;
        EFI_STATUS status = Rt->GetVariable(const_cast<CHAR16*>(n.c_str()), &g, &attr, &size, buffer);
        auto m = model.find({v, n});
        if (m == model.end()) {
          EXPECT_EQ(status, EFI_NOT_FOUND);
        } else {
          ASSERT_EQ(status, EFI_SUCCESS);
          EXPECT_EQ(attr, m->second.first);
          EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), m->second.second);
        }
      }
    }
  }
}

}  // namespace

namespace {

TEST_F(VariableTest, DumpNamesEveryVariable) {
  ASSERT_EQ(Set(u"SanitizeSetup", kNvBs, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"PlatformLang", kBs, {'e', 'n', 0}), EFI_SUCCESS);
  std::string text;
  // The lambda captures nothing, so it can be passed as a plain function pointer; the string
  // travels through the context argument.
  DumpVariables([](const CHAR8* line, VOID* ctx) { *static_cast<std::string*>(ctx) += std::string(line) + "\n"; },
                &text);
  EXPECT_NE(text.find("C101C711-14FA-4C94-84D0-0FDEBCDD601F SanitizeSetup: attributes 0x3, 3 bytes"), std::string::npos)
      << text;
  EXPECT_NE(text.find("PlatformLang: attributes 0x2, 3 bytes"), std::string::npos) << text;
}

}  // namespace

namespace {

// The stand-ins guard their data by raising the task priority, but never
// lower it: called from a handler above TPL_NOTIFY they leave it as it was.
EFI_RAISE_TPL RealRaise;
int Lowerings;
// Stands in for RaiseTPL and counts the calls that ask for a level below the current one. It
// forwards to RealRaise, which must be set before this function goes into the table.
EFI_TPL EFIAPI WatchedRaise(EFI_TPL level) {
  EFI_TPL old = RealRaise(level);
  if (level < old) ++Lowerings;
  return old;
}

TEST_F(VariableTest, ServicesCalledAboveNotifyNeverLowerThePriority) {
  RealRaise = BootServicesTable.RaiseTPL;
  BootServicesTable.RaiseTPL = WatchedRaise;
  Lowerings = 0;
  EFI_TPL before = LibBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  EFI_TIME now{};
  EXPECT_EQ(Rt->GetTime(&now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Set(u"FromHigh", kBs, {1}), EFI_SUCCESS);
  AdvanceStandInClock(1);
  LibBootServices->RestoreTPL(before);
  EXPECT_EQ(Rt->GetTime(&now, nullptr), EFI_SUCCESS);  // from the test's own level: raised and restored
  BootServicesTable.RaiseTPL = RealRaise;
  EXPECT_EQ(Lowerings, 0);
  // Raising again is how the current level is read: the call returns the level it replaced, which
  // must equal the one from before the services ran.
  EFI_TPL after = LibBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  LibBootServices->RestoreTPL(after);
  EXPECT_EQ(after, before);
}

}  // namespace
