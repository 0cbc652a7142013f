// Randomized sequences over 16 MiB of untested memory: GCD claims, frees,
// removes and adds of untested ranges mixed with page allocations large
// enough to need promotion, and explicit promotions. After every step both
// maps keep their invariants and agree with a model of each 64 KiB unit:
// non-existent, untested (with its owner) or promoted; owned or absent
// units never reach the memory map, promoted units are wholly in it.
#include <algorithm>
#include <random>
#include <sstream>
#include <string>

#include "GcdTestSupport.h"
#include "memory/MemoryTestSupport.h"

namespace {

constexpr UINT64 kMiB = 1ull << 20;
constexpr UINT64 kUnit = 64 * 1024;
constexpr unsigned kUnits = 256;  // 16 MiB
constexpr unsigned kSteps = 1500;

enum class UnitKind { Absent, Untested, Promoted };
struct Unit {
  UnitKind Kind = UnitKind::Untested;
  EFI_HANDLE Owner = nullptr;
};

class PromoteRandom : public UntestedUpperHalfTest {
 protected:
  UINT64 Address(unsigned unit) const { return Upper + unit * kUnit; }

  // The first unit whose GCD entry or memory-map coverage differs from the
  // model, described; empty when all agree.
  std::string Compare(const std::vector<Unit>& model) const {
    std::vector<UINT64> covered(kUnits, 0);
    for (const RangeView& entry : MapEntries()) {
      for (unsigned u = 0; u < kUnits; ++u) {
        const UINT64 start = std::max(entry.Start, Address(u));
        const UINT64 end = std::min(entry.End, Address(u) + kUnit - 1);
        if (start <= end) covered[u] += end - start + 1;
      }
    }
    for (unsigned u = 0; u < kUnits; ++u) {
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
      if (EFI_ERROR(GetMemorySpaceDescriptor(Address(u), &d))) return "no GCD entry at unit " + std::to_string(u);
      const Unit& m = model[u];
      const EFI_GCD_MEMORY_TYPE type = m.Kind == UnitKind::Absent     ? EfiGcdMemoryTypeNonExistent
                                       : m.Kind == UnitKind::Untested ? EfiGcdMemoryTypeReserved
                                                                      : EfiGcdMemoryTypeSystemMemory;
      const EFI_HANDLE owner = m.Kind == UnitKind::Promoted ? GcdFoundationOwner() : m.Owner;
      const UINT64 inMap = m.Kind == UnitKind::Promoted ? kUnit : 0;
      if (d.GcdMemoryType != type || d.ImageHandle != owner || covered[u] != inMap ||
          d.BaseAddress + d.Length < Address(u) + kUnit) {
        std::ostringstream s;
        s << "unit " << u << ": GCD type " << d.GcdMemoryType << " owner " << d.ImageHandle << ", 0x" << std::hex
          << covered[u] << " bytes in the memory map; model has type " << std::dec << type << " owner " << owner;
        return s.str();
      }
    }
    return "";
  }
};

TEST_F(PromoteRandom, SequencesKeepBothMapsSoundAndOwnersMemoryOutOfTheMemoryMap) {
  constexpr UINT32 kStartValue = 20261223;
  std::mt19937 rng(kStartValue);
  SCOPED_TRACE("random start value " + std::to_string(kStartValue));
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  // The capabilities GCD initialisation gave the untested range, so that a
  // re-added range equals its neighbours.
  const UINT64 untestedCapabilities = MemoryDescriptorAt(Upper + kMiB).Capabilities & ~EFI_MEMORY_RUNTIME;
  std::vector<Unit> model(kUnits);
  for (unsigned u = 0; u < kMiB / kUnit; ++u) model[u].Owner = GcdFoundationOwner();  // the allocation HOB
  struct Held {
    EFI_PHYSICAL_ADDRESS Address;
    UINT64 Pages;
  };
  std::vector<Held> held;
  const EFI_HANDLE owners[] = {TestOwner(0), TestOwner(1)};
  unsigned promotions = 0, promotionsPastOwners = 0;

  // A random run of units all matching `wanted`, at most 16 long.
  auto runWhere = [&](auto wanted, unsigned& first, unsigned& count) {
    std::vector<unsigned> starts;
    for (unsigned u = 0; u < kUnits; ++u) {
      if (wanted(model[u]) && (u == 0 || !wanted(model[u - 1]))) starts.push_back(u);
    }
    if (starts.empty()) return false;
    first = starts[pick(static_cast<unsigned>(starts.size()))];
    unsigned end = first;
    while (end < kUnits && wanted(model[end])) ++end;
    first += pick(end - first);
    count = 1 + pick(std::min(end - first, 16u));
    return true;
  };
  auto untestedFree = [](const Unit& m) { return m.Kind == UnitKind::Untested && m.Owner == nullptr; };
  auto untestedOwned = [](const Unit& m) { return m.Kind == UnitKind::Untested && m.Owner != nullptr; };
  auto absent = [](const Unit& m) { return m.Kind == UnitKind::Absent; };

  // Drivers own most of the untested memory at first, in runs, so that it
  // comes free a run at a time and many promotions follow.
  for (unsigned u = kMiB / kUnit; u < kUnits;) {
    const unsigned count = std::min(1 + pick(16), kUnits - u);
    const EFI_HANDLE owner = owners[pick(2)];
    EFI_PHYSICAL_ADDRESS base = Address(u);
    ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, count * kUnit, &base, owner,
                                  nullptr),
              EFI_SUCCESS);
    for (unsigned i = u; i < u + count; ++i) model[i].Owner = owner;
    u += count + (pick(4) == 0 ? 1 : 0);
  }

  for (unsigned step = 0; step < kSteps; ++step) {
    std::ostringstream what;
    bool anyPromotable = false;
    for (const Unit& m : model) anyPromotable |= untestedFree(m);
    bool mayPromote = false;  // the step may promote every promotable unit
    unsigned first = 0, count = 0;
    switch (pick(8)) {
      case 0: {  // claim an arbitrary range as untested memory
        count = 1 + pick(16);
        first = pick(kUnits - count + 1);
        const EFI_HANDLE owner = owners[pick(2)];
        bool available = true;
        for (unsigned u = first; u < first + count; ++u) available &= untestedFree(model[u]);
        EFI_PHYSICAL_ADDRESS base = Address(first);
        what << "claim units " << first << "+" << count;
        ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, count * kUnit, &base, owner,
                                      nullptr),
                  available ? EFI_SUCCESS : EFI_NOT_FOUND)
            << what.str();
        if (available) {
          for (unsigned u = first; u < first + count; ++u) model[u].Owner = owner;
        }
        break;
      }
      case 1:  // give an owned untested range back
        if (!runWhere(untestedOwned, first, count)) continue;
        what << "free units " << first << "+" << count;
        ASSERT_EQ(FreeMemorySpace(Address(first), count * kUnit), EFI_SUCCESS) << what.str();
        for (unsigned u = first; u < first + count; ++u) model[u].Owner = nullptr;
        break;
      case 2:  // remove a free untested range
        if (!runWhere(untestedFree, first, count)) continue;
        what << "remove units " << first << "+" << count;
        ASSERT_EQ(RemoveMemorySpace(Address(first), count * kUnit), EFI_SUCCESS) << what.str();
        for (unsigned u = first; u < first + count; ++u) model[u].Kind = UnitKind::Absent;
        break;
      case 3:  // add it back as untested memory
        if (!runWhere(absent, first, count)) continue;
        what << "add units " << first << "+" << count;
        ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, Address(first), count * kUnit, untestedCapabilities),
                  EFI_SUCCESS)
            << what.str();
        for (unsigned u = first; u < first + count; ++u) model[u].Kind = UnitKind::Untested;
        break;
      case 4:
      case 5: {  // pages, often more than the tested memory has left
        const UINT64 pages = 1 + pick(pick(4) == 0 ? 2048 : 64);
        EFI_PHYSICAL_ADDRESS address = 0;
        what << "allocate " << pages << " pages";
        const EFI_STATUS status =
            AllocatePages(AllocateAnyPages, pick(2) ? EfiLoaderData : EfiBootServicesData, pages, &address);
        ASSERT_TRUE(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES) << what.str();
        if (status == EFI_SUCCESS) held.push_back({address, pages});
        mayPromote = true;
        break;
      }
      case 6: {
        if (held.empty()) continue;
        const unsigned i = pick(static_cast<unsigned>(held.size()));
        what << "free " << held[i].Pages << " pages at 0x" << std::hex << held[i].Address;
        ASSERT_EQ(FreePages(held[i].Address, held[i].Pages), EFI_SUCCESS) << what.str();
        held.erase(held.begin() + i);
        break;
      }
      default:
        what << "promote";
        ASSERT_EQ(PromoteUntestedMemory(), anyPromotable) << what.str();
        mayPromote = true;
        break;
    }
    const std::string context = "step " + std::to_string(step) + ": " + what.str();
    // A promotion takes every promotable unit at once, or none: one unit
    // tells which, the comparison below checks the others.
    if (mayPromote && anyPromotable) {
      unsigned probe = 0;
      while (!untestedFree(model[probe])) ++probe;
      if (MemoryDescriptorAt(Address(probe)).GcdMemoryType == EfiGcdMemoryTypeSystemMemory) {
        ++promotions;
        bool ownedLeft = false;
        for (Unit& m : model) {
          if (untestedFree(m)) m.Kind = UnitKind::Promoted;
          ownedLeft |= untestedOwned(m);
        }
        promotionsPastOwners += ownedLeft ? 1 : 0;
      }
    }
    ASSERT_EQ(ActiveTpl, TPL_APPLICATION) << context << ": a lock was left held";
    const char* gcd = CheckGcdInvariants();
    ASSERT_EQ(gcd, nullptr) << context << ": " << gcd;
    const char* map = CheckMemoryMapInvariants();
    ASSERT_EQ(map, nullptr) << context << ": " << map;
    const char* pool = CheckPoolInvariants();
    ASSERT_EQ(pool, nullptr) << context << ": " << pool;
    const std::string mismatch = Compare(model);
    ASSERT_EQ(mismatch, "") << context;
  }
  // Promotions happened often, many with owned untested memory left alone,
  // or the sequence tested little.
  EXPECT_GE(promotions, 40u);
  EXPECT_GE(promotionsPastOwners, 20u);
}

}  // namespace
