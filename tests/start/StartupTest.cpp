/*
 * Boots the foundation on a simulated machine and checks what the start-up steps leave behind.
 * Most tests shape the boot through HostBootOptions: AddHobs adds to the hand-off list,
 * ReplaceHobs supplies its contents, and PrepareMachine sets simulated registers and timers. After
 * the boot they read the step states, the serial log and the globals that the steps filled. The
 * interrupt flag test instead calls the calibration directly on a reset machine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/image/ImageRecord.h"
#include "foundation/start/Globals.h"
#include "foundation/start/LibraryStartup.h"
#include "foundation/start/Startup.h"
#include "support/Exceptions.h"
#include "support/cpu/host/SimMachine.h"
#include "uefi/Guids.h"

namespace {

std::vector<EFI_VECTOR_HANDOFF_INFO> Handoff(std::initializer_list<std::pair<UINT32, UINT32>> entries) {
  std::vector<EFI_VECTOR_HANDOFF_INFO> v;
  for (auto [vector, attribute] : entries) v.push_back({vector, attribute, {}});
  return v;
}

// Packs the entries into a single GUID HOB. The lambda holds its own copy of them, since it runs
// during the boot, after this function has returned. No terminator is added, so callers must
// include the last-entry marker themselves.
HostBootOptions WithVectorHandoff(std::vector<EFI_VECTOR_HANDOFF_INFO> entries) {
  HostBootOptions options;
  options.AddHobs = [entries](HobBuilder& hobs, const HostArena&) {
    hobs.AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, entries.data(), entries.size() * sizeof(entries[0]));
  };
  return options;
}

TEST(Startup, RunsEveryStepInOrderAndHaltsAtTheEnd) {
  auto boot = BootFoundation();
  for (unsigned step = 1; step <= kStartupStepCount; ++step) {
    // Skipped is accepted here, because some steps have nothing to do in a plain boot. Steps are
    // numbered from 1.
    EXPECT_NE(StartupSteps[step], StepState::NotRun) << "step " << step;
  }
  const std::string& serial = boot->Serial();
  size_t last = 0;
  for (unsigned step = 1; step <= kStartupStepCount; ++step) {
    std::string line = "/27 " + std::string(StartupStepName(step)) + ":";
    // Each search begins where the previous step's line was found, so a line logged too early is
    // not found and fails the test. The 27 in the text must match the total that the log prints.
    size_t at = serial.find(line, last);
    ASSERT_NE(at, std::string::npos) << "step " << step << " missing or out of order";
    last = at;
  }
}

TEST(Startup, WithoutVectorHandoffEveryVectorRecordStaysAllOnes) {
  auto boot = BootFoundation();
  // Comparing raw bytes covers every field of every record, not just Attribute.
  const auto* bytes = reinterpret_cast<const UINT8*>(ExceptionVectors);
  for (size_t i = 0; i < sizeof(ExceptionVectors); ++i) ASSERT_EQ(bytes[i], 0xFF) << "byte " << i;
  // No hand-off HOB: no vector hand-off table either.
  EXPECT_EQ(StartupSteps[15], StepState::Skipped);
}

TEST(Startup, HandoffAttributesLandInTheirVectorRecords) {
  // Vector 300 lies beyond the 256 vectors counted below. The terminator names vector 0, whose
  // record must stay untouched, and the entry for vector 5 comes after the terminator to show that
  // the walk has ended.
  auto boot = BootFoundation(WithVectorHandoff(Handoff({{3, EFI_VECTOR_HANDOFF_HOOK_BEFORE},
                                                        {14, EFI_VECTOR_HANDOFF_DO_NOT_HOOK},
                                                        {300, EFI_VECTOR_HANDOFF_HOOK_AFTER},
                                                        {0, EFI_VECTOR_HANDOFF_LAST_ENTRY},
                                                        {5, EFI_VECTOR_HANDOFF_HOOK_AFTER}})));
  EXPECT_EQ(ExceptionVectors[3].Attribute, EFI_VECTOR_HANDOFF_HOOK_BEFORE);
  EXPECT_EQ(ExceptionVectors[14].Attribute, EFI_VECTOR_HANDOFF_DO_NOT_HOOK);
  EXPECT_EQ(ExceptionVectors[5].Attribute, 0xFFFFFFFFu) << "entries after the terminator are not read";
  EXPECT_EQ(ExceptionVectors[0].Attribute, 0xFFFFFFFFu);
  EXPECT_EQ(ExceptionVectors[3].Lock, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(FoundationExceptionData.VectorCount, 256u);
}

TEST(Startup, AttributeAboveHookAfterLeavesHandlersUninstalled) {
  // Attribute 3 is one above EFI_VECTOR_HANDOFF_HOOK_AFTER. The entry for vector 3 was stored
  // before the walk met it and is kept, while vector 5 is never reached.
  auto boot = BootFoundation(WithVectorHandoff(Handoff({{3, EFI_VECTOR_HANDOFF_HOOK_BEFORE},
                                                        {4, 3},
                                                        {5, EFI_VECTOR_HANDOFF_HOOK_AFTER},
                                                        {0, EFI_VECTOR_HANDOFF_LAST_ENTRY}})));
  EXPECT_EQ(StartupSteps[1], StepState::Skipped);
  EXPECT_EQ(ExceptionVectors[3].Attribute, EFI_VECTOR_HANDOFF_HOOK_BEFORE);
  EXPECT_EQ(ExceptionVectors[5].Attribute, 0xFFFFFFFFu) << "the walk ends at the bad attribute";
  EXPECT_NE(boot->Serial().find("attribute 0x3 for vector 4"), std::string::npos);
  // Start-up goes on regardless.
  EXPECT_EQ(StartupSteps[kStartupStepCount], StepState::Done);
}

TEST(Startup, HandoffWhoseFirstEntryIsTheTerminatorChangesNoRecord) {
  auto boot = BootFoundation(WithVectorHandoff(Handoff({{7, EFI_VECTOR_HANDOFF_LAST_ENTRY}})));
  for (auto& record : ExceptionVectors) ASSERT_EQ(record.Attribute, 0xFFFFFFFFu);
  // A table that is empty from the start is valid, so step 1 is not skipped as it is for a bad
  // attribute.
  EXPECT_NE(StartupSteps[1], StepState::Skipped);
}

TEST(Startup, VectorCountFollowsTheIdtLimit) {
  struct Case {
    UINT16 Limit;
    UINTN Vectors;
  };
  // The IDT limit is the table size minus one, and a 64-bit gate takes 16 bytes: (0x1FF + 1) / 16
  // is 32. 0xFFFF would give 4096 gates, but the count is capped at 256.
  for (auto c : {Case{0x1FF, 32}, Case{0xFFF, 256}, Case{0xFFFF, 256}, Case{0x0F, 1}}) {
    HostBootOptions options;
    options.PrepareMachine = [c] { sim::Current().Regs.Idtr.Limit = c.Limit; };
    auto boot = BootFoundation(options);
    EXPECT_EQ(FoundationExceptionData.VectorCount, c.Vectors) << "IDT limit " << c.Limit;
  }
}

TEST(Startup, TscCalibrationCountsTicksOver363PmTimerTicks) {
  struct Case {
    UINT32 TimerStart, TimerStep;
    UINT64 TscStep;
  };
  // The TSC is read once before and once after the wait, so the difference
  // is one TscStep; the PM timer start near the 24-bit wrap checks the
  // wrap-around of the bit-23 rule.
  for (auto c : {Case{0, 1, 1000}, Case{0xFFFF00, 7, 123456}, Case{0x123456, 400, 42}}) {
    HostBootOptions options;
    options.PrepareMachine = [c] {
      auto& machine = sim::Current();
      machine.AcpiTimer->Counter = c.TimerStart;
      machine.AcpiTimer->TicksPerRead = c.TimerStep;
      machine.Regs.TscPerRead = c.TscStep;
    };
    auto boot = BootFoundation(options);
    // The PM timer runs at 3,579,545 Hz, so a wait of 363 ticks fits into a second about 9861
    // times. A TSC difference of 1000 thus gives 9,861,000 Hz.
    EXPECT_EQ(TscFrequency, c.TscStep * 9861) << "timer step " << c.TimerStep;
    // Reads stop once 363 ticks have passed: never far beyond.
    EXPECT_LE(sim::Current().AcpiTimer->Reads, 2 + 363 / c.TimerStep + 1);
  }
}

TEST(Startup, CalibrationRestoresTheInterruptFlag) {
  for (bool enabled : {false, true}) {
    sim::Reset();
    // The disabled case relies on sim::Reset leaving interrupts off. Both cases are needed, as
    // calibration that always enabled or always disabled them would pass one.
    if (enabled) EnableInterrupts();
    CalibrateTscFrequency();
    EXPECT_EQ(InterruptsEnabled(), enabled);
  }
}

TEST(Startup, TscFrequencyFromTheHandoffSkipsCalibration) {
  HostBootOptions options;
  options.AddHobs = [](HobBuilder& hobs, const HostArena&) {
    UINT64 frequency = 2'400'000'000ull;
    hobs.AddGuid(TscFrequencyHobGuid, &frequency, sizeof(frequency));
  };
  auto boot = BootFoundation(options);
  EXPECT_EQ(TscFrequency, 2'400'000'000ull);
  // The timer was never read, which proves that the measurement was skipped and not just
  // overwritten by the HOB's value.
  EXPECT_EQ(sim::Current().AcpiTimer->Reads, 0u);
}

TEST(Startup, PlatformValuesComeFromTheirHob) {
  HostBootOptions options;
  options.AddHobs = [](HobBuilder& hobs, const HostArena&) {
    // The fields are placed by byte offset: byte 19 becomes TraceSettings and bytes 20 to 23
    // become TraceHubBase. memcpy is used because a byte array is not guaranteed to be aligned for
    // a UINT32.
    UINT8 data[24] = {};
    data[19] = 0x5A;
    UINT32 base = 0xFE100000;
    std::memcpy(data + 20, &base, 4);
    hobs.AddGuid(PlatformValuesHobGuid, data, sizeof(data));
  };
  auto boot = BootFoundation(options);
  EXPECT_EQ(TraceSettings, 0x5A);
  EXPECT_EQ(TraceHubBase, 0xFE100000u);
}

TEST(Startup, FoundationImageRecordComesFromTheModuleHob) {
  auto boot = BootFoundation();
  EXPECT_EQ(FoundationImage.Signature, kImageRecordSignature);
  EXPECT_EQ(FoundationImage.ImageType, 11u);
  EXPECT_TRUE(FoundationImage.Started);
  EXPECT_EQ(FoundationImage.LoadedImage.Revision, 0x1000u);
  EXPECT_EQ(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(FoundationImage.LoadedImage.ImageBase), boot->ImageBase());
  EXPECT_EQ(FoundationImage.PageCount, HostBootOptions{}.ImageBytes / 4096);
  EXPECT_EQ(reinterpret_cast<void*>(FoundationImage.EntryPoint), reinterpret_cast<void*>(&FoundationEntry));
  ASSERT_NE(FoundationOwnFileName, nullptr);
  EXPECT_TRUE(GuidEqual(*FoundationOwnFileName, kHostFoundationModuleName));
  // No driver has been started by the end of this boot, so the foundation itself is still the
  // running image.
  EXPECT_EQ(RunningImage, &FoundationImage);
}

TEST(Startup, ModuleSizeRoundsUpToWholePages) {
  HostBootOptions options;
  // The list has to describe the arena's memory itself here. The module's 0x2001 bytes are two
  // pages and one byte, which round up to three pages and exactly fill the 0x3000 bytes below the
  // arena's end.
  options.ReplaceHobs = [](HobBuilder& hobs, const HostArena& arena) {
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.Address(), arena.Size());
    hobs.AddModule(kHostFoundationModuleName, arena.End() - 0x3000, 0x2001, 0);
  };
  auto boot = BootFoundation(options);
  EXPECT_EQ(FoundationImage.PageCount, 3u);
}

}  // namespace
