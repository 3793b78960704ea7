// Fault capture and previous-exit reports. A process that dies from a panic
// or a fatal signal leaves a fixed-size binary record ("HBFAULT1") in a file
// opened at start-up: who it was, what happened, a frame-pointer stack walk
// and the runs that were executing (run breadcrumbs). Capture allocates
// nothing, takes no lock and uses only positional writes, so it works inside
// a signal handler. The next UI process turns records into text reports: for
// its own previous run (told by a 64-byte run marker, "HBMARK01", at the top
// of the single-instance lock file) and for a lost execution process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fault {

enum class Role : std::uint8_t { ui = 1, execution = 2 };

enum class BuildKind : std::uint8_t { unknown = 0, development = 1, release = 2, automation = 3 };

enum class Kind : std::uint8_t {
  none = 0,
  windows_unhandled_exception = 1,
  windows_vectored_exception = 2,
  posix_signal = 3,
  abort_signal = 4,
  program_panic = 5,
  standard_segfault = 6,
};

std::string_view kindName(Kind kind) noexcept;
std::string_view buildKindName(BuildKind kind) noexcept;

inline constexpr std::string_view kRecordMagic = "HBFAULT1";
inline constexpr std::string_view kMarkerMagic = "HBMARK01";
inline constexpr std::size_t kRecordBytes = 1768;
inline constexpr std::size_t kHeaderBytes = 160;
inline constexpr std::size_t kFaultSectionBytes = 328;
inline constexpr std::size_t kBreadcrumbBytes = 40;
inline constexpr std::size_t kBreadcrumbCount = 32;
inline constexpr std::size_t kMaxFrames = 32;
inline constexpr std::size_t kMarkerBytes = 64;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kReportBytes = 8192;
inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
inline constexpr std::uint16_t kEngineRevision = 30;

inline constexpr std::string_view kFaultsDirectory = "faults";

// "last-fault.bin" / "last-execution-fault.bin" and the ".txt" reports.
std::string_view recordFileName(Role role) noexcept;
std::string_view reportFileName(Role role) noexcept;

struct Identity {
  std::string_view dataRoot;
  std::string_view productVersion;  // at most 32 bytes used
  std::uint16_t engineRevision = kEngineRevision;
  BuildKind buildKind = BuildKind::development;
  std::array<std::uint8_t, 32> manifestDigest{};
  Role role = Role::ui;
};

enum class InstallError : std::uint8_t {
  AlreadyInstalled,
  DataRootTooLong,
  DirectoryUnavailable,
  RecordFileUnavailable,
  RecordFileAsynchronous,
};
std::string_view installErrorName(InstallError error) noexcept;

// Opens the role's record file in "faults" under the data root (created
// 0700 / 0600), fills the record's header and sets the handlers for SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP (on an alternate stack). The
// record file keeps its last fault until one is captured.
std::expected<void, InstallError> install(const Identity& identity);
bool installed() noexcept;
// The process start time written at install.
std::optional<std::int64_t> installedStartTime() noexcept;

struct CaptureEvent {
  std::uint64_t address = 0;
  std::uint64_t instructionAddress = 0;
  std::uint64_t stackPointer = 0;
  std::uint64_t framePointer = 0;
  std::uint64_t detail = 0;  // signal number (low 32 bits), then signal code
  std::int32_t code = -1;
  Kind kind = Kind::none;
};

// Records the process's first fault; later calls only count. Does nothing
// before install. Async-signal-safe.
void capture(const CaptureEvent& event) noexcept;
// A panic: kind 5, the return address as instruction address, no stack walk.
void capturePanic(std::optional<std::uintptr_t> returnAddress) noexcept;

// A run starts executing on this thread: its breadcrumb slot (0 to 31), or
// kNoSlot when all 32 are taken.
std::uint32_t beginRun(std::uint64_t taskId, std::uint64_t runId) noexcept;
// The run ended; ignored unless the slot still holds this run.
void finishRun(std::uint32_t slot, std::uint64_t taskId, std::uint64_t runId) noexcept;

struct Breadcrumb {
  std::uint64_t taskId = 0;
  std::uint64_t runId = 0;
  std::int64_t startMs = 0;
  std::uint64_t thread = 0;
  std::uint8_t state = 0;  // 0 free, 1 running, 2 finished, 3 being written
};

struct FaultSection {
  Kind kind = Kind::none;
  std::uint8_t attempts = 0;
  std::uint8_t frameCount = 0;
  std::uint64_t detail = 0;
  std::optional<std::int32_t> code;
  std::uint64_t thread = 0;
  std::uint64_t address = 0;
  std::uint64_t instructionAddress = 0;
  std::uint64_t stackPointer = 0;
  std::uint64_t framePointer = 0;
  std::int64_t captureMs = 0;
  std::array<std::uint64_t, kMaxFrames> frames{};
};

struct RoleRecord {
  Role role = Role::ui;
  BuildKind buildKind = BuildKind::unknown;
  std::array<std::uint8_t, 3> systemCodes{};
  std::uint8_t imageIdKind = 0;
  std::uint32_t pid = 0;
  std::int64_t startMs = 0;
  std::uint16_t engineRevision = 0;
  std::uint32_t reserved = 0;
  std::array<std::uint8_t, 16> imageUuid{};
  std::uint64_t moduleBase = 0;
  std::uint64_t textAddress = 0;
  std::array<std::uint8_t, 32> manifestDigest{};
  std::string productVersion;  // up to its first 0 byte
  std::optional<FaultSection> fault;
  std::uint64_t breadcrumbCursor = 0;
  std::array<Breadcrumb, kBreadcrumbCount> breadcrumbs{};
};

// The role's record from "faults" under the data root (an absolute path);
// nothing when it is missing, short, foreign or invalid.
std::optional<RoleRecord> readRoleRecord(std::string_view dataRoot, Role role);

// Appends the fault description of a record that has a fault section.
void describeFault(std::string& out, const RoleRecord& record);

// Writes the role's report file (0600, replaced whole); failures are ignored.
void writeReport(std::string_view dataRoot, Role role, std::string_view text);

struct RunMarker {
  std::uint32_t pid = 0;
  std::int64_t startMs = 0;
  Role role = Role::ui;
  BuildKind buildKind = BuildKind::development;
  std::uint8_t exitState = 0;  // 0 running, 1 stopped cleanly
  std::string productVersion;  // at most 32 bytes stored
};

std::optional<RunMarker> readMarker(int lockFd);
bool writeMarker(int lockFd, const RunMarker& marker);
// A normal stop: the exit state byte (offset 26) becomes 1.
bool markCleanExit(int lockFd);

// The UI process's previous-exit report at start-up, given the UI role's
// record as read before install and the open single-instance lock file:
// reads the previous run marker, writes this run's, and when the previous
// run did not stop cleanly (or left a matching fault) writes
// "last-fault.txt" and logs it. Returns the report ("" when none).
std::string reportPreviousExit(std::string_view dataRoot, int lockFd,
                               const std::optional<RoleRecord>& previousRecord,
                               std::string_view productVersion);

// The report on a lost execution process with the given pid and spawn time:
// written as "last-execution-fault.txt" and logged when its record shows a
// fault of that process. Returns the report ("" when none).
std::string reportExecutionFault(std::string_view dataRoot, std::uint32_t pid,
                                 std::int64_t spawnTimeMs);

}  // namespace fault

namespace app {

// The program's panic path: the fault record, the panic text, then the
// default panic. Never returns.
[[noreturn]] void capturePanic(std::string_view message,
                               std::optional<std::uintptr_t> returnAddress) noexcept;

// Sends every panic of the program through capturePanic.
void installPanicHandler() noexcept;

// The breadcrumb pair in the form of the product runtime's adapter table.
std::uint32_t beginRunBreadcrumb(void* context, std::uint64_t taskId, std::uint64_t runId) noexcept;
void finishRunBreadcrumb(void* context, std::uint32_t slot, std::uint64_t taskId,
                         std::uint64_t runId) noexcept;

}  // namespace app
