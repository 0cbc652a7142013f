// Randomized add / allocate / free / remove / attribute sequences on a
// window of each GCD map, checked after every step against a model that
// keeps one state per unit of the window. The map must also tile its whole
// space, stay sorted and keep equal neighbours merged throughout.
#include <random>
#include <sstream>
#include <string>

#include "GcdTestSupport.h"

namespace {

// The memory window spans 256 * 0x1000 bytes (1 MiB), the I/O window 256 * 0x10 bytes, 0x4000 to
// 0x4FFF.
constexpr unsigned kUnits = 256;
constexpr unsigned kSteps = 3000;

// The default value is a nonexistent, unallocated unit: Add and Remove treat Type 0 as
// nonexistent, and a null Owner means free. Type holds a memory or an I/O type, depending on the
// window.
struct UnitState {
  UINT32 Type = 0;
  UINT64 Capabilities = 0;
  UINT64 Attributes = 0;
  EFI_HANDLE Owner = nullptr;
  EFI_HANDLE Device = nullptr;
  // Both Runs and CompareWithMap rest on this equality, so a new field would split runs and be
  // checked against the real map at once.
  bool operator==(const UnitState&) const = default;
};

struct Window {
  bool Memory;
  UINT64 Base;
  UINT64 Unit;                     // bytes per model unit
  UINTN MinExponent, MaxExponent;  // alignment exponents the searches use
  std::vector<UINT32> Types;       // types the sequence adds and allocates
};

// A run of units with equal state: what one map entry should be.
struct UnitRun {
  unsigned First, Last;  // unit indexes, inclusive
};

class Model {
 public:
  // All units start nonexistent, so the real map has to be nonexistent across the window when a
  // sequence begins.
  explicit Model(const Window& w) : W(w), Units(kUnits) {}

  UINT64 Address(unsigned unit) const { return W.Base + unit * W.Unit; }
  const UnitState& At(unsigned unit) const { return Units[unit]; }

  bool Available(unsigned unit, UINT32 type) const { return Units[unit].Owner == nullptr && Units[unit].Type == type; }

  // The first loop checks and the second writes, so a refused call changes nothing; the other
  // operations follow the same pattern. Attributes are left as they are, and can be nonzero here
  // because SetCapabilities and SetAttributes also accept nonexistent units.
  EFI_STATUS Add(UINT32 type, unsigned first, unsigned count, UINT64 capabilities) {
    for (unsigned u = first; u < first + count; ++u) {
      if (Units[u].Type != 0 || Units[u].Owner != nullptr) return EFI_ACCESS_DENIED;
    }
    for (unsigned u = first; u < first + count; ++u) {
      Units[u].Type = type;
      // I/O units keep capabilities of 0, matching AddIoSpace, which takes none.
      if (W.Memory) {
        Units[u].Capabilities = capabilities | EFI_MEMORY_RUNTIME;
        if (type == EfiGcdMemoryTypeMemoryMappedIo) Units[u].Capabilities |= kGcdPortSpace;
      }
    }
    return EFI_SUCCESS;
  }

  // The lowest offending unit decides the status: a nonexistent unit followed by an allocated one
  // gives EFI_NOT_FOUND, the reverse order EFI_ACCESS_DENIED.
  EFI_STATUS Remove(unsigned first, unsigned count) {
    for (unsigned u = first; u < first + count; ++u) {
      if (Units[u].Type == 0) return EFI_NOT_FOUND;
      if (Units[u].Owner != nullptr) return EFI_ACCESS_DENIED;
    }
    for (unsigned u = first; u < first + count; ++u) {
      Units[u].Type = 0;
      Units[u].Capabilities = 0;
      Units[u].Attributes = 0;
    }
    return EFI_SUCCESS;
  }

  // The range may cover part of an allocation or several with different owners; it is enough that
  // every unit has one. Type, capabilities and attributes survive, so the units can be allocated
  // again.
  EFI_STATUS Free(unsigned first, unsigned count) {
    for (unsigned u = first; u < first + count; ++u) {
      if (Units[u].Owner == nullptr) return EFI_NOT_FOUND;
    }
    for (unsigned u = first; u < first + count; ++u) Units[u].Owner = Units[u].Device = nullptr;
    return EFI_SUCCESS;
  }

  EFI_STATUS SetAttributes(unsigned first, unsigned count, UINT64 attributes) {
    for (unsigned u = first; u < first + count; ++u) {
      if ((attributes & ~Units[u].Capabilities) != 0) return EFI_UNSUPPORTED;
    }
    for (unsigned u = first; u < first + count; ++u) {
      // Old attributes inside the mask stay set, the rest are replaced. EFI_MEMORY_RUNTIME and
      // EFI_MEMORY_NV both lie outside it, so setting 0 clears either of them.
      Units[u].Attributes = attributes | (Units[u].Attributes & 0xE701F);
    }
    return EFI_SUCCESS;
  }

  EFI_STATUS SetCapabilities(unsigned first, unsigned count, UINT64 capabilities) {
    for (unsigned u = first; u < first + count; ++u) {
      // A capability whose attribute is currently set cannot be withdrawn: with EFI_MEMORY_NV set,
      // a new value of EFI_MEMORY_UC | EFI_MEMORY_RUNTIME is refused.
      if ((Units[u].Attributes & ~capabilities) != 0) return EFI_UNSUPPORTED;
    }
    for (unsigned u = first; u < first + count; ++u) Units[u].Capabilities = capabilities;
    return EFI_SUCCESS;
  }

  // Whether [first, first + count) is available; `failed` is the first unit
  // that is not (kUnits when the range leaves the window).
  bool Covered(UINT32 type, unsigned first, unsigned count, unsigned& failed) const {
    for (unsigned u = first; u < first + count; ++u) {
      // The bound is tested before Units is indexed. The scan goes upwards, so an unavailable unit
      // inside the window is reported ahead of the window's end.
      if (u >= kUnits) {
        failed = kUnits;
        return false;
      }
      if (!Available(u, type)) {
        failed = u;
        return false;
      }
    }
    return true;
  }

  // Nothing is checked here; callers first need a successful Covered or search for the same range.
  void Claim(unsigned first, unsigned count, EFI_HANDLE owner, EFI_HANDLE device) {
    for (unsigned u = first; u < first + count; ++u) {
      Units[u].Owner = owner;
      Units[u].Device = device;
    }
  }

  EFI_STATUS AllocateAddress(UINT32 type, unsigned first, unsigned count, EFI_HANDLE owner, EFI_HANDLE device) {
    unsigned failed = 0;
    if (!Covered(type, first, count, failed)) return EFI_NOT_FOUND;
    Claim(first, count, owner, device);
    return EFI_SUCCESS;
  }

  // The window's runs; entries outside the window never hold the types the
  // sequence allocates, so the searches can be modelled on the window alone.
  std::vector<UnitRun> Runs() const {
    std::vector<UnitRun> runs;
    for (unsigned u = 0; u < kUnits; ++u) {
      // Neighbouring allocations with the same owner, device and other state form a single run,
      // just as the map is expected to merge them. The runs come out ascending and without gaps,
      // which both searches rely on.
      if (!runs.empty() && Units[u] == Units[runs.back().Last]) {
        runs.back().Last = u;
      } else {
        runs.push_back({u, u});
      }
    }
    return runs;
  }

  static unsigned RunOf(const std::vector<UnitRun>& runs, unsigned unit) {
    for (unsigned i = 0; i < runs.size(); ++i) {
      if (unit >= runs[i].First && unit <= runs[i].Last) return i;
    }
    // The run count stands for "no run", the result for a unit outside the window.
    return static_cast<unsigned>(runs.size());
  }

  // Units are whole multiples of every alignment the searches use relative
  // to the window base, which is itself aligned to the largest.
  EFI_STATUS SearchBottomUp(UINT32 type, unsigned count, unsigned alignUnits, unsigned maxUnitEnd, unsigned& out) {
    const auto runs = Runs();
    for (unsigned i = 0; i < runs.size();) {
      // Rounds up to the alignment: a run starting at unit 5 with alignUnits 4 gives (5 + 3) / 4 *
      // 4 = 8. The candidate may land beyond this run, and the block may span several runs of the
      // same type that differ in capabilities or attributes.
      const unsigned candidate = (runs[i].First + alignUnits - 1) / alignUnits * alignUnits;
      // Later runs give equal or higher candidates, so none of them could fit below the limit
      // either.
      if (candidate + count > maxUnitEnd) return EFI_NOT_FOUND;
      if (!Available(runs[i].First, type)) {
        ++i;
        continue;
      }
      unsigned failed = 0;
      if (Covered(type, candidate, count, failed)) {
        out = candidate;
        return EFI_SUCCESS;
      }
      if (failed >= kUnits) return EFI_NOT_FOUND;
      // Any block starting between the candidate and the failed unit would also contain that unit,
      // so nothing is missed by jumping. The failed unit is in a later run than this available
      // one, so the loop advances.
      i = RunOf(runs, failed);
    }
    return EFI_NOT_FOUND;
  }

  EFI_STATUS SearchTopDown(UINT32 type, unsigned count, unsigned alignUnits, unsigned maxUnitEnd, unsigned& out) {
    const auto runs = Runs();
    // The index is signed so that stepping below run 0 ends the loop.
    for (int i = static_cast<int>(runs.size()) - 1; i >= 0;) {
      const UnitRun& run = runs[i];
      // Unlike in the bottom-up search, this skips the run instead of giving up, since lower runs
      // may still fit under the limit.
      if (run.First + count > maxUnitEnd) {
        --i;
        continue;
      }
      if (!Available(run.First, type)) {
        --i;
        continue;
      }
      const unsigned top = std::min(run.Last + 1, maxUnitEnd);  // exclusive
      if (top < count) return EFI_NOT_FOUND;                    // the candidate would start below the window
      // Rounds down: run 3 to 20, limit 18, count 5 and alignUnits 4 give top 18 and (18 - 5) / 4
      // * 4 = 12, so units 12 to 16. The check above also keeps the unsigned subtraction from
      // wrapping.
      const unsigned candidate = (top - count) / alignUnits * alignUnits;
      unsigned failed = 0;
      if (Covered(type, candidate, count, failed)) {
        out = candidate;
        return EFI_SUCCESS;
      }
      // Rounding down can push the candidate below this run, and the failed unit then lies in a
      // lower run, so the index falls. No higher aligned start fits below top, so the runs in
      // between need no visit.
      i = static_cast<int>(RunOf(runs, failed));
    }
    return EFI_NOT_FOUND;
  }

 private:
  Window W;
  std::vector<UnitState> Units;
};

// The real map's state of every unit of the window, or the first mismatch.
std::string CompareWithMap(const Window& w, const Model& model) {
  ListEntry& map = w.Memory ? GcdMemorySpaceMap : GcdIoSpaceMap;
  unsigned unit = 0;
  for (ListEntry* link : ListRange{&map}) {
    const GcdRange* range = GcdRangeOf(link);
    const UnitState real{w.Memory ? static_cast<UINT32>(range->GcdMemoryType) : static_cast<UINT32>(range->GcdIoType),
                         range->Capabilities, range->Attributes, range->ImageHandle, range->DeviceHandle};
    // Entries wholly below the window consume no unit, because their end is under the first unit's
    // address.
    for (; unit < kUnits && model.Address(unit) <= range->EndAddress; ++unit) {
      const UINT64 address = model.Address(unit);
      // For example, an I/O entry ending at 0x4017 would cut unit 1, which covers 0x4010 to
      // 0x401F. All operations work on whole units, so no boundary belongs there.
      if (range->BaseAddress > address || range->EndAddress < address + w.Unit - 1) {
        return "an entry boundary falls inside unit " + std::to_string(unit);
      }
      const UnitState& expected = model.At(unit);
      // Device is compared too, so a report whose printed values all agree points to a differing
      // device handle.
      if (real == expected) continue;
      std::ostringstream s;
      s << "unit " << unit << " at 0x" << std::hex << address << ": type " << real.Type << " capabilities 0x"
        << real.Capabilities << " attributes 0x" << real.Attributes << " owner " << real.Owner << ", model has type "
        << expected.Type << " capabilities 0x" << expected.Capabilities << " attributes 0x" << expected.Attributes
        << " owner " << expected.Owner;
      return s.str();
    }
  }
  return unit == kUnits ? "" : "the map ends inside the window";
}

class GcdRandom : public FoundationTest, public ::testing::WithParamInterface<bool> {};

// At each step the model predicts the status and base, the real service gets the same request, and
// then results, locks, invariants and the whole window are compared. The first failed assertion
// ends the test, so no step runs on diverged states.
TEST_P(GcdRandom, SequencesMatchTheModelAndKeepTheMapTiledSortedAndMerged) {
  // Unit equals 1 << MinExponent in both windows, so an alignment is never less than one unit; the
  // largest is eight units.
  const Window w =
      GetParam()
          ? Window{true,   kFarSpace,
                   0x1000, 12,
                   15,     {EfiGcdMemoryTypeReserved, EfiGcdMemoryTypeMemoryMappedIo, EfiGcdMemoryTypePersistent}}
          : Window{false, 0x4000, 0x10, 4, 7, {EfiGcdIoTypeReserved, EfiGcdIoTypeIo}};
  // A fixed seed makes a failure repeatable. Adding, dropping or reordering pick calls changes the
  // rest of the sequence.
  constexpr UINT32 kStartValue = 20261223;
  std::mt19937 rng(kStartValue);
  SCOPED_TRACE("random start value " + std::to_string(kStartValue));
  Model model(w);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  // Some choices lack EFI_MEMORY_NV, so that setting that attribute is also refused at times.
  const UINT64 capabilityChoices[] = {kMmioCapabilities, EFI_MEMORY_UC, EFI_MEMORY_WB | EFI_MEMORY_NV,
                                      EFI_MEMORY_RUNTIME | EFI_MEMORY_NV};
  const UINT64 attributeChoices[] = {EFI_MEMORY_RUNTIME, EFI_MEMORY_NV, 0, EFI_MEMORY_RUNTIME | EFI_MEMORY_NV};
  const EFI_HANDLE owners[] = {TestOwner(0), TestOwner(1), TestOwner(2)};
  const EFI_HANDLE devices[] = {nullptr, TestOwner(3)};

  // Half of the frees and removes aim at a run that exists, so that the
  // window keeps emptying while adds and allocations fill it.
  auto aimAtRun = [&](bool owned, unsigned& first, unsigned& count) {
    std::vector<UnitRun> candidates;
    for (const UnitRun& run : model.Runs()) {
      const UnitState& state = model.At(run.First);
      if (owned ? state.Owner != nullptr : (state.Owner == nullptr && state.Type != 0)) candidates.push_back(run);
    }
    if (candidates.empty()) return;
    const UnitRun& run = candidates[pick(static_cast<unsigned>(candidates.size()))];
    first = run.First;
    count = std::min(run.Last - run.First + 1, 32u);
  };
  // Repeated entries act as weights. The two memory-only operations must stay last, because the
  // I/O window draws from the first nine entries.
  constexpr unsigned kOps[] = {0, 0, 1, 1, 2, 2,
                               3, 3, 3, 4, 5};  // add, remove, free, allocate, attributes, capabilities
  for (unsigned step = 0; step < kSteps; ++step) {
    unsigned count = 1 + pick(16);
    // Keeps the range inside the window: a count of 16 allows first units 0 to 240.
    unsigned first = pick(kUnits - count + 1);
    const unsigned op = kOps[pick(w.Memory ? 11 : 9)];
    if ((op == 1 || op == 2) && pick(2) == 0) aimAtRun(op == 2, first, count);
    const UINT64 base = model.Address(first);
    const UINT64 length = count * w.Unit;
    const UINT32 type = w.Types[pick(static_cast<unsigned>(w.Types.size()))];
    std::ostringstream what;
    EFI_STATUS expected = EFI_SUCCESS, actual = EFI_SUCCESS;
    UINT64 expectedBase = 0, actualBase = 0;
    switch (op) {
      case 0: {  // add
        const UINT64 capabilities = capabilityChoices[pick(4)];
        what << "add type " << type << " units " << first << "+" << count;
        expected = model.Add(type, first, count, capabilities);
        actual = w.Memory ? AddMemorySpace(static_cast<EFI_GCD_MEMORY_TYPE>(type), base, length, capabilities)
                          : AddIoSpace(static_cast<EFI_GCD_IO_TYPE>(type), base, length);
        break;
      }
      case 1:
        what << "remove units " << first << "+" << count;
        expected = model.Remove(first, count);
        actual = w.Memory ? RemoveMemorySpace(base, length) : RemoveIoSpace(base, length);
        break;
      case 2:
        what << "free units " << first << "+" << count;
        expected = model.Free(first, count);
        actual = w.Memory ? FreeMemorySpace(base, length) : FreeIoSpace(base, length);
        break;
      case 3: {  // allocate: at an address, or by one of the four searches
        const auto allocation = static_cast<EFI_GCD_ALLOCATE_TYPE>(pick(EfiGcdMaxAllocateType));
        const UINTN exponent = w.MinExponent + pick(static_cast<unsigned>(w.MaxExponent - w.MinExponent + 1));
        // Converts the alignment to units: exponent 6 in the I/O window gives 64 / 16 = 4.
        const unsigned alignUnits = static_cast<unsigned>((1ull << exponent) / w.Unit);
        const EFI_HANDLE owner = owners[pick(3)];
        const EFI_HANDLE device = devices[pick(2)];
        const unsigned maxUnitEnd = 1 + pick(kUnits);  // for the maximum-address types: units below it
        what << "allocate type " << type << " by " << allocation << " units " << count << " exponent " << exponent;
        unsigned at = 0;
        switch (allocation) {
          case EfiGcdAllocateAddress:
            what << " at unit " << first;
            // A misaligned address is refused before any unit is looked at.
            expected =
                first % alignUnits == 0 ? model.AllocateAddress(type, first, count, owner, device) : EFI_NOT_FOUND;
            actualBase = base;
            at = first;
            break;
          case EfiGcdAllocateAnySearchBottomUp:
            expected = model.SearchBottomUp(type, count, alignUnits, kUnits, at);
            break;
          case EfiGcdAllocateMaxAddressSearchBottomUp:
            what << " below unit " << maxUnitEnd;
            expected = model.SearchBottomUp(type, count, alignUnits, maxUnitEnd, at);
            // The service takes an inclusive highest address while maxUnitEnd is exclusive: 4 in
            // the I/O window gives 0x4000 + 0x40 - 1 = 0x403F.
            actualBase = model.Address(0) + maxUnitEnd * w.Unit - 1;
            break;
          case EfiGcdAllocateAnySearchTopDown:
            expected = model.SearchTopDown(type, count, alignUnits, kUnits, at);
            break;
          default:
            what << " below unit " << maxUnitEnd;
            expected = model.SearchTopDown(type, count, alignUnits, maxUnitEnd, at);
            actualBase = model.Address(0) + maxUnitEnd * w.Unit - 1;
            break;
        }
        // The searches just find a place, whereas AllocateAddress has already claimed its units.
        if (allocation != EfiGcdAllocateAddress && expected == EFI_SUCCESS) model.Claim(at, count, owner, device);
        if (expected == EFI_SUCCESS) expectedBase = model.Address(at);
        // Saved before the call, which receives a pointer to actualBase and may overwrite it.
        const UINT64 requested = actualBase;
        actual = w.Memory ? AllocateMemorySpace(allocation, static_cast<EFI_GCD_MEMORY_TYPE>(type), exponent, length,
                                                &actualBase, owner, device)
                          : AllocateIoSpace(allocation, static_cast<EFI_GCD_IO_TYPE>(type), exponent, length,
                                            &actualBase, owner, device);
        if (expected != EFI_SUCCESS) expectedBase = requested;  // left alone on failure
        break;
      }
      case 4: {
        const UINT64 attributes = attributeChoices[pick(4)];
        what << "set attributes 0x" << std::hex << attributes << std::dec << " units " << first << "+" << count;
        expected = model.SetAttributes(first, count, attributes);
        actual = SetMemorySpaceAttributes(base, length, attributes);
        break;
      }
      default: {
        const UINT64 capabilities = capabilityChoices[pick(4)] | EFI_MEMORY_RUNTIME;
        what << "set capabilities 0x" << std::hex << capabilities << std::dec << " units " << first << "+" << count;
        expected = model.SetCapabilities(first, count, capabilities);
        actual = SetMemorySpaceCapabilities(base, length, capabilities);
        break;
      }
    }
    const std::string context = "step " + std::to_string(step) + ": " + what.str();
    ASSERT_EQ(actual, expected) << context;
    if (op == 3) ASSERT_EQ(actualBase, expectedBase) << context;
    ASSERT_EQ(ActiveTpl, TPL_APPLICATION) << context << ": a lock was left held";
    ASSERT_EQ(GcdMemoryLock.State, LockState::Released) << context;
    ASSERT_EQ(GcdIoLock.State, LockState::Released) << context;
    // Has to come before CompareWithMap, whose single forward walk depends on a well-formed list.
    const char* broken = CheckGcdInvariants();
    ASSERT_EQ(broken, nullptr) << context << ": " << broken;
    const std::string mismatch = CompareWithMap(w, model);
    ASSERT_EQ(mismatch, "") << context;
  }
}

INSTANTIATE_TEST_SUITE_P(Spaces, GcdRandom, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Io"; });

}  // namespace
