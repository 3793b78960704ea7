#include "engine/run/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/test_support.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/rules/digest.hpp"
#include "engine/run/journal_replay.hpp"
#include "engine/run/telemetry.hpp"
#include "engine/tools/observation.hpp"

namespace varnell::journal {
namespace {

using testing::listDir;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using tools::CanonicalValue;

constexpr std::string_view kSession = "0123456789abcdef01234567";

std::string dispatchStarted(std::string_view id, std::string_view name) {
  tools::observe::DispatchStarted record;
  record.callId = id;
  record.requestedName = name;
  record.dispatchedName = name;
  return tools::observe::observationJson(record);
}

std::string dispatchFinished(std::string_view id, std::string_view name) {
  tools::observe::DispatchFinished record;
  record.callId = id;
  record.requestedName = name;
  record.dispatchedName = name;
  return tools::observe::observationJson(record);
}

RunStart startWith(RunStartReport* report, bool recover, std::span<const PromptSection> manifest = {}) {
  RunStart start;
  start.manifest = manifest;
  start.prompt_present = true;
  start.report = report;
  start.recover = recover;
  return start;
}

CanonicalValue parse(std::string_view text) {
  auto parsed = tools::parseCanonicalJson(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? parsed->root : CanonicalValue{};
}

std::vector<CanonicalValue> journalLines(const TempDir& dir) {
  std::vector<CanonicalValue> lines;
  std::string text = readText(dir / kJournalFileName);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    lines.push_back(parse(std::string_view(text).substr(at, end - at)));
    at = end + 1;
  }
  return lines;
}

std::string textOf(const CanonicalValue* value) { return value != nullptr ? value->text : "<absent>"; }

std::optional<i128> numberOf(const CanonicalValue* value) {
  return value != nullptr ? integerValue(*value) : std::nullopt;
}

std::string kindOf(const CanonicalValue& line) {
  const CanonicalValue* event = member(line, "event");
  return event != nullptr && event->keys.size() == 1 ? event->keys[0] : "<none>";
}

const CanonicalValue& bodyOf(const CanonicalValue& line) { return member(line, "event")->items[0]; }

CanonicalValue leaseOf(const TempDir& dir) {
  std::string text = readText(dir / kLockFileName);
  EXPECT_EQ(text.size(), kLeaseRecordBytes);
  EXPECT_EQ(text.back(), '\n');
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return parse(text);
}

TEST(RunJournalTest, RunStartsRecordsItsEventsAndFinishes) {
  TempDir dir;
  std::vector<PromptSection> manifest(2);
  manifest[0] = {"quillmarks:identity", -1000, 0, 1, {}};
  manifest[1] = {"host:team \"notes\"", 250, 1, 2, {}};
  manifest[1].sha256.fill(0xab);
  RunStartReport report;
  RunStart start = startWith(&report, false, manifest);
  start.prompt_digest.fill(0x01);
  auto journal = Journal::open(dir.path(), kSession, start);
  ASSERT_TRUE(journal.has_value()) << errorName(journal.error());
  EXPECT_FALSE(report.abandoned_present);
  EXPECT_TRUE(isHexId24(journal->runId()));

  CanonicalValue lease = leaseOf(dir);
  EXPECT_EQ(textOf(member(lease, "schema_version")), kLeaseSchema);
  EXPECT_EQ(textOf(member(lease, "state")), "running");
  EXPECT_EQ(textOf(member(lease, "run_id")), journal->runId());
  EXPECT_EQ(numberOf(member(lease, "pid")), static_cast<i128>(::getpid()));

  ASSERT_TRUE(journal->recordObservation(dispatchStarted("call-1", "Bash")));
  ASSERT_TRUE(journal->recordObservation(dispatchFinished("call-1", "Bash")));
  ASSERT_TRUE(journal->finishRun("end_turn"));
  EXPECT_TRUE(journal->released());
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{std::string(kJournalFileName)});

  std::vector<CanonicalValue> lines = journalLines(dir);
  ASSERT_EQ(lines.size(), 4u);
  const char* kinds[] = {"run_started", "tool_observation", "tool_observation", "run_finished"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(kindOf(lines[i]), kinds[i]);
    EXPECT_EQ(textOf(member(lines[i], "schema_version")), kEnvelopeSchema);
    EXPECT_EQ(numberOf(member(lines[i], "sequence")), static_cast<i128>(i));
    EXPECT_EQ(textOf(member(lines[i], "session_id")), kSession);
    EXPECT_EQ(textOf(member(lines[i], "run_id")), journal->runId());
  }
  const CanonicalValue* prompt = member(bodyOf(lines[0]), "prompt");
  ASSERT_NE(prompt, nullptr);
  auto repeated = [](std::string_view pair) {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += pair;
    return hex;
  };
  EXPECT_EQ(textOf(member(*prompt, "sha256")), repeated("01"));
  const CanonicalValue* sections = member(*prompt, "sections");
  ASSERT_NE(sections, nullptr);
  ASSERT_EQ(sections->items.size(), 2u);
  EXPECT_EQ(textOf(member(sections->items[1], "id")), "host:team \"notes\"");
  EXPECT_EQ(numberOf(member(sections->items[1], "order")), 250);
  EXPECT_EQ(textOf(member(sections->items[1], "origin")), "host");
  EXPECT_EQ(textOf(member(sections->items[1], "class")), "removable");
  EXPECT_EQ(textOf(member(sections->items[1], "sha256")), repeated("ab"));
  EXPECT_EQ(textOf(member(sections->items[0], "origin")), "kernel");
  EXPECT_EQ(textOf(member(sections->items[0], "class")), "replaceable");
  EXPECT_EQ(textOf(member(bodyOf(lines[3]), "stop_reason")), "end_turn");

  // The next run goes on from the same journal.
  RunStartReport second;
  auto next = Journal::open(dir.path(), kSession, startWith(&second, false));
  ASSERT_TRUE(next.has_value()) << errorName(next.error());
  EXPECT_EQ(next->firstSequence(), 4u);
  EXPECT_FALSE(second.abandoned_present);
  EXPECT_NE(next->runId(), journal->runId());
}

telemetry::ProviderAttempt startedAttempt(std::uint32_t attempt, std::uint32_t maximum) {
  telemetry::ProviderAttempt record;
  std::copy(kSession.begin(), kSession.end(), record.actorId.begin());
  record.requestSha256.fill('c');
  record.logicalTurn = 1;
  record.contextGeneration = 4;
  record.physicalAttempt = attempt;
  record.maxAttempts = maximum;
  telemetry::writeProviderAttempt(record.attemptId, record.actorId, record.requestSha256, 1, 4, attempt);
  return record;
}

telemetry::ProviderAttempt finishedAttempt(const telemetry::ProviderAttempt& started,
                                           telemetry::AttemptOutcome outcome, telemetry::Metering metering) {
  telemetry::ProviderAttempt record;
  record.variant = telemetry::ProviderAttempt::Variant::finished;
  record.attemptId = started.attemptId;
  record.outcome = outcome;
  record.metering = metering;
  return record;
}

TEST(ProviderAttemptRecord, ValidityOfStartedAndFinishedRecords) {
  using telemetry::ProviderAttempt;
  struct Case {
    const char* name;
    std::function<void(ProviderAttempt&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as written", [](ProviderAttempt&) {}, true},
      {"both at the maximum", [](ProviderAttempt& r) { r = startedAttempt(2, 2); }, true},
      {"attempt above the maximum", [](ProviderAttempt& r) { r = startedAttempt(3, 2); }, false},
      {"another schema", [](ProviderAttempt& r) { r.schema = "quillmarks-provider-attempt-v1"; }, false},
      {"upper-case id", [](ProviderAttempt& r) { std::transform(r.attemptId.begin(), r.attemptId.end(),
                                                                r.attemptId.begin(), ::toupper); }, false},
      {"id of another attempt", [](ProviderAttempt& r) { r.attemptId = startedAttempt(2, 2).attemptId; }, false},
      {"unset request digest", [](ProviderAttempt& r) { r.requestSha256.fill('0'); }, false},
      {"turn 0", [](ProviderAttempt& r) { r.logicalTurn = 0; }, false},
      {"actor not hex", [](ProviderAttempt& r) { r.actorId[0] = 'G'; }, false},
  };
  for (const Case& c : cases) {
    ProviderAttempt record = startedAttempt(1, 3);
    c.change(record);
    EXPECT_EQ(isValidExecutionEffect(record), c.valid) << c.name;
  }
  telemetry::ProviderAttempt finished =
      finishedAttempt(startedAttempt(1, 3), telemetry::AttemptOutcome::api_error, {});
  EXPECT_TRUE(isValidExecutionEffect(finished));
  finished.attemptId.fill('0');
  EXPECT_FALSE(isValidExecutionEffect(finished));
}

TEST(ProviderAttemptRecord, JournalledAttemptsReplay) {
  TempDir dir;
  RunStartReport report;
  auto journal = Journal::open(dir.path(), kSession, startWith(&report, false));
  ASSERT_TRUE(journal.has_value());
  const telemetry::ProviderAttempt first = startedAttempt(1, 2);
  const telemetry::ProviderAttempt second = startedAttempt(2, 2);
  ASSERT_TRUE(journal->recordProviderAttempt(first));
  EXPECT_FALSE(journal->recordProviderAttempt(startedAttempt(3, 2)));  // invalid: not written
  ASSERT_TRUE(journal->recordProviderAttempt(finishedAttempt(first, telemetry::AttemptOutcome::api_error, {})));
  ASSERT_TRUE(journal->recordProviderAttempt(second));
  // An open attempt keeps the run from finishing.
  EXPECT_FALSE(journal->recordRunFinished("end_turn", false));
  ASSERT_TRUE(journal->recordProviderAttempt(
      finishedAttempt(second, telemetry::AttemptOutcome::succeeded, {10, 20, 30, 40, true})));
  ASSERT_TRUE(journal->finishRun("end_turn"));
  EXPECT_FALSE(journal->recordProviderAttempt(startedAttempt(1, 2)));  // after the end

  const std::string text = readText(dir / kJournalFileName);
  EXPECT_NE(text.find(R"("provider_attempt":{"started":{"schema_version":"quillmarks-execution-effect-v1","attempt_id":")" +
                      std::string(first.attemptIdText()) +
                      R"(","actor_id":"0123456789abcdef01234567","request_sha256":")" + std::string(64, 'c') +
                      R"(","logical_turn":1,"context_generation":4,"physical_attempt":1,"max_attempts":2}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("outcome":"api_error","metering":{"unknown":{}}}})"), std::string::npos);
  EXPECT_NE(text.find(R"("outcome":"succeeded","metering":{"known":{"input_tokens":10,"output_tokens":20,)"
                      R"("cache_read_input_tokens":30,"cache_creation_input_tokens":40}}}})"),
            std::string::npos);
  auto replayed = replay(text, kSession);
  ASSERT_TRUE(replayed.has_value()) << errorName(replayed.error());
}

TEST(RunJournalTest, LeaseRefusesASecondHolder) {
  TempDir dir;
  auto first = Journal::open(dir.path(), kSession, startWith(nullptr, false));
  ASSERT_TRUE(first.has_value());
  const std::string journalBefore = readText(dir / kJournalFileName);
  std::optional<i128> acquired = numberOf(member(leaseOf(dir), "acquired_wall_ns"));

  RunStartReport report;
  auto second = Journal::open(dir.path(), kSession, startWith(&report, true));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Error::JournalBusy);
  EXPECT_EQ(report.holder.kind, 1);
  EXPECT_EQ(report.holder.pid, ::getpid());
  EXPECT_EQ(std::optional<i128>(report.holder.acquiredWallNs), acquired);
  // No claim file is left behind and the holder's files are untouched.
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{std::string(kJournalFileName), std::string(kLockFileName)}));
  EXPECT_EQ(readText(dir / kJournalFileName), journalBefore);
  EXPECT_EQ(textOf(member(leaseOf(dir), "run_id")), first->runId());
  EXPECT_TRUE(first->recordObservation(dispatchStarted("call-1", "Read")));

  ASSERT_TRUE(first->recordObservation(dispatchFinished("call-1", "Read")));
  ASSERT_TRUE(first->finishRun("end_turn"));
  EXPECT_TRUE(Journal::open(dir.path(), kSession, startWith(nullptr, false)).has_value());
}

TEST(RunJournalTest, RunThatEndedMidToolIsReportedAbandoned) {
  TempDir dir;
  std::string abandonedId;
  {
    auto crashed = Journal::open(dir.path(), kSession, startWith(nullptr, false));
    ASSERT_TRUE(crashed.has_value());
    abandonedId = crashed->runId();
    ASSERT_TRUE(crashed->recordObservation(dispatchStarted("call-1", "Bash")));
    // The process goes away: the journal is closed without an end.
  }
  const std::string before = readText(dir / kJournalFileName);

  RunStartReport refused;
  auto strict = Journal::open(dir.path(), kSession, startWith(&refused, false));
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), Error::UnfinishedRun);
  EXPECT_TRUE(refused.abandoned_present);
  EXPECT_EQ(readText(dir / kJournalFileName), before);

  RunStartReport report;
  auto recovered = Journal::open(dir.path(), kSession, startWith(&report, true));
  ASSERT_TRUE(recovered.has_value()) << errorName(recovered.error());
  ASSERT_TRUE(report.abandoned_present);
  EXPECT_EQ(report.abandoned.open_dispatches, 1u);
  EXPECT_EQ(report.abandoned.open_provider_attempts, 0u);
  EXPECT_EQ(report.abandoned.toolName(), "Bash");
  EXPECT_EQ(std::string(report.abandoned.run_id.data(), 24), abandonedId);
  EXPECT_GT(report.abandoned.started_wall_ns, 0);

  std::vector<CanonicalValue> lines = journalLines(dir);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(kindOf(lines[2]), "run_abandoned");
  EXPECT_EQ(textOf(member(lines[2], "run_id")), abandonedId);
  EXPECT_EQ(textOf(member(bodyOf(lines[2]), "evidence")), "lease_unlocked");
  EXPECT_EQ(textOf(member(bodyOf(lines[2]), "recovered_by_run_id")), recovered->runId());
  EXPECT_EQ(numberOf(member(bodyOf(lines[2]), "open_dispatches")), 1);
  EXPECT_EQ(kindOf(lines[3]), "run_started");
  EXPECT_EQ(textOf(member(lines[3], "run_id")), recovered->runId());
  EXPECT_EQ(recovered->firstSequence(), 3u);
  ASSERT_TRUE(recovered->finishRun("end_turn"));

  // What was written replays cleanly.
  RunStartReport after;
  EXPECT_TRUE(Journal::open(dir.path(), kSession, startWith(&after, false)).has_value());
  EXPECT_FALSE(after.abandoned_present);
}

TEST(RunJournalTest, AbandonedRunNamesOnlyAToolStillRunning) {
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::uint64_t openDispatches;
    std::string toolName;
  };
  const std::string longName(70, 'T');
  const Case cases[] = {
      {"no dispatch", {}, 0, ""},
      {"open dispatch", {dispatchStarted("a", "Edit")}, 1, "Edit"},
      {"later dispatch finished", {dispatchStarted("a", "Edit"), dispatchStarted("b", "Read"),
                                    dispatchFinished("b", "Read")}, 1, ""},
      {"long name", {dispatchStarted("a", longName)}, 1, std::string(64, 'T')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto crashed = Journal::open(dir.path(), kSession, startWith(nullptr, false));
      ASSERT_TRUE(crashed.has_value());
      for (const std::string& body : c.bodies) ASSERT_TRUE(crashed->recordObservation(body));
    }
    RunStartReport report;
    ASSERT_TRUE(Journal::open(dir.path(), kSession, startWith(&report, true)).has_value());
    ASSERT_TRUE(report.abandoned_present);
    EXPECT_EQ(report.abandoned.open_dispatches, c.openDispatches);
    EXPECT_EQ(report.abandoned.toolName(), c.toolName);
  }
}

TEST(RunJournalTest, TornLastLineIsCutOnlyWhenRecovering) {
  TempDir dir;
  {
    auto run = Journal::open(dir.path(), kSession, startWith(nullptr, false));
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(run->finishRun("end_turn"));
  }
  const std::string complete = readText(dir / kJournalFileName);
  const std::string torn = "{\"schema_ver";
  writeText(dir / kJournalFileName, complete + torn);

  auto strict = Journal::open(dir.path(), kSession, startWith(nullptr, false));
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), Error::PartialRecord);
  EXPECT_EQ(readText(dir / kJournalFileName), complete + torn);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{std::string(kJournalFileName)});

  RunStartReport report;
  auto recovered = Journal::open(dir.path(), kSession, startWith(&report, true));
  ASSERT_TRUE(recovered.has_value()) << errorName(recovered.error());
  ASSERT_TRUE(report.discarded_tail_present);
  EXPECT_EQ(report.discarded_tail.bytes, torn.size());
  EXPECT_EQ(report.discarded_tail.sha256, digest::sha256Hex(torn));
  EXPECT_TRUE(readText(dir / kJournalFileName).starts_with(complete));
  std::vector<CanonicalValue> lines = journalLines(dir);
  ASSERT_EQ(lines.size(), 3u);
  const CanonicalValue* tail = member(bodyOf(lines[2]), "discarded_tail");
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(numberOf(member(*tail, "bytes")), static_cast<i128>(torn.size()));
}

TEST(RunJournalTest, OpenFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::size_t directoryBytes;
    Error error;
  };
  // The lock path ("/tool-observations.lock", 23 bytes) and the first claim
  // path (26 more) must fit 1024 bytes; nothing is created before that.
  const Case lengths[] = {
      {"claim does not fit", 975, Error::NameTooLong},
      {"claim does not fit at the limit", 1001, Error::NameTooLong},
      {"lock does not fit", 1002, Error::NoSpaceLeft},
  };
  for (const Case& c : lengths) {
    SCOPED_TRACE(c.name);
    std::string directory = "/tmp/" + std::string(c.directoryBytes - 5, 'd');
    auto opened = Journal::open(directory, kSession, startWith(nullptr, false));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
  }

  // A journal file with a second link is refused, and the lock file this
  // open made is removed again.
  TempDir dir;
  writeText(dir / kJournalFileName, "");
  ASSERT_EQ(::link((dir / kJournalFileName).c_str(), (dir / "second-link").c_str()), 0);
  auto linked = Journal::open(dir.path(), kSession, startWith(nullptr, false));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), Error::NotRegularFile);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"second-link", std::string(kJournalFileName)}));

  // More than 128 prompt sections are refused; 128 pass.
  TempDir prompts;
  std::vector<PromptSection> manifest(129, PromptSection{"host:x", 0, 1, 2, {}});
  auto tooMany = Journal::open(prompts.path(), kSession, startWith(nullptr, false, manifest));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error(), Error::PromptRecordTooLarge);
  manifest.pop_back();
  EXPECT_TRUE(Journal::open(prompts.path(), kSession, startWith(nullptr, false, manifest)).has_value());
}

TEST(RunJournalTest, EventsThatWouldBreakReplayAreRefused) {
  TempDir dir;
  auto run = Journal::open(dir.path(), kSession, startWith(nullptr, false));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->recordObservation("not json").error(), Error::InvalidRecord);
  EXPECT_EQ(run->recordObservation(dispatchFinished("x", "Read")).error(), Error::ResultWithoutIntent);
  ASSERT_TRUE(run->recordObservation(dispatchStarted("x", "Read")));
  EXPECT_EQ(run->recordObservation(dispatchStarted("x", "Read")).error(), Error::DuplicateIntent);
  EXPECT_EQ(run->recordRunFinished("end_turn", false).error(), Error::RunHasPendingEffects);
  EXPECT_EQ(journalLines(dir).size(), 2u);
  EXPECT_FALSE(run->failed());

  ASSERT_TRUE(run->recordObservation(dispatchFinished("x", "Read")));
  ASSERT_TRUE(run->finishRun("end_turn"));
  EXPECT_EQ(run->recordObservation(dispatchStarted("y", "Read")).error(), Error::RunAlreadyFinished);
  EXPECT_EQ(run->recordRunFinished("end_turn", false).error(), Error::RunAlreadyFinished);
}

TEST(RunJournalTest, PendingPublicationRefusesTheNextRun) {
  TempDir dir;
  {
    auto run = Journal::open(dir.path(), kSession, startWith(nullptr, false));
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(run->recordRunFinished("end_turn", true));
    // The publication never completes: the lease is not released.
  }
  EXPECT_EQ(textOf(member(leaseOf(dir), "state")), "publication_pending");
  auto next = Journal::open(dir.path(), kSession, startWith(nullptr, true));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), Error::RunPublicationPending);
  EXPECT_EQ(textOf(member(leaseOf(dir), "state")), "publication_pending");
}

TEST(RunJournalTest, EmptyLockFileIsTakenOverOnlyWhenNobodyHasItOpen) {
  TempDir dir;
  writeText(dir / kLockFileName, "");

  // Another live process holds the empty lock file open.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open((dir / kLockFileName).c_str(), O_RDONLY);
    char byte = fd >= 0 ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  RunStartReport report;
  auto busy = Journal::open(dir.path(), kSession, startWith(&report, false));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), Error::JournalBusy);
  EXPECT_EQ(report.holder.kind, 2);
  (void)::write(release[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  // Nobody has it open any more: it is taken over and carries this run's
  // lease.
  auto taken = Journal::open(dir.path(), kSession, startWith(nullptr, false));
  ASSERT_TRUE(taken.has_value()) << errorName(taken.error());
  EXPECT_EQ(textOf(member(leaseOf(dir), "run_id")), taken->runId());
}

// The journal of one run that started and finished.
std::string finishedRunJournal(const TempDir& dir) {
  {
    auto run = Journal::open(dir.path(), kSession, startWith(nullptr, false));
    EXPECT_TRUE(run.has_value());
    if (!run) return {};
    EXPECT_TRUE(run->finishRun("end_turn"));
  }
  return readText(dir / kJournalFileName);
}

TEST(RunJournalTest, ReplayRefusesLinesOutOfOrderOrOfAnotherSession) {
  TempDir dir;
  const std::string text = finishedRunJournal(dir);
  std::size_t firstEnd = text.find('\n') + 1;
  const std::string first = text.substr(0, firstEnd);
  const std::string second = text.substr(firstEnd);

  EXPECT_EQ(replay(second, kSession).error(), Error::InvalidRecord);  // sequence 1 first
  EXPECT_EQ(replay(first + first, kSession).error(), Error::InvalidRecord);
  EXPECT_EQ(replay(text, "ffffffffffffffffffffffff").error(), Error::InvalidRecord);
  auto clean = replay(first + "\n" + second, kSession);  // empty lines are skipped
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(clean->lineCount, 2u);
  EXPECT_FALSE(clean->abandoned.has_value());
}

// A line is read whole and exactly: bytes after a NUL, and a number that
// does not fit, make it a line that does not parse.
TEST(RunJournalTest, ReplayRefusesALineThatIsNotExactlyItsRecord) {
  TempDir dir;
  const std::string text = finishedRunJournal(dir);
  const std::string first = text.substr(0, text.find('\n'));
  const std::string rest = text.substr(first.size());
  ASSERT_TRUE(replay(text, kSession));
  auto withSequence = [&](std::string_view sequence) {
    std::string line = first;
    const std::size_t at = line.find("\"sequence\":0,");
    EXPECT_NE(at, std::string::npos) << line;
    line.replace(at, 13, "\"sequence\":" + std::string(sequence) + ",");
    return line + rest;
  };
  const std::string hostile[] = {
      first + std::string("\0", 1) + "garbage" + rest,
      first + std::string("\0", 1) + rest,
      first + " x" + rest,
      // 2^128 and 2^128 + 1 would wrap around to the sequences 0 and 1.
      withSequence("340282366920938463463374607431768211456"),
      withSequence("340282366920938463463374607431768211457"),
      withSequence("999999999999999999999999999999999999999"),
      withSequence("1e400"),
  };
  for (const std::string& data : hostile) {
    auto replayed = replay(data, kSession);
    EXPECT_EQ(replayed ? Error::None : replayed.error(), Error::InvalidRecord)
        << ::testing::PrintToString(data);
  }
}

TEST(RunJournalTest, IntegerValuesStayInsideTheSigned128BitRange) {
  struct Case {
    std::string_view json;
    std::optional<i128> expected;
  };
  constexpr i128 kMax = static_cast<i128>((static_cast<u128>(1) << 127) - 1);
  const Case cases[] = {
      {"170141183460469231731687303715884105727", kMax},
      {"-170141183460469231731687303715884105728", -kMax - 1},
      {"170141183460469231731687303715884105728", std::nullopt},
      {"-170141183460469231731687303715884105729", std::nullopt},
      {"340282366920938463463374607431768211456", std::nullopt},   // 2^128
      {"-340282366920938463463374607431768211457", std::nullopt},  // -(2^128 + 1)
      {"999999999999999999999999999999999999999", std::nullopt},
      {"1000000000000000000000000000000000000000", std::nullopt},
      {"-9223372036854775808", static_cast<i128>(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551616", static_cast<i128>(1) << 64},
      {"1e3", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(integerValue(parse(c.json)), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace varnell::journal
