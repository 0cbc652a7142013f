// Drivers dispatched under ticks: after a boot with the architectural
// doubles, a volume of the fixture drivers (compressed both ways, one in a
// nested volume) is processed and dispatched with ticks at drawn edges, and
// the workload's periodic timer and chain targets running from the ticks.
// The volume readers, section extraction, decompressors, image loader and
// image services are then interrupted wherever interrupts are on. Every
// driver must start, and the run must be sound as in the stress test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "SimCpu.h"
#include "TickInjector.h"
#include "Workload.h"
#include "common/ArchDoubles.h"
#include "common/TestBoot.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/Memory.h"
#include "foundation/volumes/Dispatcher.h"
#include "foundation/volumes/VolumeBlock.h"
#include "support/Cpu.h"
#include "tests/firmware/images/DispatchFixture.h"

namespace {

// Four drivers: behind each other's product, LZMA- and UEFI-compressed,
// one in a nested volume.
std::string Manifest(const std::string& images) {
  const std::string driver = images + "/dispatch-driver.efi";
  return "guid P1 1d5a0000-0000-4000-5000-000000000001\n"
         "file driver 1d5a0000-0000-4000-4600-000000000001\n"
         "  section depex TRUE\n"
         "  section lzma\n"
         "    section pe32 file " + driver + "\n"
         "  end\n"
         "file driver 1d5a0000-0000-4000-4600-000000000002\n"
         "  section depex P1\n"
         "  section compress standard\n"
         "    section pe32 file " + driver + "\n"
         "  end\n"
         "file driver 1d5a0000-0000-4000-4600-000000000003\n"
         "  section depex TRUE\n"
         "  section pe32 file " + driver + "\n"
         "file fv-image 1d5a0000-0000-4000-4600-0000000000f0\n"
         "  section fv-image\n"
         "    name 1d5a0000-0000-4000-8000-0000000000e1\n"
         "    file driver 1d5a0000-0000-4000-4600-000000000006\n"
         "      section depex TRUE\n"
         "      section pe32 file " + driver + "\n"
         "  end\n";
}

// The volume, made by the volume builder program (this program links the
// instrumented foundation, so not the builder's library, which links the
// other copy).
std::vector<UINT8> BuildVolume() {
  const std::string dir = PrivateTempDir();
  {
    std::ofstream manifest(dir + "ticks.fvm");
    manifest << Manifest(FW_IMAGE_DIR);
  }
  const std::string command = std::string(FW_FVBUILD_PATH) + " build " + dir + "ticks.fvm -o " + dir + "ticks.fv";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir + "ticks.fv", std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

UINTN StartedDrivers() {
  EFI_GUID started = kFixtureStartedGuid;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(LocateHandleBuffer(ByProtocol, &started, nullptr, &count, &handles))) return 0;
  (void)FreePool(handles);
  return count;
}

TEST(DispatchTicks, DriversDispatchedUnderTicksAllStartAndLeaveEveryDatabaseSound) {
  const std::vector<UINT8> volume = BuildVolume();
  ASSERT_GT(volume.size(), 4096u);
  const uint64_t runs = std::strtoull(std::getenv("FW_INTERRUPT_RUNS") ? std::getenv("FW_INTERRUPT_RUNS") : "300",
                                      nullptr, 0) / 3;
  uint64_t ticks = 0, minTicks = ~0ull;
  std::vector<std::string> failures;
  for (uint64_t seed = 1; seed <= runs; ++seed) {
    auto boot = BootFoundation();
    archtest::AllArchProtocols arch;
    ticks::Plan plan;
    plan.Seed = seed;
    plan.MeanGap = ticks::kDefaultMeanGap / 4;  // dispatch makes few notifies: ticks can come often
    simcpu::Prepare(arch, plan.Period);
    arch.Install();
    // The volume is copied into boot-services pages, where a previous phase
    // would have left it.
    EFI_PHYSICAL_ADDRESS at = 0;
    const UINTN pages = (volume.size() + 4095) / 4096;
    ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &at), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void*>(at), volume.data(), volume.size());

    stress::RunOptions options;
    options.PagesBack = false;  // the drivers stay loaded
    EFI_STATUS processed = EFI_NOT_STARTED, dispatched = EFI_NOT_STARTED;
    options.Work = [&] {
      EFI_HANDLE handle = nullptr;
      processed = ProcessFirmwareVolume(reinterpret_cast<VOID*>(at), volume.size(), &handle);
      dispatched = Dispatch();
    };
    stress::RunResult result = stress::Run(plan, arch.Timer.Handler, options);
    const std::string name = "seed " + std::to_string(seed) + ": ";
    if (processed != EFI_SUCCESS) failures.push_back(name + "ProcessFirmwareVolume failed");
    if (dispatched != EFI_SUCCESS) failures.push_back(name + "Dispatch failed");
    if (UINTN started = StartedDrivers(); started != 4) {
      failures.push_back(name + std::to_string(started) + " of 4 drivers started");
    }
    for (const char* fault : {CheckDriverList(), CheckImageServices()}) {
      if (fault != nullptr) failures.push_back(name + fault);
    }
    for (const std::string& finding : result.Findings) failures.push_back(name + finding);
    ticks += result.Ticks.Ticks;
    minTicks = std::min(minTicks, result.Ticks.Ticks);
  }
  std::printf("dispatch under ticks: %llu runs, %llu ticks (at least %llu per run), %zu of %zu edges ticked at so far\n",
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(ticks),
              static_cast<unsigned long long>(minTicks), ticks::EdgesTickedAt(), ticks::EdgeCount());
  RecordProperty("interrupt_points", static_cast<int>(ticks));
  EXPECT_GT(minTicks, 10u) << "a dispatch went by with almost no tick";
  std::ostringstream list;
  for (size_t i = 0; i < failures.size() && i < 30; ++i) list << "\n  " << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " findings:" << list.str();
}

}  // namespace
