#include "app/logging/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/logging/log_testing.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/test_support.hpp"

namespace engine {
namespace {

using logging_testing::ControlledIo;
using logging_testing::memberNames;
using logging_testing::readLines;
using nlohmann::ordered_json;
using varnell::testing::TempDir;

constexpr SessionId kSession = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

Deadline after(std::chrono::milliseconds wait) { return Clock::now() + wait; }

EngineConfig config(const std::string& dir, FileIo* io = nullptr, ProcessKind kind = ProcessKind::ui) {
  EngineConfig c;
  c.kind = kind;
  c.directory = dir;
  c.session = kSession;
  c.header = logging_testing::testHeader();
  c.io = io;
  return c;
}

void submitMessage(Engine& engine, std::string_view text, Level level = Level::info) {
  engine.submit(level, Event::legacy_harrowby, contract::Fields::legacy(text, false));
}

std::vector<std::string> events(const std::vector<ordered_json>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) names.push_back(line.value("event", "?"));
  return names;
}

void setModified(const std::string& path, std::int64_t unixMs) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = unixMs / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (unixMs % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void makeFile(const std::string& path, std::uint64_t size, std::int64_t modifiedMs) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk used
  ::close(fd);
  setModified(path, modifiedMs);
}

TEST(LogLine, MembersInOrderWithoutWhitespace) {
  Record record;
  record.time = 1'700'000'000'123;
  record.thread = 42;
  record.level = Level::warn;
  record.event = Event::app_window_closed;
  record.fields = contract::Fields::windowClosed(3);
  char buffer[kLineBytes];
  auto line = formatLine(buffer, record, 9, ProcessKind::execution, 7, kSession);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"ts":"2023-11-14T22:13:20.123Z","level":"warn","proc":"execution","pid":7,"tid":42,)"
            R"("session":"00112233445566778899aabbccddeeff","seq":9,"event":"app.window_closed",)"
            R"("fields":{"window_id":3}})"
            "\n");
}

TEST(LogLine, Timestamps) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {-1, "1970-01-01T00:00:00.000Z"},
      {INT64_MIN, "1970-01-01T00:00:00.000Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {951'782'400'007, "2000-02-29T00:00:00.007Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) {
    char out[32];
    EXPECT_EQ(formatTimestamp(ms, out), text) << ms;
  }
}

TEST(LogLine, AFullFieldBufferAlwaysFits) {
  Record record;
  record.time = INT64_MAX;
  record.thread = UINT64_MAX;
  record.event = Event::execution_catalog_release_failed;
  record.fields.length = contract::kFieldBytes;
  record.fields.buffer.fill('x');
  char buffer[kLineBytes];
  EXPECT_TRUE(formatLine(buffer, record, UINT64_MAX, ProcessKind::execution, INT64_MAX, kSession));
}

TEST(LogEngine, HeaderFirstSeqCountsAndDebugLeavesNoTrace) {
  TempDir dir("log-engine-");
  {
    Engine engine;
    ASSERT_TRUE(engine.start(config(dir / "logs")));
    submitMessage(engine, "one");
    submitMessage(engine, "hidden", Level::debug);
    engine.submit(Level::error, Event::app_started, contract::Fields::started());
    engine.flush(after(std::chrono::seconds(20)));
    ASSERT_TRUE(engine.close(after(std::chrono::seconds(20))));
  }
  auto lines = readLines(dir / "logs/ui.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(events(lines), (std::vector<std::string>{"log.header", "legacy.harrowby", "app.started"}));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(memberNames(lines[i]), (std::vector<std::string>{"ts", "level", "proc", "pid", "tid",
                                                               "session", "seq", "event", "fields"}));
    EXPECT_EQ(lines[i]["seq"], i + 1);
    EXPECT_EQ(lines[i]["session"], "00112233445566778899aabbccddeeff");
    EXPECT_EQ(lines[i]["pid"], ::getpid());
  }
  EXPECT_EQ(lines[2]["level"], "error");
  EXPECT_EQ(lines[2]["fields"].dump(), "{}");
  EXPECT_EQ(varnell::testing::readText(dir / "logs/ui.log").find("hidden"), std::string::npos);
  struct stat status{};
  ASSERT_EQ(::stat((dir / "logs").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(LogEngine, AFullQueueDropsAndReportsTheCountWithASeqGap) {
  TempDir dir("log-engine-");
  ControlledIo io;
  io.hold();  // the writer stops at its first write: the header
  Engine engine;
  ASSERT_TRUE(engine.start(config(dir.path(), &io)));
  ASSERT_TRUE(io.waitHeld());
  for (int i = 0; i < 200; ++i) submitMessage(engine, "record " + std::to_string(i));
  io.release();
  engine.flush(after(std::chrono::seconds(20)));
  ASSERT_TRUE(engine.close(after(std::chrono::seconds(20))));

  auto lines = readLines(dir / "ui.log");
  std::vector<std::string> kept;
  std::size_t droppedAt = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i]["event"] == "legacy.harrowby") kept.push_back(lines[i]["fields"]["message"]);
    if (lines[i]["event"] == "log.dropped") droppedAt = i;
  }
  ASSERT_EQ(kept.size(), 128u);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], "record " + std::to_string(i));
  ASSERT_GT(droppedAt, 0u);
  const auto& dropped = lines[droppedAt];
  EXPECT_EQ(dropped["level"], "warn");
  EXPECT_EQ(memberNames(dropped["fields"]),
            (std::vector<std::string>{"count", "first_unix_ms", "last_unix_ms"}));
  EXPECT_EQ(dropped["fields"]["count"], 72);
  EXPECT_LE(dropped["fields"]["first_unix_ms"].get<std::int64_t>(),
            dropped["fields"]["last_unix_ms"].get<std::int64_t>());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::uint64_t step = lines[i]["seq"].get<std::uint64_t>() - lines[i - 1]["seq"].get<std::uint64_t>();
    EXPECT_EQ(step, i == droppedAt ? 73u : 1u) << "line " << i;
  }
}

TEST(LogEngine, AFailingDiskDropsRecordsReleasesFlushAndReportsLater) {
  TempDir dir("log-engine-");
  ControlledIo io;
  io.setFailing(true);
  Engine engine;
  ASSERT_TRUE(engine.start(config(dir.path(), &io)));
  for (int i = 0; i < 5; ++i) submitMessage(engine, "lost");
  const auto before = Clock::now();
  engine.flush(after(std::chrono::seconds(20)));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  io.setFailing(false);
  submitMessage(engine, "kept");
  engine.flush(after(std::chrono::seconds(20)));
  ASSERT_TRUE(engine.close(after(std::chrono::seconds(20))));

  auto lines = readLines(dir / "ui.log");
  ASSERT_EQ(events(lines), (std::vector<std::string>{"log.header", "log.dropped", "legacy.harrowby"}));
  EXPECT_EQ(lines[1]["fields"]["count"], 5);
  EXPECT_EQ(lines[1]["seq"], 7);  // the header, then a gap of five
  EXPECT_EQ(lines[2]["seq"], 8);
}

TEST(LogEngine, CloseWithAStuckWriterReturnsAtTheDeadline) {
  TempDir dir("log-engine-");
  ControlledIo io;
  io.hold();
  Engine engine;
  ASSERT_TRUE(engine.start(config(dir.path(), &io)));
  ASSERT_TRUE(io.waitHeld());
  const auto before = Clock::now();
  EXPECT_FALSE(engine.close(after(std::chrono::milliseconds(50))));
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::seconds(2));
  submitMessage(engine, "after close");  // the queue is closed: dropped silently
  io.release();
  EXPECT_TRUE(engine.close(after(std::chrono::seconds(20))));
  EXPECT_EQ(events(readLines(dir / "ui.log")), std::vector<std::string>{"log.header"});
}

TEST(LogEngine, APartialLastLineIsCutOnReopen) {
  TempDir dir("log-engine-");
  const std::string first = R"({"seq":1})";
  varnell::testing::writeText(dir / "ui.log", first + "\n{\"seq\":2,\"trunc");
  {
    Engine engine;
    ASSERT_TRUE(engine.start(config(dir.path())));
    submitMessage(engine, "next");
    engine.flush(after(std::chrono::seconds(20)));
  }
  auto lines = readLines(dir / "ui.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].dump(), first);
  EXPECT_EQ(events({lines[1], lines[2]}), (std::vector<std::string>{"log.header", "legacy.harrowby"}));

  // No line feed at all in the last 4,096 bytes: all of them go.
  varnell::testing::writeText(dir / "ui.log", first + "\n" + std::string(5000, 'p'));
  {
    Engine engine;
    ASSERT_TRUE(engine.start(config(dir.path())));
    engine.flush(after(std::chrono::seconds(20)));
  }
  const std::string text = varnell::testing::readText(dir / "ui.log");
  EXPECT_TRUE(text.starts_with(first + "\n" + std::string(904, 'p') + "{\"ts\":")) << text.substr(0, 64);
}

TEST(LogEngine, AFullFileRotatesIntoTheFirstArchiveAndTheHeaderPrecedesTheRecord) {
  TempDir dir("log-engine-");
  // Room for the header but not for a 1,000-byte message after it.
  const std::uint64_t start = kRotateBytes - 600;
  varnell::testing::writeText(dir / "ui.log", std::string(start - 1, 'o') + "\n");
  {
    Engine engine;
    ASSERT_TRUE(engine.start(config(dir.path())));
    submitMessage(engine, std::string(1000, 'r'));
    engine.flush(after(std::chrono::seconds(20)));
  }
  std::vector<std::string> archives;
  for (const auto& name : varnell::testing::listDir(dir.path())) {
    if (name != "ui.log") archives.push_back(name);
  }
  ASSERT_EQ(archives.size(), 1u);
  const std::string suffix = "." + std::to_string(::getpid()) + ".0.log";
  EXPECT_TRUE(archives[0].starts_with("ui.") && archives[0].ends_with(suffix)) << archives[0];
  EXPECT_TRUE(isArchiveName(archives[0]));
  auto old = readLines(dir / archives[0]);
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(old.back()["event"], "log.header");
  EXPECT_EQ(old.back()["seq"], 1);
  auto lines = readLines(dir / "ui.log");
  ASSERT_EQ(events(lines), (std::vector<std::string>{"log.header", "legacy.harrowby"}));
  EXPECT_EQ(lines[0]["seq"], 2);
  EXPECT_EQ(lines[1]["seq"], 3);
}

TEST(LogEngine, AFileOfExactlyFiveMebibytesTakesNoMoreLines) {
  TempDir dir("log-engine-");
  varnell::testing::writeText(dir / "ui.log", std::string(kRotateBytes - 1, 'o') + "\n");
  {
    Engine engine;
    ASSERT_TRUE(engine.start(config(dir.path())));
    engine.flush(after(std::chrono::seconds(20)));
  }
  auto names = varnell::testing::listDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  const std::string archive = names[0] == "ui.log" ? names[1] : names[0];
  EXPECT_TRUE(archive.ends_with("." + std::to_string(::getpid()) + ".0.log")) << archive;
  EXPECT_EQ(std::filesystem::file_size(dir / archive), kRotateBytes);
  EXPECT_EQ(events(readLines(dir / "ui.log")), std::vector<std::string>{"log.header"});
}

TEST(LogEngine, AnExecutionProcessArchivesAFileLeftWithItsPid) {
  TempDir dir("log-engine-");
  const std::string name = "execution." + std::to_string(::getpid()) + ".log";
  varnell::testing::writeText(dir / name, "earlier process\n");
  {
    Engine engine;
    ASSERT_TRUE(engine.start(config(dir.path(), nullptr, ProcessKind::execution)));
    engine.flush(after(std::chrono::seconds(20)));
  }
  auto lines = readLines(dir / name);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["proc"], "execution");
  bool archived = false;
  for (const auto& entry : varnell::testing::listDir(dir.path())) {
    if (entry.starts_with("execution.") && entry.ends_with(".0.log")) {
      archived = varnell::testing::readText(dir / entry) == "earlier process\n";
    }
  }
  EXPECT_TRUE(archived);
}

TEST(LogEngine, ADirectoryPathOver4096BytesIsRefused) {
  Engine engine;
  EXPECT_FALSE(engine.start(config("/" + std::string(4096, 'd'))));
}

TEST(LogFiles, ArchiveAndDeadExecutionNames) {
  const std::pair<std::string_view, bool> archives[] = {
      {"ui.1700000000000.42.0.log", true},
      {"execution.1.2.3.log", true},
      {"ui.18446744073709551615.1.1.log", true},
      {"ui.18446744073709551616.1.1.log", false},
      {"renderer.1.2.3.log", false},
      {"ui.-1.2.3.log", false},
      {"ui.1.2.log", false},
      {"ui.1.2.3.4.log", false},
      {"ui..2.3.log", false},
      {"ui.1.2.3.txt", false},
      {"ui.log", false},
  };
  for (const auto& [name, expected] : archives) EXPECT_EQ(isArchiveName(name), expected) << name;

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string self = std::to_string(::getpid());
  EXPECT_TRUE(isDeadExecutionFile("execution." + std::to_string(child) + ".log"));
  EXPECT_FALSE(isDeadExecutionFile("execution." + self + ".log"));
  EXPECT_FALSE(isDeadExecutionFile("execution.1.log"));  // alive, just not ours to probe
  EXPECT_FALSE(isDeadExecutionFile("execution.0.log"));
  EXPECT_FALSE(isDeadExecutionFile("execution.2147483648.log"));
  EXPECT_FALSE(isDeadExecutionFile("execution..log"));
}

TEST(LogFiles, PruningDeletesOldArchivesThenTheOldestOverTheBudget) {
  TempDir dir("log-prune-");
  const std::int64_t now = varnell::clock::wallMillis();
  const std::int64_t old = now - kArchiveMaxAgeMs - 60'000;
  const std::int64_t hour = 3'600'000;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = "execution." + std::to_string(child) + ".log";
  const std::string live = "execution." + std::to_string(::getpid()) + ".log";
  constexpr std::uint64_t kMiB = 1024 * 1024;

  makeFile(dir / "ui.1.2.3.log", 10, old);
  makeFile(dir / dead, 10, old);
  makeFile(dir / live, 10, old);
  makeFile(dir / "notes.txt", 10, old);
  makeFile(dir / "renderer.1.2.3.log", 10, old);
  makeFile(dir / "ui.log", 20 * kMiB, old);
  makeFile(dir / "ui.100.1.0.log", 20 * kMiB, now - 3 * hour);
  makeFile(dir / "execution.200.1.0.log", 20 * kMiB, now - 2 * hour);
  makeFile(dir / "ui.300.1.1.log", 5 * kMiB, now - hour);
  ::mkdir((dir / "ui.5.5.5.log").c_str(), 0700);
  setModified(dir / "ui.5.5.5.log", old);

  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  clean(systemFileIo(), fd, "ui.log");
  ::close(fd);
  std::vector<std::string> expected = {"execution.200.1.0.log", live, "notes.txt", "renderer.1.2.3.log",
                                       "ui.300.1.1.log", "ui.5.5.5.log", "ui.log"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(varnell::testing::listDir(dir.path()), expected);
}

}  // namespace
}  // namespace engine
