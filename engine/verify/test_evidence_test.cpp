#include "engine/verify/test_evidence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnell::test_evidence {
namespace {

// ---------------------------------------------------------------------------
// Command analysis

struct ClassCase {
  const char* command;
  TestCommandClass expected;
};

TEST(TestEvidenceCommands, ClassifiesTestRunnerInvocations) {
  constexpr TestCommandClass kRun{true, false};
  constexpr TestCommandClass kChecked{true, true};
  constexpr TestCommandClass kNone{};
  const ClassCase cases[] = {
      {"pytest -q", kRun},
      {"/usr/local/bin/pytest tests/", kRun},
      {"python3 -m pytest -x", kRun},
      {"cargo test", kRun},
      {"go test ./...", kRun},
      {"ctest --output-on-failure", kRun},
      {"cd app && npm test", kRun},
      {"cd a && cd b && make test-unit", kRun},
      {"npm run test:unit", kRun},
      {"zig build test", kRun},
      {"timeout 600 env CI=1 pytest -x", kRun},
      {"pytest 'tests/a;b.py'", kRun},
      {"pytest -q 2>&1", kRun},
      // Output through head or tail needs the printed summary; only pytest's
      // output is judged.
      {"pytest | tail -20", kChecked},
      {"pytest 2>&1 | /usr/bin/head -50", kChecked},
      {"cargo test | tail -20", kNone},
      {"pytest | grep passed", kNone},
      // Harmless steps after a ';'.
      {"pytest; echo done", kChecked},
      {"cargo test; echo done", kNone},
      {"pytest; rm -rf build", kNone},
      {"pytest; echo x > log", kNone},
      {"pytest;", kNone},
      // Anything that is not one plain runner invocation.
      {"pytest && ruff check .", kNone},
      {"pytest || true", kNone},
      {"pytest --version", kNone},
      {"cargo test -h", kNone},
      {"python -m unittest", kNone},
      {"yarn lint", kNone},
      {"npm run build", kNone},
      {"pytest && pytest", kNone},
      {"pytest $(cat list)", kNone},
      {"pytest \"unterminated", kNone},
      {"pytest &", kNone},
      {"", kNone},
  };
  for (const ClassCase& c : cases) {
    EXPECT_EQ(classifyTestCommand(c.command), c.expected) << c.command;
  }
}

TEST(TestEvidenceCommands, StripsCommandWrappers) {
  struct Case {
    const char* command;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"env A=1 timeout 60 pytest -x", "timeout 60 pytest -x"},
      {"timeout 60 pytest -x", "pytest -x"},
      {"  nice -n 5 make test  ", "make test"},
      {"stdbuf -oL 1h30m ./run.sh", "./run.sh"},
      {"exec /bin/true", "/bin/true"},
      {"env 2x pytest", "2x pytest"},  // not a duration: the command starts there
      {"timeout 60", std::nullopt},     // the last word must look like a program
      {"env FOO=1", std::nullopt},
      {"nohup -x", std::nullopt},
      {"time", std::nullopt},
      {"pytest -x", std::nullopt},
      {"sudo pytest", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::stripCommandWrapper(c.command), c.expected) << c.command;
  }
}

TEST(TestEvidenceCommands, SingleActiveCommandAndChangedFileMention) {
  struct Case {
    const char* command;
    bool active;
  };
  const Case cases[] = {
      {"python parser.py --selftest", true},
      {"cd src && ./parser --check", true},
      {"python a.py 2>&1", true},
      {"python a.py <<EOF\nx; y | z\nEOF", true},  // the here-document is not analysed
      {"cat parser.py", false},
      {"/usr/bin/grep x parser.py", false},
      {"cd src && ls", false},
      {"cd src", false},
      {"python tool.py &", false},
      {"python a.py | tee log", false},
      {"python a.py; echo", false},
      {"python 'a;b.py'", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSingleActiveCommand(c.command), c.active) << c.command;
  }

  NameSet names;
  names.add("parser.py");
  names.add("a.js");
  EXPECT_TRUE(mentionsChangedFile(names, "python parser.py --selftest"));
  EXPECT_TRUE(mentionsChangedFile(names, "python -m parser"));  // the stem, standing alone
  EXPECT_FALSE(mentionsChangedFile(names, "python -c 'import parserx'"));
  EXPECT_FALSE(mentionsChangedFile(names, "python -c 'import my_parser'"));
  EXPECT_TRUE(mentionsChangedFile(names, "node a.js"));
  EXPECT_FALSE(mentionsChangedFile(names, "node a"));  // a stem under 4 bytes never counts
  NameSet dotfile;
  dotfile.add(".bashrc");
  EXPECT_TRUE(mentionsChangedFile(dotfile, "source ~/.bashrc"));
}

TEST(TestEvidenceCommands, FailureWordsAreExact) {
  EXPECT_TRUE(lacksFailureWords("5 passed in 0.1s"));
  EXPECT_FALSE(lacksFailureWords("1 failed, 4 passed"));
  EXPECT_FALSE(lacksFailureWords("E   ERROR collecting"));
  EXPECT_FALSE(lacksFailureWords("no tests ran in 0.01s"));
  EXPECT_TRUE(lacksFailureWords("Failed: 0"));  // case-sensitive, needs the space
}

// ---------------------------------------------------------------------------
// Bash results

TEST(TestEvidenceShellResult, SucceedsOnlyOnTopLevelExitCodeZero) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view result;
    bool isError;
    bool succeeded;
  };
  const Case cases[] = {
      {R"({"exit_code":0,"stdout":"ok","stderr":""})", false, true},
      {R"({"stdout":"ok","exit_code":0,"stderr":""})", false, true},
      {R"( { "exit_code" : 0 } )", false, true},
      {R"({"exit_code":0})", true, false},  // an error result never succeeds
      {R"({"exit_code":2})", false, false},
      // "exit_code":0 that is not the result's own exit code.
      {R"({"exit_code":1,"detail":{"exit_code":0}})", false, false},
      {R"({"stdout":"{\"exit_code\":0}","exit_code":1})", false, false},
      {R"(ran: "exit_code":0})", false, false},
      {R"({"exit_code":0}garbage)", false, false},
      {R"({"exit_code":0,"stdout":"cut)", false, false},
      {"{\"exit_code\":0}\0garbage"sv, false, false},
      {"{\"exit_code\":0,\"stdout\":\"\"}\0{\"exit_code\":1}"sv, false, false},
      {R"({"exit_code":0,"exit_code":1})", false, false},
      // Only a non-negative integer is an exit code.
      {R"({"exit_code":null})", false, false},
      {R"({"exit_code":"0"})", false, false},
      {R"({"exit_code":0.0})", false, false},
      {R"({"exit_code":-0})", false, false},
      {R"({"stdout":""})", false, false},
      {R"([{"exit_code":0}])", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellRunSucceeded(c.result, c.isError), c.succeeded)
        << ::testing::PrintToString(std::string(c.result));
  }
}

TEST(TestEvidenceShellResult, ReadsDecodedMembers) {
  const auto read = readShellResult(R"({"exit_code":3,"stdout":"a\nb \u00e9","stderr":"x"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->exitCode, 3u);
  EXPECT_EQ(read->stdoutText, "a\nb \xC3\xA9");
  EXPECT_EQ(read->stderrText, "x");

  const auto huge = readShellResult(R"({"exit_code":18446744073709551616,"stdout":1})");
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->exitCode);
  EXPECT_FALSE(huge->stdoutText);
  EXPECT_FALSE(readShellResult("not json"));
}

// ---------------------------------------------------------------------------
// Assessment over rounds

RoundCall bash(std::string_view argumentsJson, const std::string& result, bool error = false) {
  RoundCall call;
  call.toolName = "Bash";
  call.arguments = argumentsJson;
  call.resultText = result;
  call.settled = true;
  call.error = error;
  return call;
}

RoundCall edit(std::string_view argumentsJson) {
  RoundCall call;
  call.toolName = "Edit";
  call.arguments = argumentsJson;
  call.resultText = "{}";
  call.settled = true;
  call.completedFileChange = true;
  return call;
}

const std::string kPass = R"({"exit_code":0,"stdout":"","stderr":""})";
const std::string kFail = R"({"exit_code":1,"stdout":"","stderr":""})";
constexpr std::string_view kPytest = R"({"command":"pytest -q"})";
constexpr std::string_view kEditParser = R"({"file_path":"src/parser.py","old_string":"a"})";

bool assess(VerificationState& state, std::vector<RoundCall> calls) { return assessTestRun(state, calls); }

TEST(TestEvidenceAssessment, FollowsChangesVerificationsAndFailures) {
  VerificationState state;
  EXPECT_FALSE(assess(state, {}));
  EXPECT_FALSE(state.filesChanged);

  // A pass before any change proves nothing about the agent's work.
  EXPECT_FALSE(assess(state, {bash(kPytest, kPass)}));
  EXPECT_EQ(state.passedTestRounds, 1u);
  EXPECT_EQ(state.lastVerifiedBy, VerifiedBy::notYet);

  EXPECT_FALSE(assess(state, {edit(kEditParser)}));
  EXPECT_TRUE(state.filesChanged);
  EXPECT_TRUE(state.unverifiedChanges);
  EXPECT_TRUE(state.changedNames.contains("parser.py"));
  EXPECT_FALSE(state.freshnessDue);  // the earlier pass did not cover changes

  // A failing test run keeps the obligation open and marks it failed.
  EXPECT_FALSE(assess(state, {bash(kPytest, kFail)}));
  EXPECT_TRUE(state.failedSinceChange);
  EXPECT_TRUE(state.lastOutcomeFailed);

  // The first passing test run after the change answers true, once.
  EXPECT_TRUE(assess(state, {bash(kPytest, kPass)}));
  EXPECT_FALSE(state.unverifiedChanges);
  EXPECT_FALSE(state.failedSinceChange);
  EXPECT_FALSE(state.lastOutcomeFailed);
  EXPECT_EQ(state.lastVerifiedBy, VerifiedBy::testRun);
  EXPECT_FALSE(assess(state, {bash(kPytest, kPass)}));
  EXPECT_EQ(state.verificationsWithoutChange, 1u);

  // A change after the verification reopens it and asks for freshness.
  EXPECT_FALSE(assess(state, {edit(kEditParser)}));
  EXPECT_EQ(state.changesAfterVerification, 1u);
  EXPECT_TRUE(state.freshnessDue);

  // A run of the changed file closes it as a changed-file check.
  EXPECT_FALSE(assess(state, {bash(R"({"command":"python src/parser.py --selftest"})", kPass)}));
  EXPECT_EQ(state.passedCheckRounds, 1u);
  EXPECT_EQ(state.lastVerifiedBy, VerifiedBy::changedFileCheck);
  EXPECT_FALSE(assess(state, {bash(kPytest, kPass)}));  // the checkpoint was given already
  EXPECT_EQ(state.passedTestRounds, 4u);

  // Once the freshness reminder was shown it is never due again.
  state.freshnessDue = false;
  state.freshnessGiven = true;
  EXPECT_FALSE(assess(state, {edit(kEditParser)}));
  EXPECT_FALSE(state.freshnessDue);
  EXPECT_EQ(state.changesAfterVerification, 2u);
}

TEST(TestEvidenceAssessment, ChangeAndPassInOneRoundStayUnverified) {
  VerificationState state;
  assess(state, {edit(kEditParser)});
  EXPECT_TRUE(assess(state, {bash(kPytest, kPass), edit(kEditParser)}));
  EXPECT_TRUE(state.unverifiedChanges);
  EXPECT_FALSE(state.lastOutcomeFailed);
  EXPECT_EQ(state.lastVerifiedBy, VerifiedBy::notYet);
}

TEST(TestEvidenceAssessment, CountsOnlyTrustworthyEvidence) {
  struct Case {
    const char* name;
    RoundCall call;
    bool passes;
    bool fails;
  };
  const std::string piped = R"({"command":"pytest | tail -20"})";
  const std::string pipedPass = R"({"exit_code":0,"stdout":"5 passed in 1s","stderr":""})";
  const std::string pipedMixed = R"({"exit_code":0,"stdout":"1 failed, 4 passed","stderr":""})";
  const std::string pipedNoStderr = R"({"exit_code":0,"stdout":"5 passed"})";
  const std::string noisyPass = R"({"exit_code":0,"stdout":"1 error in log","stderr":""})";
  const std::string nestedZero = R"({"exit_code":1,"meta":{"exit_code":0}})";
  const std::string nullCode = R"({"exit_code":null,"stdout":"","stderr":""})";
  RoundCall notSettled = bash(kPytest, kPass);
  notSettled.settled = false;
  RoundCall noResult = bash(kPytest, kPass);
  noResult.resultText.reset();
  RoundCall other = bash(kPytest, kPass);
  other.toolName = "Shell";
  const Case cases[] = {
      {"piped pass", bash(piped, pipedPass), true, false},
      {"piped with failure words", bash(piped, pipedMixed), false, false},
      {"piped without stderr", bash(piped, pipedNoStderr), false, false},
      {"unpiped noisy pass", bash(kPytest, noisyPass), true, false},
      {"error result with exit 0", bash(kPytest, kPass, true), false, false},
      {"error result with exit 1", bash(kPytest, kFail, true), false, true},
      {"nested exit code", bash(kPytest, nestedZero), false, true},
      {"null exit code", bash(kPytest, nullCode), false, false},
      {"not settled", notSettled, false, false},
      {"no result", noResult, false, false},
      {"not Bash", other, false, false},
      {"no command", bash(R"({"cmd":"pytest"})", kPass), false, false},
      {"not a test", bash(R"({"command":"ls"})", kFail), false, false},
  };
  for (const Case& c : cases) {
    VerificationState state;
    assess(state, {edit(kEditParser)});
    const bool checkpoint = assess(state, {c.call});
    EXPECT_EQ(checkpoint, c.passes) << c.name;
    EXPECT_EQ(state.passedTestRounds, c.passes ? 1u : 0u) << c.name;
    EXPECT_EQ(state.failedSinceChange, c.fails) << c.name;
  }
}

TEST(TestEvidenceAssessment, ChangedNamesComeFromCompletedChanges) {
  VerificationState state;
  RoundCall failedEdit = edit(R"({"file_path":"b.py"})");
  failedEdit.completedFileChange = false;
  assess(state, {edit(R"({"notebook_path":"nb/a.ipynb"})"), failedEdit,
                 edit(R"({"file_path":"x/a.ipynb"})"), edit(R"({"old_string":"x"})")});
  ASSERT_EQ(state.changedNames.size(), 1u);
  EXPECT_EQ(state.changedNames[0], "a.ipynb");
  EXPECT_TRUE(state.filesChanged);  // a change without a usable path still counts
}

// ---------------------------------------------------------------------------
// Paths and names

TEST(TestEvidencePaths, RecognisesTestPaths) {
  for (const char* path : {"src/tests/util.py", "pkg/test_util.py", "app.test.js", "test.py",
                           "contest_test.go", "/repo/test/x.c", "tests/test_a.py/"}) {
    EXPECT_TRUE(isTestPath(path)) << path;
  }
  for (const char* path : {"tests/util.py", "test", "tests.md", "Test_a.py", "src/testing/a.py",
                           ""}) {
    EXPECT_FALSE(isTestPath(path)) << path;
  }
}

TEST(TestEvidencePaths, FindsAssertionKeywords) {
  EXPECT_EQ(findAssertionKeyword("x = expect(y)"), (KeywordMatch{true, 10}));
  EXPECT_EQ(findAssertionKeyword("self.assertEqual(a, b)"), (KeywordMatch{true, 11}));
  EXPECT_EQ(findAssertionKeyword("ASSERT"), (KeywordMatch{true, 6}));
  EXPECT_EQ(findAssertionKeyword("EXPECT_EQ"), (KeywordMatch{true, 6}));
  EXPECT_FALSE(findAssertionKeyword("asser t").found);
  EXPECT_FALSE(findAssertionKeyword("expec").found);
}

TEST(TestEvidencePaths, ReadsTheFileArgument) {
  EXPECT_EQ(toolFilePath(R"({"notebook_path":"b.ipynb","file_path":"a.py"})"), "a.py");
  EXPECT_EQ(toolFilePath(R"({"notebook_path":"b.ipynb"})"), "b.ipynb");
  EXPECT_EQ(toolFilePath(R"({"file_path":"t\u0065st_x.py"})"), "test_x.py");
  EXPECT_FALSE(toolFilePath(R"({"path":"a.py"})"));
  EXPECT_FALSE(toolFilePath(R"({"nested":{"file_path":"a.py"}})"));
}

TEST(TestEvidencePaths, NameSetKeepsSixteenDistinctNames) {
  NameSet set;
  for (int i = 0; i < 20; ++i) set.addFinalComponent("dir" + std::to_string(i) + "/f" + std::to_string(i));
  set.addFinalComponent("other/f0");
  set.add(std::string(129, 'x'));
  set.add("");
  ASSERT_EQ(set.size(), NameSet::kCapacity);
  EXPECT_EQ(set[0], "f0");
  EXPECT_EQ(set[15], "f15");
  EXPECT_FALSE(set.contains("f16"));

  NameSet wide;
  wide.add(std::string(128, 'y'));
  EXPECT_EQ(wide.size(), 1u);
  wide.addFinalComponent("a/b/");
  EXPECT_TRUE(wide.contains("b"));
}

}  // namespace
}  // namespace varnell::test_evidence
