// Benchmark support: a console reporter that also keeps each benchmark's
// real time per iteration, so a bench main can print ratios at the end.
//
// Header only; include it from *_bench.cpp files alone.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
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

// Runs the benchmarks the command line selects, shown on the console, and
// answers each one's seconds per iteration; nothing when the command line
// holds arguments the library does not know (it has said so).
inline std::optional<std::map<std::string, double>> runBenchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return std::nullopt;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return std::move(reporter.times);
}

}  // namespace varnell::bench
