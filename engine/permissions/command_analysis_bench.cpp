// The read-only command line check on 1,000 command lines against one memchr
// pass over the same lines (the least any look at every byte costs); with
// the decision benchmark beside it. Prints the ratios at the end.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/bench_support.hpp"
#include "engine/permissions/command_analysis.hpp"

namespace {

constexpr const char* kCheck = "BM_IsReadOnlyCommandLine1000";
constexpr const char* kScan = "BM_MemchrPass1000";

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    const std::array<const char*, 10> shapes = {
        "ls -la | grep foo && wc -l README",
        "git log --oneline -n 20 -- src/main.cpp",
        "timeout 1.5s cat \"some file.txt\" 2>/dev/null",
        "find . -name '*.cpp' -newer build/stamp",
        "sed -n '1,200p' engine/permissions/command_analysis.cpp",
        "rg -n --type cpp 'isReadOnly' engine | sort | uniq -c",
        "echo $HOME && printf '%s\\n' a b c",
        "git remote show -n origin",
        "ls > out.txt",
        "awk -F: '{print $1}' /etc/passwd | head -5",
    };
    std::vector<std::string> v;
    v.reserve(1000);
    for (std::size_t i = 0; i < 1000; ++i) v.emplace_back(shapes[i % shapes.size()]);
    return v;
  }();
  return all;
}

void BM_IsReadOnlyCommandLine1000(benchmark::State& state) {
  const auto& input = lines();
  for (auto _ : state) {
    int readOnly = 0;
    for (const std::string& line : input)
      readOnly += varnell::command_analysis::isReadOnlyCommandLine(0, line) ? 1 : 0;
    benchmark::DoNotOptimize(readOnly);
  }
}
BENCHMARK(BM_IsReadOnlyCommandLine1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MemchrPass1000(benchmark::State& state) {
  const auto& input = lines();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const std::string& line : input)
      found += std::memchr(line.data(), '\x01', line.size()) != nullptr ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_MemchrPass1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto times = varnell::bench::runBenchmarks(argc, argv);
  if (!times) return 1;
  const auto a = times->find(kCheck);
  const auto b = times->find(kScan);
  if (a != times->end() && b != times->end() && b->second > 0) {
    std::printf("\nRATIO isReadOnlyCommandLine / memchr pass (1,000 lines) = %.1fx (%.1f us vs %.2f us)\n",
                a->second / b->second, a->second * 1e6, b->second * 1e6);
  }
  const auto decide = times->find("BM_DecideBash1024Rules");
  const auto compare = times->find("BM_PrefixCompare1024");
  if (decide != times->end() && compare != times->end() && compare->second > 0) {
    std::printf("RATIO decide (Bash, 1,024 rules) / 1,024 prefix compares = %.1fx (%.1f us vs %.2f us)\n",
                decide->second / compare->second, decide->second * 1e6, compare->second * 1e6);
  }
  return 0;
}
