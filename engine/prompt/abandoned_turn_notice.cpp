#include "engine/prompt/abandoned_turn_notice.hpp"

#include <array>
#include <cstring>

#include "engine/base/json.hpp"
#include "engine/base/log.hpp"
#include "engine/prompt/local_date_time.hpp"

namespace varnell::prompt {
namespace {

// Appends pieces to a fixed buffer; once a piece does not fit, every later
// append fails too.
class FixedWriter {
 public:
  explicit FixedWriter(std::span<char> buffer) noexcept : buffer_(buffer) {}

  void operator()(std::string_view piece) noexcept {
    if (full_ || piece.size() > buffer_.size() - length_) {
      full_ = true;
      return;
    }
    std::memcpy(buffer_.data() + length_, piece.data(), piece.size());
    length_ += piece.size();
  }

  bool full() const noexcept { return full_; }
  std::string_view text() const noexcept { return {buffer_.data(), length_}; }

 private:
  std::span<char> buffer_;
  std::size_t length_ = 0;
  bool full_ = false;
};

// The start plus the offset, or nothing when the sum leaves the range.
bool lastActivity(i128 started, std::uint64_t offset, i128& sum) noexcept {
  return !__builtin_add_overflow(started, static_cast<i128>(offset), &sum);
}

}  // namespace

std::string_view composeAbandonedTurnNotice(const journal::AbandonedRun& run,
                                            std::span<char, kNoticeBufferBytes> buffer) noexcept {
  std::array<char, clock::kLocalDateTimeBufferBytes> startBuffer{};
  std::array<char, clock::kLocalDateTimeBufferBytes> lastBuffer{};
  std::string_view started = clock::formatLocalDateTime(startBuffer, run.started_wall_ns);
  i128 lastNs = 0;
  std::string_view last = lastActivity(run.started_wall_ns, run.last_monotonic_elapsed_ns, lastNs)
                              ? clock::formatLocalDateTime(lastBuffer, lastNs)
                              : clock::kUnknownTime;

  FixedWriter writer(buffer);
  writer("The previous turn in this session (started ");
  writer(started);
  writer(", last active ");
  writer(last);
  if (run.open_dispatches == 0) {
    writer(") ended when its process exited. It is now closed as abandoned.");
  } else {
    writer(") ended when its process exited while ");
    if (run.tool_name_len == 0) {
      writer("a tool");
    } else {
      json::writeEscaped(run.toolName(), writer);
    }
    writer(" was running. It is now closed as abandoned; what that tool did was never recorded, so check its "
           "effects before relying on them.");
  }
  if (writer.full()) return kShortAbandonedNotice;
  return writer.text();
}

void logAbandonedTurnNotice(const journal::RunStartReport& report) noexcept {
  if (!report.abandoned_present) return;
  std::array<char, kNoticeBufferBytes> buffer{};
  util::log::warn(kNoticeScope, composeAbandonedTurnNotice(report.abandoned, buffer));
}

}  // namespace varnell::prompt
