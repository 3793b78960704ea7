#include "engine/prompt/context_caps.hpp"

#include <algorithm>

#include "engine/base/clock.hpp"
#include "engine/base/panic.hpp"

namespace varnell::context_caps {
namespace {

struct CapStore {
  std::mutex mutex;
  bool loaded = false;
  std::array<CapEntry, kMaxEntries> entries{};
  std::size_t count = 0;
};

CapStore& store() noexcept {
  static CapStore instance;
  return instance;
}

constexpr char foldAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFolded(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return foldAscii(x) == foldAscii(y); });
}

void eraseAt(CapStore& s, std::size_t index) noexcept {
  std::move(s.entries.begin() + static_cast<std::ptrdiff_t>(index) + 1,
            s.entries.begin() + static_cast<std::ptrdiff_t>(s.count),
            s.entries.begin() + static_cast<std::ptrdiff_t>(index));
  --s.count;
  s.entries[s.count] = CapEntry{};
}

}  // namespace

std::mutex& capsMutex() noexcept { return store().mutex; }

void load() noexcept {
  CapStore& s = store();
  if (s.loaded) return;
  s.loaded = true;
  // Kept in memory only: the table starts empty and nothing is read.
}

void save() noexcept {
  // Kept in memory only: nothing is written.
}

CapEntry* findEntry(std::string_view endpoint, std::string_view model) noexcept {
  CapStore& s = store();
  for (std::size_t i = 0; i < s.count; ++i) {
    CapEntry& entry = s.entries[i];
    if (entry.endpoint() == endpoint && equalFolded(entry.model(), model)) return &entry;
  }
  return nullptr;
}

CapEntry* insertEntry(std::string_view endpoint, std::string_view model) noexcept {
  if (endpoint.size() > kMaxEndpointBytes || model.empty() || model.size() > kMaxModelBytes) {
    return nullptr;
  }
  CapStore& s = store();
  if (s.count == kMaxEntries) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < s.count; ++i) {
      if (s.entries[i].learnedAtMs < s.entries[oldest].learnedAtMs) oldest = i;
    }
    eraseAt(s, oldest);
  }
  CapEntry& entry = s.entries[s.count++];
  entry = CapEntry{};
  std::copy(endpoint.begin(), endpoint.end(), entry.endpointBytes.begin());
  entry.endpointLength = static_cast<std::uint16_t>(endpoint.size());
  std::copy(model.begin(), model.end(), entry.modelBytes.begin());
  entry.modelLength = static_cast<std::uint16_t>(model.size());
  return &entry;
}

void removeEntry(const CapEntry& entry) noexcept {
  CapStore& s = store();
  for (std::size_t i = 0; i < s.count; ++i) {
    if (&s.entries[i] == &entry) {
      eraseAt(s, i);
      return;
    }
  }
  panic("context caps: removing an entry that is not in the table");
}

std::span<CapEntry> entries() noexcept {
  CapStore& s = store();
  return {s.entries.data(), s.count};
}

std::optional<LearnedCap> lookupLearnedCap(std::string_view endpoint, std::string_view model) {
  std::lock_guard lock(capsMutex());
  load();
  const CapEntry* entry = findEntry(endpoint, model);
  if (entry == nullptr || !entry->serverLimitPresent) return std::nullopt;
  return LearnedCap{entry->serverLimit, entry->serverLimitKind};
}

AcceptedPromptChange noteAcceptedPrompt(std::string_view endpoint, std::string_view model,
                                        std::uint64_t maxOutputTokens,
                                        std::uint64_t acceptedTokens) {
  AcceptedPromptChange change;
  if (acceptedTokens == 0) return change;
  std::lock_guard lock(capsMutex());
  load();
  CapEntry* entry = findEntry(endpoint, model);
  if (entry == nullptr) return change;
  if (entry->observedInputCapPresent && acceptedTokens > entry->observedInputCap) {
    entry->observedInputCap = acceptedTokens;
    change.raised = true;
  }
  if (entry->serverLimitPresent) {
    std::uint64_t usable = entry->serverLimit;
    if (entry->serverLimitKind == LimitKind::total) {
      usable = usable > maxOutputTokens ? usable - maxOutputTokens : 0;
    }
    if (acceptedTokens > usable) {
      entry->serverLimit = 0;
      entry->serverLimitKind = LimitKind::unspecified;
      entry->serverInputCap = 0;
      entry->serverLimitPresent = false;
      change.invalidated = true;
    }
  }
  if (!change.raised && !change.invalidated) return change;
  entry->learnedAtMs = clock::wallMillis();
  if (!entry->observedInputCapPresent && !entry->serverLimitPresent) removeEntry(*entry);
  save();
  return change;
}

}  // namespace varnell::context_caps
