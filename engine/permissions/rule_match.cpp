#include "engine/permissions/rule_match.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/panic.hpp"
#include "engine/permissions/command_analysis.hpp"
#include "engine/permissions/effect_class.hpp"
#include "engine/permissions/shell_command_view.hpp"
#include "engine/verify/test_evidence.hpp"

namespace varnell::permissions {
namespace {

using std::string_view;

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

string_view trimBlanks(string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool isHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every backslash starts one of JSON's escapes.
bool wellFormedEscapes(string_view body) noexcept {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') continue;
    if (i + 1 >= body.size()) return false;
    const char e = body[i + 1];
    if (e == 'u') {
      if (body.size() < i + 6) return false;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (!isHex(body[k])) return false;
      }
      i += 5;
    } else if (e != '\0' && std::strchr("\"\\/bfnrt", e) != nullptr) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

bool failClosed(ListKind list) noexcept { return list != ListKind::allow; }

// The wrapper programs peeled for every list, with what follows them.
constexpr WrapperOption kNiceOptions[] = {{"adjustment", 'n', true}};
constexpr WrapperOption kIoniceOptions[] = {
    {"class", 'c', true}, {"classdata", 'n', true}, {"ignore", 't', false}};
constexpr WrapperOption kStdbufOptions[] = {
    {"input", 'i', true}, {"output", 'o', true}, {"error", 'e', true}};
constexpr WrapperOption kTimeoutOptions[] = {{"kill-after", 'k', true},
                                             {"signal", 's', true},
                                             {"verbose", 'v', false},
                                             {"foreground", 0, false},
                                             {"preserve-status", 0, false}};

// The first word of the cursor without taking it.
string_view peekWord(string_view cursor) noexcept {
  const std::size_t end = cursor.find_first_of(" \t");
  return cursor.substr(0, end);
}

bool takeIf(string_view& cursor, string_view word) noexcept {
  if (peekWord(cursor) != word) return false;
  string_view probe = cursor;
  if (!takeWord(probe)) return false;
  cursor = probe;
  return true;
}

bool allDigits(string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isNiceAdjustment(string_view word) noexcept {
  if (word.size() < 2 || word.front() != '-') return false;
  if (allDigits(word.substr(1))) return true;
  return (word.starts_with("--") || word.starts_with("-+")) && allDigits(word.substr(2));
}

bool isDuration(string_view word) noexcept {
  if (!word.empty() && std::strchr("smhd", word.back()) != nullptr) word.remove_suffix(1);
  std::size_t digits = 0;
  std::size_t dots = 0;
  for (char c : word) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0 && dots <= 1;
}

// Skips what the wrapper named by `program` takes; none for a program that
// is not a known wrapper, false when skipping fails.
std::optional<bool> skipWrapper(string_view program, string_view& cursor) noexcept {
  if (program == "time") {
    takeIf(cursor, "-p");
    return true;
  }
  if (program == "command") {
    takeIf(cursor, "-p");
    takeIf(cursor, "--");
    return true;
  }
  if (program == "exec" || program == "nohup") {
    takeIf(cursor, "--");
    return true;
  }
  if (program == "nice") {
    if (isNiceAdjustment(peekWord(cursor))) takeWord(cursor);
    return skipWrapperOptions(cursor, kNiceOptions);
  }
  if (program == "ionice") return skipWrapperOptions(cursor, kIoniceOptions);
  if (program == "stdbuf") return skipWrapperOptions(cursor, kStdbufOptions);
  if (program == "timeout") {
    if (!skipWrapperOptions(cursor, kTimeoutOptions)) return false;
    const auto duration = takeWord(cursor);
    return duration && isDuration(*duration);
  }
  return std::nullopt;
}

// Peels known wrappers off `text`, testing each remainder; `text` is left
// at the point where peeling stopped.
bool peelAndTest(string_view pattern, string_view& text) {
  while (true) {
    string_view cursor = text;
    const auto program = takeWord(cursor);
    if (!program) return false;
    const auto skipped = skipWrapper(*program, cursor);
    if (!skipped || !*skipped) return false;
    if (cursor.empty() || cursor.front() == '-') return false;
    text = cursor;
    if (matchCommandPattern(pattern, text)) return true;
  }
}

bool segmentMatches(string_view pattern, string_view segment, ListKind list) {
  const string_view trimmed = trimBlanks(segment);
  if (matchCommandPattern(pattern, trimmed)) return true;
  string_view current = trimmed;
  if (peelAndTest(pattern, current)) return true;
  if (list == ListKind::allow) return false;
  while (true) {
    const auto inner = shell::stripCommandWrapper(current);
    if (!inner) break;
    if (matchCommandPattern(pattern, *inner)) return true;
    current = *inner;
    if (peelAndTest(pattern, current)) return true;
  }
  string_view innermost = trimmed;
  while (auto inner = shell::stripCommandWrapper(innermost)) innermost = *inner;
  return matchCommandPattern(pattern, innermost);
}

bool matchBashPattern(const Rule& rule, const ShellCommandView& shell, ListKind list) {
  if (shell.unreadable) return failClosed(list);
  if (shell.segments.empty()) return matchCommandPattern(rule.pattern, "");
  for (string_view segment : shell.segments) {
    const bool hit = segmentMatches(rule.pattern, segment, list);
    if (list == ListKind::allow && !hit) return false;
    if (list != ListKind::allow && hit) return true;
  }
  return list == ListKind::allow;
}

// The lexical form of a decoded path: absolute, "~/" and relative paths
// joined to their directory, normalised; the path itself when that fails.
string_view lexicalForm(PathBuffer& buffer, const MatchContext& context, string_view path) noexcept {
  if (path.empty()) return path;
  PathBuffer joined;
  std::optional<string_view> absolute;
  if (path.front() == '/') {
    absolute = path;
  } else if (path.size() >= 2 && path.starts_with("~/")) {
    absolute = joinPath(joined, context.homeDirectory, path.substr(2));
  } else {
    absolute = joinPath(joined, context.workingDirectory, path);
  }
  if (!absolute) return path;
  const auto normal = normalizeAbsolutePath(buffer, *absolute);
  return normal ? *normal : path;
}

bool matchPathRule(const Rule& rule, const MatchContext& context, string_view arguments,
                   ListKind list) {
  const string_view raw = targetPathRaw(arguments);
  std::string decoded(raw);
  bool lexical = false;
  if (wellFormedEscapes(raw)) {
    try {
      decoded = json::unescapeString(raw);
      lexical = true;
    } catch (const std::bad_alloc&) {
    }
  }
  const auto anchor = static_cast<PathAnchor>(rule.option & 3u);
  PathBuffer buffer;
  const string_view written = lexical ? lexicalForm(buffer, context, decoded) : string_view(decoded);
  const bool first = matchPathPattern(rule.pattern, anchor, context, written);
  PathBuffer real;
  const auto resolved = realPathBounded(written, real);
  if (!resolved || *resolved == written) return first;
  const bool second = matchPathPattern(rule.pattern, anchor, context, *resolved);
  return list == ListKind::allow ? first && second : first || second;
}

char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFolded(string_view a, string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// The host of a URL: after the scheme and any user information, up to the
// port, path, query or fragment.
string_view urlHost(string_view url) noexcept {
  const std::size_t scheme = url.find("://");
  string_view rest = scheme == string_view::npos ? url : url.substr(scheme + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const string_view authority = rest.substr(0, authorityEnd);
  const std::size_t at = authority.rfind('@');
  if (at != string_view::npos) rest = rest.substr(at + 1);
  return rest.substr(0, rest.find_first_of("/:?#"));
}

bool matchDomain(string_view pattern, string_view arguments) {
  const StringArgument url = stringArgument(arguments, "url");
  if (!url.value) return false;
  const string_view host = urlHost(*url.value);
  if (host.empty()) return false;
  if (equalsFolded(host, pattern)) return true;
  if (pattern.size() < 2 || !pattern.starts_with("*.")) return false;
  const string_view suffix = pattern.substr(1);
  return host.size() >= suffix.size() && equalsFolded(host.substr(host.size() - suffix.size()), suffix);
}

bool kindMatches(const Rule& rule, const MatchContext& context, string_view toolName,
                 string_view arguments, ListKind list, const ShellCommandView* shell) {
  switch (rule.kind) {
    case RuleKind::all:
      return true;
    case RuleKind::bash_pattern:
      if (shell != nullptr) return matchBashPattern(rule, *shell, list);
      return matchBashPattern(rule, ShellCommandView(arguments), list);
    case RuleKind::powershell_pattern: {
      const StringArgument command = stringArgument(arguments, "command");
      if (command.failed) return failClosed(list);
      return matchCommandPattern(rule.pattern, command.value ? string_view(*command.value) : "");
    }
    case RuleKind::path_pattern:
      return matchPathRule(rule, context, arguments, list);
    case RuleKind::web_domain: {
      const StringArgument url = stringArgument(arguments, "url");
      if (url.failed) return failClosed(list);
      return matchDomain(rule.pattern, arguments);
    }
    case RuleKind::skill_match: {
      const StringArgument name = stringArgument(arguments, "name");
      if (name.failed) return failClosed(list);
      if (!name.value) return false;
      return (rule.option & 1u) != 0 ? name.value->starts_with(rule.pattern) : *name.value == rule.pattern;
    }
    case RuleKind::agent_name: {
      const StringArgument type = stringArgument(arguments, "subagent_type");
      if (type.failed) return failClosed(list);
      return type.value && *type.value == rule.pattern;
    }
    case RuleKind::mcp_match:
      return matchMcpPattern(rule.pattern, toolName);
  }
  return false;
}

}  // namespace

std::string_view ruleKindName(RuleKind kind) noexcept {
  static constexpr std::array<string_view, 8> kNames = {
      "all", "bash_pattern", "powershell_pattern", "path_pattern",
      "web_domain", "skill_match", "agent_name", "mcp_match"};
  return kNames[static_cast<std::size_t>(kind) & 7u];
}

StringArgument stringArgument(std::string_view arguments, std::string_view key) {
  StringArgument out;
  const auto raw = jsonscan::rawField(arguments, key);
  if (!raw || raw->size() < 2 || raw->front() != '"') return out;
  const string_view body = raw->substr(1, raw->size() - 2);
  if (!wellFormedEscapes(body)) {
    out.failed = true;
    return out;
  }
  try {
    out.value = json::unescapeString(body);
  } catch (const std::bad_alloc&) {
    out.failed = true;
  }
  return out;
}

bool hasCommandSubstitution(std::string_view command) noexcept {
  return !walkShellQuoting(command, [command](std::size_t i, bool insideDouble) {
    const char c = command[i];
    const char next = i + 1 < command.size() ? command[i + 1] : '\0';
    if (c == '`' || (c == '$' && next == '(')) return false;
    return insideDouble || !((c == '<' || c == '>') && next == '(');
  });
}

static bool matchRuleWith(const Rule& rule, const MatchContext& context, std::string_view toolName,
                          std::string_view arguments, ListKind list, const ShellCommandView* shell) {
  if (static_cast<std::uint8_t>(list) > 2) panic("permission rule list kind out of range");
  if (rule.tool == "mcp") {
    if (rule.kind != RuleKind::mcp_match) {
      std::string message = "mcp permission rule: expected kind mcp_match, found ";
      message += ruleKindName(rule.kind);
      panic(message);
    }
    return matchMcpPattern(rule.pattern, toolName);
  }
  if (rule.tool == "Agent") {
    if (toolName != "Task" && toolName != "Agent") return false;
  } else if (rule.tool != toolName) {
    const string_view tool = rule.tool;
    if (tool.starts_with("mcp__") || tool.find("__") == string_view::npos) return false;
    if (!toolName.starts_with("mcp__") || toolName.substr(5) != tool) return false;
  }
  return kindMatches(rule, context, toolName, arguments, list, shell);
}

bool matchRule(const Rule& rule, const MatchContext& context, std::string_view toolName,
               std::string_view arguments, ListKind list) {
  return matchRuleWith(rule, context, toolName, arguments, list, nullptr);
}

bool matchRule(const Rule& rule, const MatchContext& context, std::string_view toolName,
               std::string_view arguments, ListKind list, const ShellCommandView& shell) {
  return matchRuleWith(rule, context, toolName, arguments, list, &shell);
}

ShellCommandView::ShellCommandView(std::string_view arguments) : command(stringArgument(arguments, "command")) {
  if (command.failed) {
    unreadable = true;
    return;
  }
  const string_view text = command.value ? string_view(*command.value) : string_view();
  if (hasCommandSubstitution(text)) {
    unreadable = true;
    return;
  }
  try {
    segments = command_analysis::splitSegments(text);
  } catch (const std::bad_alloc&) {
    unreadable = true;
  }
}

bool matchCommandPattern(std::string_view pattern, std::string_view text) noexcept {
  if (pattern.size() >= 2 && (pattern.ends_with(":*") || pattern.ends_with(" *"))) {
    const string_view stem = pattern.substr(0, pattern.size() - 2);
    if (text == stem) return true;
    return text.size() > stem.size() && text.starts_with(stem) && text[stem.size()] == ' ';
  }
  return globText(pattern, text);
}

bool globText(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0;
  std::size_t t = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      for (std::size_t at = t; at <= text.size(); ++at) {
        if (globText(pattern.substr(p), text.substr(at))) return true;
      }
      return false;
    }
    if (t >= text.size() || text[t] != pattern[p]) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

bool globPath(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0;
  std::size_t t = 0;
  while (p < pattern.size()) {
    if (pattern.substr(p).starts_with("**")) {
      p += 2;
      if (p < pattern.size() && pattern[p] == '/') ++p;
      if (p == pattern.size()) return true;
      for (std::size_t at = t; at <= text.size(); ++at) {
        if (globPath(pattern.substr(p), text.substr(at))) return true;
      }
      return false;
    }
    if (pattern[p] == '*') {
      if (p + 1 == pattern.size()) return text.substr(t).find('/') == string_view::npos;
      for (std::size_t at = t; at <= text.size(); ++at) {
        if (globPath(pattern.substr(p + 1), text.substr(at))) return true;
        if (at < text.size() && text[at] == '/') break;
      }
      return false;
    }
    if (t >= text.size() || text[t] != pattern[p]) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

bool matchPathPattern(std::string_view pattern, PathAnchor anchor, const MatchContext& context,
                      std::string_view path) noexcept {
  if (path.empty()) return false;
  PathBuffer joined;
  if (path.front() != '/') {
    const auto absolute = path.size() >= 2 && path.starts_with("~/")
                              ? joinPath(joined, context.homeDirectory, path.substr(2))
                              : joinPath(joined, context.workingDirectory, path);
    if (!absolute) return false;
    path = *absolute;
  }
  string_view root;
  switch (anchor) {
    case PathAnchor::root: root = "/"; break;
    case PathAnchor::home: root = context.homeDirectory; break;
    case PathAnchor::projectRoot: root = context.projectRoot; break;
    case PathAnchor::workingDirectory: root = context.workingDirectory; break;
  }
  if (root.empty() || !path.starts_with(root)) return false;
  if (path.size() != root.size() && !root.ends_with('/') && path[root.size()] != '/') return false;
  string_view rest = path.substr(root.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (pattern.find('/') == string_view::npos) {
    const std::size_t slash = rest.rfind('/');
    if (slash != string_view::npos) rest = rest.substr(slash + 1);
  }
  return globPath(pattern, rest);
}

std::optional<std::string_view> formatMcpToolName(std::string_view server, std::string_view tool,
                                                  std::span<char, 512> buffer) noexcept {
  const std::size_t size = 5 + server.size() + 2 + tool.size();
  if (size > buffer.size()) return std::nullopt;
  char* out = buffer.data();
  std::memcpy(out, "mcp__", 5);
  std::memcpy(out + 5, server.data(), server.size());
  std::memcpy(out + 5 + server.size(), "__", 2);
  std::memcpy(out + 7 + server.size(), tool.data(), tool.size());
  return string_view(out, size);
}

bool matchMcpPattern(std::string_view pattern, std::string_view toolName) noexcept {
  if (pattern.size() < 5 || !pattern.starts_with("mcp__")) return false;
  std::array<char, 512> nameBuffer;
  string_view full = toolName;
  if (!toolName.starts_with("mcp__")) {
    if (5 + toolName.size() > nameBuffer.size()) return false;
    std::memcpy(nameBuffer.data(), "mcp__", 5);
    std::memcpy(nameBuffer.data() + 5, toolName.data(), toolName.size());
    full = string_view(nameBuffer.data(), 5 + toolName.size());
  }
  const string_view rest = pattern.substr(5);
  const std::size_t split = rest.find("__");
  std::array<char, 512> composed;
  if (split == string_view::npos) {
    const auto prefix = formatMcpToolName(rest, "", composed);
    return prefix && full.starts_with(*prefix);
  }
  const string_view server = rest.substr(0, split);
  const string_view tool = rest.substr(split + 2);
  if (tool.empty()) {
    const auto name = formatMcpToolName(server, "", composed);
    return name && full == *name;
  }
  if (tool.ends_with('*')) {
    const auto prefix = formatMcpToolName(server, tool.substr(0, tool.size() - 1), composed);
    return prefix && full.starts_with(*prefix);
  }
  const auto name = formatMcpToolName(server, tool, composed);
  return name && full == *name;
}

std::optional<std::string_view> takeWord(std::string_view& cursor) noexcept {
  const string_view word = peekWord(cursor);
  if (word.empty()) return std::nullopt;
  for (char c : word) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("%+,-./:=@_", c) != nullptr;
    if (!plain || c == '\0') return std::nullopt;
  }
  cursor.remove_prefix(word.size());
  while (!cursor.empty() && isBlank(cursor.front())) cursor.remove_prefix(1);
  return word;
}

bool skipWrapperOptions(std::string_view& cursor, std::span<const WrapperOption> options) noexcept {
  while (true) {
    const string_view next = peekWord(cursor);
    if (cursor.empty() || next.size() < 2 || next.front() != '-') return true;
    const auto word = takeWord(cursor);
    if (!word) return false;
    if (*word == "--") return true;
    if (word->starts_with("--")) {
      const string_view body = word->substr(2);
      const std::size_t eq = body.find('=');
      const string_view name = body.substr(0, eq);
      const auto it = std::find_if(options.begin(), options.end(), [&](const WrapperOption& o) {
        return !o.longName.empty() && o.longName == name;
      });
      if (it == options.end()) return false;
      if (eq != string_view::npos) {
        if (!it->takesValue) return false;
      } else if (it->takesValue && !takeWord(cursor)) {
        return false;
      }
      continue;
    }
    const char letter = (*word)[1];
    const auto it = std::find_if(options.begin(), options.end(), [&](const WrapperOption& o) {
      return o.shortLetter != 0 && o.shortLetter == letter;
    });
    if (it == options.end()) return false;
    if (word->size() == 2) {
      if (it->takesValue && !takeWord(cursor)) return false;
    } else if (!it->takesValue) {
      return false;
    }
  }
}

}  // namespace varnell::permissions
