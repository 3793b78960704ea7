#include "app/logging/fault.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <thread>

#include "app/logging/child_testing.hpp"
#include "app/logging/log_testing.hpp"
#include "app/logging/logging.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/test_support.hpp"
#include "engine/base/thread.hpp"
#include "runtime/root.hpp"

namespace fault {
namespace {

using logging_testing::ChildProcess;
using logging_testing::describeStatus;
using varnell::testing::TempDir;

constexpr std::string_view kPanicMessage = "broken invariant: the queue lost a record";

Identity identity(const std::string& dir, Role role) {
  Identity id;
  id.dataRoot = dir;
  id.productVersion = contract::kProductVersion;
  id.role = role;
  id.manifestDigest.fill(0xab);
  return id;
}

void installOrExit(const std::string& dir, Role role) {
  if (!install(identity(dir, role))) std::_Exit(3);
}

[[gnu::noinline]] void faultNow() {
  volatile std::uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

[[noreturn]] void waitForever() {
  for (;;) ::pause();
}

// ------------------------------------------------------------ children

// Two runs wait on threads of their own; a third faults on its thread.
void segvWithRuns(const std::string& dir) {
  installOrExit(dir, Role::execution);
  std::atomic<int> begun{0};
  for (std::uint64_t task = 1; task <= 2; ++task) {
    auto started = varnell::thread::startDetached(1 << 20, [task, &begun] {
      (void)beginRun(task, task * 10);
      ++begun;
      waitForever();
    });
    if (!started) std::_Exit(4);
  }
  while (begun.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto faulting = varnell::thread::start(1 << 20, [] {
    (void)beginRun(3, 30);
    faultNow();
  });
  if (!faulting) std::_Exit(5);
  faulting->join();
}

void abortNow(const std::string& dir) {
  installOrExit(dir, Role::execution);
  std::abort();
}

[[gnu::noinline]] void panicNow() { varnell::panic(kPanicMessage); }

void panicWithTracing(const std::string& dir) {
  static std::unique_ptr<root::Tracing> tracing = root::setupTracing(dir + "/trace", std::nullopt, std::nullopt);
  if (!tracing) std::_Exit(4);
  installOrExit(dir, Role::execution);
  app::installPanicHandler();
  panicNow();
}

void installTwice(const std::string& dir) {
  installOrExit(dir, Role::ui);
  auto again = install(identity(dir, Role::ui));
  std::_Exit(!again && again.error() == InstallError::AlreadyInstalled ? 0 : 6);
}

// A UI process's start-up as the shell runs it: log, read the old record,
// install capture, take the lock file and report the previous exit.
int uiStartUp(const std::string& dir) {
  logging::Options options;
  options.directory = dir + "/logs";
  options.session = logging::freshSessionId().value();
  logging::install(engine::ProcessKind::ui, options);
  std::optional<RoleRecord> previous = readRoleRecord(dir, Role::ui);
  if (auto installed = install(identity(dir, Role::ui)); !installed) {
    logging::message(engine::Level::warn,
                     "fault capture unavailable: " + std::string(installErrorName(installed.error())));
  }
  const int lock = ::open((dir + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) std::_Exit(7);
  (void)reportPreviousExit(dir, lock, previous, contract::kProductVersion);
  logging::flush(logging::deadline(20000));
  return lock;
}

void uiWaits(const std::string& dir) {
  (void)uiStartUp(dir);
  logging_testing::signalReady();
  waitForever();
}

void uiCrashes(const std::string& dir) {
  (void)uiStartUp(dir);
  faultNow();
}

void uiStops(const std::string& dir) {
  const int lock = uiStartUp(dir);
  logging::log(engine::Level::info, engine::Event::app_shutdown_received,
               contract::Fields::shutdownReceived(app::ExitReason::user_quit));
  logging::log(engine::Level::info, engine::Event::app_exited,
               contract::Fields::exited(app::exitReasonName(app::ExitReason::user_quit)));
  logging::flush(logging::deadline(20000));
  if (!markCleanExit(lock)) std::_Exit(8);
  logging::close(logging::deadline(20000));
}

const bool registered = logging_testing::registerScenario("segv-runs", &segvWithRuns) &&
                        logging_testing::registerScenario("abort", &abortNow) &&
                        logging_testing::registerScenario("panic", &panicWithTracing) &&
                        logging_testing::registerScenario("install-twice", &installTwice) &&
                        logging_testing::registerScenario("ui-waits", &uiWaits) &&
                        logging_testing::registerScenario("ui-crashes", &uiCrashes) &&
                        logging_testing::registerScenario("ui-stops", &uiStops);

int runToEnd(std::string_view scenario, const std::string& dir, pid_t* pid = nullptr) {
  ChildProcess child(scenario, dir);
  if (pid != nullptr) *pid = child.pid();
  return child.wait();
}

bool killedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// The log's free-text warnings.
std::vector<std::string> warnings(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& line : logging_testing::readLines(dir + "/logs/ui.log")) {
    if (line.value("event", "") == "legacy.harrowby" && line.value("level", "") == "warn") {
      found.push_back(line["fields"]["message"]);
    }
  }
  return found;
}

// ------------------------------------------------------------ tests

TEST(FaultCapture, ASegfaultRecordsTheSignalFramesAndTheRunsInFlight) {
  TempDir dir("fault-");
  const std::int64_t spawned = varnell::clock::wallMillis();
  pid_t pid = 0;
  const int status = runToEnd("segv-runs", dir.path(), &pid);
  ASSERT_TRUE(killedBy(status, SIGSEGV)) << describeStatus(status);

  auto record = readRoleRecord(dir.path(), Role::execution);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->role, Role::execution);
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(record->buildKind, BuildKind::development);
  EXPECT_EQ(record->systemCodes, (std::array<std::uint8_t, 3>{2, 2, 1}));
  EXPECT_EQ(record->engineRevision, 30);
  EXPECT_EQ(record->productVersion, "0.3.2");
  EXPECT_EQ(record->manifestDigest[31], 0xab);
  EXPECT_EQ(record->imageIdKind, 2);
  EXPECT_NE(record->moduleBase, 0u);
  ASSERT_TRUE(record->fault);
  const FaultSection& fault = *record->fault;
  EXPECT_EQ(fault.kind, Kind::posix_signal);
  EXPECT_EQ(fault.detail & 0xFFFFFFFFu, 11u);
  EXPECT_EQ(fault.address, 16u);
  EXPECT_NE(fault.instructionAddress, 0u);
  EXPECT_GE(fault.frameCount, 1);
  EXPECT_EQ(fault.attempts, 1);
  EXPECT_FALSE(fault.code);

  const std::string text = reportExecutionFault(dir.path(), static_cast<std::uint32_t>(pid), spawned);
  EXPECT_EQ(varnell::testing::readText(dir / "faults/last-execution-fault.txt"), text);
  auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 9u) << text;
  EXPECT_EQ(lines[0], "The execution process ended with a fault.");
  EXPECT_EQ(lines[1], "  build: 0.3.2 development (pid " + std::to_string(pid) +
                          ", started at unix ms " + std::to_string(record->startMs) + ")");
  EXPECT_TRUE(lines[2].starts_with("  fault: posix_signal code 0xb at unix ms ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("  thread: " + std::to_string(fault.thread) + "  address: 0x10  ip: 0x"))
      << lines[3];
  EXPECT_TRUE(lines[4].starts_with("  frames: 0x")) << lines[4];
  EXPECT_EQ(lines[5], "  3 interrupted Run(s):");
  int marked = 0;
  for (int i = 6; i < 9; ++i) {
    EXPECT_TRUE(lines[i].starts_with("    Task ")) << lines[i];
    if (lines[i].ends_with(" (the faulting thread)")) {
      ++marked;
      EXPECT_TRUE(lines[i].starts_with("    Task 3 Run 30 started at unix ms ")) << lines[i];
    }
  }
  EXPECT_EQ(marked, 1);

  // Not this process, or a record older than the process: no report.
  EXPECT_EQ(reportExecutionFault(dir.path(), static_cast<std::uint32_t>(pid) + 1, spawned), "");
  EXPECT_EQ(reportExecutionFault(dir.path(), static_cast<std::uint32_t>(pid), record->startMs + 1), "");
}

TEST(FaultCapture, AnAbortIsKindFour) {
  TempDir dir("fault-");
  const int status = runToEnd("abort", dir.path());
  ASSERT_TRUE(killedBy(status, SIGABRT)) << describeStatus(status);
  auto record = readRoleRecord(dir.path(), Role::execution);
  ASSERT_TRUE(record && record->fault);
  EXPECT_EQ(record->fault->kind, Kind::abort_signal);
  EXPECT_EQ(record->fault->detail & 0xFFFFFFFFu, 6u);
  EXPECT_EQ(record->fault->address, 0u);  // sent, not a memory fault
}

TEST(FaultCapture, APanicRecordsKindFiveThenThePanicTextThenAborts) {
  TempDir dir("fault-");
  const int status = runToEnd("panic", dir.path());
  ASSERT_TRUE(killedBy(status, SIGABRT)) << describeStatus(status);
  auto record = readRoleRecord(dir.path(), Role::execution);
  ASSERT_TRUE(record && record->fault);
  EXPECT_EQ(record->fault->kind, Kind::program_panic);  // the abort after it is not recorded
  EXPECT_EQ(record->fault->frameCount, 0);
  EXPECT_EQ(record->fault->address, 0u);
  EXPECT_EQ(record->fault->detail, 0u);
  EXPECT_NE(record->fault->instructionAddress, 0u);

  const std::string panicText = varnell::testing::readText(dir / "trace/last-panic.txt");
  auto lines = splitLines(panicText);
  ASSERT_EQ(lines.size(), 2u) << panicText;
  EXPECT_EQ(lines[0], "panic: " + std::string(kPanicMessage));
  ASSERT_TRUE(lines[1].starts_with("return_address: 0x"));
  std::uint64_t address = 0;
  const std::string hex = lines[1].substr(18);
  std::from_chars(hex.data(), hex.data() + hex.size(), address, 16);
  EXPECT_EQ(address, record->fault->instructionAddress);

  auto trace = logging_testing::readLines(dir / "trace/tavrix.jsonl");
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].dump(), R"({"timestamp_ns":0,"level":"fatal","kind":"event","name":"panic","message":")" +
                                 std::string(kPanicMessage) + R"(","fields":{"return_address":)" +
                                 std::to_string(address) + "}}");
  const std::string output = varnell::testing::readText(dir / "child-panic.out");
  EXPECT_NE(output.find("varnell panic: " + std::string(kPanicMessage)), std::string::npos) << output;
}

TEST(FaultCapture, InstallFailures) {
  TempDir dir("fault-");
  EXPECT_EQ(install(identity("/" + std::string(4090, 'r'), Role::ui)).error(), InstallError::DataRootTooLong);
  varnell::testing::writeText(dir / "file", "not a folder");
  EXPECT_EQ(install(identity(dir / "file", Role::ui)).error(), InstallError::DirectoryUnavailable);
  EXPECT_FALSE(installed());
  const int status = runToEnd("install-twice", dir.path());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
  EXPECT_EQ(installErrorName(InstallError::RecordFileAsynchronous), "RecordFileAsynchronous");
}

TEST(PreviousExit, AKilledUiProcessIsReportedWithoutAFaultRecord) {
  TempDir dir("fault-");
  pid_t killed = 0;
  {
    ChildProcess first("ui-waits", dir.path());
    ASSERT_TRUE(first.waitReady());
    killed = first.pid();
    first.kill(SIGKILL);
    ASSERT_TRUE(killedBy(first.wait(), SIGKILL));
  }
  EXPECT_TRUE(warnings(dir.path()).empty());  // a first start has no previous marker
  const int status = runToEnd("ui-stops", dir.path());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);

  const std::string text = varnell::testing::readText(dir / "faults/last-fault.txt");
  auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "The previous run did not exit cleanly.");
  EXPECT_TRUE(lines[1].starts_with("  build: 0.3.2 development (pid " + std::to_string(killed) +
                                   ", started at unix ms "))
      << lines[1];
  EXPECT_EQ(lines[2],
            "  no fault record for this exit: the process died without dispatching a fault, so the "
            "Runs it interrupted are unknown.");
  EXPECT_EQ(warnings(dir.path()),
            std::vector<std::string>{"previous unclean exit fault=false report_bytes=" +
                                     std::to_string(text.size())});
}

TEST(PreviousExit, ACrashIsReportedAndACleanStopAfterItIsNot) {
  TempDir dir("fault-");
  pid_t crashed = 0;
  ASSERT_TRUE(killedBy(runToEnd("ui-crashes", dir.path(), &crashed), SIGSEGV));
  ASSERT_TRUE(WIFEXITED(runToEnd("ui-stops", dir.path())));
  const std::string text = varnell::testing::readText(dir / "faults/last-fault.txt");
  auto lines = splitLines(text);
  ASSERT_GE(lines.size(), 6u) << text;
  EXPECT_TRUE(lines[1].starts_with("  build: 0.3.2 development (pid " + std::to_string(crashed)));
  EXPECT_TRUE(lines[2].starts_with("  fault: posix_signal code 0xb at unix ms ")) << lines[2];
  EXPECT_EQ(lines.back(), "  no Task was executing a Run.");
  EXPECT_EQ(warnings(dir.path()),
            std::vector<std::string>{"previous unclean exit fault=true report_bytes=" +
                                     std::to_string(text.size())});

  // The record of the crash is still there, but the last run stopped cleanly.
  ASSERT_TRUE(WIFEXITED(runToEnd("ui-stops", dir.path())));
  EXPECT_EQ(varnell::testing::readText(dir / "faults/last-fault.txt"), text);
  EXPECT_EQ(warnings(dir.path()).size(), 1u);
}

// ------------------------------------------------------------ in process

TEST(Breadcrumbs, ThirtyTwoSlotsThenNoneAndStaleFinishesAreIgnored) {
  std::vector<std::uint32_t> slots;
  for (std::uint64_t run = 0; run < kBreadcrumbCount; ++run) {
    const std::uint32_t slot = beginRun(100, run);
    ASSERT_LT(slot, kBreadcrumbCount);
    slots.push_back(slot);
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end());
  EXPECT_EQ(beginRun(100, 32), kNoSlot);
  finishRun(kNoSlot, 100, 32);             // ignored
  finishRun(slots[0], 999, 999);           // not this run: ignored
  EXPECT_EQ(beginRun(100, 33), kNoSlot);
  for (std::uint64_t run = 0; run < kBreadcrumbCount; ++run) {
    for (std::uint32_t slot : slots) finishRun(slot, 100, run);
  }
  const std::uint32_t reused = beginRun(7, 8);
  EXPECT_LT(reused, kBreadcrumbCount);
  finishRun(reused, 7, 8);
}

// A record laid out byte by byte, independently of the writer.
std::vector<unsigned char> craftedRecord(std::uint8_t kind, std::uint8_t frames) {
  std::vector<unsigned char> r(kRecordBytes, 0);
  auto put = [&](std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) r[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  std::memcpy(r.data(), "HBFAULT1", 8);
  put(8, 1, 2);
  put(10, 160, 2);
  put(12, 328, 2);
  put(14, 40, 2);
  put(16, 32, 2);
  r[18] = 1;
  r[19] = 9;  // unknown build kind
  r[20] = 7;
  r[21] = 3;
  r[22] = 2;
  r[23] = 5;
  put(24, 1768, 4);
  put(28, 4242, 4);
  put(32, 1'700'000'000'000, 8);
  put(64, 0x400000, 8);
  std::memcpy(r.data() + 112, "0.3.2", 5);
  r[160] = kind;
  r[161] = 1;
  r[162] = frames;
  put(164, 0x0000000100000007ull, 8);  // SIGBUS, code 1
  put(172, 0xFFFFFFFF, 4);
  put(176, 77, 8);
  put(184, 0xdead, 8);
  put(192, 0xbeef, 8);
  put(216, 1'700'000'000'500, 8);
  put(232, 0x1111, 8);
  put(240, 0x2222, 8);
  const std::size_t crumb = 488 + 40 * 5;
  put(crumb, 9, 8);
  put(crumb + 8, 90, 8);
  put(crumb + 16, 1'700'000'000'100, 8);
  put(crumb + 24, 78, 8);
  r[crumb + 32] = 1;
  r[488 + 40 * 6 + 32] = 2;  // finished: not listed
  return r;
}

void writeRecordFile(const std::string& dir, const std::vector<unsigned char>& bytes) {
  ::mkdir((dir + "/faults").c_str(), 0700);
  varnell::testing::writeText(dir + "/faults/last-fault.bin",
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(FaultRecord, ReadingNormalisesAndDescribes) {
  TempDir dir("fault-");
  writeRecordFile(dir.path(), craftedRecord(3, 2));
  auto record = readRoleRecord(dir.path(), Role::ui);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->buildKind, BuildKind::unknown);
  EXPECT_EQ(record->systemCodes, (std::array<std::uint8_t, 3>{0, 0, 2}));
  EXPECT_EQ(record->imageIdKind, 0);
  ASSERT_TRUE(record->fault);
  EXPECT_FALSE(record->fault->code);
  std::string text;
  describeFault(text, *record);
  EXPECT_EQ(text,
            "  fault: posix_signal code 0x7 at unix ms 1700000000500\n"
            "  thread: 77  address: 0xdead  ip: 0xbeef  module base: 0x400000\n"
            "  frames: 0x1111 0x2222\n"
            "  1 interrupted Run(s):\n"
            "    Task 9 Run 90 started at unix ms 1700000000100 on thread 78\n");
  EXPECT_FALSE(readRoleRecord(dir.path(), Role::execution));
  EXPECT_FALSE(readRoleRecord("relative", Role::ui));
}

TEST(FaultRecord, InvalidRecordsReadAsAbsent) {
  struct Case {
    std::string what;
    std::vector<unsigned char> bytes;
  };
  auto with = [](std::size_t at, unsigned char value) {
    auto bytes = craftedRecord(3, 2);
    bytes[at] = value;
    return bytes;
  };
  auto shorter = craftedRecord(3, 2);
  shorter.pop_back();
  const Case cases[] = {
      {"kind 7", craftedRecord(7, 0)},
      {"33 frames", craftedRecord(3, 33)},
      {"short", shorter},
      {"magic", with(0, 'X')},
      {"version", with(8, 2)},
      {"header size", with(10, 161)},
      {"role 3", with(18, 3)},
      {"record size", with(24, 0)},
  };
  for (const Case& c : cases) {
    TempDir dir("fault-");
    writeRecordFile(dir.path(), c.bytes);
    EXPECT_FALSE(readRoleRecord(dir.path(), Role::ui)) << c.what;
  }
  TempDir dir("fault-");
  writeRecordFile(dir.path(), craftedRecord(0, 99));  // no fault section: frames not looked at
  auto record = readRoleRecord(dir.path(), Role::ui);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->fault);
}

TEST(RunMarker, RoundTripNormalisationAndCleanExit) {
  TempDir dir("fault-");
  const int fd = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readMarker(fd));  // empty file
  RunMarker marker;
  marker.pid = 31337;
  marker.startMs = -4;
  marker.productVersion = std::string(40, 'v');
  ASSERT_TRUE(writeMarker(fd, marker));
  auto read = readMarker(fd);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pid, 31337u);
  EXPECT_EQ(read->startMs, -4);
  EXPECT_EQ(read->exitState, 0);
  EXPECT_EQ(read->productVersion, std::string(32, 'v'));
  ASSERT_TRUE(markCleanExit(fd));
  EXPECT_EQ(readMarker(fd)->exitState, 1);
  const unsigned char odd[] = {9, 7};  // build kind 9, exit state 7
  ASSERT_EQ(::pwrite(fd, odd, 2, 25), 2);
  EXPECT_EQ(readMarker(fd)->buildKind, BuildKind::unknown);
  EXPECT_EQ(readMarker(fd)->exitState, 0);
  const unsigned char role = 3;
  ASSERT_EQ(::pwrite(fd, &role, 1, 24), 1);
  EXPECT_FALSE(readMarker(fd));
  ::close(fd);
}

}  // namespace
}  // namespace fault
