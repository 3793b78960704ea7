#include "engine/run/journal_replay.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::journal {
namespace {

using tools::CanonicalValue;
using Kind = CanonicalValue::Kind;

// The only member of a single-member object: its name and value.
struct OnlyMember {
  std::string_view name;
  const CanonicalValue* value = nullptr;
};

std::optional<OnlyMember> onlyMember(const CanonicalValue& object) noexcept {
  if (object.kind != Kind::object || object.keys.size() != 1 || object.items.size() != 1) return std::nullopt;
  return OnlyMember{object.keys[0], &object.items[0]};
}

const std::string* stringMember(const CanonicalValue& object, std::string_view key) noexcept {
  const CanonicalValue* value = member(object, key);
  return value != nullptr && value->kind == Kind::string ? &value->text : nullptr;
}

std::optional<std::uint64_t> unsignedMember(const CanonicalValue& object, std::string_view key) noexcept {
  const CanonicalValue* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  std::optional<i128> number = integerValue(*value);
  if (!number || *number < 0 || *number > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*number);
}

}  // namespace

std::string_view eventKindName(EventKind kind) noexcept {
  switch (kind) {
    case EventKind::run_started:
      return "run_started";
    case EventKind::tool_observation:
      return "tool_observation";
    case EventKind::provider_attempt:
      return "provider_attempt";
    case EventKind::run_finished:
      return "run_finished";
    case EventKind::run_abandoned:
      return "run_abandoned";
  }
  return "run_started";
}

std::optional<i128> integerValue(const CanonicalValue& value) noexcept {
  if (value.kind == Kind::integer) return static_cast<i128>(value.integer);
  if (value.kind != Kind::numberText) return std::nullopt;
  std::string_view text = value.text;
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 39) return std::nullopt;
  constexpr u128 kMaxPositive = (static_cast<u128>(1) << 127) - 1;
  u128 magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Thirty-nine digits reach past 2^128: stop before the product wraps.
    const auto digit = static_cast<u128>(c - '0');
    if (magnitude > (kMaxPositive + 1 - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude > kMaxPositive) return std::nullopt;
  if (negative && magnitude > kMaxPositive + 1) return std::nullopt;
  if (!negative) return static_cast<i128>(magnitude);
  if (magnitude == kMaxPositive + 1) return static_cast<i128>(-static_cast<i128>(kMaxPositive) - 1);
  return -static_cast<i128>(magnitude);
}

const CanonicalValue* member(const CanonicalValue& object, std::string_view key) noexcept {
  return tools::findMember(object, key);
}

bool isHexId24(std::string_view text) noexcept {
  return text.size() == 24 && text::isLowerHex(text);
}

bool RunTracker::belongs(std::string_view runId, std::uint64_t elapsedNs) const noexcept {
  return active_ && runId == runId_ && elapsedNs >= lastElapsedNs_;
}

void RunTracker::endRun() noexcept {
  active_ = false;
  runId_.clear();
  openDispatches_.clear();
  dispatchesSeen_.clear();
  openAttempts_.clear();
  runningToolKey_.clear();
  runningToolName_.clear();
}

RunTracker::Verdict RunTracker::apply(std::string_view runId, std::uint64_t elapsedNs,
                                      const CanonicalValue& event) {
  std::optional<OnlyMember> kind = onlyMember(event);
  if (!kind || kind->value->kind != Kind::object) return Verdict::invalid;
  const CanonicalValue& inner = *kind->value;

  if (kind->name == eventKindName(EventKind::run_started)) {
    if (active_) return Verdict::invalid;
    const CanonicalValue* started = member(inner, "started_wall_ns");
    std::optional<i128> startedNs = started != nullptr ? integerValue(*started) : std::nullopt;
    if (!startedNs) return Verdict::invalid;
    endRun();
    runId_.assign(runId);
    active_ = true;
    startedWallNs_ = *startedNs;
    lastElapsedNs_ = elapsedNs;
    return Verdict::accepted;
  }

  if (kind->name == eventKindName(EventKind::tool_observation)) {
    if (!belongs(runId, elapsedNs)) return Verdict::invalid;
    std::optional<OnlyMember> record = onlyMember(inner);
    if (!record || record->value->kind != Kind::object) return Verdict::invalid;
    if (record->name == "dispatch_started") {
      const std::string* id = stringMember(*record->value, "id");
      if (id == nullptr) return Verdict::invalid;
      if (openDispatches_.contains(*id)) return Verdict::duplicateIntent;
      if (dispatchesSeen_.contains(*id)) return Verdict::invalid;
      const std::string* name = stringMember(*record->value, "dispatched_name");
      openDispatches_.insert(*id);
      dispatchesSeen_.insert(*id);
      runningToolKey_ = *id;
      runningToolName_.assign(name != nullptr ? std::string_view(*name).substr(0, kMaxToolNameBytes)
                                              : std::string_view());
    } else if (record->name == "dispatch_finished") {
      const std::string* id = stringMember(*record->value, "id");
      if (id == nullptr) return Verdict::invalid;
      if (!openDispatches_.contains(*id)) return Verdict::withoutIntent;
      openDispatches_.erase(*id);
    }
    lastElapsedNs_ = elapsedNs;
    return Verdict::accepted;
  }

  if (kind->name == eventKindName(EventKind::provider_attempt)) {
    if (!belongs(runId, elapsedNs)) return Verdict::invalid;
    std::optional<OnlyMember> phase = onlyMember(inner);
    if (!phase || phase->value->kind != Kind::object) return Verdict::invalid;
    const std::string* attempt = stringMember(*phase->value, "attempt_id");
    if (attempt == nullptr) return Verdict::invalid;
    if (phase->name == "started") {
      if (openAttempts_.contains(*attempt)) return Verdict::duplicateIntent;
      openAttempts_.insert(*attempt);
    } else if (phase->name == "finished") {
      if (!openAttempts_.contains(*attempt)) return Verdict::withoutIntent;
      openAttempts_.erase(*attempt);
    } else {
      return Verdict::invalid;
    }
    lastElapsedNs_ = elapsedNs;
    return Verdict::accepted;
  }

  if (kind->name == eventKindName(EventKind::run_finished)) {
    if (!belongs(runId, elapsedNs) || stringMember(inner, "stop_reason") == nullptr) return Verdict::invalid;
    if (!openDispatches_.empty() || !openAttempts_.empty()) return Verdict::pendingEffects;
    lastFinished_ = startedWallNs_;
    endRun();
    return Verdict::accepted;
  }

  if (kind->name == eventKindName(EventKind::run_abandoned)) {
    const std::string* recoveredBy = stringMember(inner, "recovered_by_run_id");
    std::optional<std::uint64_t> dispatches = unsignedMember(inner, "open_dispatches");
    std::optional<std::uint64_t> attempts = unsignedMember(inner, "open_provider_attempts");
    if (!active_ || runId != runId_ || elapsedNs != lastElapsedNs_ || recoveredBy == nullptr ||
        !isHexId24(*recoveredBy) || *recoveredBy == runId_ || !dispatches ||
        *dispatches != openDispatches_.size() || !attempts || *attempts != openAttempts_.size()) {
      return Verdict::invalid;
    }
    endRun();
    return Verdict::accepted;
  }

  return Verdict::invalid;
}

AbandonedRun RunTracker::abandonedRun() const noexcept {
  AbandonedRun run;
  run.started_wall_ns = startedWallNs_;
  run.last_monotonic_elapsed_ns = lastElapsedNs_;
  run.open_dispatches = openDispatches_.size();
  run.open_provider_attempts = openAttempts_.size();
  std::copy_n(runId_.begin(), std::min(runId_.size(), run.run_id.size()), run.run_id.begin());
  // The name counts only while the dispatch started last is still open.
  if (!runningToolKey_.empty() && openDispatches_.contains(runningToolKey_)) {
    run.tool_name_len = runningToolName_.size();
    std::copy(runningToolName_.begin(), runningToolName_.end(), run.tool_name.begin());
  }
  return run;
}

std::expected<ReplayResult, Error> replay(std::string_view data, std::string_view sessionId) {
  try {
    ReplayResult result;
    RunTracker& tracker = result.tracker;
    std::size_t position = 0;
    while (position < data.size()) {
      std::size_t end = data.find('\n', position);
      if (end == std::string_view::npos) end = data.size();
      std::string_view line = data.substr(position, end - position);
      position = end + 1;
      if (line.empty()) continue;

      auto parsed = tools::parseCanonicalJson(line);
      if (!parsed) {
        return std::unexpected(parsed.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidRecord);
      }
      if (parsed->overLimits) return std::unexpected(Error::InvalidRecord);
      const CanonicalValue& envelope = parsed->root;
      const std::string* schema = stringMember(envelope, "schema_version");
      const std::string* session = stringMember(envelope, "session_id");
      const std::string* runId = stringMember(envelope, "run_id");
      std::optional<std::uint64_t> sequence = unsignedMember(envelope, "sequence");
      std::optional<std::uint64_t> elapsed = unsignedMember(envelope, "monotonic_elapsed_ns");
      const CanonicalValue* event = member(envelope, "event");
      if (schema == nullptr || (*schema != kEnvelopeSchema && *schema != kEnvelopeSchemaV1) ||
          runId == nullptr || !isHexId24(*runId) || !sequence || *sequence != result.lineCount ||
          session == nullptr || *session != sessionId || !elapsed || event == nullptr) {
        return std::unexpected(Error::InvalidRecord);
      }
      // Provider attempts and abandoned runs exist only in the second
      // envelope version.
      if (*schema == kEnvelopeSchemaV1 &&
          (member(*event, eventKindName(EventKind::provider_attempt)) != nullptr ||
           member(*event, eventKindName(EventKind::run_abandoned)) != nullptr)) {
        return std::unexpected(Error::InvalidRecord);
      }
      if (tracker.apply(*runId, *elapsed, *event) != RunTracker::Verdict::accepted) {
        return std::unexpected(Error::InvalidRecord);
      }
      ++result.lineCount;
    }
    if (tracker.active()) result.abandoned = tracker.abandonedRun();
    result.lastFinishedStartedWallNs = tracker.lastFinishedStartedWallNs();
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::journal
