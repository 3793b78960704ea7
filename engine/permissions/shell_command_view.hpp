// A call's shell command as the rule matcher reads it, read once so that a
// decision trying many rules decodes and splits the command only once.
// Internal to the permission decision and the rule matcher.
#pragma once

#include <string_view>
#include <vector>

#include "engine/permissions/rule_match.hpp"

namespace varnell::permissions {

struct ShellCommandView {
  explicit ShellCommandView(std::string_view arguments);
  ShellCommandView(const ShellCommandView&) = delete;
  ShellCommandView& operator=(const ShellCommandView&) = delete;

  StringArgument command;
  // The command cannot be matched word by word: its escapes are malformed,
  // it substitutes commands, or splitting it ran out of memory.
  bool unreadable = false;
  std::vector<std::string_view> segments;  // slices of the decoded command
};

// matchRule with the call's command already read.
bool matchRule(const Rule& rule, const MatchContext& context, std::string_view toolName,
               std::string_view arguments, ListKind list, const ShellCommandView& shell);

}  // namespace varnell::permissions
