// Whether one compiled permission rule applies to one tool call. The caller
// says which list the rule comes from: an allow rule must cover every part
// of a call (every simple command of a shell line, the written and the
// resolved form of a path), a deny or ask rule applies as soon as one part
// matches, and a call that cannot be read is matched by deny and ask rules
// and never by allow rules.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/permissions/arguments.hpp"

namespace varnell::permissions {

enum class RuleKind : std::uint8_t {
  all = 0,
  bash_pattern = 1,
  powershell_pattern = 2,
  path_pattern = 3,
  web_domain = 4,
  skill_match = 5,
  agent_name = 6,
  mcp_match = 7,
};

// The directory a path pattern is relative to (the option byte of a
// path_pattern rule).
enum class PathAnchor : std::uint8_t { root = 0, home = 1, projectRoot = 2, workingDirectory = 3 };

enum class ListKind : std::uint8_t { allow = 0, deny = 1, ask = 2 };

// A compiled rule: "mcp" rules (kind mcp_match) match tool names, "Agent"
// rules the Task and Agent tools, any other tool its own name.
struct Rule {
  std::string tool;
  std::string pattern;
  std::uint8_t option = 0;  // path_pattern: the anchor; skill_match: bit 0 prefix match
  RuleKind kind = RuleKind::all;
};

// "all", "bash_pattern", ...
std::string_view ruleKindName(RuleKind kind) noexcept;

bool matchRule(const Rule& rule, const MatchContext& context, std::string_view toolName,
               std::string_view arguments, ListKind list);

// "P:*" and "P *" match P itself and P followed by a space and anything;
// other patterns are globText patterns. The empty pattern matches only the
// empty text.
bool matchCommandPattern(std::string_view pattern, std::string_view text) noexcept;
// "*" matches any run of bytes; the whole text must be consumed.
bool globText(std::string_view pattern, std::string_view text) noexcept;
// "**" crosses "/", "*" does not.
bool globPath(std::string_view pattern, std::string_view text) noexcept;
// The path under the anchor's directory; a pattern without "/" is matched
// against the last component only.
bool matchPathPattern(std::string_view pattern, PathAnchor anchor, const MatchContext& context,
                      std::string_view path) noexcept;
// "mcp__server" names every tool of the server, "mcp__server__tool" one tool,
// "mcp__server__pre*" the tools beginning with "pre".
bool matchMcpPattern(std::string_view pattern, std::string_view toolName) noexcept;
// "mcp__" server "__" tool, when it fits 512 bytes.
std::optional<std::string_view> formatMcpToolName(std::string_view server, std::string_view tool,
                                                  std::span<char, 512> buffer) noexcept;

// The next blank-delimited word of plain characters (letters, digits and
// "%+,-./:=@_"); on success the cursor moves past it and the blanks after.
std::optional<std::string_view> takeWord(std::string_view& cursor) noexcept;

struct WrapperOption {
  std::string_view longName;  // empty: none
  char shortLetter = 0;       // 0: none
  bool takesValue = false;
};
// Skips a wrapper program's options; false when an option is not known.
bool skipWrapperOptions(std::string_view& cursor, std::span<const WrapperOption> options) noexcept;

// A string member's decoded value. `failed` when its escapes are malformed
// (the caller then answers as for a call it cannot read).
struct StringArgument {
  std::optional<std::string> value;  // none: absent or not a string
  bool failed = false;
};
StringArgument stringArgument(std::string_view arguments, std::string_view key);

// Walks a shell command line with its quoting: `visit(i, insideDouble)` is
// called for every byte outside single quotes that no backslash escapes
// (opening quotes included) and answers false to stop the walk. Answers
// whether the walk went to the end.
template <typename Visit>
bool walkShellQuoting(std::string_view text, Visit&& visit) {
  bool single = false;
  bool dbl = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (single) {
      single = c != '\'';
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (!visit(i, dbl)) return false;
    if (c == '"') dbl = !dbl;
    if (c == '\'' && !dbl) single = true;
  }
  return true;
}

// A shell command line whose meaning depends on what it runs: an unquoted
// command substitution ("$(" or a backquote, also inside double quotes) or
// a process substitution ("<(", ">("). Such a line cannot be matched by
// its words.
bool hasCommandSubstitution(std::string_view command) noexcept;

}  // namespace varnell::permissions
