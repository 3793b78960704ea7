// The permission decision of one Bash call against 1,024 compiled rules
// (deny, allow and ask prefix rules, none of which match, so every rule is
// tried and the mode default decides) against 1,024 plain prefix compares of
// the same command text (the least any look at every rule costs). The
// folder's benchmark main prints the ratio.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/permissions/permissions.hpp"

namespace {

constexpr const char* kArguments = R"({"command":"git status --short && make -j2 test","description":"build"})";
constexpr const char* kCommand = "git status --short && make -j2 test";

std::vector<std::string> prefixes() {
  std::vector<std::string> out;
  out.reserve(1024);
  for (int i = 0; i < 1024; ++i) out.push_back("tool" + std::to_string(i) + " --flag");
  return out;
}

varnell::permissions::PermissionContext context() {
  using namespace varnell::permissions;
  PermissionContext ctx;
  ctx.mode = PermissionMode::default_;
  ctx.matchContext.workingDirectory = "/w";
  ctx.matchContext.homeDirectory = "/h";
  ctx.sandboxLauncherPresent = false;
  RuleLayer& layer = ctx.ruleLayers.emplace_back();
  const std::vector<std::string> patterns = prefixes();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    Rule rule{"Bash", patterns[i] + ":*", 0, RuleKind::bash_pattern};
    (i % 3 == 0 ? layer.deny : i % 3 == 1 ? layer.allow : layer.ask).push_back(rule);
  }
  return ctx;
}

void BM_DecideBash1024Rules(benchmark::State& state) {
  const varnell::permissions::PermissionContext ctx = context();
  for (auto _ : state) {
    auto decision = varnell::permissions::decide(ctx, "Bash", kArguments);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_DecideBash1024Rules)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PrefixCompare1024(benchmark::State& state) {
  const std::vector<std::string> patterns = prefixes();
  const std::string command = kCommand;
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& prefix : patterns) hits += command.starts_with(prefix) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_PrefixCompare1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
