// Test evidence: what a tool round proved about the agent's own work, judged
// only from the round's Bash calls (which command ran, its exit code and what
// it printed) and from the files the round changed.
//
// Three kinds of evidence count: a passing test run (a recognised test runner
// that exited 0 and, where its exit status alone proves nothing, printed a
// pass summary without failure words), a passing changed-file check (any
// other single command that is not read-only, exited 0 and names a file the
// agent changed earlier), and a failing run (either of the two with another
// exit code). The command analysis is a conservative text scan that never
// runs anything: a command line whose meaning is not plain gives no evidence.
//
// Also here: the path predicates the loop uses for test files, the file
// argument of a file tool call, and the reading of a Bash result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnell::test_evidence {

// ---------------------------------------------------------------------------
// Name sets.

// At most 16 names of 1 to 128 bytes, kept inline in insertion order (the
// order of matching). A name that is present already (byte-wise equal), one
// of 0 or more than 128 bytes, or any name once the set is full is not added.
class NameSet {
 public:
  static constexpr std::size_t kCapacity = 16;
  static constexpr std::size_t kMaxNameBytes = 128;

  void add(std::string_view name) noexcept;
  // Adds the path's final component (the part after its last "/", trailing
  // slashes ignored) under the rules of add.
  void addFinalComponent(std::string_view path) noexcept;
  bool contains(std::string_view name) const noexcept;

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::string_view operator[](std::size_t index) const noexcept;

 private:
  std::array<std::array<char, kMaxNameBytes>, kCapacity> names_{};
  std::array<std::uint8_t, kCapacity> lengths_{};
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// The run's verification state.

// How the latest changes were verified.
enum class VerifiedBy : std::uint8_t { notYet = 0, testRun = 1, changedFileCheck = 2 };

// One per run, created cleared; only assessTestRun and the turn loop touch
// it. The counters stop the process rather than wrap.
struct VerificationState {
  NameSet changedNames;  // final components of files changed by completed file changes
  std::uint32_t passedTestRounds = 0;
  std::uint32_t passedCheckRounds = 0;
  std::uint32_t changesAfterVerification = 0;    // rounds that reopened verified changes
  std::uint32_t verificationsWithoutChange = 0;  // passes with nothing new to verify
  bool filesChanged = false;                     // sticky
  bool checkpointGiven = false;                  // the one-time checkpoint answer was given
  bool unverifiedChanges = false;                // files changed, no pass since
  bool failedSinceChange = false;                // a failing run while changes were unverified
  VerifiedBy lastVerifiedBy = VerifiedBy::notYet;
  bool lastOutcomeFailed = false;  // the latest round with evidence failed without a pass
  // Files changed again after a verification; the loop shows its freshness
  // reminder, clears this and sets freshnessGiven (it is never set again).
  bool freshnessDue = false;
  bool freshnessGiven = false;
};

// Some earlier round of the run had a passing test run or changed-file check.
bool priorSuccess(const VerificationState& state) noexcept;

// What the assessment reads of one tool call of the round.
struct RoundCall {
  std::string_view toolName;
  std::string_view arguments;
  // The call's own result; absent when it ended without one.
  std::optional<std::string_view> resultText;
  bool settled = false;  // the call ran in this round
  bool error = false;    // its result is an error result
  // It ran to success and changed (created or modified) the file it names.
  bool completedFileChange = false;
};

// Assesses one round's calls in order and updates the state. True exactly
// once per run: on the first round with a passing test run that began with
// files already changed (the loop then shows its verification checkpoint).
// No calls: false, nothing changes.
bool assessTestRun(VerificationState& state, std::span<const RoundCall> calls);

// ---------------------------------------------------------------------------
// Command analysis (each a single pass over the command; results view it).

struct TestCommandClass {
  bool isTestRun = false;         // one recognised test-runner invocation
  bool needsOutputCheck = false;  // its exit status alone does not prove a pass

  bool operator==(const TestCommandClass&) const = default;
};

struct RunnerMatch {
  bool isRunner = false;
  bool exitCodeOnly = false;  // every runner but pytest: its output is not judged

  bool operator==(const RunnerMatch&) const = default;
};

struct PipeStrip {
  std::string_view command;  // the command before a head or tail pipe
  bool piped = false;
};

// The program name of the compiled-language toolchain whose "test" and
// "build test..." subcommands count as test runs.
inline constexpr std::string_view kToolchainTestCommand = "zig";

TestCommandClass classifyTestCommand(std::string_view command);
RunnerMatch recognizeTestRunner(std::string_view segment);
// Nothing when the command has a pipe other than one top-level "| head" or
// "| tail" at its end, or unbalanced quotes.
std::optional<PipeStrip> stripHeadTailPipe(std::string_view command);
bool isSimpleConjunction(std::string_view command);
// The "&&" segments, trimmed; nothing when a segment is empty.
std::optional<std::vector<std::string_view>> splitConjunction(std::string_view command);
bool hasOutputJudgedRunner(std::string_view command);
bool isSingleActiveCommand(std::string_view command);
bool mentionsChangedFile(const NameSet& changedNames, std::string_view command);
// True when the text contains none of " failed", " error", " errors",
// " ERROR", "no tests ran".
bool lacksFailureWords(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// Bash results.

// The members of a Bash result that the evidence reads. The result must be
// one well-formed JSON object; members are its top-level members (the first
// of a name), never text that merely looks like one inside the output.
struct ShellResult {
  // A non-negative integer "exit_code"; absent for any other value (null,
  // negative, fractional, too large) or when the member is missing.
  std::optional<std::uint64_t> exitCode;
  std::optional<std::string> stdoutText;  // decoded "stdout" string
  std::optional<std::string> stderrText;  // decoded "stderr" string
};

// Nothing when the text is not a single JSON object.
std::optional<ShellResult> readShellResult(std::string_view resultText);

// A shell run succeeded: its result is not marked as an error and is a JSON
// object whose top-level "exit_code" is 0. A text that merely contains
// "exit_code":0 (in the output, in a nested object, or in a text that is not
// JSON at all) does not count.
bool shellRunSucceeded(std::string_view resultText, bool isError);

// ---------------------------------------------------------------------------
// Test paths and file arguments.

// The loose test-path test for files the agent writes: a final component
// longer than 4 bytes that begins with "test_" or "test.", a final component
// containing "_test." or ".test.", or a path containing "/tests/" or
// "/test/". Byte-exact and case-sensitive.
bool isTestPath(std::string_view path) noexcept;

struct KeywordMatch {
  bool found = false;
  std::size_t end = 0;  // just past the match

  bool operator==(const KeywordMatch&) const = default;
};

// The first "assert" or "expect", ASCII letters compared without case.
KeywordMatch findAssertionKeyword(std::string_view text) noexcept;

// The decoded "file_path" member of the arguments, or when there is none the
// "notebook_path" member; nothing when neither is present.
std::optional<std::string> toolFilePath(std::string_view arguments);

// ---------------------------------------------------------------------------
// Test-weakening watcher.

inline constexpr std::string_view kWeakeningCandidateSchema = "quillmarks-test-weakening-candidate-v1";

// One successful edit of a test path that may weaken tests. Texts are
// borrowed for the call.
struct WeakeningCandidate {
  std::string_view schema = kWeakeningCandidateSchema;
  std::string_view toolUseId;
  std::string_view toolName;
  std::string_view pathSha256;  // 64 lowercase hexadecimal characters
  bool assertionKeyword = false;  // the arguments contain "assert" or "expect"
  bool priorSuccess = false;      // a pass had been seen before the round
};

// Receives the candidates (the run journal writes them); its own failures are
// its business. Absent when empty.
using WeakeningWatcher = std::function<void(const WeakeningCandidate&)>;

}  // namespace varnell::test_evidence

namespace varnell::shell {

// The command a wrapper runs: for a first word of "timeout", "time", "nice",
// "ionice", "nohup", "stdbuf", "env", "xargs", "command" or "exec", the text
// from the first following word that is not an option, a NAME=VALUE setting
// or a duration; the last word only when it looks like a program. Nothing
// for any other text. Callers strip repeatedly.
std::optional<std::string_view> stripCommandWrapper(std::string_view command);

}  // namespace varnell::shell
