// A console reporter that also keeps every run's CPU time by benchmark and
// argument, so a program can print ratios against a peer measured in the
// same run once all benchmarks have finished.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RunTimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      auto slash = name.find('/');
      long argument = slash == std::string::npos ? 0 : std::stol(name.substr(slash + 1));
      Times[name.substr(0, slash)][argument] = run.GetAdjustedCPUTime();
    }
  }

 protected:
  // Times[benchmark][argument] in the reporter's time unit.
  std::map<std::string, std::map<long, double>> Times;
};
