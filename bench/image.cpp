// Cost of loading, relocating and starting a driver image (LoadImage from a
// buffer, StartImage, UnloadImage) against a plain memcpy of the image's
// size, the physical limit of placing it, measured in the same run. The
// images are the firmware build's 100 KiB and 1 MiB benchmark drivers: one
// base relocation per 64 bytes of data, an entry point that installs an
// Unload function and returns.
#include <benchmark/benchmark.h>

#include "RunTimes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "foundation/start/Globals.h"
#include "platform/host/HostBoot.h"

namespace {

std::vector<UINT8> ReadImage(const char* name) {
  std::string path = std::string(FW_IMAGE_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bench_image: missing %s; build the firmware preset first (./test does)\n", path.c_str());
    std::exit(1);
  }
  return std::vector<UINT8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* ImageFor(int64_t kib) { return kib >= 1024 ? "large-1m.efi" : "large-100k.efi"; }

// SizeOfImage: the bytes LoadImage places.
UINT32 LoadedSize(const std::vector<UINT8>& image) {
  UINT32 nt, size;
  std::memcpy(&nt, image.data() + 0x3C, 4);
  std::memcpy(&size, image.data() + nt + 24 + 56, 4);
  return size;
}

HostBoot& Foundation() {
  static std::unique_ptr<HostBoot> boot = [] {
    HostBootOptions options;
    options.ArenaBytes = 128ull << 20;
    auto booted = std::make_unique<HostBoot>(options);
    if (!booted->Boot()) std::abort();
    return booted;
  }();
  return *boot;
}

void BM_LoadStartUnload(benchmark::State& state) {
  Foundation();
  std::vector<UINT8> image = ReadImage(ImageFor(state.range(0)));
  for (auto _ : state) {
    EFI_HANDLE handle = nullptr;
    if (BootServices->LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), image.size(), &handle) !=
            EFI_SUCCESS ||
        BootServices->StartImage(handle, nullptr, nullptr) != EFI_SUCCESS ||
        BootServices->UnloadImage(handle) != EFI_SUCCESS) {
      state.SkipWithError("the benchmark driver did not load, start and unload");
      break;
    }
  }
  state.counters["image_bytes"] = static_cast<double>(LoadedSize(image));
}

// The peer: copying the image's loaded size once.
void BM_CopyImageSize(benchmark::State& state) {
  std::vector<UINT8> image = ReadImage(ImageFor(state.range(0)));
  const size_t size = LoadedSize(image);
  std::vector<UINT8> source(size, 0x5A), target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_LoadStartUnload)->Arg(100)->Arg(1024);
BENCHMARK(BM_CopyImageSize)->Arg(100)->Arg(1024);

const std::vector<RunTimesReporter::RatioRow> kRows = {
    {"image_100k", "LoadImage+StartImage+UnloadImage of a 100 KiB driver", {"BM_LoadStartUnload", 100},
     {"BM_CopyImageSize", 100}, "memcpy of its 100 KiB", 3.0},
    {"image_1m", "LoadImage+StartImage+UnloadImage of a 1 MiB driver", {"BM_LoadStartUnload", 1024},
     {"BM_CopyImageSize", 1024}, "memcpy of its 1 MiB", 3.0},
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RunTimesReporter reporter;
  RunRounds(reporter);
  reporter.PrintRows(kRows);
  benchmark::Shutdown();
  return 0;
}
