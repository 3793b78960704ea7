// Plumbing shared by the benchmark binaries: run the benchmarks with the
// usual console output and keep each one's time, so a main can print the
// ratio of two of them.
//
// Header only; include it from *_bench.cpp files alone.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnell::bench {

// Shows the usual console output and keeps each benchmark's real time per
// iteration, in seconds, by its function name.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
  }
  std::map<std::string, double> times;
};

// Runs the benchmarks the command line selects; none when it holds an
// argument the library does not know.
inline std::optional<std::map<std::string, double>> runTimed(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return std::nullopt;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return std::move(reporter.times);
}

}  // namespace varnell::bench
