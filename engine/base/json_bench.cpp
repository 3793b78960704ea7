// JSON string escaping: varnell::json::appendEscaped against nlohmann-json's
// string dump on the same 1 MiB of mixed text. Prints the ratio of the two
// times at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bench_support.hpp"
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"

namespace {

constexpr const char* kOurs = "BM_VarnellAppendEscaped";
constexpr const char* kTheirs = "BM_NlohmannDump";

// 1 MiB of text: mostly ASCII words, with quotes, backslashes, control
// bytes, multi-byte UTF-8 and some invalid bytes mixed in.
const std::string& mixedText() {
  static const std::string text = [] {
    const std::string_view words[] = {"the", "request", "tool_use", "path/to/file.cpp", "value", "0123456789",
                                      "JSON", "escaping", "for", "a", "somewhat", "longer_identifier_name"};
    const std::string_view specials[] = {"\"", "\\", "\n", "\t", "\r", "\x01", "\x1b", "\x7f", "/"};
    const std::string_view multi[] = {"\xC3\xA9", "\xC3\xBC", "\xE2\x82\xAC", "\xE4\xB8\xAD\xE6\x96\x87",
                                      "\xF0\x9F\x98\x80", "\xD0\x9F\xD1\x80\xD0\xB8"};
    const std::string_view invalid[] = {"\x80", "\xC3", "\xFF", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF"};
    std::mt19937 rng(42);
    std::string out;
    constexpr std::size_t kSize = 1 << 20;
    out.reserve(kSize + 64);
    while (out.size() < kSize) {
      const unsigned roll = rng() % 100;
      if (roll < 62) {
        out += words[rng() % std::size(words)];
        out += ' ';
      } else if (roll < 74) {
        out += specials[rng() % std::size(specials)];
      } else if (roll < 96) {
        out += multi[rng() % std::size(multi)];
      } else {
        out += invalid[rng() % std::size(invalid)];
      }
    }
    out.resize(kSize);
    return out;
  }();
  return text;
}

void BM_VarnellAppendEscaped(benchmark::State& state) {
  const std::string& text = mixedText();
  std::size_t outSize = 0;
  for (auto _ : state) {
    varnell::text::Buffer buffer;
    varnell::json::appendEscaped(text, buffer);
    outSize = buffer.size();
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["out_bytes"] = static_cast<double>(outSize);
}
BENCHMARK(BM_VarnellAppendEscaped)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDump(benchmark::State& state) {
  const std::string& text = mixedText();
  const nlohmann::json value = text;
  std::size_t outSize = 0;
  for (auto _ : state) {
    std::string out = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    outSize = out.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["out_bytes"] = static_cast<double>(outSize);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const auto times = varnell::bench::runTimed(argc, argv);
  if (!times) return 1;
  const auto ours = times->find(kOurs);
  const auto theirs = times->find(kTheirs);
  if (ours != times->end() && theirs != times->end() && ours->second > 0) {
    std::printf("\nRATIO nlohmann dump time / varnell appendEscaped time = %.2fx (%.1f us vs %.1f us per MiB)\n",
                theirs->second / ours->second, theirs->second * 1e6, ours->second * 1e6);
  }
  return 0;
}
