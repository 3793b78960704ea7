// Legacy permission rules: a flat list naming a tool, optionally a command
// prefix and a path glob, each with a decision. A compound shell command is
// allowed only when the whole line and every simple command in it are
// allowed; any denied or asked part decides; a line that cannot be read is
// matched conservatively, so prefix rules can only make it stricter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/permissions/decision.hpp"

namespace varnell::permissions {

struct LegacyRule {
  std::string toolName;
  std::optional<std::string> commandPrefix;
  std::optional<std::string> pathGlob;
  Decision decision = Decision::allow;
};

struct LegacyRules {
  std::vector<LegacyRule> rules;

  std::optional<Decision> decide(std::string_view toolName, std::string_view arguments) const;
  // The first rule for the tool whose prefix the command begins with (with
  // a command) or that has no prefix (without one), and whose glob matches.
  std::optional<Decision> firstMatch(std::string_view toolName, std::string_view arguments,
                                     std::optional<std::string_view> command) const;
  // The segment as written, or the command inside its wrappers when that is
  // asked or denied more strictly.
  std::optional<Decision> matchSegment(std::string_view toolName, std::string_view arguments,
                                       std::string_view segment) const;
  std::optional<Decision> conservativeMatch(std::string_view toolName,
                                            std::string_view arguments) const;
  // The glob against "file_path" (else "path"), cleaned lexically.
  bool pathMatches(std::string_view glob, std::string_view arguments) const;
};

// "*" any run without "/", "**" any run, "?" one byte other than "/"; the
// whole text must match.
bool globMatch(std::string_view glob, std::string_view text) noexcept;

}  // namespace varnell::permissions
