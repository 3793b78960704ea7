#include "engine/run/span.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "engine/base/clock.hpp"
#include "engine/base/json.hpp"
#include "engine/base/log.hpp"
#include "engine/base/temp_dir.hpp"
#include "engine/base/text.hpp"

namespace varnell::telemetry {

namespace {

using json::appendQuoted;

std::string decimal(i128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  u128 magnitude = negative ? static_cast<u128>(-value) : static_cast<u128>(value);
  std::string digits;
  while (magnitude > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) digits.insert(digits.begin(), '-');
  return digits;
}

}  // namespace

SpanIds randomIds() {
  SpanIds ids;
  std::array<std::uint8_t, 24> bytes{};
  if (!runtime::readUrandom(bytes)) {
    // No random source: identifiers from the clock still tell spans apart.
    const i128 now = clock::monotonicNanos() ^ clock::wallNanos();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(static_cast<u128>(now) >> ((i % 16) * 8));
    }
  }
  std::copy_n(bytes.begin(), 16, ids.trace.begin());
  std::copy_n(bytes.begin() + 16, 8, ids.span.begin());
  return ids;
}

void writeMessagePart(std::string& out, std::string_view text) {
  out += R"({"type":"text","content":)";
  appendQuoted(out, text);
  out += '}';
}

Span::Span(SpanIds ids, std::string name, i128 startNanos)
    : ids_(ids), name_(std::move(name)), start_(startNanos) {}

void Span::set(std::string_view key, Value value) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [name, current] : attributes_) {
    if (name == key) {
      current = std::move(value);
      return;
    }
  }
  attributes_.emplace_back(std::string(key), std::move(value));
}

void Span::setStringAttribute(std::string_view key, std::string_view value) {
  set(key, Value(std::string(value)));
}

void Span::setIntAttribute(std::string_view key, std::int64_t value) { set(key, Value(value)); }

void Span::addUsage(std::uint64_t inputTokens, std::uint64_t outputTokens) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputTokens_ += inputTokens;
  outputTokens_ += outputTokens;
}

std::vector<std::pair<std::string, Span::Value>> Span::attributes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attributes_;
}

std::pair<std::uint64_t, std::uint64_t> Span::usage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {inputTokens_, outputTokens_};
}

std::string Span::finish(i128 endNanos) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ended_) {
    end_ = endNanos;
    ended_ = true;
  }
  std::string line = R"({"trace_id":")" + text::lowerHex(ids_.trace) + R"(","span_id":")" +
                     text::lowerHex(ids_.span) + R"(","name":)";
  appendQuoted(line, name_);
  line += R"(,"start_time_unix_nano":)" + decimal(start_);
  line += R"(,"end_time_unix_nano":)" + decimal(end_);
  line += R"(,"attributes":{)";
  bool first = true;
  for (const auto& [key, value] : attributes_) {
    if (!first) line += ',';
    first = false;
    appendQuoted(line, key);
    line += ':';
    if (const auto* text = std::get_if<std::string>(&value)) {
      appendQuoted(line, *text);
    } else {
      line += std::to_string(std::get<std::int64_t>(value));
    }
  }
  line += "}}";
  return line;
}

void setOutcomeAttributes(Span& span, Error error) {
  span.setStringAttribute("error.type", errorName(error));
}

void addUsageAttributes(Span& span) {
  const auto [input, output] = span.usage();
  span.setIntAttribute("gen_ai.usage.input_tokens", static_cast<std::int64_t>(input));
  span.setIntAttribute("gen_ai.usage.output_tokens", static_cast<std::int64_t>(output));
}

void logSpanDegraded(Error error) {
  util::log::warn("otel", "session span store unavailable: ", errorName(error));
}

SpanStore::~SpanStore() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SpanStore::spansPath(std::string_view directory) {
  while (!directory.empty() && (directory.back() == '/' || directory.back() == '\\')) {
    directory.remove_suffix(1);
  }
  std::string path(directory);
  path += "/spans.jsonl";
  return path;
}

std::expected<void, Error> SpanStore::openFile(std::string_view directory) {
  const std::string path = spansPath(directory);
  if (path.find('\0') != std::string::npos) return std::unexpected(Error::OpenFailed);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::OpenFailed);
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

void SpanStore::setHostSink(HostSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_ = std::move(sink);
}

bool SpanStore::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ < 0 && !host_;
}

void SpanStore::exportLine(std::string_view jsonLine) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    std::string line(jsonLine);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        util::log::warn("otel", "span export failed: ", errno);
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (host_) host_(jsonLine);
}

}  // namespace varnell::telemetry
