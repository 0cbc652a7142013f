// A whole boot, from FoundationEntry to the hand-off to boot device
// selection, with 10, 100 and 500 small LZMA-compressed drivers in one
// volume (plus the driver that provides the architectural protocols),
// against the floor: decompressing and placing the same images alone, with
// the same decoder and loader, in the same run. The drivers have no
// dependency section, so they wait for the architectural protocols: one
// pass schedules the arch driver, the next all the others.
#include <benchmark/benchmark.h>

#include "RunTimes.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "Builder.h"
#include "Encoders.h"
#include "Manifest.h"
#include "foundation/decompress/LzmaSection.h"
#include "foundation/image/PeLoader.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Startup.h"
#include "foundation/volumes/Dispatcher.h"
#include "pi/FirmwareSection.h"
#include "platform/host/HostBoot.h"

namespace {

std::vector<UINT8> Fixture(const char* name) {
  std::string path = std::string(FW_IMAGE_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) {
    std::fprintf(stderr, "bench_dispatch: missing %s; build the firmware preset first (./test or ./benchmark do)\n",
                 path.c_str());
    std::exit(1);
  }
  return std::vector<UINT8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string DriverName(int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "b3e0c000-0000-4000-46%02x-%012x", (n >> 16) & 0xFF, n & 0xFFFF);
  return text;
}

// The volume of `count` drivers, built once per count.
const std::vector<UINT8>& VolumeOf(int count) {
  static std::map<int, std::vector<UINT8>> built;
  auto found = built.find(count);
  if (found != built.end()) return found->second;
  std::string manifest = "file driver b3e0c000-0000-4000-4600-0000000a0000\n  section depex TRUE\n"
                         "  section lzma\n    section pe32 file dispatch-arch.efi\n  end\n";
  for (int n = 0; n < count; ++n) {
    manifest += "file driver " + DriverName(n) + "\n  section lzma\n    section pe32 file dispatch-driver.efi\n  end\n";
  }
  fvbuild::Manifest parsed = fvbuild::ParseManifest(manifest, "bench.fvm", FW_IMAGE_DIR);
  return built[count] = fvbuild::BuildVolume(parsed.volume);
}

void BM_BootToHandOff(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<UINT8>& volume = VolumeOf(count);
  for (auto _ : state) {
    state.PauseTiming();
    HostBootOptions options;
    options.ArenaBytes = 48ull << 20;
    options.SerialConsoleHob = false;
    options.Volumes.push_back({"bench", volume});
    auto boot = std::make_unique<HostBoot>(std::move(options));
    // The floor runs in memory the process has touched before; so does the
    // boot: the host's first-touch page faults are no part of either.
    for (UINTN offset = 0; offset < boot->Arena().Size(); offset += 4096) boot->Arena().Base()[offset] = 0;
    state.ResumeTiming();
    bool booted = boot->Boot();
    state.PauseTiming();
    if (!booted || StartupSteps[26] != StepState::Done) {
      state.SkipWithError("the boot did not reach boot device selection");
      break;
    }
    boot.reset();
    state.ResumeTiming();
  }
  state.counters["drivers"] = count + 1;
}

// The floor: every image's LZMA stream decoded and its PE placed in pages
// and relocated, nothing else.
void BM_DecompressAndPlace(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  static std::vector<UINT8> driverStream, archStream;
  if (driverStream.empty()) {
    auto stream = [](const std::vector<UINT8>& pe) {
      std::vector<UINT8> section(4 + pe.size());
      UINT32 size = static_cast<UINT32>(section.size());
      section[0] = size & 0xFF;
      section[1] = (size >> 8) & 0xFF;
      section[2] = (size >> 16) & 0xFF;
      section[3] = EFI_SECTION_PE32;
      std::copy(pe.begin(), pe.end(), section.begin() + 4);
      return (*fvbuild::DefaultCodecs().FindEncoder(fvbuild::kLzmaCompressor))(section);
    };
    driverStream = stream(Fixture("dispatch-driver.efi"));
    archStream = stream(Fixture("dispatch-arch.efi"));
  }
  HostBootOptions options;
  options.ArenaBytes = 48ull << 20;
  options.SerialConsoleHob = false;
  HostBoot boot(std::move(options));
  if (!boot.Boot()) {
    state.SkipWithError("no foundation");
    return;
  }
  auto place = [](const std::vector<UINT8>& lzma) {
    UINT32 outputSize = 0, scratchSize = 0;
    if (EFI_ERROR(LzmaBufferInfo(lzma.data(), lzma.size(), &outputSize, &scratchSize))) std::abort();
    VOID* output = nullptr;
    VOID* scratch = nullptr;
    if (EFI_ERROR(AllocatePool(EfiBootServicesData, outputSize, &output)) ||
        EFI_ERROR(AllocatePool(EfiBootServicesData, scratchSize, &scratch)) ||
        EFI_ERROR(LzmaDecodeBuffer(lzma.data(), lzma.size(), static_cast<UINT8*>(output), scratch))) {
      std::abort();
    }
    ImageSource source{kImageSourceSignature, FALSE, static_cast<UINT8*>(output) + 4, outputSize - 4u};
    PeImageContext context{};
    context.ReadImage = &ReadFromBuffer;
    context.ReadContext = &source;
    if (EFI_ERROR(InspectImage(&context))) std::abort();
    UINTN pages = EfiSizeToPages(context.LoadSize + context.SectionAlignment);
    EFI_PHYSICAL_ADDRESS base = 0;
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiBootServicesCode, pages, &base))) std::abort();
    context.LoadBase = base;
    if (EFI_ERROR(LoadImageIntoBuffer(&context)) || EFI_ERROR(RelocateImage(&context))) std::abort();
    (void)FreePool(scratch);
    (void)FreePool(output);
    return std::make_pair(base, pages);
  };
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> placed;
  for (auto _ : state) {
    placed.push_back(place(archStream));
    for (int n = 0; n < count; ++n) placed.push_back(place(driverStream));
    state.PauseTiming();
    // Booted drivers stay resident; the floor's images go between rounds.
    for (auto [base, pages] : placed) (void)FreePages(base, pages);
    placed.clear();
    state.ResumeTiming();
  }
  state.counters["drivers"] = count + 1;
}

// 0: the arch driver alone, the fixed cost of start-up and one dispatch.
BENCHMARK(BM_BootToHandOff)->Arg(0)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressAndPlace)->Arg(0)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

const std::vector<RunTimesReporter::RatioRow> kRows = {
    {"dispatch_boot_10", "boot to BDS with 10 LZMA drivers", {"BM_BootToHandOff", 10}, {"BM_DecompressAndPlace", 10},
     "decompress and place the same images", 1.2},
    {"dispatch_boot_100", "boot to BDS with 100 LZMA drivers", {"BM_BootToHandOff", 100},
     {"BM_DecompressAndPlace", 100}, "decompress and place the same images", 1.2},
    {"dispatch_boot_500", "boot to BDS with 500 LZMA drivers", {"BM_BootToHandOff", 500},
     {"BM_DecompressAndPlace", 500}, "decompress and place the same images", 1.2},
    {"dispatch_per_driver_growth", "boot time per driver, 500 drivers against 10", {"BM_BootToHandOff", 500},
     {"BM_BootToHandOff", 10}, "the same at 10 drivers", 1.2, "drivers"},
};

class DispatchReporter : public RunTimesReporter {
 public:
  // Per driver, whole and beyond the fixed cost (the run with the arch
  // driver alone), for the boot and the floor; the last round's times.
  void PrintPerDriver() {
    auto& boots = Times["BM_BootToHandOff"];
    auto& floors = Times["BM_DecompressAndPlace"];
    std::printf("\nTime per driver (ms): whole boot / drivers, and (boot - boot with none) / drivers:\n");
    for (const auto& [count, boot] : boots) {
      if (count == 0) continue;
      double floor = floors[count];
      double extraBoot = (boot - boots[0]) / count;
      double extraFloor = (floor - floors[0]) / count;
      std::printf("  %4ld drivers: boot %.4f floor %.4f (x%.2f); added per driver: boot %.4f floor %.4f (x%.2f)\n",
                  count, boot / (count + 1), floor / (count + 1), floor > 0 ? boot / floor : 0.0, extraBoot,
                  extraFloor, extraFloor > 0 ? extraBoot / extraFloor : 0.0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  DispatchReporter reporter;
  RunRounds(reporter);
  reporter.PrintPerDriver();
  reporter.PrintRows(kRows);
  benchmark::Shutdown();
  return 0;
}
