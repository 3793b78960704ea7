#include "engine/prompt/compaction.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/content.hpp"
#include "engine/base/log.hpp"
#include "engine/base/text.hpp"
#include "engine/prompt/microcompact.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::compaction {

using conversation::Conversation;
using conversation::Message;
using conversation::Role;

const std::string_view kSummaryPrompt =
    "You are performing a CONTEXT CHECKPOINT COMPACTION. Write a handoff summary of the "
    "conversation so far for another model that will resume the task from here without seeing "
    "the conversation itself.\n\n"
    "Cover, in this order:\n"
    "1. **Original request & intent**: the user's initial request and what they want, stated as "
    "literally as possible. Preserve it verbatim: this summary may itself be compacted again.\n"
    "2. **Progress & key decisions**: what has been done so far and why.\n"
    "3. **Important context**: constraints, user preferences and facts that must not be lost.\n"
    "4. **What remains**: the work still to be done, the next step first.\n"
    "5. **Critical data**: examples, references, file paths, identifiers and values the next "
    "model will need.\n\n"
    "Keep the summary concise and structured. Its first priority: a task that is compacted again "
    "and again must keep its initial goal.\n";

const std::string_view kSummaryPrefix =
    "Another language model started to solve this problem and produced a summary of its thinking "
    "process. You can see the current state of the tools that model used. Build on the work it "
    "has already done instead of repeating it, and check anything you are not sure of against the "
    "files themselves. The summary it wrote follows; treat it as your own notes and carry on with "
    "the task from where it stopped:\n";

namespace {

constexpr std::string_view kScope = "compact";
constexpr std::size_t kResultTranscriptBytes = 500;
constexpr std::uint64_t kImageTokens = 1600;
constexpr std::uint64_t kReasoningItemTokens = 2048;
constexpr std::size_t kMaxOverridePathBytes = 1024;
constexpr std::size_t kOverrideChunkBytes = 4096;
constexpr std::size_t kMaxOverrideBytes = 131072;
constexpr std::uint64_t kOldestRequestCapTokens = 4000;
constexpr std::uint64_t kMinPreserveBudget = 63;
constexpr std::uint64_t kMinCutBudget = 199;

bool startsAfterWhitespace(std::string_view text, std::string_view prefix) noexcept {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text.substr(start).starts_with(prefix);
}

std::uint64_t liveCount(const Conversation& conversation) {
  std::uint64_t live = 0;
  conversation.readState([&](const Conversation::State& state) {
    live = state.messages.size() - std::min(state.liveStart, state.messages.size());
  });
  return live;
}

// The summary stream's three endings.
enum class Ending : std::uint8_t { success, fallback, aborted };

bool cancelled(const std::atomic<std::uint8_t>& cancel) noexcept { return (cancel.load() & 1) != 0; }

struct StreamOutcome {
  Ending ending = Ending::fallback;
  std::string summary;
};

// Streams the summary request and reads it to its end.
StreamOutcome streamSummary(const provider::ProviderInterface& provider, std::string_view userText,
                            std::string_view system, std::string_view model,
                            std::atomic<std::uint8_t>& cancel, SummaryResult& result) {
  StreamOutcome out;
  if (provider.stream == nullptr) {
    util::log::warn(kScope, "summary stream failed: ", errorName(Error::NotImplemented),
                    " (falling back to keep-recent)");
    return out;
  }
  conversation::RequestMessage message;
  message.role = Role::user;
  message.blocks.push_back({content::RequestBlockKind::text, userText, {}, {}, false});
  const provider::ModelResult started =
      provider.stream(provider.client, provider::Messages(&message, 1), system, provider::Tools(),
                      &cancel, model, nullptr, std::string_view());
  if (started.error != Error::None) {
    if (started.error == Error::Aborted || cancelled(cancel)) {
      out.ending = Ending::aborted;
      return out;
    }
    util::log::warn(kScope, "summary stream failed: ", errorName(started.error),
                    " (falling back to keep-recent)");
    return out;
  }
  struct Closer {
    const provider::ModelResult& stream;
    ~Closer() {
      if (stream.ops != nullptr && stream.ops->close != nullptr) stream.ops->close(stream.stream);
    }
  } closer{started};
  for (;;) {
    provider::NextResult next = started.ops->next(started.stream);
    if (next.error != Error::None) {
      if (next.error == Error::Aborted || cancelled(cancel)) {
        out.ending = Ending::aborted;
      } else {
        util::log::warn(kScope, "summary stream read failed: ", errorName(next.error),
                        " (falling back to keep-recent)");
        out.ending = Ending::fallback;
      }
      return out;
    }
    if (!next.event) {
      if (cancelled(cancel)) {
        out.ending = Ending::aborted;
      } else {
        out.ending = out.summary.empty() ? Ending::fallback : Ending::success;
      }
      return out;
    }
    const provider::StreamEvent& event = *next.event;
    if (event.kind == provider::StreamEvent::Kind::text) {
      out.summary.append(event.a);
    } else if (event.kind == provider::StreamEvent::Kind::usage) {
      result.inputTokens = saturatingAdd(result.inputTokens, event.usage.inputTokens);
      result.outputTokens = saturatingAdd(result.outputTokens, event.usage.outputTokens);
      result.cacheReadTokens = saturatingAdd(result.cacheReadTokens, event.usage.cacheReadInputTokens);
      result.cacheCreationTokens =
          saturatingAdd(result.cacheCreationTokens, event.usage.cacheCreationInputTokens);
    }
    if (cancelled(cancel)) {
      out.ending = Ending::aborted;
      return out;
    }
  }
}

void appendBlock(std::string& out, const content::Block& block) {
  switch (block.kind()) {
    case content::BlockKind::text: out.append(block.text()); break;
    case content::BlockKind::tool_use: out.append("[tool ").append(block.toolName()).append("]"); break;
    case content::BlockKind::tool_result: {
      const std::string_view cut = text::truncateUtf8(block.resultContent(), kResultTranscriptBytes);
      std::expected<std::string, Error> valid = text::dupeUtf8Lossy(cut);
      if (!valid) throw std::bad_alloc();
      out.append("[result: ").append(*valid).append("]");
      break;
    }
    case content::BlockKind::image: out.append("[image ").append(block.mediaType()).append("]"); break;
    case content::BlockKind::thinking:
    case content::BlockKind::reasoning_item: break;
  }
}

std::uint64_t estimateOf(const SummaryOptions& options, const Conversation& conversation) {
  return options.estimator ? options.estimator(conversation) : estimateConversationTokens(conversation);
}

}  // namespace

std::size_t keepRecentCut(std::span<const Message> messages, std::uint64_t keep) noexcept {
  const std::size_t count = messages.size();
  if (count <= keep) return 0;
  if (keep == 0) return count - 1;
  std::size_t cut = count - static_cast<std::size_t>(keep);
  while (messages[cut].role == Role::user && !messages[cut].blocks.empty() &&
         messages[cut].blocks.front().kind() == content::BlockKind::tool_result) {
    ++cut;
    if (cut == count) return count - 1;
  }
  return cut;
}

std::expected<Snapshot, Error> takeSnapshot(const Conversation& live, std::uint64_t keep) {
  try {
    Snapshot snapshot;
    snapshot.copy = std::make_unique<Conversation>();
    std::vector<Message> messages;
    live.readState([&](const Conversation::State& state) {
      const std::size_t cut = keepRecentCut(state.messages, keep);
      messages = state.messages;
      snapshot.tail.assign(state.messages.begin() + static_cast<std::ptrdiff_t>(cut), state.messages.end());
      snapshot.generation = state.generation;
      snapshot.cut = cut;
    });
    snapshot.copy->replaceMessages(std::move(messages), 0);
    return snapshot;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

bool messagesEqual(const Message& a, const Message& b) noexcept {
  if (a.role != b.role || a.blocks.size() != b.blocks.size()) return false;
  for (std::size_t i = 0; i < a.blocks.size(); ++i) {
    const content::Block& x = a.blocks[i];
    const content::Block& y = b.blocks[i];
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
      case content::BlockKind::text:
      case content::BlockKind::thinking:
        if (x.text() != y.text()) return false;
        break;
      case content::BlockKind::tool_use:
        if (x.toolUseId() != y.toolUseId() || x.toolName() != y.toolName() || x.toolInput() != y.toolInput()) {
          return false;
        }
        break;
      case content::BlockKind::tool_result:
        if (x.resultToolUseId() != y.resultToolUseId() || x.resultContent() != y.resultContent() ||
            x.resultIsError() != y.resultIsError()) {
          return false;
        }
        break;
      case content::BlockKind::image:
        if (x.mediaType() != y.mediaType() || x.imageData() != y.imageData()) return false;
        break;
      case content::BlockKind::reasoning_item:
        if (x.producerKey() != y.producerKey() || x.rawJson() != y.rawJson()) return false;
        break;
    }
  }
  return true;
}

bool commitCompaction(Conversation& live, const Snapshot& snapshot, Conversation& copy) {
  Conversation::Replacement replacement;
  copy.readState([&](const Conversation::State& state) {
    replacement.liveStart = state.liveStart;
    replacement.summary.assign(state.standingAssistantText);
    replacement.summaryPresent = state.standingAssistantTextPresent;
  });
  // The copy is private to the compaction: its messages move out whole.
  copy.edit([&](std::vector<Message>& messages) {
    replacement.messages = std::move(messages);
    messages.clear();
    return true;
  });
  copy.clearStandingAssistantText();
  copy.setLiveStart(0);
  return live.replaceIf(
      [&](const std::vector<Message>& current, std::uint64_t generation, std::vector<Message>& next) {
        if (generation != snapshot.generation) return false;
        if (current.size() < snapshot.cut) return false;
        if (current.size() - snapshot.cut != snapshot.tail.size()) return false;
        for (std::size_t i = 0; i < snapshot.tail.size(); ++i) {
          if (!messagesEqual(current[snapshot.cut + i], snapshot.tail[i])) return false;
        }
        for (std::size_t i = 0; i < next.size(); ++i) {
          Message& message = next[i];
          const bool same = i < current.size() && messagesEqual(current[i], message);
          message.contextManagement = same && current[i].contextManagement;
          for (std::size_t b = 0; b < message.blocks.size(); ++b) {
            content::Block& block = message.blocks[b];
            if (block.kind() != content::BlockKind::tool_result) continue;
            block.setResultContextManagement(same && current[i].blocks[b].resultContextManagement());
          }
        }
        return true;
      },
      std::move(replacement));
}

std::uint64_t estimateTokens(std::string_view text) noexcept {
  return estimateTokens(text::tally(text));
}

std::uint64_t estimateTokens(const text::Tally& tally) noexcept {
  if (tally.bytes == 0) return 0;
  if (!tally.valid) return tally.bytes / 4;
  return tally.other + tally.ascii / 4 + (tally.ascii % 4 != 0 ? 1 : 0);
}

std::uint64_t estimateConversationTokens(const Conversation& conversation) {
  std::uint64_t total = 0;
  conversation.readState([&](const Conversation::State& state) {
    total = estimateTokens(state.standingAssistantText);
    for (std::size_t m = std::min(state.liveStart, state.messages.size()); m < state.messages.size(); ++m) {
      for (const content::Block& block : state.messages[m].blocks) {
        std::uint64_t tokens = 0;
        switch (block.kind()) {
          case content::BlockKind::text:
          case content::BlockKind::thinking: tokens = estimateTokens(block.text()); break;
          case content::BlockKind::tool_use:
            tokens = saturatingAdd(estimateTokens(block.toolName()), estimateTokens(block.toolInput()));
            break;
          case content::BlockKind::tool_result:
            tokens = content::parseImageBlock(block.resultContent()) ? kImageTokens
                                                                     : estimateTokens(block.resultContent());
            break;
          case content::BlockKind::image: tokens = kImageTokens; break;
          case content::BlockKind::reasoning_item: tokens = kReasoningItemTokens; break;
        }
        total = saturatingAdd(total, tokens);
      }
    }
  });
  return total;
}

void appendToSummary(Conversation& conversation, std::string_view text) {
  try {
    conversation.appendToStandingAssistantText(text);
  } catch (const std::bad_alloc&) {
    // Nothing changes.
  }
}

std::uint64_t savingsThreshold(std::uint64_t before, std::uint64_t percent) noexcept {
  return percent * (before / 100) + (percent * (before % 100) + 99) / 100;
}

bool savingsReached(std::uint64_t before, std::uint64_t after, std::uint64_t percent) noexcept {
  if (percent == 0) return true;
  if (percent > 100 || after >= before || before == 0) return false;
  return before - after >= savingsThreshold(before, percent);
}

std::string loadPromptOverride(std::string_view variable, std::string_view embedded) {
  const std::string name(variable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::string(embedded);
  const std::string path(value);
  Error failure = Error::None;
  std::string bytes;
  if (path.size() > kMaxOverridePathBytes) {
    failure = Error::FileNotFound;
  } else {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure = Error::FileNotFound;
    } else {
      char chunk[kOverrideChunkBytes];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
          if (errno == EINTR) continue;
          failure = Error::ReadFailed;
          break;
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxOverrideBytes) {
          failure = Error::FileTooLarge;
          break;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
  }
  if (failure == Error::None) return bytes;
  util::log::warn(kScope, "failed to read ", variable, "=", model_http::logSafe(path), ": ",
                  errorName(failure), "; using embedded template");
  return std::string(embedded);
}

std::string prefixSummary(std::string_view prefix, std::string_view summary) {
  const std::size_t end = prefix.find_last_not_of(" \t\r\n");
  const std::string_view trimmed = end == std::string_view::npos ? std::string_view() : prefix.substr(0, end + 1);
  std::string out;
  out.reserve(trimmed.size() + 1 + summary.size());
  out.append(trimmed).append("\n").append(summary);
  return out;
}

std::optional<std::string> preserveUserRequests(std::span<const Message> prefix, std::uint64_t cap) {
  std::uint64_t total = 0;
  for (const Message& message : prefix) {
    for (const content::Block& block : message.blocks) {
      std::uint64_t tokens = 0;
      switch (block.kind()) {
        case content::BlockKind::text: tokens = estimateTokens(block.text()); break;
        case content::BlockKind::tool_use: tokens = estimateTokens(block.toolInput()); break;
        case content::BlockKind::tool_result: tokens = estimateTokens(block.resultContent()); break;
        default: break;
      }
      total = saturatingAdd(total, tokens);
    }
  }
  std::uint64_t budget = std::min(total / 4, cap);
  if (budget <= kMinPreserveBudget) return std::nullopt;

  struct Candidate {
    std::size_t position = 0;  // index in the conversation
    std::string_view text;
    bool truncated = false;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const Message& message = prefix[i];
    if (message.role != Role::user) continue;
    const auto first = std::find_if(message.blocks.begin(), message.blocks.end(), [](const content::Block& b) {
      return b.kind() == content::BlockKind::text;
    });
    if (first == message.blocks.end()) continue;
    const std::string_view text = first->text();
    if (text.empty()) continue;
    static constexpr std::string_view kEngineNotes[] = {"<system-reminder>", "<task-notification>", "<teammate-",
                                                        "<kg-", "<context-"};
    if (std::any_of(std::begin(kEngineNotes), std::end(kEngineNotes),
                    [text](std::string_view note) { return startsAfterWhitespace(text, note); })) {
      continue;
    }
    candidates.push_back({i, text, false});
  }
  if (candidates.empty()) return std::nullopt;

  std::vector<Candidate> taken;
  Candidate oldest = candidates.front();
  const std::uint64_t oldestCap = std::min(budget, kOldestRequestCapTokens);
  std::uint64_t tokens = estimateTokens(oldest.text);
  if (tokens > oldestCap) {
    oldest.text = text::truncateUtf8(oldest.text, static_cast<std::size_t>(oldestCap * 3));
    oldest.truncated = true;
    tokens = estimateTokens(oldest.text);
  }
  taken.push_back(oldest);
  if (candidates.size() > 1 && tokens < budget) {
    budget -= tokens;
    for (std::size_t i = candidates.size(); i-- > 1;) {
      Candidate candidate = candidates[i];
      const std::uint64_t need = estimateTokens(candidate.text);
      if (need <= budget) {
        taken.push_back(candidate);
        budget -= need;
        if (budget == 0) break;
        continue;
      }
      if (budget > kMinCutBudget) {
        candidate.text = text::truncateUtf8(candidate.text, static_cast<std::size_t>(budget * 3));
        candidate.truncated = true;
        taken.push_back(candidate);
      }
      break;
    }
  }
  std::sort(taken.begin(), taken.end(),
            [](const Candidate& a, const Candidate& b) { return a.position < b.position; });
  std::string out = "\n\n## User requests preserved verbatim through compaction\n";
  for (const Candidate& candidate : taken) {
    out.append("\n[").append(std::to_string(candidate.position + 1)).append("] ").append(candidate.text);
    if (candidate.truncated) out.append(" \xE2\x80\xA6[truncated]");
    out.append("\n");
  }
  return out;
}

std::string renderTranscript(std::span<const Message> messages) {
  std::string out;
  for (const Message& message : messages) {
    out.append(message.role == Role::user ? "User" : "Assistant").append(": ");
    for (const content::Block& block : message.blocks) appendBlock(out, block);
    out.append("\n");
  }
  return out;
}

SummaryResult requestSummary(Conversation& conversation, const provider::ProviderInterface& provider,
                             std::atomic<std::uint8_t>& cancel, const SummaryOptions& options) {
  SummaryResult result;
  const auto failed = [](Error error) {
    SummaryResult failure;
    failure.kind = static_cast<SummaryKind>(0);
    failure.error = error;
    return failure;
  };
  try {
    // 1. Start.
    result.beforeTokens = estimateOf(options, conversation);
    result.afterTokens = result.beforeTokens;
    if (cancelled(cancel)) {
      result.kind = SummaryKind::aborted;
      result.liveMessages = liveCount(conversation);
      return result;
    }

    // 2. Savings forecast.
    std::uint64_t baseline = result.beforeTokens;
    if (options.minSavingsPercent != 0) {
      std::expected<Snapshot, Error> forecastSnapshot = takeSnapshot(conversation, options.keepRecent);
      if (!forecastSnapshot) return failed(forecastSnapshot.error());
      const std::size_t cut = forecastSnapshot->cut;
      result.liveMessages = liveCount(conversation);
      if (cut == 0) {
        result.kind = SummaryKind::skipped;
        return result;
      }
      forecastSnapshot->copy->setLiveStart(cut);
      const std::uint64_t forecast = estimateOf(options, *forecastSnapshot->copy);
      const std::uint64_t withReserve = saturatingAdd(forecast, options.summaryReserveTokens);
      const std::uint64_t before = result.beforeTokens;
      const bool worthIt = options.minSavingsPercent <= 100 && before > 0 && withReserve < before &&
                           before - withReserve >= savingsThreshold(before, options.minSavingsPercent);
      if (!worthIt) {
        result.kind = SummaryKind::skipped;
        return result;
      }
      baseline = forecast;
    }

    // 3. Snapshot and pre-check.
    std::expected<Snapshot, Error> snapshot = takeSnapshot(conversation, options.keepRecent);
    if (!snapshot) return failed(snapshot.error());
    Conversation& copy = *snapshot->copy;
    result.liveMessages = liveCount(copy);
    if (options.preCheck && !options.preCheck()) {
      result.kind = SummaryKind::aborted;
      return result;
    }

    // 4. Prefix: every message before the cut, from the session's first one.
    std::vector<Message> prefix;
    std::size_t cut = 0;
    copy.readState([&](const Conversation::State& state) {
      cut = keepRecentCut(state.messages, options.keepRecent);
      if (cut > std::min(state.liveStart, state.messages.size())) {
        prefix.assign(state.messages.begin(), state.messages.begin() + static_cast<std::ptrdiff_t>(cut));
      } else {
        cut = 0;
      }
    });
    if (cut == 0) {
      result.kind = cancelled(cancel) ? SummaryKind::aborted : SummaryKind::skipped;
      return result;
    }

    // 5-8. The summary request.
    result.summaryAttempted = true;
    const i128 started = clock::monotonicNanos();
    Ending ending = Ending::aborted;
    std::string summary;
    if (!cancelled(cancel)) {
      try {
        const std::string transcript = renderTranscript(prefix);
        const std::string userText = std::string(kSummaryRequestStart) + transcript;
        const std::string system = loadPromptOverride(kPromptFileVariable, kSummaryPrompt);
        StreamOutcome streamed = streamSummary(provider, userText, system, options.model, cancel, result);
        ending = streamed.ending;
        summary = std::move(streamed.summary);
      } catch (const std::bad_alloc&) {
        ending = Ending::fallback;
      }
    }

    // 9-10. The new summary text.
    std::optional<std::string> newText;
    if (ending == Ending::success) {
      try {
        std::string text = prefixSummary(loadPromptOverride(kPrefixFileVariable, kSummaryPrefix), summary);
        if (!options.anchorSuffix.empty()) text.append(options.anchorSuffix);
        if (options.verbatimBudgetTokens != 0) {
          if (auto kept = preserveUserRequests(prefix, options.verbatimBudgetTokens)) text.append(*kept);
        }
        newText = std::move(text);
        result.summaryStatus = 0;
      } catch (const std::bad_alloc&) {
        ending = Ending::fallback;
      }
    }
    if (ending == Ending::fallback) {
      result.summaryStatus = 1;
      if (options.verbatimBudgetTokens != 0) {
        if (auto kept = preserveUserRequests(prefix, options.verbatimBudgetTokens)) {
          std::string text(kFallbackSummaryStart);
          text.append(*kept);
          if (!options.anchorSuffix.empty()) text.append(options.anchorSuffix);
          newText = std::move(text);
        }
      }
    } else if (ending == Ending::aborted) {
      result.summaryStatus = 2;
      result.inputTokens = result.outputTokens = result.cacheReadTokens = result.cacheCreationTokens = 0;
    }
    result.summaryElapsedMs = clock::elapsedMillisSince(started);

    // 11. Install in the copy.
    copy.setLiveStart(cut);
    if (newText) copy.setStandingAssistantText(std::move(*newText));
    prefix.clear();
    prefix.shrink_to_fit();

    // 12. Checks and commit.
    const auto notCompacted = [&](SummaryKind kind) {
      result.kind = kind;
      result.afterTokens = result.beforeTokens;
      result.droppedMessages = 0;
      result.summaryGrowthTokens = 0;
      return result;
    };
    if (ending == Ending::aborted || cancelled(cancel)) return notCompacted(SummaryKind::aborted);
    result.afterTokens = estimateOf(options, copy);
    result.summaryGrowthTokens = result.afterTokens > baseline ? result.afterTokens - baseline : 0;
    if (newText && !savingsReached(result.beforeTokens, result.afterTokens, options.minSavingsPercent)) {
      return notCompacted(SummaryKind::skipped);
    }
    if (cancelled(cancel)) return notCompacted(SummaryKind::aborted);
    if (options.trimEnabled && result.afterTokens > options.trimLimitTokens) {
      const ToolResultReduction reduction = clearOldToolResults(copy, 0);
      if (reduction.cleared != 0 || reduction.trimmed != 0) {
        result.afterTokens = estimateOf(options, copy);
        result.summaryGrowthTokens = result.afterTokens > baseline ? result.afterTokens - baseline : 0;
        result.trimmed = true;
      }
    }
    ApplyCode code = ApplyCode::conflict;
    if (options.apply) {
      code = options.apply(conversation, *snapshot, copy, cancel);
    } else if (cancelled(cancel)) {
      code = ApplyCode::cancelled;
    } else {
      code = commitCompaction(conversation, *snapshot, copy) ? ApplyCode::committed : ApplyCode::conflict;
    }
    switch (code) {
      case ApplyCode::committed:
        result.kind = ending == Ending::success ? SummaryKind::compacted : SummaryKind::fallback;
        result.droppedMessages = cut;
        result.liveMessages = liveCount(conversation);
        return result;
      case ApplyCode::cancelled: return notCompacted(SummaryKind::aborted);
      case ApplyCode::refused: return notCompacted(SummaryKind::refused);
      case ApplyCode::conflict: break;
    }
    return failed(Error::ConcurrentMutation);
  } catch (const std::bad_alloc&) {
    return failed(Error::OutOfMemory);
  }
}

}  // namespace varnell::compaction
