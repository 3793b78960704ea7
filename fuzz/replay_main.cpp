// The replay driver: runs a fuzz target over every file of the folders (or
// the files) named on the command line, in name order, each input once. A
// property failure, a sanitizer report or a panic stops the process; an
// input that runs longer than the time limit is stopped by an alarm. Ends
// with the count of inputs replayed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

// Seconds one input may take in this build (sanitizers, debug).
constexpr unsigned kSecondsPerInput = 20;

std::string currentInput;

void onAlarm(int) {
  const std::string message =
      "fuzz input took longer than " + std::to_string(kSecondsPerInput) + " s: " + currentInput + "\n";
  [[maybe_unused]] const auto ignored = ::write(STDOUT_FILENO, message.data(), message.size());
  ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path given(argv[i]);
    std::error_code error;
    if (fs::is_directory(given, error)) {
      for (const auto& entry : fs::directory_iterator(given)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else if (fs::is_regular_file(given, error)) {
      inputs.push_back(given);
    } else {
      std::fprintf(stdout, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stdout, "no inputs given\n");
    return 2;
  }
  ::signal(SIGALRM, onAlarm);
  for (const fs::path& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    currentInput = path.string();
    std::fprintf(stdout, "input %s (%zu bytes)\n", currentInput.c_str(), bytes.size());
    std::fflush(stdout);
    ::alarm(kSecondsPerInput);
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::alarm(0);
    std::fprintf(stdout, "  %lld ms\n", static_cast<long long>(elapsed.count()));
  }
  std::fprintf(stdout, "replayed %zu inputs\n", inputs.size());
  return 0;
}
