// A source file's outline from its language server: the symbols defined in
// it with kinds and line ranges, or the reason why no outline can be had.
// Missing language-server support is never an error and never an empty
// list: callers show the reason's text. The availability cache lets one tool
// call skip files whose server cannot run, before reading them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::lsp {

class Manager;
struct ServerSpec;

enum class UnavailableKind : std::uint8_t {
  integration_off = 0,
  no_server = 1,
  not_installed = 2,
  start_failed = 3,
  outside_git = 4,
  no_absolute_path = 5,
};

struct Unavailable {
  // The server command (not_installed) or name (start_failed); empty
  // otherwise. Points into the constant server table.
  std::string_view name;
  UnavailableKind kind = UnavailableKind::integration_off;

  // The reason as the model reads it.
  std::string describe() const;
};

enum class SymbolKind : std::uint8_t {
  function, method, struct_, enum_, union_, type, constant, variable, class_, interface, field, import, test, other
};
// "function", "method", "struct", ... as tools print them.
std::string_view symbolKindName(SymbolKind kind) noexcept;
// The protocol's SymbolKind number mapped to ours.
SymbolKind symbolKindFromProtocol(std::int64_t lspKind) noexcept;

struct OutlineSymbol {
  std::string name;
  std::string file;       // the path as the caller passed it
  std::string signature;  // the server's "detail", empty when none
  std::optional<std::string> parent;
  std::uint32_t startLine = 1;  // 1-based
  std::uint32_t endLine = 1;    // 1-based, at least startLine
  SymbolKind kind = SymbolKind::other;
};

// Symbols in server order (parents before their children), or the reason
// there are none.
struct Outline {
  std::vector<OutlineSymbol> symbols;
  std::optional<Unavailable> unavailable;
};

inline constexpr std::uint64_t kOutlineLimitMs = 10000;
inline constexpr std::size_t kMaxOutlineSymbols = 20000;
inline constexpr int kMaxSymbolDepth = 64;

// Outlines the file (its text as the caller read it) through the manager's
// pool; the only failure is OutOfMemory.
std::expected<Outline, Error> outlineDocument(Manager* manager, std::string_view path, std::string_view text);

// The symbols of a "textDocument/documentSymbol" response message (its
// "result", hierarchical or flat); anything else gives none.
std::vector<OutlineSymbol> symbolsFromResponse(std::string_view response, std::string_view file);

// Per tool call: whether a file's server can run, without starting anything.
class AvailabilityCache {
 public:
  explicit AvailabilityCache(bool enabled) noexcept : enabled_(enabled) {}

  struct Answer {
    Unavailable reason;
    bool unavailable = false;
  };
  Answer check(std::string_view path);

 private:
  static constexpr std::size_t kEntries = 7;
  struct Entry {
    const ServerSpec* server = nullptr;
    Answer answer;
  };
  bool enabled_;
  std::array<Entry, kEntries> entries_{};
  std::size_t count_ = 0;
};

}  // namespace varnell::lsp
