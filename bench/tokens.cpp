// Cost of the recovery refresh's value carry-over as databases grow: every
// token of an old database matched by name in a new one and its value
// copied, at 100, 1000 and 10000 tokens, with both name tables in the same
// order (the cursor finds each match where the last one ended) and in
// reverse order (a plain search would wrap round the whole table for each
// token; the name index finds it at once). Rows: the cost per token at
// 10000 against the cost per token at 100 (linear: at most 2x), and the
// reversed order against the same order at 1000 tokens (at most 1.5x).
#include <benchmark/benchmark.h>

#include "RunTimes.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "Tokens.h"
#include "foundation/volumes/TokenFormat.h"
#include "platform/host/HostBoot.h"

namespace {

struct Databases {
  std::unique_ptr<HostBoot> Boot;
  fvbuild::Bytes Old, New, OldNames, NewNames;
  Databases(int count, bool reversed) {
    HostBootOptions options;
    options.ArenaBytes = 128ull << 20;
    options.SerialConsoleHob = false;
    Boot = std::make_unique<HostBoot>(options);
    if (!Boot->Boot()) std::abort();
    std::string oldText, newText;
    for (int i = 1; i <= count; ++i) {
      oldText += "token " + std::to_string(i) + " gPlatform PcdToken" + std::to_string(i) + " u32 " +
                 std::to_string(i) + "\n";
    }
    // The new database lists the same names, numbered in the chosen order.
    for (int n = 1; n <= count; ++n) {
      const int name = reversed ? count + 1 - n : n;
      newText += "token " + std::to_string(n) + " gPlatform PcdToken" + std::to_string(name) + " u32 0\n";
    }
    fvbuild::BuiltTokens old = fvbuild::BuildTokens(fvbuild::ParseTokenDescription(oldText, "old"));
    fvbuild::BuiltTokens fresh = fvbuild::BuildTokens(fvbuild::ParseTokenDescription(newText, "new"));
    Old = old.database;
    New = fresh.database;
    OldNames = old.nameTable;
    NewNames = fresh.nameTable;
  }
};

void Merge(benchmark::State& state, bool reversed) {
  const int count = static_cast<int>(state.range(0));
  Databases db(count, reversed);
  for (auto _ : state) {
    MergeTokenValuesWithTables({db.Old.data(), db.Old.size()}, {db.New.data(), db.New.size()}, db.OldNames.data(),
                               db.OldNames.size(), db.NewNames.data(), db.NewNames.size());
    benchmark::ClobberMemory();
  }
  // In the same order the new database ends up byte for byte the old one.
  if (!reversed && db.New != db.Old) std::abort();
  state.counters["tokens"] = count;
}

void BM_MergeSameOrder(benchmark::State& state) { Merge(state, false); }
void BM_MergeReversed(benchmark::State& state) { Merge(state, true); }

BENCHMARK(BM_MergeSameOrder)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_MergeReversed)->Arg(100)->Arg(1000)->Arg(10000);

using Row = RunTimesReporter::RatioRow;
const std::vector<Row> kRows = {
    {"token_merge_per_token_10000", "token carry-over per token, 10000 tokens in the same order",
     {"BM_MergeSameOrder", 10000}, {"BM_MergeSameOrder", 100}, "per token at 100 tokens", 2.0, "tokens"},
    {"token_merge_reversed_1000", "token carry-over, 1000 tokens named in reverse order",
     {"BM_MergeReversed", 1000}, {"BM_MergeSameOrder", 1000}, "same order, 1000 tokens", 1.5},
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
