// The log engine of one process: records queued by any thread without
// blocking into a ring of 128, written as JSON lines by one writer thread
// that owns the files: it opens (and repairs) the process's log file, writes
// a "log.header" at the top of every file, reports lost records as
// "log.dropped", rotates at 5 MiB into archives, prunes old archives, and
// backs off while the disk fails.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/logging/contract.hpp"
#include "engine/base/thread.hpp"

namespace engine {

enum class Level : std::uint8_t { error = 0, warn = 1, info = 2, debug = 3 };

enum class Event : std::uint8_t {
  legacy_harrowby = 0,
  log_header = 1,
  log_dropped = 2,
  bridge_display_language = 3,
  app_started = 4,
  app_exited = 5,
  app_shutdown_received = 6,
  app_instance_handoff = 7,
  app_tray_command = 8,
  app_window_created = 9,
  app_window_closed = 10,
  execution_catalog_release_failed = 11,
};

enum class ProcessKind : std::uint8_t { ui = 0, execution = 1, renderer = 2 };

std::string_view levelName(Level level) noexcept;
std::string_view eventName(Event event) noexcept;
std::string_view processKindName(ProcessKind kind) noexcept;

inline constexpr std::size_t kQueueCapacity = 128;
inline constexpr std::size_t kBatchRecords = 8;
inline constexpr std::size_t kLineBytes = 4096;
inline constexpr std::size_t kMaxDirectoryBytes = 4096;
inline constexpr std::uint64_t kRotateBytes = 5'242'880;
inline constexpr std::int64_t kArchiveMaxAgeMs = 1'209'600'000;
inline constexpr std::uint64_t kDirectoryBudgetBytes = 52'428'800;
inline constexpr std::size_t kMaxCandidateNameBytes = 128;
inline constexpr std::size_t kWriterStackBytes = 262144;
inline constexpr std::chrono::milliseconds kFirstBackoff{100};
inline constexpr std::chrono::milliseconds kMaxBackoff{10'000};

using SessionId = std::array<std::uint8_t, 16>;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// One queued record; tag 0 marks a wake-up element that carries nothing.
struct Record {
  std::int64_t time = 0;     // wall-clock Unix milliseconds at submit
  std::uint64_t thread = 0;  // the submitting thread's system id
  contract::Fields fields;
  Level level = Level::info;
  Event event = Event::legacy_harrowby;
  std::uint8_t tag = 0;

  // Copies the record, of the field buffer only the bytes in use.
  void assign(const Record& other) noexcept;
};

// "1970-01-01T00:00:00.000Z" for the given Unix milliseconds (negative times
// give the epoch); writes 24 bytes or more for years past 9999.
std::string_view formatTimestamp(std::int64_t unixMs, std::span<char, 32> out) noexcept;

// The record's line with its line feed; nothing when it exceeds 4,096 bytes.
std::optional<std::string_view> formatLine(std::span<char, kLineBytes> out, const Record& record,
                                           std::uint64_t seq, ProcessKind kind, std::int64_t pid,
                                           const SessionId& session) noexcept;

// What the writer needs of files and directories, so that tests can make
// them fail or block. Results are 0 or an errno value unless said otherwise.
class FileIo {
 public:
  struct EntryStatus {
    bool regular = false;
    std::uint64_t size = 0;
    std::int64_t modifiedMs = 0;
  };
  using EntryFn = std::function<bool(std::string_view name, const EntryStatus& status)>;

  virtual ~FileIo() = default;
  // The directory and its missing parents, mode 0700.
  virtual int makeDirectory(const std::string& path);
  // A descriptor, or minus the errno.
  virtual int openDirectory(const std::string& path);
  // Creates or opens for reading and writing (0666, never truncated); with
  // `exclusive` an existing name fails with EEXIST. A descriptor, or minus
  // the errno.
  virtual int openFile(int directory, const char* name, bool exclusive);
  // The entry's status without following a symbolic link.
  virtual std::optional<EntryStatus> statAt(int directory, const char* name);
  virtual std::optional<std::uint64_t> fileSize(int fd);
  // Bytes read or written, or -1.
  virtual std::int64_t readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset);
  virtual std::int64_t writeAt(int fd, const char* bytes, std::size_t size, std::uint64_t offset);
  virtual int truncate(int fd, std::uint64_t size);
  // Renames inside the directory; EEXIST when `to` exists (never replaced).
  virtual int renameNoReplace(int directory, const char* from, const char* to);
  virtual int remove(int directory, const char* name);
  // Calls `each` for every entry whose status can be read, until it answers
  // false; false when the directory cannot be read.
  virtual bool list(int directory, const EntryFn& each);
  virtual void close(int fd);
};

// The system's files.
FileIo& systemFileIo() noexcept;

// Archive names ("ui.<ms>.<pid>.<n>.log", also "execution.") and the files
// of execution processes that are gone, which pruning may delete.
bool isArchiveName(std::string_view name) noexcept;
bool isDeadExecutionFile(std::string_view name) noexcept;

// Prunes the log directory: candidates older than 14 days go at once, then
// the oldest while the directory holds more than 50 MiB. `current` (this
// process's file) only counts.
void clean(FileIo& io, int directory, std::string_view current);

class Engine;

// The writer's view of the files; only the writer thread touches it.
class Files {
 public:
  explicit Files(Engine& engine) noexcept : engine_(engine) {}
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  bool open();
  bool write(const Record& record, std::uint64_t skip);
  bool writeMeta();
  bool archiveCurrent();
  void closeFile() noexcept;
  void closeAll() noexcept;

  std::uint64_t size() const noexcept { return size_; }
  bool wrote() const noexcept { return wrote_; }

 private:
  Engine& engine_;
  std::uint64_t size_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t archiveCounter_ = 0;
  int directory_ = -1;
  bool directoryOpen_ = false;
  int file_ = -1;
  bool fileOpen_ = false;
  bool wrote_ = false;
  bool created_ = false;
};

struct EngineConfig {
  ProcessKind kind = ProcessKind::ui;
  std::string directory;
  SessionId session{};
  contract::Fields header;
  FileIo* io = nullptr;  // the system's files when null
};

class Engine {
 public:
  Engine() = default;
  // Closes the queue and waits for the writer without a deadline.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Fills the engine and starts the writer thread; false (nothing started)
  // when the directory is longer than 4,096 bytes or the thread cannot start.
  bool start(EngineConfig config);

  // Queues one record without blocking; debug records are discarded, a full
  // queue drops and counts, a closed queue drops silently.
  void submit(Level level, Event event, const contract::Fields& fields) noexcept;

  // Waits until the writer has taken every record accepted so far, or the
  // deadline passes.
  void flush(Deadline deadline);

  // Closes the queue and waits for the writer until the deadline; true once
  // the writer has exited and been joined. May be called again to keep
  // waiting.
  bool close(Deadline deadline);

  // The queue's closed flag as submit sees it.
  bool queueClosed() const;

 private:
  friend class Files;

  enum class Put : std::uint8_t { queued, full, closed };
  struct Taken {
    std::size_t count = 0;
    bool closed = false;  // closed and empty
  };

  Put put(const Record& record);
  Taken take(std::span<Record> out, std::size_t minimum, bool wait);
  void runWriter();
  void writerExited();

  // Fixed for the life of the engine once started.
  FileIo* io_ = nullptr;
  std::string directory_;
  std::string fileName_;
  contract::Fields header_;
  ProcessKind kind_ = ProcessKind::ui;
  SessionId session_{};
  std::int64_t pid_ = 0;

  // The queue, with its own lock (taken after the engine lock).
  mutable std::mutex queueLock_;
  std::condition_variable queueReady_;
  std::array<Record, kQueueCapacity> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool queueClosed_ = false;
  bool takerWaiting_ = false;

  // Guarded by the engine lock.
  std::mutex lock_;
  std::condition_variable backoffWake_;
  std::condition_variable flushWake_;
  std::condition_variable stateWake_;
  std::uint64_t accepted_ = 0;
  std::uint64_t dropped_ = 0;
  std::int64_t firstDropped_ = INT64_MAX;
  std::int64_t lastDropped_ = INT64_MIN;
  std::uint64_t flushTarget_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint32_t backoffWord_ = 0;  // 0 idle, 1 writer waiting, 2 wake or closing
  std::uint32_t flushWord_ = 0;    // advances whenever consumed does
  std::uint64_t lowestFlushWaiter_ = UINT64_MAX;  // the lowest target a flush waits for
  std::uint32_t writerState_ = 0;  // 0 running, 1 someone waiting for exit, 2 exited
  bool closing_ = false;

  // The writer's own scratch.
  std::array<Record, kBatchRecords> batch_;
  varnell::thread::Thread writer_;
};

}  // namespace engine
