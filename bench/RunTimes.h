// A console reporter that also keeps every run's CPU time by benchmark and
// argument, so a program can print ratios against a peer measured in the
// same run once all benchmarks have finished.
//
// For ./bench a program also declares its rows (RatioRow: our benchmark, the
// peer's, a goal) and runs its benchmarks with RunRounds, which repeats the
// whole set FW_BENCH_ROUNDS times so that ours and the peer alternate. Then
// PrintRows writes, per row, the lines ./bench reads:
//   RATIO name=<id> ours=<seconds> peer=<seconds> ratio=<x> peer_name=<text>
//   DETAIL name=<id> goal=<x or -> ours_min=<s> ours_max=<s> peer_min=<s> peer_max=<s> work=<text>
// (medians over the rounds; a row whose runs are missing prints
// "MISSING name=<id> ..." instead, which ./bench reports as a failure).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

class RunTimesReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so piped output parses as plain lines.
  RunTimesReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      auto slash = name.find('/');
      long argument = slash == std::string::npos ? 0 : std::stol(name.substr(slash + 1));
      const std::string base = name.substr(0, slash);
      Times[base][argument] = run.GetAdjustedCPUTime();
      const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Samples[base][argument].push_back(seconds);
      for (const auto& [counter, value] : run.counters) Counters[base][argument][counter] = value;
    }
  }

  // One benchmark instance: its function name and argument (0 for none).
  struct Instance {
    const char* Name;
    long Argument = 0;
  };

  // One row of ./bench's table: ours ÷ peer, with the goal for that ratio.
  struct RatioRow {
    const char* Id;        // short machine name, e.g. "pool_vs_malloc"
    const char* Work;      // what is measured, for people
    Instance Ours;
    Instance Peer;
    const char* PeerName;  // what the peer is
    double Goal = 0;       // ratio at most this; 0 when no goal is set
    // When set, each time is divided by this counter of its run (for
    // example the number of map entries, to compare cost per entry).
    const char* PerCounter = nullptr;
  };

  // Median, minimum and maximum of one instance's samples, in seconds
  // (divided by `perCounter` when given). False when nothing was measured.
  bool Summary(const Instance& instance, const char* perCounter, double* median, double* low, double* high) {
    auto byName = Samples.find(instance.Name);
    if (byName == Samples.end()) return false;
    auto byArgument = byName->second.find(instance.Argument);
    if (byArgument == byName->second.end() || byArgument->second.empty()) return false;
    double divisor = 1;
    if (perCounter != nullptr) {
      auto& counters = Counters[instance.Name][instance.Argument];
      auto counter = counters.find(perCounter);
      if (counter == counters.end() || counter->second <= 0) return false;
      divisor = counter->second;
    }
    std::vector<double> values = byArgument->second;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    *median = (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2) / divisor;
    *low = values.front() / divisor;
    *high = values.back() / divisor;
    return true;
  }

  // The RATIO and DETAIL lines of every row, after all rounds.
  void PrintRows(const std::vector<RatioRow>& rows) {
    std::fflush(stdout);
    for (const RatioRow& row : rows) {
      double ours = 0, oursLow = 0, oursHigh = 0, peer = 0, peerLow = 0, peerHigh = 0;
      if (!Summary(row.Ours, row.PerCounter, &ours, &oursLow, &oursHigh) ||
          !Summary(row.Peer, row.PerCounter, &peer, &peerLow, &peerHigh) || peer <= 0) {
        std::printf("MISSING name=%s reason=no runs of %s/%ld or %s/%ld\n", row.Id, row.Ours.Name, row.Ours.Argument,
                    row.Peer.Name, row.Peer.Argument);
        continue;
      }
      std::printf("RATIO name=%s ours=%.4g peer=%.4g ratio=%.4g peer_name=%s\n", row.Id, ours, peer, ours / peer,
                  row.PeerName);
      char goal[32] = "-";
      if (row.Goal > 0) std::snprintf(goal, sizeof(goal), "%.3g", row.Goal);
      std::printf("DETAIL name=%s goal=%s ours_min=%.4g ours_max=%.4g peer_min=%.4g peer_max=%.4g work=%s\n", row.Id,
                  goal, oursLow, oursHigh, peerLow, peerHigh, row.Work);
    }
    std::fflush(stdout);
  }

 protected:
  // Times[benchmark][argument] in the reporter's time unit (the last run).
  std::map<std::string, std::map<long, double>> Times;
  // Samples[benchmark][argument]: CPU seconds per iteration of every run.
  std::map<std::string, std::map<long, std::vector<double>>> Samples;
  // Counters[benchmark][argument][counter]: the last run's counters.
  std::map<std::string, std::map<long, std::map<std::string, double>>> Counters;
};

// Number of rounds: FW_BENCH_ROUNDS (set by ./bench), else 3.
inline int BenchRounds() {
  const char* text = std::getenv("FW_BENCH_ROUNDS");
  int rounds = text != nullptr ? std::atoi(text) : 3;
  return rounds < 1 ? 1 : rounds;
}

// Runs every selected benchmark once per round, in registration order, so
// each of ours runs next to its peer and the two alternate round by round.
inline void RunRounds(benchmark::BenchmarkReporter& reporter) {
  const int rounds = BenchRounds();
  for (int round = 0; round < rounds; ++round) benchmark::RunSpecifiedBenchmarks(&reporter);
}
