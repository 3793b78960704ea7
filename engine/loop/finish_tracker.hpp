// Finish attempts: each output segment of the model is one attempt, opened
// when a turn's output begins and closed with a disposition when the loop
// knows what the text was (the answer, commentary a gate sent back, a cut
// turn to be continued, the text the run ended with, or a thrown-away
// attempt). The tracker reports each end to the host and keeps the run's
// answer text straight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loop/run_event.hpp"

namespace varnell::agent {

// The output_segment_end dispositions.
enum class FinishKind : std::uint8_t {
  commentary = 0,
  final = 1,
  continued = 2,
  partial = 3,
  discarded = 4,
};
std::string_view finishKindName(FinishKind kind) noexcept;

// The counters of one attempt: its segment index, the turn that opened it,
// the group it belongs to and the bytes streamed into it.
struct AttemptCounters {
  std::uint32_t index = 0;
  std::uint32_t turn = 0;
  std::uint32_t group = 0;
  std::uint64_t bytes = 0;
};

struct ClosedAttempt {
  AttemptCounters counters;
  FinishKind kind = FinishKind::commentary;
};

// The run's answer accumulator. Each buffer holds at most 4 MiB.
struct AnswerText {
  static constexpr std::size_t kCap = 4194304;

  std::string current;
  std::string delivered;     // the accepted answer, when hasDelivered
  std::string partialText;   // the text the run ended with before any answer
  bool hasDelivered = false;
  bool hasPartial = false;
  bool overflow = false;
  std::vector<ClosedAttempt> attempts;

  // Appends within the cap: an empty text changes nothing; a full buffer or
  // a failed growth sets overflow and appends nothing; a text that would
  // pass the cap sets overflow and appends what fits.
  void appendText(std::string& buffer, std::string_view text) noexcept;
};

class FinishTracker {
 public:
  FinishTracker() = default;
  // `answer` may be null for runs that keep no answer text.
  FinishTracker(RunEventSink sink, RunIds ids, RunIdentity identity, AnswerText* answer) noexcept
      : sink_(sink), ids_(ids), identity_(identity), answer_(answer) {}

  // Opens the next output segment for `turn` (run event 22). A segment still
  // open from an earlier turn is first closed as partial with an empty text
  // and a WARN line.
  void open(std::uint32_t turn);
  // Adds streamed bytes to the open segment (saturating).
  void addStreamedBytes(std::uint64_t bytes) noexcept;

  // Closes the open attempt; does nothing when none is open. Once the answer
  // is fixed, final and continued close as commentary.
  void close(FinishKind kind, std::string_view text);

  bool isOpen() const noexcept { return open_; }
  const AttemptCounters& openCounters() const noexcept { return counters_; }
  std::uint32_t closedCount() const noexcept { return closed_; }
  // The last closed attempt, or null before the first close.
  const ClosedAttempt* lastClosed() const noexcept { return lastValid_ ? &last_ : nullptr; }

  // Learning passes and UNVERIFIED continuations fix the answer; the
  // verifier-leads round releases it again.
  void setAnswerFixed(bool fixed) noexcept { answerFixed_ = fixed; }
  bool answerFixed() const noexcept { return answerFixed_; }
  void setGroup(std::uint32_t group) noexcept { group_ = group; }

  AnswerText* answer() const noexcept { return answer_; }

 private:
  RunEventSink sink_;
  RunIds ids_{};
  RunIdentity identity_;
  AnswerText* answer_ = nullptr;
  bool open_ = false;
  AttemptCounters counters_;
  std::uint32_t nextIndex_ = 0;
  std::uint32_t group_ = 0;
  std::uint32_t closed_ = 0;
  ClosedAttempt last_;
  bool lastValid_ = false;
  bool answerFixed_ = false;
};

}  // namespace varnell::agent
