#include "engine/permissions/effect_class.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "engine/permissions/command_analysis.hpp"
#include "engine/permissions/rule_match.hpp"
#include "engine/verify/test_evidence.hpp"

namespace varnell::command_analysis {

std::vector<std::string_view> splitSegments(std::string_view text) {
  std::vector<std::string_view> segments;
  auto keep = [&](std::size_t from, std::size_t to) {
    std::string_view piece = text.substr(from, to - from);
    const auto trim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!piece.empty() && trim(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && trim(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) segments.push_back(piece);
  };
  bool single = false;
  bool dbl = false;
  bool back = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' && !dbl && !back) {
      single = !single;
      continue;
    }
    if (c == '"' && !single && !back) {
      dbl = !dbl;
      continue;
    }
    if (c == '`' && !single && !dbl) {
      back = !back;
      continue;
    }
    if (single || dbl || back) continue;
    if (c == '\\') {
      ++i;
      continue;
    }
    const char prev = i > 0 ? text[i - 1] : '\0';
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    std::size_t width = 0;
    if (c == '\n' || c == ';') {
      width = 1;
    } else if (c == '&') {
      if (prev == '<' || prev == '>') continue;
      width = next == '&' ? 2 : 1;
    } else if (c == '|') {
      if (prev == '>') continue;
      width = (next == '|' || next == '&') ? 2 : 1;
    }
    if (width == 0) continue;
    keep(start, i);
    i += width - 1;
    start = i + 1;
  }
  keep(start, text.size());
  return segments;
}

}  // namespace varnell::command_analysis

namespace varnell::effects {
namespace {

using std::string_view;

bool oneOf(string_view word, std::span<const string_view> names) noexcept {
  return std::find(names.begin(), names.end(), word) != names.end();
}

constexpr string_view kExploration[] = {
    "CodeMap", "FindSymbol", "Read", "ReadArtifact", "WebFetch", "WebSearch",
    "ReadMcpResourceTool", "ListMcpResourcesTool", "KgRecall", "KgContext"};
constexpr string_view kNeutral[] = {
    "TaskCreate", "TaskUpdate", "TaskList", "TaskGet", "KgRemember", "ToolSearch", "BashOutput",
    "KillShell", "TaskOutput", "TaskStop", "Monitor", "PushNotification", "AskUserQuestion",
    "CronCreate", "CronDelete", "CronList", "ScheduleWakeup", "SendMessage", "FormalAuditTask",
    "Skill"};
constexpr string_view kReaders[] = {
    "ls", "cat", "pwd", "echo", "printf", "head", "tail", "grep", "egrep", "fgrep", "find",
    "wc", "which", "type", "diff", "stat", "du", "df", "file", "sort", "uniq", "cut", "tr",
    "awk", "sed", "cd", "true", "false", "id", "whoami", "uname", "hostname", "rg"};
constexpr string_view kGitReaders[] = {
    "status", "log", "diff", "show", "branch", "rev-parse", "ls-files", "ls-tree", "describe", "blame"};
constexpr string_view kMoreReaders[] = {
    "read", "test", "[", "[[", ":", "local", "declare", "rg", "fd", "fdfind", "tree", "nl", "od",
    "xxd", "hexdump", "strings", "tac", "rev", "column", "comm", "paste", "jq", "yq", "date",
    "basename", "dirname", "realpath", "readlink", "md5sum", "shasum", "sha256sum", "sha1sum",
    "cksum", "printenv", "env", "true"};
constexpr string_view kBranchOptions[] = {
    "-a", "-r", "-v", "-vv", "--all", "--remotes", "--verbose", "--list", "--show-current",
    "--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--sort", "--format",
    "--color", "--no-color"};
constexpr string_view kFindActions[] = {
    "-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"};

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::vector<string_view> words(string_view text) {
  std::vector<string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

string_view trimBlanks(string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

string_view afterFirstWord(string_view text) noexcept {
  const std::size_t end = text.find_first_of(" \t");
  return end == string_view::npos ? string_view() : trimBlanks(text.substr(end));
}

// "2>&1" and the like removed.
std::string withoutDuplications(string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '<' || c == '>') && i + 2 < text.size() + 0 && text[i + 1] == '&' &&
        text[i + 2] >= '0' && text[i + 2] <= '9') {
      if (!out.empty() && out.back() >= '0' && out.back() <= '9' &&
          (out.size() == 1 || isBlank(out[out.size() - 2]))) {
        out.pop_back();
      }
      i += 2;
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// Every unquoted ">" goes to a descriptor or to /dev/null.
bool redirectionsHarmless(string_view text) noexcept {
  std::size_t resume = 0;
  return permissions::walkShellQuoting(text, [&](std::size_t i, bool insideDouble) {
    if (i < resume || insideDouble || text[i] != '>') return true;
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '>') ++j;
    if (j < text.size() && text[j] == '|') ++j;
    if (j + 1 < text.size() && text[j] == '&' && text[j + 1] >= '0' && text[j + 1] <= '9') {
      resume = j + 2;
      return true;
    }
    while (j < text.size() && isBlank(text[j])) ++j;
    if (!text.substr(j).starts_with("/dev/null")) return false;
    resume = j + 9;
    return true;
  });
}

bool refusedOption(string_view word, std::initializer_list<string_view> options) noexcept {
  for (string_view option : options) {
    if (word == option) return true;
    if (option.starts_with("--")) {
      if (word.size() > option.size() && word.starts_with(option) && word[option.size()] == '=') return true;
    } else if (option.size() == 2 && word.starts_with(option)) {
      return true;
    }
  }
  return false;
}

bool sedReadOnly(string_view rest) {
  const std::vector<string_view> list = words(rest);
  bool scriptSeen = false;
  bool expectScript = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    string_view word = list[i];
    const bool isScript = expectScript || (!scriptSeen && !word.starts_with('-'));
    if (isScript) {
      expectScript = false;
      std::string script(word);
      if (word.front() == '\'' || word.front() == '"') {
        const char quote = word.front();
        std::string joined(word);
        while (true) {
          bool closed = false;
          for (std::size_t k = 1; k < joined.size(); ++k) {
            if (quote == '"' && joined[k] == '\\') {
              ++k;
              continue;
            }
            if (joined[k] == quote) {
              if (k + 1 != joined.size()) return false;
              closed = true;
              break;
            }
          }
          if (closed) break;
          if (++i >= list.size()) return false;
          joined += ' ';
          joined.append(list[i]);
        }
        script = joined.substr(1, joined.size() - 2);
        if (quote == '"' && script.find('$') != std::string::npos) return false;
      } else if (script.find('$') != std::string::npos) {
        return false;
      }
      if (!command_analysis::isReadOnlySedScript(script)) return false;
      scriptSeen = true;
      continue;
    }
    if (!word.starts_with('-')) continue;
    if (word == "-e" || word == "--expression") {
      expectScript = true;
      continue;
    }
    if (word.starts_with("--expression=")) {
      const string_view script = word.substr(13);
      if (script.find('$') != string_view::npos || !command_analysis::isReadOnlySedScript(script)) return false;
      scriptSeen = true;
      continue;
    }
    if (word.starts_with("--")) {
      static constexpr string_view kLong[] = {
          "--quiet", "--silent", "--regexp-extended", "--separate", "--null-data", "--unbuffered", "--posix"};
      if (!oneOf(word, kLong)) return false;
      continue;
    }
    for (std::size_t k = 1; k < word.size(); ++k) {
      const char letter = word[k];
      if (letter == 'e') {
        const string_view script = word.substr(k + 1);
        if (script.empty()) {
          expectScript = true;
        } else {
          if (script.find('$') != string_view::npos || !command_analysis::isReadOnlySedScript(script)) return false;
          scriptSeen = true;
        }
        break;
      }
      if (string_view("Enrsuz").find(letter) == string_view::npos) return false;
    }
  }
  return scriptSeen && !expectScript;
}

bool awkReadOnly(string_view rest) noexcept {
  string_view cursor = rest;
  while (true) {
    cursor = trimBlanks(cursor);
    const std::size_t end = cursor.find_first_of(" \t");
    const string_view word = cursor.substr(0, end);
    if (word.empty()) return false;
    if (word == "-F" || word == "-v") {
      cursor = afterFirstWord(cursor);
      cursor = afterFirstWord(cursor);
      continue;
    }
    if (word.starts_with("-F") || word.starts_with("-v")) {
      cursor = afterFirstWord(cursor);
      continue;
    }
    if (word.size() > 1 && word.front() == '-') return false;
    break;
  }
  bool single = false;
  for (std::size_t i = 0; i < cursor.size(); ++i) {
    const char c = cursor[i];
    if (c == '\'') single = !single;
    if (single) continue;
    if (c == '$') return false;
  }
  for (std::size_t at = cursor.find("system"); at != string_view::npos; at = cursor.find("system", at + 1)) {
    std::size_t j = at + 6;
    while (j < cursor.size() && string_view(" \t\r\n\\").find(cursor[j]) != string_view::npos) ++j;
    if (j < cursor.size() && cursor[j] == '(') return false;
  }
  return true;
}

// The segment's command rules; false is a mutation.
bool segmentExplores(string_view segment) {
  std::string text(segment);
  // Shell keywords.
  while (true) {
    const string_view trimmed = trimBlanks(text);
    const string_view first = trimmed.substr(0, trimmed.find_first_of(" \t"));
    if (first == "case" || first == "select") return false;
    if (first == "for" || first == "esac" || first == "done" || first == "fi" || first == "in") return true;
    static constexpr string_view kDropped[] = {"do", "then", "else", "elif", "if", "while", "until", "!", "{", "}"};
    if (!oneOf(first, kDropped)) {
      text = std::string(trimmed);
      break;
    }
    text = std::string(afterFirstWord(trimmed));
    if (text.empty()) return true;
  }
  const std::string segmentText = text;
  string_view command = text;
  while (auto inner = shell::stripCommandWrapper(command)) command = *inner;
  std::string rebuilt;
  std::vector<string_view> list = words(command);
  if (list.empty()) return true;
  if (list[0] == "git") {
    std::size_t k = 1;
    while (k < list.size()) {
      if (list[k] == "-C" && k + 1 < list.size()) {
        k += 2;
      } else if (list[k] == "--no-pager" || list[k] == "--no-optional-locks") {
        ++k;
      } else {
        break;
      }
    }
    if (k > 1 && k < list.size() && !list[k].starts_with('-')) {
      const string_view rest = command.substr(static_cast<std::size_t>(list[k].data() - command.data()));
      if (4 + rest.size() <= 512) {
        rebuilt = "git ";
        rebuilt += rest;
        command = rebuilt;
        list = words(command);
      }
    }
  }
  const string_view program = list[0];
  const string_view sub = list.size() > 1 ? list[1] : string_view();
  bool candidate = oneOf(program, kReaders);
  if (!candidate && program == "git") {
    if (oneOf(sub, kGitReaders)) {
      candidate = true;
    } else if (sub == "config") {
      for (std::size_t k = 2; k < list.size(); ++k) {
        if (list[k] == "-l" || list[k] == "--list" || list[k] == "--get" || list[k] == "--get-all" ||
            list[k] == "--get-regexp" || list[k] == "--get-urlmatch") {
          candidate = true;
        }
      }
    } else if (sub == "remote") {
      const string_view next = list.size() > 2 ? list[2] : string_view();
      candidate = next.empty() || next == "-v" || next == "--verbose" || next == "show" || next == "get-url";
    }
  }
  if (!candidate) candidate = oneOf(program, kMoreReaders);
  if (!candidate) return false;
  if (!redirectionsHarmless(segmentText)) return false;

  const std::span<const string_view> args(list.data() + 1, list.size() - 1);
  const string_view rest = afterFirstWord(command);
  if (program == "sed") return sedReadOnly(rest);
  if (program == "awk") return awkReadOnly(rest);
  if (program == "git") {
    for (std::size_t k = 1; k < args.size(); ++k) {
      if (args[k].starts_with("-o") || args[k].starts_with("--output")) return false;
    }
    if (sub == "branch") {
      bool names = false;
      bool options = false;
      for (std::size_t k = 1; k < args.size(); ++k) {
        const string_view w = args[k];
        if (!w.starts_with('-')) {
          names = true;
          continue;
        }
        if (!oneOf(w, kBranchOptions) && !w.starts_with("--sort=") && !w.starts_with("--format=") &&
            !w.starts_with("--color=")) {
          return false;
        }
        options = true;
      }
      if (names && !options) return false;
    }
    return true;
  }
  for (string_view w : args) {
    if (program == "tree" && refusedOption(w, {"-o", "--output"})) return false;
    if (program == "xxd" && refusedOption(w, {"-r", "-revert"})) return false;
    if (program == "yq" && refusedOption(w, {"-i", "--inplace"})) return false;
    if (program == "rg" && refusedOption(w, {"--pre", "--pre-glob"})) return false;
    if (program == "date" && refusedOption(w, {"-s", "--set"})) return false;
    if ((program == "fd" || program == "fdfind") && refusedOption(w, {"-x", "--exec", "-X", "--exec-batch"})) return false;
    if (program == "sort" && refusedOption(w, {"-o", "--output", "--compress-program", "-T", "--temporary-directory"})) return false;
    if (program == "find" && oneOf(w, kFindActions)) return false;
  }
  if (program == "uniq") {
    std::size_t operands = 0;
    for (string_view w : args) operands += w.starts_with('-') ? 0 : 1;
    if (operands > 1) return false;
  }
  return true;
}

EffectClass classifyBash(string_view arguments) {
  const permissions::StringArgument command = permissions::stringArgument(arguments, "command");
  if (!command.value || command.failed) return EffectClass::mutation;
  const std::string& text = *command.value;
  if (text.find('`') != std::string::npos || text.find("$(") != std::string::npos ||
      text.find("<(") != std::string::npos || text.find(">(") != std::string::npos) {
    return EffectClass::mutation;
  }
  const std::string cleaned = withoutDuplications(text);
  const std::vector<string_view> segments = command_analysis::splitSegments(cleaned);
  if (segments.empty()) return EffectClass::neutral;
  bool counted = false;
  for (string_view segment : segments) {
    const string_view trimmed = trimBlanks(segment);
    const string_view first = trimmed.substr(0, trimmed.find_first_of(" \t"));
    if (first == "case" || first == "select") return EffectClass::mutation;
    // Ignored segments: a loop header or a keyword alone.
    std::string probe(trimmed);
    bool ignored = false;
    while (true) {
      const string_view t = trimBlanks(probe);
      const string_view w = t.substr(0, t.find_first_of(" \t"));
      if (w == "for" || w == "esac" || w == "done" || w == "fi" || w == "in") {
        ignored = true;
        break;
      }
      static constexpr string_view kDropped[] = {"do", "then", "else", "elif", "if", "while", "until", "!", "{", "}"};
      if (!oneOf(w, kDropped)) break;
      probe = std::string(afterFirstWord(t));
      if (probe.empty()) {
        ignored = true;
        break;
      }
    }
    if (ignored) continue;
    if (!segmentExplores(trimmed)) return EffectClass::mutation;
    counted = true;
  }
  return counted ? EffectClass::exploration : EffectClass::neutral;
}

}  // namespace

EffectClass classifyToolCall(std::string_view toolName, std::string_view arguments) noexcept {
  if (oneOf(toolName, kExploration)) return EffectClass::exploration;
  if (oneOf(toolName, kNeutral)) return EffectClass::neutral;
  if (toolName != "Bash") return EffectClass::mutation;
  try {
    return classifyBash(arguments);
  } catch (const std::bad_alloc&) {
    return EffectClass::mutation;
  }
}

void countExplorationCalls(ExplorationTally& tally, std::span<const CountedCall> calls) noexcept {
  for (const CountedCall& call : calls) {
    if (!call.settled || call.heldBack) continue;
    if (!call.mutationEvidence && !call.hasResult) continue;
    if (tally.mutated) continue;
    const EffectClass effect = classifyToolCall(call.toolName, call.arguments);
    if (call.mutationEvidence || effect == EffectClass::mutation) {
      tally.mutated = true;
    } else if (effect == EffectClass::exploration &&
               tally.count != std::numeric_limits<std::uint32_t>::max()) {
      ++tally.count;
    }
  }
}

}  // namespace varnell::effects
