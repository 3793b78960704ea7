// Invocation spans: one record per agent invocation, with its identifiers,
// its name, its start and end times and an ordered list of attributes. A
// finished span is written as one JSON line to the session's span store (a
// "spans.jsonl" file and, when the host gave one, the host's span sink).
// Spans are recorded only when the run's telemetry switch is on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"

namespace varnell::telemetry {

struct SpanIds {
  std::array<std::uint8_t, 16> trace{};
  std::array<std::uint8_t, 8> span{};
};

// Fresh identifiers from the system's random source.
SpanIds randomIds();

// The JSON text part of one message: {"type":"text","content":"<text>"}.
void writeMessagePart(std::string& out, std::string_view text);

class Span {
 public:
  using Value = std::variant<std::string, std::int64_t>;

  Span(SpanIds ids, std::string name, i128 startNanos);

  // Sets (or replaces, keeping its place) one attribute under the span's
  // mutex.
  void setStringAttribute(std::string_view key, std::string_view value);
  void setIntAttribute(std::string_view key, std::int64_t value);
  // Adds a reply's token counts to the span's running usage.
  void addUsage(std::uint64_t inputTokens, std::uint64_t outputTokens);

  // Ends the span (once; later calls keep the first end time) and answers
  // its JSON line without the final line feed.
  std::string finish(i128 endNanos);

  const SpanIds& ids() const noexcept { return ids_; }
  std::vector<std::pair<std::string, Value>> attributes() const;
  std::pair<std::uint64_t, std::uint64_t> usage() const;

 private:
  void set(std::string_view key, Value value);

  mutable std::mutex mutex_;
  SpanIds ids_;
  std::string name_;
  i128 start_ = 0;
  i128 end_ = 0;
  bool ended_ = false;
  std::vector<std::pair<std::string, Value>> attributes_;
  std::uint64_t inputTokens_ = 0;
  std::uint64_t outputTokens_ = 0;
};

// The failure the span ended with: "error.type" = the error's name.
void setOutcomeAttributes(Span& span, Error error);
// "gen_ai.usage.input_tokens" and "gen_ai.usage.output_tokens".
void addUsageAttributes(Span& span);
// WARN (scope "otel") "session span store unavailable: " + the error name.
void logSpanDegraded(Error error);

// Where finished spans go: the spans file and the host's sink. Exporting
// never fails a run; a write failure is logged.
class SpanStore {
 public:
  using HostSink = std::function<void(std::string_view jsonLine)>;

  SpanStore() = default;
  ~SpanStore();
  SpanStore(const SpanStore&) = delete;
  SpanStore& operator=(const SpanStore&) = delete;

  // The spans file below `directory`: trailing "/" and "\" are dropped, then
  // "/spans.jsonl" is appended. The file is opened for appending (created
  // with mode 0600). OpenFailed when it cannot be opened.
  std::expected<void, Error> openFile(std::string_view directory);
  void setHostSink(HostSink sink);
  bool empty() const;

  // One line to every exporter.
  void exportLine(std::string_view jsonLine);

  // The file path the directory gives (exposed for tests).
  static std::string spansPath(std::string_view directory);

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  HostSink host_;
};

}  // namespace varnell::telemetry
