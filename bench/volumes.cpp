// Cost of reading a section of a file from a memory-mapped volume as the
// number of files grows (ReadSection finds the file through the volume's
// file index and keeps the file's section stream), against a plain copy of the same bytes
// measured in the same run. After the runs, the ratio of the two is printed
// for each volume size.
#include <benchmark/benchmark.h>

#include "RunTimes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "Builder.h"
#include "Manifest.h"
#include "foundation/start/Globals.h"
#include "foundation/volumes/VolumeReader.h"
#include "platform/host/HostBoot.h"
#include "uefi/Guids.h"

namespace {

constexpr size_t kBodyBytes = 256;

EFI_GUID FileName(int n) {
  return {0x6a1e0c44, 0x2b7d, 0x4c19, {0x8e, 0x55, 0x3a, 0x90, 0x00, 0x00, UINT8(n >> 8), UINT8(n)}};
}

std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// A booted foundation with one volume of `count` freeform files.
struct Volume {
  std::unique_ptr<HostBoot> Boot;
  UINT8* Image = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv = nullptr;
  explicit Volume(int count) {
    std::string manifest = "block-size 0x10000\n";
    for (int i = 0; i < count; ++i) {
      manifest += "file freeform " + GuidText(FileName(i)) + "\n  section raw fill 0x" + std::to_string(i % 10) + "5 " +
                  std::to_string(kBodyBytes) + "\n";
    }
    fvbuild::Bytes bytes = fvbuild::BuildVolume(fvbuild::ParseManifest(manifest, "bench.fvm", ".").volume);
    Image = static_cast<UINT8*>(std::aligned_alloc(0x10000, (bytes.size() + 0xFFFF) & ~size_t{0xFFFF}));
    std::memcpy(Image, bytes.data(), bytes.size());
    HostBootOptions options;
    options.ArenaBytes = 128ull << 20;
    Boot = std::make_unique<HostBoot>(options);
    if (!Boot->Boot()) std::abort();
    EFI_HANDLE handle = nullptr;
    if (DxeServicesTable.ProcessFirmwareVolume(Image, bytes.size(), &handle) != EFI_SUCCESS) std::abort();
    VOID* fv = nullptr;
    EFI_GUID guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
    if (BootServicesTable.HandleProtocol(handle, &guid, &fv) != EFI_SUCCESS) std::abort();
    Fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(fv);
  }
  ~Volume() { std::free(Image); }
};

void BM_ReadSectionOfLastFile(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Volume volume(count);
  const EFI_GUID name = FileName(count - 1);
  UINT8 buffer[kBodyBytes];
  for (auto _ : state) {
    VOID* out = buffer;
    UINTN size = sizeof(buffer);
    UINT32 authentication = 0;
    EFI_STATUS status = volume.Fv->ReadSection(volume.Fv, &name, EFI_SECTION_RAW, 0, &out, &size, &authentication);
    benchmark::DoNotOptimize(status);
  }
}

// The peer: copying the same number of bytes, which is all a caller would
// pay if the file were found at once.
void BM_CopySameBytes(benchmark::State& state) {
  static UINT8 source[kBodyBytes];
  UINT8 buffer[kBodyBytes];
  for (auto _ : state) {
    std::memcpy(buffer, source, sizeof(buffer));
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_ReadSectionOfLastFile)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CopySameBytes)->Arg(10)->Arg(100)->Arg(1000);

const std::vector<RunTimesReporter::RatioRow> kRows = {
    {"read_section_1000_files", "ReadSection of the last of 1000 files", {"BM_ReadSectionOfLastFile", 1000},
     {"BM_CopySameBytes", 1000}, "memcpy of its 256 bytes"},
};

class RatioReporter : public RunTimesReporter {
 public:
  void PrintRelative() {
    std::printf("\nReadSection of the last file relative to copying its %zu bytes:\n", kBodyBytes);
    auto& read = Times["BM_ReadSectionOfLastFile"];
    auto& copy = Times["BM_CopySameBytes"];
    for (const auto& [count, time] : read) {
      auto peer = copy.find(count);
      if (peer == copy.end() || peer->second <= 0) continue;
      std::printf("  %5ld files: %8.1fx\n", count, time / peer->second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  RunRounds(reporter);
  reporter.PrintRelative();
  reporter.PrintRows(kRows);
  benchmark::Shutdown();
  return 0;
}
