#include "engine/loop/finish_tracker.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"

namespace varnell::agent {

std::string_view finishKindName(FinishKind kind) noexcept {
  switch (kind) {
    case FinishKind::commentary: return "commentary";
    case FinishKind::final: return "final";
    case FinishKind::continued: return "continued";
    case FinishKind::partial: return "partial";
    case FinishKind::discarded: return "discarded";
  }
  return "commentary";
}

void AnswerText::appendText(std::string& buffer, std::string_view text) noexcept {
  if (text.empty()) return;
  if (buffer.size() >= kCap) {
    overflow = true;
    return;
  }
  std::size_t room = kCap - buffer.size();
  if (text.size() > room) {
    overflow = true;
    text = text.substr(0, room);
  }
  try {
    buffer.append(text);
  } catch (const std::bad_alloc&) {
    overflow = true;
  }
}

void FinishTracker::open(std::uint32_t turn) {
  if (open_) {
    util::log::warn("agent",
                    "output segment leaked open across turns; closing as partial (missing close "
                    "at a loop exit)");
    close(FinishKind::partial, {});
  }
  if (nextIndex_ == std::numeric_limits<std::uint32_t>::max()) {
    panic("output segment index overflow");
  }
  counters_ = AttemptCounters{nextIndex_++, turn, group_, 0};
  open_ = true;
  sink_.send(ids_, RunEvent{RunEventKind::outputSegmentBegin,
                            events::OutputSegmentBegin{counters_.index, turn, group_}});
}

void FinishTracker::addStreamedBytes(std::uint64_t bytes) noexcept {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  counters_.bytes = bytes > max - counters_.bytes ? max : counters_.bytes + bytes;
}

void FinishTracker::close(FinishKind kind, std::string_view text) {
  if (static_cast<std::uint8_t>(kind) > 4) panic("finish kind out of range");
  if (answerFixed_ && (kind == FinishKind::final || kind == FinishKind::continued)) {
    kind = FinishKind::commentary;
  }
  if (!open_) return;
  AttemptCounters counters = counters_;
  counters_ = AttemptCounters{};
  open_ = false;
  if (kind != FinishKind::continued && kind != FinishKind::discarded) {
    closed_ = closed_ == std::numeric_limits<std::uint32_t>::max() ? closed_ : closed_ + 1;
  }
  last_ = ClosedAttempt{counters, kind};
  lastValid_ = true;
  sink_.send(ids_, RunEvent{RunEventKind::outputSegmentEnd,
                            events::OutputSegmentEnd{counters.bytes, counters.index,
                                                     counters.turn, counters.group,
                                                     static_cast<std::uint8_t>(kind)}});
  if (answer_ == nullptr) return;
  AnswerText& a = *answer_;
  try {
    a.attempts.push_back(last_);
  } catch (const std::bad_alloc&) {
    a.overflow = true;
  }
  switch (kind) {
    case FinishKind::commentary:
      a.current.clear();
      break;
    case FinishKind::final:
      a.appendText(a.current, text);
      std::swap(a.current, a.delivered);
      a.current.clear();
      a.hasDelivered = true;
      a.partialText.clear();
      a.hasPartial = false;
      break;
    case FinishKind::continued:
      a.appendText(a.current, text);
      break;
    case FinishKind::partial:
      a.appendText(a.current, text);
      if (a.hasDelivered) {
        a.current.clear();
      } else {
        std::swap(a.current, a.partialText);
        a.current.clear();
        a.hasPartial = true;
      }
      break;
    case FinishKind::discarded:
      break;
  }
}

}  // namespace varnell::agent
