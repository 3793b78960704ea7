#include "engine/providers/task_batch.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::task_batch {
namespace {

// One member of the item object as a placeholder shows it: the text to emit
// (empty for null, arrays, objects and integers too large to show).
using Members = std::unordered_map<std::string, std::string>;

// Reads an item's JSON text and keeps the top-level members when it is an
// object; nested values are skipped.
class ItemReader final : public tools::JsonEvents {
 public:
  bool scalar(tools::CanonicalValue& value) override {
    using Kind = tools::CanonicalValue::Kind;
    switch (value.kind) {
      case Kind::boolean:
        return show(value.boolean ? "true" : "false");
      case Kind::integer:
        return show(std::move(value.text));
      case Kind::floating:
        return show(plainShortestDecimal(value.floating));
      case Kind::string:
        return show(std::move(value.text));
      default:
        // null, and a number beyond 64 bits or beyond a double, show as
        // nothing.
        return show(std::string());
    }
  }
  bool startObject() override {
    if (depth_ == 0) isObject_ = true;
    if (depth_ == 1) members_[key_] = std::string();
    ++depth_;
    return true;
  }
  bool key(const std::string& value) override {
    if (depth_ == 1) key_ = value;
    return true;
  }
  bool endObject(std::vector<std::string>&) override {
    --depth_;
    return true;
  }
  bool startArray() override {
    if (depth_ == 1) members_[key_] = std::string();
    ++depth_;
    return true;
  }
  bool endArray() override {
    --depth_;
    return true;
  }

  bool isObject() const noexcept { return isObject_; }
  Members& members() noexcept { return members_; }

 private:
  bool show(std::string shown) {
    if (depth_ == 1) members_[key_] = std::move(shown);
    return true;
  }

  std::size_t depth_ = 0;
  bool isObject_ = false;
  std::string key_;
  Members members_;
};

// The item's members when its text is a JSON object; nothing otherwise.
std::optional<Members> itemMembers(std::string_view itemJson) {
  ItemReader reader;
  if (auto read = tools::readJson(itemJson, reader); !read) {
    if (read.error() == Error::OutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
  if (!reader.isObject()) return std::nullopt;
  return std::move(reader.members());
}

// ---------------------------------------------------------------- threads

constexpr std::size_t kGroupSize = 8;
constexpr std::size_t kThreadStackBytes = 16u * 1024u * 1024u;
constexpr std::size_t kThreadGuardBytes = 4096;
constexpr std::size_t kSignalStackBytes = 256u * 1024u;
constexpr std::uint8_t kMaxAbortReason = 7;
constexpr std::uint8_t kTimeoutReason = 2;

// The alternate signal stack every engine thread installs for itself; the
// previous one is put back before the memory is freed.
class AlternateSignalStack {
 public:
  AlternateSignalStack() {
    memory_.reset(new (std::nothrow) char[kSignalStackBytes]);
    if (!memory_) return;
    stack_t stack{};
    stack.ss_sp = memory_.get();
    stack.ss_size = kSignalStackBytes;
    if (::sigaltstack(&stack, &previous_) != 0) memory_.reset();
  }
  ~AlternateSignalStack() {
    if (memory_) ::sigaltstack(&previous_, nullptr);
  }
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  std::unique_ptr<char[]> memory_;
  stack_t previous_{};
};

// Starts a thread with a 16 MiB stack and a 4096-byte guard; false when it
// could not be started.
bool startThread(pthread_t& thread, void* (*body)(void*), void* argument) noexcept {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  bool started = ::pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0 &&
                 ::pthread_attr_setguardsize(&attributes, kThreadGuardBytes) == 0 &&
                 ::pthread_create(&thread, &attributes, body, argument) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

void joinThread(pthread_t thread) noexcept {
  if (::pthread_join(thread, nullptr) != 0) panic("task batch: thread join failed");
}

// ---------------------------------------------------------------- one item

struct StopRow {
  std::string_view error;
  std::string_view stopReason;
  bool keepText;
  bool incomplete;
};

// Stop kinds 0 to 10; kind 2 takes its error from the abort reason.
constexpr StopRow kStopRows[] = {
    {"", "end_turn", true, false},
    {"", "max_turns", true, false},
    {"aborted", "error", false, false},
    {"tool_error", "error", false, false},
    {"api_error", "error", false, false},
    {"", "tool_loop", true, false},
    {"suspended", "error", false, false},
    {"", "backgrounded", true, false},
    {"", "budget", true, false},
    {"", "max_tokens_exhausted", true, true},
    {"", "stalled", true, false},
};

void applyOutcome(ChildSlot& slot, AgentOutcome&& outcome) {
  if (outcome.stopKind >= std::size(kStopRows)) panic("task batch: stop kind out of range");
  const StopRow& row = kStopRows[outcome.stopKind];
  slot.stopReason = row.stopReason;
  slot.error = row.error;
  if (outcome.stopKind == 2 &&
      slot.control.abortReason.load(std::memory_order_acquire) == kTimeoutReason) {
    slot.error = "timeout";
  }
  if (row.keepText) {
    // The run's text is handed over whole: nothing is copied, so nothing
    // can fail here.
    slot.finalText = std::move(outcome.finalText);
    slot.turns = outcome.turns;
    slot.toolCalls = outcome.toolCalls;
  }
  if (row.incomplete) slot.control.incomplete.store(1, std::memory_order_release);
}

void runItem(ChildSlot& slot, const provider::SubagentRun& run) {
  if (!slot.provider) {
    slot.error = "ProviderUnavailable";
  } else {
    provider::ProviderInterface iface = slot.provider->interface();
    void* messagesClient =
        slot.provider->kind() == provider::ProviderKind::anthropic ? iface.client : nullptr;
    std::expected<AgentOutcome, Error> result = std::unexpected(Error::OutOfMemory);
    try {
      result = run.agentRun(iface, messagesClient, slot.tools, slot.parentContext, slot.control,
                            slot.prompt, slot.runConfig, run.events);
    } catch (const std::bad_alloc&) {
      result = std::unexpected(Error::OutOfMemory);
    }
    if (result) {
      applyOutcome(slot, std::move(*result));
    } else {
      slot.error = errorName(result.error());
    }
  }
  slot.control.done.store(1, std::memory_order_release);
}

struct ItemJob {
  ChildSlot* slot = nullptr;
  const provider::SubagentRun* run = nullptr;
};

void* itemThread(void* argument) {
  AlternateSignalStack signalStack;
  const ItemJob& job = *static_cast<const ItemJob*>(argument);
  runItem(*job.slot, *job.run);
  return nullptr;
}

// ---------------------------------------------------------------- watchdog

class Watchdog {
 public:
  Watchdog(std::span<ChildSlot> items, const ParentAbort& parent, std::uint64_t limitMillis,
           std::uint64_t pollMillis)
      : items_(items), parent_(parent), limitMillis_(limitMillis), pollMillis_(pollMillis) {}

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
  }

  static void* thread(void* argument) {
    AlternateSignalStack signalStack;
    static_cast<Watchdog*>(argument)->main();
    return nullptr;
  }

 private:
  void main() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      lock.unlock();
      bool allDone = sweep();
      lock.lock();
      if (allDone) return;
      wake_.wait_for(lock, std::chrono::milliseconds(pollMillis_), [this] { return stopped_; });
    }
  }

  // One look at the items; true when every item is done (or there are none).
  bool sweep() {
    bool parentAborted = parent_.aborted != nullptr &&
                         (parent_.aborted->load(std::memory_order_acquire) & 1u) != 0;
    std::uint8_t parentReason = 0;
    if (parentAborted && parent_.reason != nullptr) {
      parentReason = parent_.reason->load(std::memory_order_acquire);
      if (parentReason > kMaxAbortReason) panic("task batch: parent abort reason above 7");
    }
    std::uint64_t now = clock::monotonicMillis();
    bool allDone = true;
    for (ChildSlot& slot : items_) {
      if (slot.control.done.load(std::memory_order_acquire) != 0) continue;
      allDone = false;
      std::uint64_t start = slot.startMillis.load(std::memory_order_acquire);
      if (start == 0) continue;
      if (parentAborted) {
        cancel(slot, parentReason);
      } else if (now > start && now - start > limitMillis_) {
        cancel(slot, kTimeoutReason);
      }
    }
    return allDone;
  }

  static void cancel(ChildSlot& slot, std::uint8_t reason) {
    std::uint8_t expected = 0;
    slot.control.abortReason.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
    slot.control.cancel.store(1, std::memory_order_release);
    if (slot.control.cancelSent.exchange(1, std::memory_order_acq_rel) != 0) return;
    if (!slot.provider) return;
    provider::ProviderInterface iface = slot.provider->interface();
    if (iface.cancel != nullptr) iface.cancel(iface.client, &slot.control.cancel);
  }

  std::span<ChildSlot> items_;
  ParentAbort parent_;
  std::uint64_t limitMillis_;
  std::uint64_t pollMillis_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

}  // namespace

std::expected<std::vector<tools::ToolDefinition>, Error> childTools(
    std::span<const tools::ToolDefinition> definitions) {
  try {
    std::vector<tools::ToolDefinition> out;
    out.reserve(definitions.size());
    for (const tools::ToolDefinition& definition : definitions) {
      if (definition.name != "TaskBatch") out.push_back(definition);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string plainShortestDecimal(double value) {
  // The shortest digits that read back as the value, in scientific form
  // ("-d.ddde+XX"), then written out without the exponent.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) panic("task batch: number formatting failed");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

  std::string out;
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  std::size_t ePos = text.find('e');
  if (ePos == std::string_view::npos) {  // inf or nan: not produced by JSON
    out.append(text);
    return out;
  }
  std::string digits;
  for (char c : text.substr(0, ePos)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exponentText = text.substr(ePos + 1);
  if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  // digits d0 d1 ... dn-1 stand for d0.d1...dn-1 * 10^exponent.
  const auto count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (exponent >= count - 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

std::expected<std::string, Error> renderItemPrompt(std::string_view templateText,
                                                   std::string_view itemJson) {
  try {
    std::optional<Members> members = itemMembers(itemJson);
    std::string out;
    std::size_t i = 0;
    while (i < templateText.size()) {
      char c = templateText[i];
      bool doubled = i + 1 < templateText.size() && templateText[i + 1] == c;
      if ((c == '{' || c == '}') && doubled) {
        out.push_back(c);
        i += 2;
        continue;
      }
      if (c == '{') {
        std::size_t close = templateText.find('}', i + 1);
        if (close != std::string_view::npos) {
          std::string key(templateText.substr(i + 1, close - i - 1));
          const std::string* shown = nullptr;
          if (members) {
            auto found = members->find(key);
            if (found != members->end()) shown = &found->second;
          }
          if (shown != nullptr) {
            out.append(*shown);
          } else {
            out.append(templateText.substr(i, close - i + 1));
          }
          i = close + 1;
          continue;
        }
      }
      out.push_back(c);
      ++i;
    }
    out.shrink_to_fit();
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::task_batch

namespace varnell::provider {

void runSubagent(std::span<task_batch::ChildSlot> items, const task_batch::ParentAbort& parent,
                 const SubagentRun& run) {
  using namespace task_batch;
  if (!run.agentRun) panic("task batch: no agent run given");

  Watchdog watchdog(items, parent, run.itemLimitMillis, run.watchdogPollMillis);
  pthread_t watchdogThread{};
  // Without a watchdog the batch runs without time limits or abort
  // propagation.
  bool watched = startThread(watchdogThread, &Watchdog::thread, &watchdog);

  for (std::size_t first = 0; first < items.size(); first += kGroupSize) {
    std::size_t count = std::min(kGroupSize, items.size() - first);
    ItemJob jobs[kGroupSize];
    pthread_t threads[kGroupSize];
    std::size_t started = 0;
    for (std::size_t k = 0; k < count; ++k) {
      ChildSlot& slot = items[first + k];
      slot.startMillis.store(clock::monotonicMillis(), std::memory_order_release);
      jobs[started] = ItemJob{&slot, &run};
      if (startThread(threads[started], &itemThread, &jobs[started])) {
        ++started;
      } else {
        runItem(slot, run);
      }
    }
    for (std::size_t k = 0; k < started; ++k) joinThread(threads[k]);
  }

  if (watched) {
    watchdog.stop();
    joinThread(watchdogThread);
  }
}

}  // namespace varnell::provider
