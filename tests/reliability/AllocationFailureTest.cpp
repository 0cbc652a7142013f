// Allocation failures over a whole boot: the foundation is booted through
// dispatch to boot device selection with a volume of real drivers, once for
// every allocation the boot makes, with that allocation failing (and, for a
// sample, every allocation from there on). Each boot must end (no crash, no
// hang), leave every database consistent, and either recover or say that
// something failed; a boot that went differently without a word is a
// finding.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Builder.h"
#include "Manifest.h"
#include "common/TestBoot.h"
#include "foundation/events/Event.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/AllocationFaults.h"
#include "foundation/memory/Gcd.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Startup.h"
#include "foundation/volumes/ConfigTable.h"
#include "foundation/volumes/Dispatcher.h"
#include "tests/firmware/images/DispatchFixture.h"

namespace {

// Drivers behind each other's protocols, both kinds of compression, a
// nested volume, and the architectural protocols (with BDS) from a driver.
constexpr const char* kManifest = R"(
guid P1 1d5a0000-0000-4000-5000-000000000001
file driver 1d5a0000-0000-4000-4600-000000000001
  section depex TRUE
  section lzma
    section pe32 file dispatch-driver.efi
  end
file driver 1d5a0000-0000-4000-4600-000000000002
  section depex P1
  section compress standard
    section pe32 file dispatch-driver.efi
  end
file driver 1d5a0000-0000-4000-4600-0000000000a0
  section depex TRUE
  section lzma
    section pe32 file dispatch-arch.efi
  end
file fv-image 1d5a0000-0000-4000-4600-0000000000f0
  section fv-image
    name 1d5a0000-0000-4000-8000-0000000000e1
    file driver 1d5a0000-0000-4000-4600-000000000006
      section depex TRUE
      section pe32 file dispatch-driver.efi
  end
)";

struct Outcome {
  bool BdsReached = false;
  size_t Started = 0;
  std::set<std::string> Lines;
  std::string Fault;  // the first broken invariant, empty when none
};

std::set<std::string> LinesOf(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Addresses and counts vary between boots; keep the words.
    std::string words;
    for (char c : line) words += (c >= '0' && c <= '9') ? '#' : c;
    lines.insert(words);
  }
  return lines;
}

Outcome Boot(const fvbuild::Bytes& volume) {
  HostBootOptions options;
  options.Volumes.push_back({"reliability", volume});
  HostBoot boot(std::move(options));
  Outcome outcome;
  if (!boot.Boot()) {
    outcome.Fault = "the harness could not build the hand-off list";
    return outcome;
  }
  DisarmAllocationFaults();  // the checks below allocate
  outcome.BdsReached = StartupSteps[26] == StepState::Done;
  EFI_GUID started = kFixtureStartedGuid;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (!EFI_ERROR(LocateHandleBuffer(ByProtocol, &started, nullptr, &count, &handles))) {
    outcome.Started = count;
    (void)FreePool(handles);
  }
  outcome.Lines = LinesOf(boot.Serial());
  for (const char* fault : {CheckMemoryMapInvariants(), CheckPoolInvariants(), CheckGcdInvariants(),
                            CheckEventDatabase(), CheckHandleDatabase(), CheckConfigTableInvariants(),
                            CheckImageServices(), CheckDriverList(), CheckImageProtectionRecords()}) {
    if (fault != nullptr && outcome.Fault.empty()) outcome.Fault = fault;
  }
  return outcome;
}

class AllocationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Volume = fvbuild::BuildVolume(fvbuild::ParseManifest(kManifest, "reliability.fvm", FW_IMAGE_DIR).volume);
    ArmAllocationFaults(0, false);  // count only
    Baseline = Boot(Volume);
    Allocations = AllocationFaults.Seen;
    ASSERT_EQ(Baseline.Fault, "");
    ASSERT_TRUE(Baseline.BdsReached);
    ASSERT_EQ(Baseline.Started, 4u);
    ASSERT_GT(Allocations, 100u);
  }
  void TearDown() override { DisarmAllocationFaults(); }

  // Whether the failed boot said anything the good one did not.
  bool Reported(const Outcome& outcome) const {
    return std::any_of(outcome.Lines.begin(), outcome.Lines.end(),
                       [&](const std::string& line) { return Baseline.Lines.count(line) == 0; });
  }
  bool Recovered(const Outcome& outcome) const {
    return outcome.BdsReached && outcome.Started == Baseline.Started;
  }

  fvbuild::Bytes Volume;
  Outcome Baseline;
  UINT64 Allocations = 0;
};

TEST_F(AllocationFailureTest, EveryAllocationOfABootFailingAloneLeavesAConsistentBootThatSaysSo) {
  std::vector<UINT64> silent;
  for (UINT64 n = 1; n <= Allocations; ++n) {
    ArmAllocationFaults(n, false);
    const Outcome outcome = Boot(Volume);
    ASSERT_EQ(AllocationFaults.Failed, 1u) << "allocation " << n << " of " << Allocations << " was not reached";
    EXPECT_EQ(outcome.Fault, "") << "allocation " << n << " failing broke a database";
    if (!Recovered(outcome) && !Reported(outcome)) silent.push_back(n);
  }
  std::ostringstream list;
  for (UINT64 n : silent) list << ' ' << n;
  RecordProperty("allocation_points", static_cast<int>(Allocations));
  EXPECT_TRUE(silent.empty()) << silent.size() << " of " << Allocations
                              << " failing allocations changed the boot without a word:" << list.str();
}

TEST_F(AllocationFailureTest, RunningOutOfMemoryFromAnyPointOnEndsTheBootConsistently) {
  // Every 7th point, and the last: from there on nothing can be allocated.
  for (UINT64 n = 1; n <= Allocations; n += (n == Allocations ? 1 : std::min<UINT64>(7, Allocations - n))) {
    ArmAllocationFaults(n, true);
    const Outcome outcome = Boot(Volume);
    EXPECT_EQ(outcome.Fault, "") << "out of memory from allocation " << n << " on broke a database";
    if (n == Allocations) break;
  }
}

}  // namespace
