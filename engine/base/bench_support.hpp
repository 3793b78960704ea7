// Benchmark support: a console reporter that also keeps each benchmark's
// real time per iteration, so a bench main can print ratios at the end.
//
// Header only; include it from *_bench.cpp files alone.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace varnell::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
  }
  // Seconds per iteration by benchmark function name.
  std::map<std::string, double> times;
};

}  // namespace varnell::bench
