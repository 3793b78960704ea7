// The read-only rules for one simple command.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/permissions/command_analysis.hpp"

namespace varnell::command_analysis {
namespace {

using std::string_view;
using Words = std::span<const Word>;

constexpr unsigned kMaxDepth = 9;

bool marked(const Word& w) noexcept { return w.expansion || w.glob; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isOption(string_view a) noexcept { return a.size() >= 2 && a[0] == '-'; }
bool isLong(string_view a) noexcept { return a.size() >= 2 && a[0] == '-' && a[1] == '-'; }
template <std::size_t N>
bool oneOf(string_view s, const std::array<string_view, N>& set) noexcept {
  return std::find(set.begin(), set.end(), s) != set.end();
}
// The name of "--name[=value]".
string_view longName(string_view a) noexcept {
  string_view name = a.substr(2);
  return name.substr(0, name.find('='));
}
bool prefixOf(string_view part, string_view whole) noexcept {
  return !part.empty() && whole.starts_with(part);
}

enum class Kind { Plain, Printf, Find, Sort, Uniq, Sed, Awk, File, Hostname, Rg, Git,
                  Timeout, Time, Nice, Stdbuf, Xargs, Command, Unknown };

Kind kindOf(string_view name) noexcept {
  static constexpr std::array<string_view, 24> plain = {
      "ls", "cat", "pwd", "echo", "head", "tail", "grep", "egrep", "fgrep", "wc", "which", "type",
      "diff", "stat", "du", "df", "cut", "tr", "cd", "true", "false", "id", "whoami", "uname"};
  if (oneOf(name, plain)) return Kind::Plain;
  struct Entry { string_view name; Kind kind; };
  static constexpr std::array<Entry, 16> others = {{
      {"printf", Kind::Printf}, {"find", Kind::Find}, {"sort", Kind::Sort}, {"uniq", Kind::Uniq},
      {"sed", Kind::Sed}, {"awk", Kind::Awk}, {"file", Kind::File}, {"hostname", Kind::Hostname},
      {"rg", Kind::Rg}, {"git", Kind::Git}, {"timeout", Kind::Timeout}, {"time", Kind::Time},
      {"nice", Kind::Nice}, {"stdbuf", Kind::Stdbuf}, {"xargs", Kind::Xargs},
      {"command", Kind::Command}}};
  for (const Entry& e : others)
    if (e.name == name) return e.kind;
  return Kind::Unknown;
}

// A short option cluster letter that takes a value: the rest of the cluster
// is the value, or the next argument when the letter ends the cluster.
// Returns false when the value is missing.
bool takeValue(Words args, std::size_t& i, string_view a, std::size_t j) noexcept {
  if (j + 1 < a.size()) return true;
  if (i + 1 >= args.size()) return false;
  ++i;
  return true;
}

// ---- long options of the wrappers

enum class Arg { None, Required, Optional };
struct LongOption {
  string_view name;
  Arg arg;
  bool allowed;
};

const LongOption* findLong(std::span<const LongOption> table, string_view name) noexcept {
  for (const LongOption& o : table)
    if (o.name == name) return &o;
  const LongOption* found = nullptr;
  for (const LongOption& o : table) {
    if (!o.name.starts_with(name)) continue;
    if (found != nullptr) return nullptr;
    found = &o;
  }
  return found;
}

// "--name", "--name=value" or "--name value" at args[i]; advances i past a
// separate value.
bool acceptLong(std::span<const LongOption> table, Words args, std::size_t& i) noexcept {
  string_view a = args[i].text;
  string_view name = longName(a);
  bool hasValue = a.find('=') != string_view::npos;
  if (name.empty()) return false;
  const LongOption* o = findLong(table, name);
  if (o == nullptr || !o->allowed) return false;
  if (o->arg == Arg::None) return !hasValue;
  if (o->arg == Arg::Required && !hasValue) {
    if (i + 1 >= args.size() || marked(args[i + 1])) return false;
    ++i;
  }
  return true;
}

constexpr std::array<LongOption, 18> kXargsLong = {{
    {"null", Arg::None, true}, {"no-run-if-empty", Arg::None, true},
    {"verbose", Arg::None, true}, {"exit", Arg::None, true}, {"show-limits", Arg::None, true},
    {"help", Arg::None, true}, {"version", Arg::None, true},
    {"max-args", Arg::Required, true}, {"max-procs", Arg::Required, true},
    {"max-chars", Arg::Required, true}, {"delimiter", Arg::Required, true},
    {"max-lines", Arg::Optional, true}, {"replace", Arg::Optional, false},
    {"eof", Arg::Optional, false}, {"arg-file", Arg::Required, false},
    {"process-slot-var", Arg::Required, false}, {"interactive", Arg::None, false},
    {"open-tty", Arg::None, false}}};
constexpr std::array<LongOption, 5> kStdbufLong = {{
    {"help", Arg::None, true}, {"version", Arg::None, true}, {"input", Arg::Required, true},
    {"output", Arg::Required, true}, {"error", Arg::Required, true}}};
constexpr std::array<LongOption, 3> kNiceLong = {{
    {"help", Arg::None, true}, {"version", Arg::None, true},
    {"adjustment", Arg::Required, true}}};
constexpr std::array<LongOption, 7> kTimeoutLong = {{
    {"foreground", Arg::None, true}, {"preserve-status", Arg::None, true},
    {"verbose", Arg::None, true}, {"help", Arg::None, true}, {"version", Arg::None, true},
    {"kill-after", Arg::Required, true}, {"signal", Arg::Required, true}}};

bool isDuration(string_view d) noexcept {
  std::size_t i = 0;
  while (i < d.size() && isDigit(d[i])) ++i;
  if (i == 0) return false;
  if (i < d.size() && d[i] == '.') {
    std::size_t start = ++i;
    while (i < d.size() && isDigit(d[i])) ++i;
    if (i == start) return false;
  }
  if (i < d.size() && (d[i] == 's' || d[i] == 'm' || d[i] == 'h' || d[i] == 'd')) ++i;
  return i == d.size();
}

bool isAdjustment(string_view a) noexcept {
  if (!a.empty() && (a[0] == '+' || a[0] == '-')) a.remove_prefix(1);
  return !a.empty() && std::all_of(a.begin(), a.end(), isDigit);
}

// ---- sub-checks

bool findOk(Words args) noexcept {
  static constexpr std::array<string_view, 9> bad = {
      "-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"};
  return std::none_of(args.begin(), args.end(), [](const Word& w) { return oneOf(w.text, bad); });
}

bool sortOk(Words args) noexcept {
  for (std::size_t i = 0; i < args.size(); ++i) {
    string_view a = args[i].text;
    if (a == "--") return true;
    if (isLong(a)) {
      string_view n = longName(a);
      if (prefixOf(n, "output") || prefixOf(n, "temporary-directory") ||
          prefixOf(n, "compress-program"))
        return false;
      continue;
    }
    if (!isOption(a)) continue;
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (c == 'T' || c == 'o') return false;
      if (c == 'S' || c == 'k' || c == 't' || c == 'y') {
        takeValue(args, i, a, j);
        break;
      }
    }
  }
  return true;
}

bool uniqOk(Words args) noexcept {
  bool endOptions = false;
  int positional = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    string_view a = args[i].text;
    if (endOptions || !isOption(a)) {
      ++positional;
      continue;
    }
    if (a == "--") {
      endOptions = true;
      continue;
    }
    if (isLong(a)) continue;
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (c == 'f' || c == 's' || c == 'w') {
        takeValue(args, i, a, j);
        break;
      }
    }
  }
  return positional <= 1;
}

bool awkProgramOk(string_view p) noexcept {
  if (p.find_first_of(">|@") != string_view::npos) return false;
  if (p.find("/inet") != string_view::npos) return false;
  for (std::size_t at = p.find("system"); at != string_view::npos; at = p.find("system", at + 1)) {
    std::size_t k = at + 6;
    while (k < p.size() && (p[k] == ' ' || p[k] == '\t' || p[k] == '\r' || p[k] == '\n' ||
                            p[k] == '\\'))
      ++k;
    if (k < p.size() && p[k] == '(') return false;
  }
  return true;
}

bool awkOk(Words args) noexcept {
  for (std::size_t i = 0; i < args.size(); ++i) {
    string_view a = args[i].text;
    if (a == "-F" || a == "-v") {
      ++i;
      continue;
    }
    if (a.starts_with("-F") || a.starts_with("-v")) continue;
    if (isOption(a)) return false;
    return awkProgramOk(a);
  }
  return false;
}

bool fileOk(Words args) noexcept {
  for (std::size_t i = 0; i < args.size(); ++i) {
    string_view a = args[i].text;
    if (a == "--") return true;
    if (isLong(a)) {
      string_view n = longName(a);
      if (n.size() <= 7 && prefixOf(n, "compile")) return false;
      continue;
    }
    if (!isOption(a)) continue;
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (c == 'C') return false;
      if (c == 'F' || c == 'P' || c == 'e' || c == 'f' || c == 'm') {
        takeValue(args, i, a, j);
        break;
      }
    }
  }
  return true;
}

bool hostnameOk(Words args) noexcept {
  static constexpr std::array<string_view, 15> allowed = {
      "-s", "-f", "-d", "-i", "-I", "-a", "-A", "--short", "--fqdn", "--long", "--domain",
      "--ip-address", "--all-ip-addresses", "--alias", "--all-fqdns"};
  return std::all_of(args.begin(), args.end(),
                     [](const Word& w) { return oneOf(w.text, allowed); });
}

bool sedOk(Words args) noexcept {
  static constexpr std::array<string_view, 10> allowedLong = {
      "--quiet", "--silent", "--regexp-extended", "--separate", "--null-data",
      "--zero-terminated", "--unbuffered", "--posix", "--debug", "--sandbox"};
  bool endOptions = false;
  bool found = false;
  auto script = [&found](string_view s) {
    found = true;
    return isReadOnlySedScript(s);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    string_view a = args[i].text;
    if (endOptions || !isOption(a)) {
      if (!found && !script(a)) return false;
      continue;
    }
    if (a == "--") {
      endOptions = true;
      continue;
    }
    if (a.starts_with("--expression=")) {
      if (!script(a.substr(13))) return false;
      continue;
    }
    if (a == "--expression") {
      if (i + 1 >= args.size() || !script(args[++i].text)) return false;
      continue;
    }
    if (isLong(a)) {
      if (!oneOf(a, allowedLong)) return false;
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (c == 'E' || c == 'n' || c == 'r' || c == 's' || c == 'u' || c == 'z') continue;
      if (c != 'e') return false;
      if (j + 1 < a.size()) {
        if (!script(a.substr(j + 1))) return false;
      } else if (i + 1 >= args.size() || !script(args[++i].text)) {
        return false;
      }
      break;
    }
  }
  return found;
}

// ---- git

bool hasOutputOption(Words args) noexcept {
  for (const Word& w : args) {
    string_view a = w.text;
    if (a == "--") break;
    if (isLong(a)) {
      string_view n = longName(a);
      if (n.size() <= 6 && prefixOf(n, "output")) return true;
    } else if (a.starts_with("-o")) {
      return true;
    }
  }
  return false;
}

bool gitBranchOk(Words args) noexcept {
  static constexpr std::array<string_view, 6> listing = {
      "--list", "--contains", "--no-contains", "--merged", "--no-merged", "--points-at"};
  static constexpr std::array<string_view, 16> harmless = {
      "-a", "--all", "-r", "--remotes", "-v", "-vv", "--verbose", "--show-current", "--color",
      "--no-color", "--column", "--no-column", "--no-abbrev", "-i", "--ignore-case",
      "--omit-empty"};
  static constexpr std::array<string_view, 5> prefixes = {"--sort=", "--format=", "--color=",
                                                          "--column=", "--abbrev="};
  if (hasOutputOption(args)) return false;
  bool positional = false;
  bool list = false;
  for (const Word& w : args) {
    string_view a = w.text;
    if (a.empty() || a[0] != '-') {
      positional = true;
    } else if (oneOf(a, listing)) {
      list = true;
    } else if (!oneOf(a, harmless) &&
               std::none_of(prefixes.begin(), prefixes.end(),
                            [a](string_view p) { return a.starts_with(p); })) {
      return false;
    }
  }
  return !positional || list;
}

bool gitConfigOk(Words args) noexcept {
  static constexpr std::array<string_view, 8> reads = {
      "-l", "--list", "--get", "--get-all", "--get-regexp", "--get-urlmatch", "--get-color",
      "--get-colorbool"};
  static constexpr std::array<string_view, 16> harmless = {
      "--global", "--system", "--local", "--worktree", "--show-origin", "--show-scope", "-z",
      "--null", "--name-only", "--includes", "--no-includes", "--bool", "--int",
      "--bool-or-int", "--path", "--expiry-date"};
  static constexpr std::array<string_view, 4> prefixes = {"--type=", "--file=", "--blob=",
                                                          "--default="};
  bool read = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    string_view a = args[i].text;
    if (oneOf(a, reads)) {
      read = true;
    } else if (a == "-f" || a == "--file" || a == "--blob") {
      if (++i >= args.size()) return false;
    } else if (a.empty() || a[0] != '-' || oneOf(a, harmless) ||
               std::any_of(prefixes.begin(), prefixes.end(),
                           [a](string_view p) { return a.starts_with(p); })) {
      continue;
    } else {
      return false;
    }
  }
  return read;
}

bool gitRemoteOk(Words args) noexcept {
  std::size_t i = 0;
  while (i < args.size() && (args[i].text == "-v" || args[i].text == "--verbose")) ++i;
  if (i == args.size()) return true;
  string_view sub = args[i++].text;
  Words rest = args.subspan(i);
  if (sub == "get-url") {
    return std::all_of(rest.begin(), rest.end(), [](const Word& w) {
      return !isOption(w.text) || w.text == "--push" || w.text == "--all";
    });
  }
  if (sub == "show") {
    bool noQuery = false;
    for (const Word& w : rest) {
      if (w.text == "-n") noQuery = true;
      else if (isOption(w.text)) return false;
    }
    return !rest.empty() && noQuery;
  }
  return false;
}

bool wrappedOk(Words words, std::size_t at, unsigned depth, LineFlags& flags) noexcept {
  if (at >= words.size()) return false;
  return isReadOnlySimpleCommand(words.subspan(at), depth + 1, flags);
}

bool anyMarked(Words words, std::size_t end) noexcept {
  for (std::size_t k = 1; k < end && k < words.size(); ++k)
    if (marked(words[k])) return true;
  return false;
}

// Walks a wrapper's options from words[1]: "--" ends them (and is skipped),
// so does the first word that is not an option. `option` handles the option
// at words[i], may move i onto a value it takes, and answers false to
// refuse. The index of the first word after the options, or none.
template <class Option>
std::optional<std::size_t> afterOptions(Words w, Option option) noexcept {
  std::size_t i = 1;
  while (i < w.size()) {
    string_view a = w[i].text;
    if (a == "--") return i + 1;
    if (!isOption(a)) break;
    if (!option(a, i)) return std::nullopt;
    ++i;
  }
  return i;
}

bool timeoutOk(Words w, unsigned depth, LineFlags& flags) noexcept {
  auto end = afterOptions(w, [w](string_view a, std::size_t& i) {
    if (isLong(a)) return acceptLong(kTimeoutLong, w, i);
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (c == 'v') continue;
      if (c != 'k' && c != 's') return false;
      return takeValue(w, i, a, j);
    }
    return true;
  });
  if (!end) return false;
  std::size_t i = *end;
  if (i >= w.size() || anyMarked(w, i + 1) || !isDuration(w[i].text)) return false;
  return wrappedOk(w, i + 1, depth, flags);
}

bool niceOk(Words w, unsigned depth, LineFlags& flags) noexcept {
  auto end = afterOptions(w, [w](string_view a, std::size_t& i) {
    if (a == "-n") return i + 1 < w.size() && isAdjustment(w[++i].text);
    if (isLong(a)) {
      const LongOption* o = findLong(kNiceLong, longName(a));
      if (o == nullptr) return false;
      std::size_t eq = a.find('=');
      if (o->arg == Arg::None) return eq == string_view::npos;
      if (eq != string_view::npos) return isAdjustment(a.substr(eq + 1));
      return i + 1 < w.size() && isAdjustment(w[++i].text);
    }
    return isAdjustment(a.substr(a.starts_with("-n") ? 2 : 1));
  });
  return end && !anyMarked(w, *end) && wrappedOk(w, *end, depth, flags);
}

bool stdbufOk(Words w, unsigned depth, LineFlags& flags) noexcept {
  auto end = afterOptions(w, [w](string_view a, std::size_t& i) {
    if (isLong(a)) return acceptLong(kStdbufLong, w, i);
    if (a[1] != 'i' && a[1] != 'o' && a[1] != 'e') return false;
    return a.size() > 2 || ++i < w.size();
  });
  return end && !anyMarked(w, *end) && wrappedOk(w, *end, depth, flags);
}

bool xargsOk(Words w) noexcept {
  auto end = afterOptions(w, [w](string_view a, std::size_t& i) {
    if (isLong(a)) return acceptLong(kXargsLong, w, i);
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (c == '0' || c == 'r' || c == 't' || c == 'x') continue;
      if (c != 'L' && c != 'P' && c != 'd' && c != 'n' && c != 's') return false;
      return takeValue(w, i, a, j);
    }
    return true;
  });
  if (!end || anyMarked(w, *end)) return false;
  if (*end >= w.size()) return true;
  return !marked(w[*end]) && kindOf(w[*end].text) == Kind::Plain;
}

bool commandOk(Words w, unsigned depth, LineFlags& flags) noexcept {
  bool reportOnly = false;
  auto end = afterOptions(w, [&reportOnly](string_view a, std::size_t&) {
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (c == 'v' || c == 'V') reportOnly = true;
      else if (c != 'p') return false;
    }
    return true;
  });
  if (!end || anyMarked(w, *end)) return false;
  return reportOnly || wrappedOk(w, *end, depth, flags);
}

}  // namespace

bool isReadOnlyGitCommand(Words args) noexcept {
  if (args.empty() || std::any_of(args.begin(), args.end(), marked)) return false;
  static constexpr std::array<string_view, 9> viewers = {
      "status", "log", "diff", "show", "rev-parse", "ls-files", "ls-tree", "describe", "blame"};
  string_view sub = args[0].text;
  Words rest = args.subspan(1);
  if (oneOf(sub, viewers)) return !hasOutputOption(rest);
  if (sub == "branch") return gitBranchOk(rest);
  if (sub == "config") return !rest.empty() && gitConfigOk(rest);
  if (sub == "remote") return gitRemoteOk(rest);
  return false;
}

bool isReadOnlyRgCommand(Words args) noexcept {
  static constexpr std::array<string_view, 3> runners = {"--pre", "--pre-glob", "--hostname-bin"};
  for (const Word& w : args) {
    string_view a = w.text;
    if (a == "--") break;
    for (string_view r : runners)
      if (a == r || (a.starts_with(r) && a.size() > r.size() && a[r.size()] == '='))
        return false;
  }
  return true;
}

bool isReadOnlySedScript(string_view s) noexcept {
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Scans past text ending at an unescaped delimiter d; i starts after the
  // opening delimiter and ends after the closing one.
  auto toDelimiter = [&](char d) {
    while (i < n) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i++] == d) return true;
    }
    return false;
  };
  while (i < n) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';') {
      ++i;
      continue;
    }
    for (;;) {
      if (i >= n) return false;
      c = s[i];
      if (isDigit(c) || c == ' ' || c == '!' || c == '$' || c == ',') {
        ++i;
      } else if (c == '/') {
        ++i;
        if (!toDelimiter('/')) return false;
      } else if (c == '\\') {
        if (i + 1 >= n || s[i + 1] == '\n' || s[i + 1] == '\\') return false;
        char d = s[i + 1];
        i += 2;
        if (!toDelimiter(d)) return false;
      } else {
        break;
      }
    }
    c = s[i++];
    switch (c) {
      case '=': case 'D': case 'G': case 'H': case 'N': case 'P': case 'Q': case 'd':
      case 'g': case 'h': case 'l': case 'n': case 'p': case 'q': case 'x': case '{': case '}':
        break;
      case ':': case 'T': case 'b': case 't':
        while (i < n && s[i] != '\n' && s[i] != ';') ++i;
        break;
      case '#':
        while (i < n && s[i] != '\n') ++i;
        break;
      case 's': case 'y': {
        if (i >= n || s[i] == '\n' || s[i] == '\\') return false;
        char d = s[i++];
        if (!toDelimiter(d) || !toDelimiter(d)) return false;
        while (i < n) {
          char f = s[i];
          if (f == ' ' || f == '\n' || f == ';') break;
          if (!isDigit(f) && f != 'g' && f != 'i' && f != 'I' && f != 'm' && f != 'M' && f != 'p')
            return false;
          ++i;
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool isReadOnlySimpleCommand(Words words, unsigned depth, LineFlags& flags) noexcept {
  if (words.empty() || depth >= kMaxDepth || marked(words[0])) return false;
  const Kind kind = kindOf(words[0].text);
  Words args = words.subspan(1);
  switch (kind) {
    case Kind::Unknown: return false;
    case Kind::Plain:
      if (words[0].text == "cd") flags.cdSeen = true;
      return true;
    case Kind::Printf:
      return args.empty() || (!marked(args[0]) && !args[0].text.starts_with("-v"));
    case Kind::Git:
      flags.gitSeen = true;
      return isReadOnlyGitCommand(args);
    case Kind::Timeout: return timeoutOk(words, depth, flags);
    case Kind::Time:
      return wrappedOk(words, words.size() > 1 && words[1].text == "-p" ? 2 : 1, depth, flags);
    case Kind::Nice: return niceOk(words, depth, flags);
    case Kind::Stdbuf: return stdbufOk(words, depth, flags);
    case Kind::Xargs: return xargsOk(words);
    case Kind::Command: return commandOk(words, depth, flags);
    default: break;
  }
  if (std::any_of(args.begin(), args.end(), marked)) return false;
  switch (kind) {
    case Kind::Find: return findOk(args);
    case Kind::Sort: return sortOk(args);
    case Kind::Uniq: return uniqOk(args);
    case Kind::Sed: return sedOk(args);
    case Kind::Awk: return awkOk(args);
    case Kind::File: return fileOk(args);
    case Kind::Hostname: return hostnameOk(args);
    case Kind::Rg: return isReadOnlyRgCommand(args);
    default: return false;
  }
}

}  // namespace varnell::command_analysis
