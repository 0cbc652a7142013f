// Cost of the protocol database services as the number of handles grows:
// HandleProtocol, LocateProtocol, LocateHandleBuffer (and LocateHandle into a
// caller's buffer) and an install/uninstall pair, each at 10, 100, 1000 and
// 10000 handles; and the searches for a protocol that only 10 handles carry,
// among 10 or 10000. After the runs, each service's time is printed as a
// ratio to its 10-handle run, and the rows ./bench reads.
#include <benchmark/benchmark.h>

#include "RunTimes.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "foundation/handles/Handles.h"
#include "foundation/memory/Memory.h"
#include "platform/host/HostBoot.h"

namespace {

EFI_GUID kPopulated = {0x7c1d22e4, 0x5b36, 0x4a8f, {0x93, 0x0e, 0x11, 0x52, 0x6d, 0x8a, 0x2f, 0x01}};
EFI_GUID kSecond = {0x7c1d22e4, 0x5b36, 0x4a8f, {0x93, 0x0e, 0x11, 0x52, 0x6d, 0x8a, 0x2f, 0x02}};
EFI_GUID kFresh = {0x7c1d22e4, 0x5b36, 0x4a8f, {0x93, 0x0e, 0x11, 0x52, 0x6d, 0x8a, 0x2f, 0x03}};
EFI_GUID kRare = {0x7c1d22e4, 0x5b36, 0x4a8f, {0x93, 0x0e, 0x11, 0x52, 0x6d, 0x8a, 0x2f, 0x04}};
constexpr int kRareHandles = 10;
int Interfaces[10001];

// A fresh foundation with `count` handles, each carrying kPopulated and
// kSecond.
struct Populated {
  std::unique_ptr<HostBoot> Boot;
  std::vector<EFI_HANDLE> Handles;
  explicit Populated(int count) {
    HostBootOptions options;
    options.ArenaBytes = 128ull << 20;
    Boot = std::make_unique<HostBoot>(options);
    if (!Boot->Boot()) std::abort();
    for (int i = 0; i < count; ++i) {
      EFI_HANDLE handle = nullptr;
      if (InstallProtocolInterface(&handle, &kPopulated, EFI_NATIVE_INTERFACE, &Interfaces[i]) != EFI_SUCCESS ||
          InstallProtocolInterface(&handle, &kSecond, EFI_NATIVE_INTERFACE, &Interfaces[i]) != EFI_SUCCESS) {
        std::fprintf(stderr, "bench: install %d of %d failed\n", i, count);
        std::abort();
      }
      Handles.push_back(handle);
    }
  }
  // Adds kRare to `count` handles spread evenly over the database.
  void AddRare(int count) {
    for (int i = 0; i < count; ++i) {
      EFI_HANDLE handle = Handles[i * Handles.size() / count];
      if (InstallProtocolInterface(&handle, &kRare, EFI_NATIVE_INTERFACE, &Interfaces[i]) != EFI_SUCCESS) std::abort();
    }
  }
};

void BM_HandleProtocol(benchmark::State& state) {
  Populated db(static_cast<int>(state.range(0)));
  // The first call on a handle creates the foundation's open record; the
  // repeats that follow only count it, and those are what is measured.
  for (EFI_HANDLE handle : db.Handles) {
    VOID* interface = nullptr;
    if (HandleProtocol(handle, &kPopulated, &interface) != EFI_SUCCESS) std::abort();
  }
  size_t next = 0;
  for (auto _ : state) {
    VOID* interface = nullptr;
    EFI_STATUS status = HandleProtocol(db.Handles[next], &kPopulated, &interface);
    benchmark::DoNotOptimize(status);
    next = (next + 7919) % db.Handles.size();
  }
}

void BM_LocateProtocol(benchmark::State& state) {
  Populated db(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    VOID* interface = nullptr;
    EFI_STATUS status = LocateProtocol(&kSecond, nullptr, &interface);
    benchmark::DoNotOptimize(status);
  }
}

void BM_LocateHandleBuffer(benchmark::State& state) {
  Populated db(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    UINTN count = 0;
    EFI_HANDLE* buffer = nullptr;
    EFI_STATUS status = LocateHandleBuffer(ByProtocol, &kPopulated, nullptr, &count, &buffer);
    benchmark::DoNotOptimize(status);
    (void)FreePool(buffer);
  }
}

// The same search into a caller's buffer: separates the walk from the pool
// allocation.
void BM_LocateHandle(benchmark::State& state) {
  Populated db(static_cast<int>(state.range(0)));
  std::vector<EFI_HANDLE> buffer(db.Handles.size());
  for (auto _ : state) {
    UINTN size = buffer.size() * sizeof(EFI_HANDLE);
    EFI_STATUS status = LocateHandle(ByProtocol, &kPopulated, nullptr, &size, buffer.data());
    benchmark::DoNotOptimize(status);
  }
  state.counters["matches"] = static_cast<double>(db.Handles.size());
}

// A protocol that only 10 handles carry: the search should cost what the
// matches cost, however many other handles exist.
void BM_LocateHandleRare(benchmark::State& state) {
  Populated db(static_cast<int>(state.range(0)));
  db.AddRare(kRareHandles);
  EFI_HANDLE buffer[kRareHandles];
  for (auto _ : state) {
    UINTN size = sizeof(buffer);
    EFI_STATUS status = LocateHandle(ByProtocol, &kRare, nullptr, &size, buffer);
    if (status != EFI_SUCCESS || size != sizeof(buffer)) std::abort();
  }
}

void BM_LocateHandleBufferRare(benchmark::State& state) {
  Populated db(static_cast<int>(state.range(0)));
  db.AddRare(kRareHandles);
  for (auto _ : state) {
    UINTN count = 0;
    EFI_HANDLE* buffer = nullptr;
    EFI_STATUS status = LocateHandleBuffer(ByProtocol, &kRare, nullptr, &count, &buffer);
    if (status != EFI_SUCCESS || count != kRareHandles) std::abort();
    (void)FreePool(buffer);
  }
}

void BM_InstallUninstall(benchmark::State& state) {
  Populated db(static_cast<int>(state.range(0)));
  size_t next = 0;
  for (auto _ : state) {
    EFI_HANDLE handle = db.Handles[next];
    EFI_STATUS status = InstallProtocolInterface(&handle, &kFresh, EFI_NATIVE_INTERFACE, &Interfaces[10000]);
    status |= UninstallProtocolInterface(handle, &kFresh, &Interfaces[10000]);
    benchmark::DoNotOptimize(status);
    next = (next + 7919) % db.Handles.size();
  }
}

BENCHMARK(BM_HandleProtocol)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_LocateProtocol)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_LocateHandleBuffer)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_LocateHandle)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_LocateHandleRare)->Arg(10)->Arg(10000);
BENCHMARK(BM_LocateHandleBufferRare)->Arg(10)->Arg(10000);
BENCHMARK(BM_InstallUninstall)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

using Row = RunTimesReporter::RatioRow;
const std::vector<Row> kRows = {
    {"handle_protocol_10000", "HandleProtocol, 10000 handles", {"BM_HandleProtocol", 10000},
     {"BM_HandleProtocol", 10}, "same at 10 handles"},
    {"locate_protocol_10000", "LocateProtocol, 10000 handles", {"BM_LocateProtocol", 10000},
     {"BM_LocateProtocol", 10}, "same at 10 handles"},
    {"locate_handle_10_of_10000", "LocateHandle ByProtocol, 10 matches among 10000 handles",
     {"BM_LocateHandleRare", 10000}, {"BM_LocateHandleRare", 10}, "10 matches among 10 handles", 2.0},
    {"locate_handle_buffer_10_of_10000", "LocateHandleBuffer ByProtocol, 10 matches among 10000",
     {"BM_LocateHandleBufferRare", 10000}, {"BM_LocateHandleBufferRare", 10}, "10 matches among 10 handles", 2.0},
    // Cost per match, for the cache effects of walking 10000 handles' records
    // (the search itself is the same per match; the rows above are the goal).
    {"locate_handle_per_match_10000", "LocateHandle ByProtocol per match, 10000 matches", {"BM_LocateHandle", 10000},
     {"BM_LocateHandle", 10}, "per match at 10 matches", 0, "matches"},
    {"install_uninstall_10000", "Install+Uninstall pair, 10000 handles", {"BM_InstallUninstall", 10000},
     {"BM_InstallUninstall", 10}, "same at 10 handles"},
};

// Console output plus, at the end, every run's time relative to the same
// service's 10-handle run.
class RatioReporter : public RunTimesReporter {
 public:
  void PrintRelative() {
    std::printf("\nCost relative to 10 handles:\n");
    for (const auto& [service, byCount] : Times) {
      auto base = byCount.find(10);
      if (base == byCount.end() || base->second <= 0) continue;
      std::printf("  %-24s", service.c_str());
      for (const auto& [count, time] : byCount) std::printf("  %6ld: %6.2fx", count, time / base->second);
      std::printf("\n");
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
