#include "engine/verify/test_evidence.hpp"

#include <algorithm>
#include <limits>

#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::test_evidence {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool isSpaceTab(char c) noexcept { return c == ' ' || c == '\t'; }
bool isSpaceTabCr(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }
bool isWhitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The bytes allowed around "2>&1": tab, line feed, vertical tab, form feed,
// carriage return, space.
bool isRedirectSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isWordByte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <class Pred>
std::string_view trimBy(std::string_view s, Pred pred) noexcept {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimSpaceTab(std::string_view s) noexcept { return trimBy(s, isSpaceTab); }
std::string_view trimSpaceTabCr(std::string_view s) noexcept { return trimBy(s, isSpaceTabCr); }

// The part after the last "/", trailing slashes ignored.
std::string_view finalComponent(std::string_view word) noexcept {
  while (!word.empty() && word.back() == '/') word.remove_suffix(1);
  const std::size_t slash = word.rfind('/');
  return slash == kNone ? word : word.substr(slash + 1);
}

// The first word, ended by a byte for which `stop` holds.
template <class Pred>
std::string_view firstWordBy(std::string_view s, Pred stop) noexcept {
  std::size_t end = 0;
  while (end < s.size() && !stop(s[end])) ++end;
  return s.substr(0, end);
}

bool contains(std::string_view text, std::string_view needle) noexcept {
  return text.find(needle) != kNone;
}

// Walks a command under its quoting rules and hands out the top-level bytes
// (outside quotes, not escaped, not a quote that changes the state) one by
// one. A backslash outside single quotes escapes the byte after it; a single
// quote outside double quotes toggles single quoting; a double quote outside
// single quotes toggles double quoting.
class TopLevel {
 public:
  explicit TopLevel(std::string_view text) noexcept : s_(text) {}

  // The index of the next top-level byte, or kNone at the end.
  std::size_t next() noexcept {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\' && !single_) {
        i_ = std::min(i_ + 2, s_.size());
      } else if (c == '\'' && !double_) {
        single_ = !single_;
        ++i_;
      } else if (c == '"' && !single_) {
        double_ = !double_;
        ++i_;
      } else if (single_ || double_) {
        ++i_;
      } else {
        return i_++;
      }
    }
    return kNone;
  }

  // Consumes the byte after the one just handed out, whatever it is.
  void skipNext() noexcept { i_ = std::min(i_ + 1, s_.size()); }

  // Runs to the end; true when no quote is left open.
  bool balancedAtEnd() noexcept {
    while (next() != kNone) {
    }
    return !single_ && !double_;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool single_ = false;
  bool double_ = false;
};

// The four bytes starting two before the "&" at `amp` are "2>&1".
bool isStderrRedirect(std::string_view s, std::size_t amp) noexcept {
  return amp >= 2 && amp + 1 < s.size() && s.substr(amp - 2, 4) == "2>&1";
}

std::string_view stripAllWrappers(std::string_view segment) {
  while (auto inner = shell::stripCommandWrapper(segment)) segment = *inner;
  return segment;
}

// A JSON member's string value, decoded; nothing when it is missing or not
// a string.
std::optional<std::string> decodedStringMember(std::string_view json, std::string_view key) {
  const auto raw = jsonscan::rawField(json, key);
  if (!raw || raw->size() < 2 || raw->front() != '"') return std::nullopt;
  return json::unescapeString(raw->substr(1, raw->size() - 2));
}

// The text is one well-formed JSON object.
bool isJsonObject(std::string_view text) {
  const auto kind = tools::jsonKind(text);
  return kind && *kind == tools::CanonicalValue::Kind::object;
}

// A JSON integer made of digits only that fits 64 bits.
std::optional<std::uint64_t> unsignedValue(std::string_view raw) noexcept {
  if (raw.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The top-level "exit_code" of a JSON object result.
std::optional<std::uint64_t> exitCodeOf(std::string_view resultText) {
  if (!isJsonObject(resultText)) return std::nullopt;
  const auto raw = jsonscan::rawField(resultText, "exit_code");
  if (!raw) return std::nullopt;
  return unsignedValue(*raw);
}

void countUp(std::uint32_t& counter) {
  if (counter == std::numeric_limits<std::uint32_t>::max()) {
    panic("test evidence: verification counter overflow");
  }
  ++counter;
}

bool beginsWithTest(std::string_view token) noexcept {
  return token.size() >= 4 && token.starts_with("test");
}

// Steps 3 to 5 of the classification: one runner, optionally after "cd"
// steps and wrappers, optionally piped into head or tail.
TestCommandClass classifyConjunction(std::string_view command) {
  const auto pipe = stripHeadTailPipe(command);
  if (!pipe || !isSimpleConjunction(pipe->command)) return {};
  const auto segments = splitConjunction(pipe->command);
  if (!segments || segments->empty()) return {};
  std::size_t runners = 0;
  bool judged = false;
  for (const std::string_view segment : *segments) {
    const std::string_view stripped = stripAllWrappers(trimSpaceTab(segment));
    const RunnerMatch match = recognizeTestRunner(stripped);
    if (match.isRunner) {
      ++runners;
      judged = !match.exitCodeOnly;
    } else if (firstWordBy(trimSpaceTabCr(stripped), isSpaceTabCr) != "cd") {
      return {};
    }
  }
  if (runners != 1) return {};
  if (!pipe->piped) return {true, false};
  if (judged) return {true, true};
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// NameSet

void NameSet::add(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxNameBytes || count_ == kCapacity || contains(name)) return;
  std::copy(name.begin(), name.end(), names_[count_].begin());
  lengths_[count_] = static_cast<std::uint8_t>(name.size());
  ++count_;
}

void NameSet::addFinalComponent(std::string_view path) noexcept { add(finalComponent(path)); }

bool NameSet::contains(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < count_; ++i) {
    if ((*this)[i] == name) return true;
  }
  return false;
}

std::string_view NameSet::operator[](std::size_t index) const noexcept {
  if (index >= count_) panic("test evidence: name set index out of range");
  return {names_[index].data(), lengths_[index]};
}

// ---------------------------------------------------------------------------
// Assessment

bool priorSuccess(const VerificationState& state) noexcept {
  return state.passedTestRounds != 0 || state.passedCheckRounds != 0;
}

bool assessTestRun(VerificationState& state, std::span<const RoundCall> calls) {
  const bool wasChanged = state.filesChanged;
  const bool verifiedAtStart = state.filesChanged && !state.unverifiedChanges;
  if (calls.empty()) return false;

  bool passedTest = false;
  bool passedCheck = false;
  bool failed = false;
  for (const RoundCall& call : calls) {
    // Every kind of evidence needs a known exit code, which only a Bash
    // call with a result of its own has.
    if (!call.settled || !call.resultText || call.toolName != "Bash") continue;
    const auto exitCode = exitCodeOf(*call.resultText);
    if (!exitCode) continue;
    const auto command = decodedStringMember(call.arguments, "command");
    if (!command) continue;
    const bool clean = !call.error;
    const TestCommandClass cls = classifyTestCommand(*command);

    if (clean && *exitCode == 0 && cls.isTestRun) {
      if (!cls.needsOutputCheck) {
        passedTest = true;
        continue;
      }
      const auto out = decodedStringMember(*call.resultText, "stdout");
      const auto err = decodedStringMember(*call.resultText, "stderr");
      if (out && err && (contains(*out, " passed") || contains(*err, " passed")) &&
          lacksFailureWords(*out) && lacksFailureWords(*err)) {
        passedTest = true;
        continue;
      }
    }
    const bool checksChangedFile =
        isSingleActiveCommand(*command) && mentionsChangedFile(state.changedNames, *command);
    if (clean && *exitCode == 0 && !state.changedNames.empty() && checksChangedFile) {
      passedCheck = true;
      continue;
    }
    if (*exitCode != 0 && (cls.isTestRun || checksChangedFile)) failed = true;
  }

  bool changed = false;
  for (const RoundCall& call : calls) {
    if (!call.completedFileChange) continue;
    changed = true;
    if (const auto path = toolFilePath(call.arguments)) state.changedNames.addFinalComponent(*path);
  }

  state.filesChanged = state.filesChanged || changed;
  if (passedTest) countUp(state.passedTestRounds);
  if (passedCheck) countUp(state.passedCheckRounds);
  if (changed) {
    if (verifiedAtStart) {
      countUp(state.changesAfterVerification);
      if (!state.freshnessGiven) state.freshnessDue = true;
    }
    state.unverifiedChanges = true;
    state.failedSinceChange = false;
    state.lastVerifiedBy = VerifiedBy::notYet;
    if (passedTest || passedCheck || failed) state.lastOutcomeFailed = !(passedTest || passedCheck);
  } else if (passedTest || passedCheck) {
    if (wasChanged && !state.unverifiedChanges) {
      countUp(state.verificationsWithoutChange);
    } else if (state.unverifiedChanges) {
      state.lastVerifiedBy = passedCheck ? VerifiedBy::changedFileCheck : VerifiedBy::testRun;
    }
    state.unverifiedChanges = false;
    state.failedSinceChange = false;
    state.lastOutcomeFailed = false;
  } else if (failed) {
    if (state.unverifiedChanges) state.failedSinceChange = true;
    state.lastOutcomeFailed = true;
  }

  if (passedTest && wasChanged && !state.checkpointGiven) {
    state.checkpointGiven = true;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Command analysis

TestCommandClass classifyTestCommand(std::string_view command) {
  std::vector<std::string_view> parts;
  TopLevel scan(command);
  std::size_t start = 0;
  for (std::size_t k = scan.next(); k != kNone; k = scan.next()) {
    if (command[k] != ';') continue;
    parts.push_back(command.substr(start, k - start));
    start = k + 1;
  }
  parts.push_back(command.substr(start));
  // The scan has reached the end: its state tells whether the quotes closed.
  if (scan.balancedAtEnd()) {
    std::vector<std::string_view> nonEmpty;
    for (const std::string_view part : parts) {
      const std::string_view trimmed = trimSpaceTabCr(part);
      if (!trimmed.empty()) nonEmpty.push_back(trimmed);
    }
    if (nonEmpty.size() >= 2) {
      bool harmlessTail = true;
      for (std::size_t i = 1; i < nonEmpty.size() && harmlessTail; ++i) {
        const std::string_view part = nonEmpty[i];
        if (part.find_first_of("&<>|`") != kNone) {
          harmlessTail = false;
          break;
        }
        const std::string_view program = finalComponent(firstWordBy(part, isSpaceTabCr));
        harmlessTail = program == "echo" || program == "printf" || program == "cat" || program == "true";
      }
      if (harmlessTail) {
        const std::string_view main = nonEmpty.front();
        if (classifyTestCommand(main).isTestRun && hasOutputJudgedRunner(main)) return {true, true};
      }
    }
  }
  return classifyConjunction(command);
}

RunnerMatch recognizeTestRunner(std::string_view segment) {
  const std::string_view text = trimSpaceTabCr(segment);
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpaceTabCr(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !isSpaceTabCr(text[i])) ++i;
    if (i > begin) tokens.push_back(text.substr(begin, i - begin));
  }
  if (tokens.empty()) return {};
  for (std::size_t t = 1; t < tokens.size(); ++t) {
    const std::string_view token = tokens[t];
    if (token == "--version" || token == "-V" || token == "--help" || token == "-h") return {};
  }
  const auto token = [&tokens](std::size_t t) -> std::string_view {
    return t < tokens.size() ? tokens[t] : std::string_view();
  };
  const std::string_view program = finalComponent(tokens.front());
  if (program == "pytest" || program == "py.test") return {true, false};
  if (program == "ctest") return {true, true};
  if (program == "python" || program == "python3") {
    if (token(1) == "-m" && token(2) == "pytest") return {true, false};
    return {};
  }
  if (program == "cargo" || program == "go") {
    if (token(1) == "test") return {true, true};
    return {};
  }
  if (program == "npm") {
    if (token(1) == "test" || (token(1) == "run" && beginsWithTest(token(2)))) return {true, true};
    return {};
  }
  if (program == "pnpm" || program == "yarn" || program == "make") {
    if (beginsWithTest(token(1))) return {true, true};
    return {};
  }
  if (program == kToolchainTestCommand) {
    if (token(1) == "test" || (token(1) == "build" && beginsWithTest(token(2)))) return {true, true};
    return {};
  }
  return {};
}

std::optional<PipeStrip> stripHeadTailPipe(std::string_view command) {
  TopLevel scan(command);
  std::size_t bar = kNone;
  for (std::size_t k = scan.next(); k != kNone; k = scan.next()) {
    if (command[k] == '|') {
      bar = k;
      break;
    }
  }
  if (bar == kNone) {
    if (!scan.balancedAtEnd()) return std::nullopt;
    return PipeStrip{command, false};
  }
  if (bar + 1 < command.size() && (command[bar + 1] == '&' || command[bar + 1] == '|')) {
    return std::nullopt;
  }
  if (bar > 0 && command[bar - 1] == '|') return std::nullopt;
  const std::string_view after = trimSpaceTabCr(command.substr(bar + 1));
  if (after.find_first_of("|;&") != kNone) return std::nullopt;
  const std::string_view program = finalComponent(firstWordBy(after, isSpaceTabCr));
  if (program != "head" && program != "tail") return std::nullopt;
  return PipeStrip{trimSpaceTabCr(command.substr(0, bar)), true};
}

bool isSimpleConjunction(std::string_view command) {
  TopLevel scan(command);
  for (std::size_t k = scan.next(); k != kNone; k = scan.next()) {
    const char c = command[k];
    if (c == '\n' || c == ';' || c == '|' || c == '`') return false;
    if (c == '$' && k + 1 < command.size() && command[k + 1] == '(') return false;
    if (c != '&') continue;
    if (k + 1 < command.size() && command[k + 1] == '&') {
      scan.skipNext();
      continue;
    }
    // "2>&1" standing as a word of its own.
    const bool redirect = isStderrRedirect(command, k) && (k == 2 || isRedirectSpace(command[k - 3])) &&
                          (k + 2 == command.size() || isRedirectSpace(command[k + 2]));
    if (!redirect) return false;
    scan.skipNext();
  }
  return scan.balancedAtEnd();
}

std::optional<std::vector<std::string_view>> splitConjunction(std::string_view command) {
  std::vector<std::string_view> segments;
  TopLevel scan(command);
  std::size_t start = 0;
  for (std::size_t k = scan.next(); k != kNone; k = scan.next()) {
    if (command[k] != '&' || isStderrRedirect(command, k)) continue;
    segments.push_back(command.substr(start, k - start));
    scan.skipNext();
    start = std::min(k + 2, command.size());
  }
  segments.push_back(command.substr(start));
  for (std::string_view& segment : segments) {
    segment = trimSpaceTabCr(segment);
    if (segment.empty()) return std::nullopt;
  }
  return segments;
}

bool hasOutputJudgedRunner(std::string_view command) {
  const auto pipe = stripHeadTailPipe(command);
  if (!pipe || !isSimpleConjunction(pipe->command)) return false;
  const auto segments = splitConjunction(pipe->command);
  if (!segments) return false;
  for (const std::string_view segment : *segments) {
    const RunnerMatch match = recognizeTestRunner(stripAllWrappers(trimSpaceTab(segment)));
    if (match.isRunner && !match.exitCodeOnly) return true;
  }
  return false;
}

bool isSingleActiveCommand(std::string_view command) {
  // A here-document ends the text the analysis looks at.
  std::string_view text = command;
  {
    TopLevel scan(command);
    for (std::size_t k = scan.next(); k != kNone; k = scan.next()) {
      if (command[k] == '<' && k + 1 < command.size() && command[k + 1] == '<') {
        text = command.substr(0, k);
        break;
      }
    }
  }

  std::size_t pos = 0;
  const auto skipWhitespace = [&text, &pos] {
    while (pos < text.size() && isWhitespace(text[pos])) ++pos;
  };
  const auto takeWord = [&text, &pos] {
    const std::size_t begin = pos;
    while (pos < text.size() && !isWhitespace(text[pos])) ++pos;
    return text.substr(begin, pos - begin);
  };
  skipWhitespace();
  std::string_view word = takeWord();
  while (finalComponent(word) == "cd") {
    // Past the directory, up to and including the "&&" that ends the step.
    for (;;) {
      skipWhitespace();
      if (pos == text.size()) return false;
      if (takeWord() == "&&") break;
    }
    skipWhitespace();
    if (pos == text.size()) return false;
    word = takeWord();
  }
  static constexpr std::string_view kReadOnly[] = {"cat",  "echo", "ls",   "head", "tail",
                                                   "less", "more", "printf", "true", "stat",
                                                   "wc",   "grep", "find", "rg"};
  const std::string_view program = finalComponent(word);
  for (const std::string_view readOnly : kReadOnly) {
    if (program == readOnly) return false;
  }

  TopLevel scan(text);
  for (std::size_t k = scan.next(); k != kNone; k = scan.next()) {
    const char c = text[k];
    if (c == ';' || c == '|') return false;
    if (c != '&') continue;
    if ((k + 1 < text.size() && text[k + 1] == '&') || isStderrRedirect(text, k)) {
      scan.skipNext();
      continue;
    }
    return false;
  }
  return true;
}

bool mentionsChangedFile(const NameSet& changedNames, std::string_view command) {
  for (std::size_t n = 0; n < changedNames.size(); ++n) {
    const std::string_view name = changedNames[n];
    if (contains(command, name)) return true;
    const std::size_t dot = name.rfind('.');
    const std::string_view stem = (dot == kNone || dot == 0) ? name : name.substr(0, dot);
    if (stem.size() < 4) continue;
    for (std::size_t at = command.find(stem); at != kNone; at = command.find(stem, at + 1)) {
      const std::size_t after = at + stem.size();
      const bool cleanBefore = at == 0 || !isWordByte(command[at - 1]);
      const bool cleanAfter = after == command.size() || !isWordByte(command[after]);
      if (cleanBefore && cleanAfter) return true;
    }
  }
  return false;
}

bool lacksFailureWords(std::string_view text) noexcept {
  static constexpr std::string_view kWords[] = {" failed", " error", " errors", " ERROR", "no tests ran"};
  for (const std::string_view word : kWords) {
    if (contains(text, word)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Bash results

std::optional<ShellResult> readShellResult(std::string_view resultText) {
  if (!isJsonObject(resultText)) return std::nullopt;
  ShellResult result;
  if (const auto raw = jsonscan::rawField(resultText, "exit_code")) result.exitCode = unsignedValue(*raw);
  result.stdoutText = decodedStringMember(resultText, "stdout");
  result.stderrText = decodedStringMember(resultText, "stderr");
  return result;
}

bool shellRunSucceeded(std::string_view resultText, bool isError) {
  if (isError) return false;
  const auto exitCode = exitCodeOf(resultText);
  return exitCode && *exitCode == 0;
}

// ---------------------------------------------------------------------------
// Test paths and file arguments

bool isTestPath(std::string_view path) noexcept {
  const std::string_view name = finalComponent(path);
  if (name.size() > 4 && (name.starts_with("test_") || name.starts_with("test."))) return true;
  if (contains(name, "_test.") || contains(name, ".test.")) return true;
  return contains(path, "/tests/") || contains(path, "/test/");
}

KeywordMatch findAssertionKeyword(std::string_view text) noexcept {
  constexpr std::size_t kWindow = 6;
  const auto matches = [](std::string_view window, std::string_view word) {
    for (std::size_t i = 0; i < kWindow; ++i) {
      char c = window[i];
      if (isAsciiLetter(c)) c = static_cast<char>(c | 0x20);
      if (c != word[i]) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i + kWindow <= text.size(); ++i) {
    const std::string_view window = text.substr(i, kWindow);
    if (matches(window, "assert") || matches(window, "expect")) return {true, i + kWindow};
  }
  return {};
}

std::optional<std::string> toolFilePath(std::string_view arguments) {
  auto raw = jsonscan::rawField(arguments, "file_path");
  if (!raw) raw = jsonscan::rawField(arguments, "notebook_path");
  if (!raw) return std::nullopt;
  std::string_view body = *raw;
  if (body.size() > 1 && body.front() == '"') body = body.substr(1, body.size() - 2);
  return json::unescapeString(body);
}

}  // namespace varnell::test_evidence

namespace varnell::shell {

std::optional<std::string_view> stripCommandWrapper(std::string_view command) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view text = command;
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);

  std::size_t pos = 0;
  while (pos < text.size() && !isBlank(text[pos])) ++pos;
  if (pos == text.size()) return std::nullopt;
  static constexpr std::string_view kWrappers[] = {"timeout", "time", "nice",  "ionice",  "nohup",
                                                   "stdbuf",  "env",  "xargs", "command", "exec"};
  const std::string_view first = text.substr(0, pos);
  if (std::find(std::begin(kWrappers), std::end(kWrappers), first) == std::end(kWrappers)) {
    return std::nullopt;
  }

  const auto isSetting = [](std::string_view word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (std::size_t i = 0; i < eq; ++i) {
      const char c = word[i];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    return true;
  };
  const auto isDuration = [](std::string_view word) {
    return word.find_first_not_of("0123456789hms") == std::string_view::npos;
  };
  for (;;) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (pos == text.size()) return std::nullopt;
    const std::size_t begin = pos;
    while (pos < text.size() && !isBlank(text[pos])) ++pos;
    const std::string_view word = text.substr(begin, pos - begin);
    if (pos == text.size()) {
      // The last word: only something that looks like a program.
      const char lead = word.front();
      const bool program = lead != '-' && word.find('=') == std::string_view::npos &&
                           ((lead >= 'a' && lead <= 'z') || (lead >= 'A' && lead <= 'Z') ||
                            lead == '.' || lead == '/');
      if (!program) return std::nullopt;
      return text.substr(begin);
    }
    if (word.front() == '-' || isSetting(word) || isDuration(word)) continue;
    return text.substr(begin);
  }
}

}  // namespace varnell::shell
