// The cost of the shell layer over the plain system calls:
// - a captured run of a child writing 100 MiB (output into capture files,
//   polled every 25 ms) against the same child read from a raw pipe;
// - a foreground run of `true` through the job manager (spool files, job
//   record, exit poll, result JSON) against fork, exec and wait of
//   "/bin/sh -c true";
// - a sandboxed "/bin/sh -c true" (the sandbox prepared, the command line
//   wrapped, bubblewrap started with its seccomp filter) against the same
//   plain fork, exec and wait.
// Prints the ratios at the end.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/base/bench_support.hpp"
#include "engine/base/proc.hpp"
#include "engine/shell/bash.hpp"
#include "engine/shell/capture.hpp"
#include "engine/shell/jobs.hpp"
#include "engine/shell/sandbox.hpp"
#include "engine/tools/spool.hpp"

namespace {

constexpr const char* kCaptured = "BM_RunCaptured100MiB";
constexpr const char* kRawPipe = "BM_RawPipe100MiB";
constexpr const char* kForeground = "BM_RunForegroundTrue";
constexpr const char* kForkExec = "BM_ForkExecWaitTrue";
constexpr const char* kSandboxed = "BM_SandboxedShTrue";
constexpr const char* kWriter = "head -c 104857600 /dev/zero";

// A private scratch folder for the state root and the job spools.
const std::string& scratch() {
  static const std::string path = [] {
    std::string pattern = "/tmp/shell-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return path;
}

varnell::proc::ArgvList shell(const char* script) {
  varnell::proc::ArgvList argv;
  argv.appendDupe("/bin/sh");
  argv.appendDupe("-c");
  argv.appendDupe(script);
  argv.appendNull();
  return argv;
}

void BM_RunCaptured100MiB(benchmark::State& state) {
  const varnell::proc::ArgvList argv = shell(kWriter);
  for (auto _ : state) {
    auto run = varnell::shell::capture::runCaptured(argv.view(), scratch(), nullptr, 0, {});
    if (!run || run->stdoutCapture.size() != 104857600) {
      state.SkipWithError("captured run failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 104857600);
}
BENCHMARK(BM_RunCaptured100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawPipe100MiB(benchmark::State& state) {
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/bin/sh", "sh", "-c", kWriter, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 104857600);
}
BENCHMARK(BM_RawPipe100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunForegroundTrue(benchmark::State& state) {
  auto manager = varnell::shell::jobs::JobManager::createIn(scratch());
  if (!manager) {
    state.SkipWithError("no job manager");
    return;
  }
  for (auto _ : state) {
    varnell::tools::artifacts::OutputSpools spools;
    varnell::shell::bash::ForegroundRun run;
    run.manager = manager->get();
    run.command = "true";
    run.timeoutMs = 120000;
    run.artifactRoot = scratch();
    run.perResultBudget = 1 << 20;
    run.spools = &spools;
    bool moved = false;
    auto answer = varnell::shell::bash::runForeground(run, moved);
    if (!answer) {
      state.SkipWithError("foreground run failed");
      break;
    }
    benchmark::DoNotOptimize(answer->data());
  }
}
BENCHMARK(BM_RunForegroundTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ForkExecWaitTrue(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", "true", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_ForkExecWaitTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SandboxedShTrue(benchmark::State& state) {
  if (!varnell::shell::sandbox::bubblewrapProgram()) {
    state.SkipWithError("bubblewrap is not installed");
    return;
  }
  varnell::shell::sandbox::SandboxSettings settings;
  settings.enabled = true;
  varnell::shell::sandbox::SandboxOptions options;
  options.cwd = scratch();
  options.settings = &settings;
  for (auto _ : state) {
    const auto wrapped = varnell::shell::sandbox::wrapCommand("true", options);
    if (wrapped.sandboxed != 1) {
      state.SkipWithError("the command was not sandboxed");
      break;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", wrapped.command_line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the sandboxed command failed");
      break;
    }
  }
}
BENCHMARK(BM_SandboxedShTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void printRatio(const std::map<std::string, double>& times, const char* ours, const char* base,
                const char* what) {
  const auto a = times.find(ours);
  const auto b = times.find(base);
  if (a == times.end() || b == times.end() || b->second <= 0) return;
  std::printf("RATIO %s = %.2fx (%.3f ms vs %.3f ms)\n", what, a->second / b->second,
              a->second * 1e3, b->second * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const auto times = varnell::bench::runBenchmarks(argc, argv);
  if (!times) return 1;
  std::printf("\n");
  printRatio(*times, kCaptured, kRawPipe, "runCaptured / raw pipe (100 MiB)");
  printRatio(*times, kForeground, kForkExec, "runForeground(true) / fork+exec+wait");
  printRatio(*times, kSandboxed, kForkExec, "sandboxed sh -c true / plain sh -c true");
  std::error_code ignored;
  std::filesystem::remove_all(scratch(), ignored);
  return 0;
}
