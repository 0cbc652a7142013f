// Page and pool allocator speed against the host's own allocators, and how
// page allocation and GetMemoryMap grow with the number of map entries.
// Prints each foundation/peer ratio after the run (./bench reads them).
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include "RunTimes.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"
#include "platform/host/HostBoot.h"

namespace {

// Mixed pool request sizes: mostly small, some near the page class edge,
// a few multi-page.
constexpr size_t kPoolSizes[] = {16, 24, 40, 64, 100, 128, 200, 256, 500, 800, 1200, 2000, 2648, 3000, 6000, 20000};
// The same without the requests that take whole pages: pool's own path.
constexpr size_t kSmallPoolSizes[] = {16, 24, 40, 64, 100, 128, 200, 256, 500, 800, 1200, 2000, 2648, 300, 60, 1000};
// Twelve counts do not divide evenly into 64 slots, so in PagePattern a slot changes size from one
// pass to the next: slot 0 gets 1 page at i = 0, 4 pages at i = 64 (64 % 12 = 4) and 1 page at i =
// 128.
constexpr size_t kPageCounts[] = {1, 1, 2, 1, 4, 1, 3, 8, 1, 2, 16, 1};
constexpr size_t kLive = 64;  // allocations kept alive while pairs run

// Once the ring of 64 is full, the oldest block is freed before each new request, so every pair
// runs among other live blocks. N comes from the table passed; it needs its own default because a
// default function argument takes no part in deduction. Both tables hold 16 sizes and 64 is a
// multiple of 16, so a slot is refilled with the size it just gave up: slot 14 of kPoolSizes gets
// 6000 bytes at i = 14, 78 and 142.
template <typename Allocate, typename Free, size_t N = std::size(kPoolSizes)>
void PoolPattern(benchmark::State& state, Allocate allocate, Free release, const size_t (&sizes)[N] = kPoolSizes) {
  std::vector<void*> ring(kLive, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    size_t slot = i % kLive;
    if (ring[slot] != nullptr) release(ring[slot]);
    ring[slot] = allocate(sizes[i % N]);
    benchmark::DoNotOptimize(ring[slot]);
    ++i;
  }
  // These last frees come after the timed loop has ended, so they add nothing to the result, and
  // the next benchmark starts without these blocks.
  for (void* p : ring) {
    if (p != nullptr) release(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Pool_Foundation(benchmark::State& state) {
  PoolPattern(
      state,
      [](size_t size) {
        VOID* p = nullptr;
        // A failure ends the program here because a null in the ring would pass for an empty slot
        // and be timed like a normal pair.
        if (EFI_ERROR(AllocatePool(EfiBootServicesData, size, &p))) std::abort();
        return p;
      },
      [](void* p) { (void)FreePool(p); });
}
void BM_Pool_Malloc(benchmark::State& state) {
  PoolPattern(
      state, [](size_t size) { return std::malloc(size); }, [](void* p) { std::free(p); });
}
void BM_PoolSmall_Foundation(benchmark::State& state) {
  PoolPattern(
      state,
      [](size_t size) {
        VOID* p = nullptr;
        if (EFI_ERROR(AllocatePool(EfiBootServicesData, size, &p))) std::abort();
        return p;
      },
      [](void* p) { (void)FreePool(p); }, kSmallPoolSizes);
}
void BM_PoolSmall_Malloc(benchmark::State& state) {
  PoolPattern(
      state, [](size_t size) { return std::malloc(size); }, [](void* p) { std::free(p); }, kSmallPoolSizes);
}

template <typename Allocate, typename Free>
void PagePattern(benchmark::State& state, Allocate allocate, Free release) {
  struct Held {
    void* At = nullptr;
    size_t Pages = 0;
  };
  std::vector<Held> ring(kLive);
  size_t i = 0;
  for (auto _ : state) {
    Held& slot = ring[i % kLive];
    // The release has to come before the next line replaces Pages: FreePages and munmap both need
    // the count the block was allocated with.
    if (slot.At != nullptr) release(slot.At, slot.Pages);
    slot.Pages = kPageCounts[i % (sizeof(kPageCounts) / sizeof(kPageCounts[0]))];
    slot.At = allocate(slot.Pages);
    benchmark::DoNotOptimize(slot.At);
    ++i;
  }
  for (const Held& h : ring) {
    if (h.At != nullptr) release(h.At, h.Pages);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Pages_Foundation(benchmark::State& state) {
  PagePattern(
      state,
      [](size_t pages) {
        EFI_PHYSICAL_ADDRESS at = 0;
        if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &at))) std::abort();
        return reinterpret_cast<void*>(at);
      },
      [](void* at, size_t pages) { (void)FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(at), pages); });
}
void BM_Pages_Mmap(benchmark::State& state) {
  PagePattern(
      state,
      [](size_t pages) {
        // The pattern does not touch the mapped memory, so page faults on first use are not part
        // of the time.
        void* p = mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        return p;
      },
      [](void* at, size_t pages) { munmap(at, pages * 4096); });
}

size_t MapEntryCount() {
  size_t entries = 0;
  for (ListEntry* link : ListRange{&RangeList}) (void)link, ++entries;
  return entries;
}

// Splits free memory into about `target` map entries (every other page
// allocated) for as long as it lives, then gives the pages back.
class SplitMap {
 public:
  explicit SplitMap(size_t target) {
    EFI_PHYSICAL_ADDRESS base = 0;
    // Allocating and freeing one run of 2 * target + 2 pages finds an address range that is free
    // as a whole. Nothing may allocate between this and the loop below, which claims single pages
    // of that range by address.
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiLoaderData, 2 * target + 2, &base))) std::abort();
    (void)FreePages(base, 2 * target + 2);
    size_t entries = MapEntryCount();
    // Starting one page in and stepping by two leaves a free page between held ones, so each page
    // taken is counted as two more entries. From 7 entries and a target of 10 the count goes 9, 11
    // and stops, hence "about". At most target / 2 pages are needed, which stays inside the run; a
    // map that already has enough entries is left as it is.
    for (EFI_PHYSICAL_ADDRESS at = base + EFI_PAGE_SIZE; entries < target; at += 2 * EFI_PAGE_SIZE) {
      EFI_PHYSICAL_ADDRESS page = at;
      if (EFI_ERROR(AllocatePages(AllocateAddress, EfiLoaderData, 1, &page))) std::abort();
      Held.push_back(page);
      entries += 2;
    }
  }
  ~SplitMap() {
    for (EFI_PHYSICAL_ADDRESS page : Held) (void)FreePages(page, 1);
  }

 private:
  std::vector<EFI_PHYSICAL_ADDRESS> Held;
};

void BM_GetMemoryMap(benchmark::State& state) {
  SplitMap split(static_cast<size_t>(state.range(0)));
  // The real count is taken again here because SplitMap only comes near its target, and the
  // per-entry row relies on this counter.
  const size_t entries = MapEntryCount();
  std::vector<UINT8> buffer(1 << 20);
  for (auto _ : state) {
    // GetMemoryMap overwrites size with the bytes it used, so the full capacity must be set again
    // for each call. The 1 MiB buffer leaves about 1048 bytes per entry at 1000 entries.
    UINTN size = buffer.size(), key = 0, descriptorSize = 0;
    UINT32 version = 0;
    EFI_STATUS status =
        GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptorSize, &version);
    if (status != EFI_SUCCESS) std::abort();
    benchmark::DoNotOptimize(size);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

// One AllocatePages/FreePages pair of 1 to 16 pages at a time, with the map
// split into about `range(0)` entries.
void BM_PagePairAtEntries(benchmark::State& state) {
  SplitMap split(static_cast<size_t>(state.range(0)));
  state.counters["entries"] = static_cast<double>(MapEntryCount());
  size_t i = 0;
  for (auto _ : state) {
    // Half of the twelve counts are larger than one page, and the single-page holes between
    // SplitMap's held pages cannot serve those. Each block is freed in the same iteration, so the
    // held pages alone keep the map split.
    const size_t pages = kPageCounts[i++ % (sizeof(kPageCounts) / sizeof(kPageCounts[0]))];
    EFI_PHYSICAL_ADDRESS at = 0;
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &at))) std::abort();
    if (EFI_ERROR(FreePages(at, pages))) std::abort();
  }
}

BENCHMARK(BM_Pool_Foundation);
BENCHMARK(BM_Pool_Malloc);
BENCHMARK(BM_PoolSmall_Foundation);
BENCHMARK(BM_PoolSmall_Malloc);
BENCHMARK(BM_Pages_Foundation);
BENCHMARK(BM_Pages_Mmap);
BENCHMARK(BM_PagePairAtEntries)->Arg(10)->Arg(1000);
BENCHMARK(BM_GetMemoryMap)->Arg(10)->Arg(100)->Arg(1000);

using Row = RunTimesReporter::RatioRow;
// Rows find their benchmarks by name and argument, so a renamed function or a changed Arg() above
// must be changed here too.
const std::vector<Row> kRows = {
    {"pool_vs_malloc", "AllocatePool/FreePool pairs, 16 B-20 KB, 64 live", {"BM_Pool_Foundation"}, {"BM_Pool_Malloc"},
     "glibc malloc/free", 1.0},
    {"pool_small_vs_malloc", "AllocatePool/FreePool pairs, 16 B-2648 B (no page class), 64 live",
     {"BM_PoolSmall_Foundation"}, {"BM_PoolSmall_Malloc"}, "glibc malloc/free"},
    {"pages_vs_mmap", "AllocatePages/FreePages pairs, 1-16 pages, 64 live", {"BM_Pages_Foundation"},
     {"BM_Pages_Mmap"}, "mmap/munmap"},
    {"pages_at_1000_entries", "page alloc/free pair, map of 1000 entries", {"BM_PagePairAtEntries", 1000},
     {"BM_PagePairAtEntries", 10}, "same at 10 entries", 2.0},
    {"memory_map_per_entry", "GetMemoryMap per entry, 1000 entries", {"BM_GetMemoryMap", 1000},
     {"BM_GetMemoryMap", 10}, "same at 10 entries", 2.0, "entries"},
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  HostBootOptions options;
  options.ArenaBytes = 512ull << 20;
  // The foundation must be up before RunRounds, since the benchmarks call its allocators directly,
  // and it has to live until they are done.
  HostBoot boot(options);
  if (!boot.Boot()) {
    std::fprintf(stderr, "bench_memory: the foundation did not boot\n");
    return 1;
  }
  RunTimesReporter reporter;
  RunRounds(reporter);
  reporter.PrintRows(kRows);
  benchmark::Shutdown();
  return 0;
}
