// Learned context caps: per endpoint and model, how much input a model
// endpoint takes, learned from its answers. A server may refuse prompts well
// below the context window its catalog gives; what it stated (a server limit,
// counting input only or input plus output) or what it was seen to refuse or
// accept (an observed cap) is kept here and read by every request that sizes
// itself against the window.
//
// One process-wide table of at most 32 entries in insertion order, guarded by
// one mutex. The table is kept in memory only: load() reads nothing and
// save() writes nothing, so what is learned lasts for the life of the process.
// Callers still call them at the documented points, so a caps file can be
// added behind them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace varnell::context_caps {

enum class LimitKind : std::uint8_t {
  input = 0,        // the limit counts input tokens only
  total = 1,        // the limit counts input plus requested output tokens
  unspecified = 2,  // the server did not say; never stored
};

inline constexpr std::size_t kMaxEntries = 32;
inline constexpr std::size_t kMaxEndpointBytes = 256;
inline constexpr std::size_t kMaxModelBytes = 256;

// One learned cap. An entry in the table has a server limit, an observed cap
// or both.
struct CapEntry {
  // The key: the provider's base URL (compared byte for byte; empty when the
  // provider has none) and the model name (1 to 256 bytes, compared ignoring
  // ASCII letter case), both kept inline.
  std::array<char, kMaxEndpointBytes> endpointBytes{};
  std::uint16_t endpointLength = 0;
  std::array<char, kMaxModelBytes> modelBytes{};
  std::uint16_t modelLength = 0;

  // The largest prompt the server was seen to take without stating a limit.
  std::uint64_t observedInputCap = 0;
  bool observedInputCapPresent = false;

  // The limit a server stated in a context-window answer (never 0 when
  // present), its kind, and the input cap derived from it (for a total limit
  // the limit less the output the refused request asked for, floor 0).
  std::uint64_t serverLimit = 0;
  LimitKind serverLimitKind = LimitKind::unspecified;
  std::uint64_t serverInputCap = 0;
  bool serverLimitPresent = false;

  // Wall-clock milliseconds of the last change; 0 when the clock failed.
  std::int64_t learnedAtMs = 0;

  std::string_view endpoint() const noexcept { return {endpointBytes.data(), endpointLength}; }
  std::string_view model() const noexcept { return {modelBytes.data(), modelLength}; }
};

// A server limit as lookups report it.
struct LearnedCap {
  std::uint64_t limit = 0;
  LimitKind kind = LimitKind::input;

  bool operator==(const LearnedCap&) const = default;
};

// The caps mutex. load, save, findEntry, insertEntry, removeEntry and entries
// run only with it held; lookupLearnedCap takes it itself.
std::mutex& capsMutex() noexcept;

// Fills the table once per process; later calls return at once. The table is
// kept in memory only, so there is nothing to read.
void load() noexcept;

// Writes the table back; the table is kept in memory only, so there is
// nothing to write.
void save() noexcept;

// The first entry whose endpoint equals `endpoint` byte for byte and whose
// model equals `model` ignoring ASCII letter case, or null. Allocates nothing.
CapEntry* findEntry(std::string_view endpoint, std::string_view model) noexcept;

// Appends an entry with both caps absent and learnedAtMs 0 for the key, or
// null when the key is refused (an endpoint longer than 256 bytes, an empty
// model or one longer than 256 bytes). There is no duplicate check: callers
// look the key up first. A full table first evicts the entry with the
// smallest learnedAtMs (the earliest of equal ones); the order of the others
// is kept.
CapEntry* insertEntry(std::string_view endpoint, std::string_view model) noexcept;

// Removes an entry of the table; the later entries move up one place.
void removeEntry(const CapEntry& entry) noexcept;

// The entries, in order.
std::span<CapEntry> entries() noexcept;

// Under the caps mutex (after load): the server limit and its kind of the
// entry for endpoint and model, when the entry exists and has one. The
// observed cap is never reported here.
std::optional<LearnedCap> lookupLearnedCap(std::string_view endpoint, std::string_view model);

// What an accepted prompt changed in the entry for its endpoint and model.
struct AcceptedPromptChange {
  bool raised = false;       // the observed cap rose to the accepted prompt
  bool invalidated = false;  // the server limit was dropped: the server took more

  bool operator==(const AcceptedPromptChange&) const = default;
};

// After the server accepted a request of `acceptedTokens` prompt tokens
// (input plus cache-read plus cache-creation) from a model whose output
// limit is `maxOutputTokens`: takes the caps mutex, loads, and on the entry
// for endpoint and model raises an observed cap below the prompt to it, and
// drops the server limit when the prompt exceeds it (the limit less the
// output limit, floor 0, for a total limit). A changed entry is stamped with
// the wall clock, removed when it holds no cap any more, and the table is
// saved. Nothing happens for 0 tokens or without an entry. Logs nothing: the
// caller reports the change.
AcceptedPromptChange noteAcceptedPrompt(std::string_view endpoint, std::string_view model,
                                        std::uint64_t maxOutputTokens,
                                        std::uint64_t acceptedTokens);

}  // namespace varnell::context_caps
