// Random volumes of drivers with random expressions (products of other
// drivers, SOR, BEFORE/AFTER, none), random a priori files, untrusted loads
// and Schedule/Trust calls between dispatches. After every step the driver
// list must be sound, no driver may start twice, every driver must start
// only once what it waits for is there, anchored drivers must surround
// their anchor, and nothing that could run may be left waiting.
#include <random>
#include <set>

#include "DispatchTestSupport.h"

namespace {

using namespace dispatchtest;

enum class Kind { True, Products, Sor, Before, After, None };

struct Plan {
  EFI_GUID Name;
  Kind What;
  std::vector<int> Needs;  // drivers whose products the expression pushes (AND)
  int Anchor = -1;         // BEFORE/AFTER: that driver
  bool Apriori = false;
  bool Untrusted = false;
};

EFI_GUID DriverGuid(int n) {
  return EFI_GUID{0x7a11d000u + static_cast<UINT32>(n), 0x1e2f, 0x4a3b, {0x46, 0, 0, 0, 0, 0, 0, static_cast<UINT8>(n)}};
}
EFI_GUID ProductGuid(int n) {
  EFI_GUID guid = DriverGuid(n);
  guid.Data4[0] = 0x50;
  return guid;
}

std::string Depex(const std::vector<Plan>& plans, const Plan& plan) {
  std::string text;
  auto products = [&] {
    std::string list;
    for (size_t i = 0; i < plan.Needs.size(); ++i) list += (i ? " AND " : "") + Name(ProductGuid(plan.Needs[i]));
    return list;
  };
  switch (plan.What) {
    case Kind::True: return "TRUE";
    case Kind::Products: return products();
    case Kind::Sor: return "SOR " + products();
    case Kind::Before: return "BEFORE " + Name(plans[plan.Anchor].Name);
    case Kind::After: return "AFTER " + Name(plans[plan.Anchor].Name);
    case Kind::None: return "";
  }
  return text;
}

class RandomDispatchTest : public DispatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(RandomDispatchTest, EveryDriverStartsOnceAndOnlyWhenItMay) {
  std::mt19937 random(GetParam());
  constexpr int kDrivers = 48;
  std::vector<Plan> plans(kDrivers);
  for (int n = 0; n < kDrivers; ++n) {
    Plan& plan = plans[n];
    plan.Name = DriverGuid(n);
    int roll = random() % 12;
    plan.What = roll < 2 ? Kind::True : roll < 7 ? Kind::Products : roll < 8 ? Kind::Sor
                : roll < 9 ? Kind::Before : roll < 10 ? Kind::After : Kind::None;
    if (plan.What == Kind::Products || plan.What == Kind::Sor) {
      for (int k = 1 + random() % 2; k > 0; --k) {
        int other = random() % kDrivers;
        if (other != n) plan.Needs.push_back(other);
      }
      if (plan.Needs.empty()) plan.What = Kind::True;
    }
    if (plan.What == Kind::Before || plan.What == Kind::After) plan.Anchor = (n + 1 + random() % (kDrivers - 1)) % kDrivers;
    plan.Apriori = random() % 10 == 0;
    plan.Untrusted = random() % 8 == 0;
  }
  // Two volumes, each with its own a priori file.
  std::vector<EFI_HANDLE> volumes;
  for (int v = 0; v < 2; ++v) {
    std::string manifest;
    std::string apriori;
    for (int n = v; n < kDrivers; n += 2) {
      const Plan& plan = plans[n];
      manifest += "file driver " + Name(plan.Name) + "\n";
      if (plan.What != Kind::None) manifest += "  section depex " + Depex(plans, plan) + "\n";
      manifest += "  section raw text \"driver\"\n";
      if (plan.Apriori) apriori += " " + Name(plan.Name);
    }
    if (!apriori.empty()) manifest += "file freeform apriori\n  section raw guids" + apriori + "\n";
    volumes.push_back(Process(manifest));
  }
  std::set<int> installed;  // drivers whose product is installed
  std::vector<int> started;
  for (int n = 0; n < kDrivers; ++n) {
    FakeDriver& driver = (*Images)[plans[n].Name];
    driver.Installs = {ProductGuid(n)};
    if (plans[n].Untrusted) driver.LoadResults = {EFI_SECURITY_VIOLATION, EFI_SUCCESS};
    driver.OnStart = [&, n] {
      const Plan& plan = plans[n];
      EXPECT_EQ(std::count(started.begin(), started.end(), n), 0) << "driver " << n << " started twice";
      // What it waits for is there, unless the a priori file put it first.
      if (!plan.Apriori && (plan.What == Kind::Products || plan.What == Kind::Sor)) {
        for (int need : plan.Needs) EXPECT_EQ(installed.count(need), 1u) << "driver " << n << " before " << need;
      }
      // An AFTER driver is queued right behind its anchor: the anchor was
      // taken from the queue (loaded, or refused as untrusted) first.
      if (plan.What == Kind::After && !plan.Apriori) {
        const auto& loaded = Images->Loaded;
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), Name(plans[plan.Anchor].Name)), loaded.end())
            << "AFTER driver " << n << " ran before its anchor was taken";
      }
      started.push_back(n);
      installed.insert(n);
    };
  }

  for (int round = 0; round < 8; ++round) {
    (void)Dispatch();
    const char* fault = CheckDriverList();
    ASSERT_EQ(fault, nullptr) << fault << " after round " << round;
    for (int n = 0; n < kDrivers; ++n) {
      DriverRecord* record = DriverNamed(plans[n].Name);
      ASSERT_NE(record, nullptr);
      if (record->Unrequested != 0 && random() % 2 == 0) EXPECT_EQ(Schedule(volumes[n % 2], &plans[n].Name), EFI_SUCCESS);
      if (record->Untrusted != 0 && random() % 2 == 0) EXPECT_EQ(Trust(volumes[n % 2], &plans[n].Name), EFI_SUCCESS);
    }
    if (round == 3) Arch.Install();
  }
  // One more pass settles what the last round's calls made ready.
  (void)Dispatch();
  ASSERT_EQ(CheckDriverList(), nullptr);

  // A BEFORE driver is queued just ahead of its anchor: its first load
  // comes before the anchor's.
  const auto& loaded = Images->Loaded;
  for (int n = 0; n < kDrivers; ++n) {
    const Plan& plan = plans[n];
    if (plan.What != Kind::Before || plan.Apriori) continue;
    auto at = std::find(loaded.begin(), loaded.end(), Name(plan.Name));
    if (at == loaded.end()) continue;
    auto anchor = std::find(loaded.begin(), loaded.end(), Name(plans[plan.Anchor].Name));
    EXPECT_NE(anchor, loaded.end()) << "BEFORE driver " << n << " queued without its anchor";
    EXPECT_LT(at, anchor) << "BEFORE driver " << n;
  }
  // Nothing left waiting could run now.
  for (int n = 0; n < kDrivers; ++n) {
    const Plan& plan = plans[n];
    DriverRecord* record = DriverNamed(plan.Name);
    if (record->Dependent == 0) continue;
    if (plan.What == Kind::True) ADD_FAILURE() << "driver " << n << " (TRUE) never ran";
    if (plan.What == Kind::None) ADD_FAILURE() << "driver " << n << " (no depex) never ran";
    if (plan.What == Kind::Products || plan.What == Kind::Sor) {
      bool ready = std::all_of(plan.Needs.begin(), plan.Needs.end(), [&](int need) { return installed.count(need) == 1; });
      EXPECT_FALSE(ready) << "driver " << n << " could run but waits";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomDispatchTest, ::testing::Range(1, 9));

}  // namespace
