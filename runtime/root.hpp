// The UI framework's root: the JSON string and field value writers and the
// bounded text form that trace lines are made of, the standard-output trace
// sink, and the runner's trace set-up (TAVRIX_LOG_DIR, TAVRIX_LOG_FORMAT).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/base/fixed_writer.hpp"
#include "runtime/debug/root.hpp"

namespace root {

using varnell::text::FixedWriter;

// A JSON string: quotation mark, reverse solidus, line feed, carriage return
// and tab as \" \\ \n \r \t, other control characters as \u00xx, every other
// byte unchanged; in quotation marks.
void writeJsonString(FixedWriter& writer, std::string_view bytes) noexcept;

// One trace field value as JSON: a string as above, true or false, a signed
// or unsigned decimal, or the float's shortest decimal form (null for a
// float that is not finite, which JSON cannot hold).
void formatFieldValueJson(FixedWriter& writer, const debug::root::FieldValue& value) noexcept;

inline constexpr std::size_t kTextFormBytes = 4095;

// The event's one-line text form without the line feed, at most 4,095 bytes:
// the timestamp, level, kind and name, then " message=", " span_id=",
// " parent_span_id=", " duration_ns=" when present, then " key=value" for the
// inline field and the list. Strings holding a space, "=", a quotation mark,
// a reverse solidus or a control character are written as JSON strings. A
// form longer than 4,095 bytes ends before the first piece that does not fit.
std::string_view formatTextBounded(const debug::root::TraceEvent& event,
                                   std::span<char, debug::root::kLineBytes> buffer) noexcept;

// The standard-output sink: the text form and a line feed per event;
// answers 5 (an I/O error) when the write fails.
debug::root::TraceSink standardOutputSink() noexcept;

inline constexpr std::string_view kTraceFileName = "tavrix.jsonl";
inline constexpr std::string_view kPanicTextFileName = "last-panic.txt";

// The runner's tracing: the file sink on "tavrix.jsonl" fanned out with the
// standard-output sink, and the panic output enabled on "last-panic.txt".
class Tracing {
 public:
  Tracing(std::unique_ptr<debug::root::FileTraceSink> file,
          std::unique_ptr<debug::root::FanoutTraceSink> fanout)
      : file_(std::move(file)), fanout_(std::move(fanout)) {}
  // Disables the panic output again.
  ~Tracing();
  Tracing(const Tracing&) = delete;
  Tracing& operator=(const Tracing&) = delete;

  debug::root::TraceSink sink() noexcept { return fanout_->sink(); }

 private:
  std::unique_ptr<debug::root::FileTraceSink> file_;
  std::unique_ptr<debug::root::FanoutTraceSink> fanout_;
};

// Sets up tracing from the two settings and the runner's own directory
// option: the trace directory is TAVRIX_LOG_DIR when it is set, otherwise the
// option. Nothing (and the panic output disabled) unless that directory has 1
// to 1,024 bytes and both file paths fit 1,200 bytes.
std::unique_ptr<Tracing> setupTracing(std::optional<std::string_view> logDirSetting,
                                      std::optional<std::string_view> logFormatSetting,
                                      std::optional<std::string_view> optionDirectory);

// The same with the settings read from the environment.
std::unique_ptr<Tracing> setupTracingFromEnvironment(std::optional<std::string_view> optionDirectory);

}  // namespace root
