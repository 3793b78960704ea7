#include "engine/permissions/legacy_rules.hpp"

#include <new>

#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/permissions/effect_class.hpp"
#include "engine/permissions/rule_match.hpp"
#include "engine/verify/test_evidence.hpp"

namespace varnell::permissions {
namespace {

using std::string_view;

// allow < none < ask < deny.
int strictness(std::optional<Decision> d) noexcept {
  if (!d) return 1;
  switch (*d) {
    case Decision::allow: return 0;
    case Decision::ask: return 2;
    case Decision::deny: return 3;
  }
  return 3;
}

bool stricter(std::optional<Decision> a, std::optional<Decision> b) noexcept {
  return strictness(a) > strictness(b);
}

string_view trimBlanks(string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Lexical cleaning: empty and "." components dropped, ".." removes the one
// before (kept at the start of a relative path, dropped at the root).
std::optional<std::string> cleanPath(string_view path) {
  if (path.empty() || path.size() > 1024) return std::nullopt;
  const bool absolute = path.front() == '/';
  std::vector<string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == string_view::npos) end = path.size();
    const string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  if (out.size() > 1024) return std::nullopt;
  return out;
}

}  // namespace

bool globMatch(std::string_view glob, std::string_view text) noexcept {
  std::size_t g = 0;
  std::size_t t = 0;
  while (g < glob.size()) {
    if (glob.substr(g).starts_with("**")) {
      const string_view rest = glob.substr(g + 2);
      if (rest.empty()) return true;
      for (std::size_t at = t; at <= text.size(); ++at) {
        if (globMatch(rest, text.substr(at))) return true;
      }
      return false;
    }
    if (glob[g] == '*') {
      const string_view rest = glob.substr(g + 1);
      for (std::size_t at = t; at <= text.size(); ++at) {
        if (globMatch(rest, text.substr(at))) return true;
        if (at < text.size() && text[at] == '/') break;
      }
      return false;
    }
    if (t >= text.size()) return false;
    if (glob[g] == '?' ? text[t] == '/' : text[t] != glob[g]) return false;
    ++g;
    ++t;
  }
  return t == text.size();
}

bool LegacyRules::pathMatches(std::string_view glob, std::string_view arguments) const {
  string_view key = "file_path";
  std::optional<string_view> raw = jsonscan::rawStringField(arguments, key);
  if (!raw) {
    key = "path";
    raw = jsonscan::rawStringField(arguments, key);
  }
  if (!raw) return false;
  const StringArgument decoded = stringArgument(arguments, key);
  if (!decoded.value) return globMatch(glob, *raw);
  if (auto clean = cleanPath(*decoded.value)) return globMatch(glob, *clean);
  return globMatch(glob, *decoded.value);
}

std::optional<Decision> LegacyRules::firstMatch(std::string_view toolName, std::string_view arguments,
                                                std::optional<std::string_view> command) const {
  for (const LegacyRule& rule : rules) {
    if (rule.toolName != toolName) continue;
    if (command) {
      if (rule.commandPrefix && !command->starts_with(*rule.commandPrefix)) continue;
    } else if (rule.commandPrefix) {
      continue;
    }
    if (rule.pathGlob && !pathMatches(*rule.pathGlob, arguments)) continue;
    return rule.decision;
  }
  return std::nullopt;
}

std::optional<Decision> LegacyRules::matchSegment(std::string_view toolName, std::string_view arguments,
                                                  std::string_view segment) const {
  const std::optional<Decision> r = firstMatch(toolName, arguments, segment);
  string_view stripped = trimBlanks(segment);
  while (auto inner = shell::stripCommandWrapper(stripped)) stripped = trimBlanks(*inner);
  if (stripped == segment) return r;
  const std::optional<Decision> r2 = firstMatch(toolName, arguments, stripped);
  if (r2 && *r2 != Decision::allow && stricter(r2, r)) return r2;
  return r;
}

std::optional<Decision> LegacyRules::conservativeMatch(std::string_view toolName,
                                                       std::string_view arguments) const {
  Decision result = Decision::allow;
  for (const LegacyRule& rule : rules) {
    if (rule.toolName != toolName) continue;
    if (rule.pathGlob && !pathMatches(*rule.pathGlob, arguments)) continue;
    if (stricter(rule.decision, result)) result = rule.decision;
    if (!rule.commandPrefix) return result;
  }
  if (result == Decision::allow) return std::nullopt;
  return result;
}

std::optional<Decision> LegacyRules::decide(std::string_view toolName, std::string_view arguments) const {
  bool prefixed = false;
  for (const LegacyRule& rule : rules) prefixed = prefixed || (rule.toolName == toolName && rule.commandPrefix);
  if (!prefixed) return firstMatch(toolName, arguments, std::nullopt);
  const StringArgument command = stringArgument(arguments, "command");
  if (!command.value && !command.failed) return firstMatch(toolName, arguments, std::nullopt);
  if (command.failed || hasCommandSubstitution(*command.value)) return conservativeMatch(toolName, arguments);
  std::vector<string_view> segments;
  try {
    segments = command_analysis::splitSegments(*command.value);
  } catch (const std::bad_alloc&) {
    return conservativeMatch(toolName, arguments);
  }
  std::optional<Decision> result = matchSegment(toolName, arguments, *command.value);
  for (string_view segment : segments) {
    const std::optional<Decision> r = matchSegment(toolName, arguments, segment);
    if (stricter(r, result)) result = r;
  }
  return result;
}

}  // namespace varnell::permissions
