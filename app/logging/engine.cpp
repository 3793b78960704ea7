#include "app/logging/engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "engine/base/clock.hpp"
#include "engine/base/fixed_writer.hpp"

namespace engine {
namespace {

using varnell::text::FixedWriter;

void twoDigits(FixedWriter& writer, unsigned value) noexcept {
  const char digits[2] = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
  writer.write(std::string_view(digits, 2));
}

// A record of this moment on this thread, with the used bytes of `fields`.
void stamp(Record& record, Level level, Event event, const contract::Fields& fields) noexcept {
  record.time = varnell::clock::wallMillis();
  record.thread = varnell::thread::currentId();
  record.level = level;
  record.event = event;
  record.tag = 1;
  record.fields.length = fields.length;
  std::memcpy(record.fields.buffer.data(), fields.buffer.data(), fields.length);
}

bool parseUnsigned(std::string_view digits, std::uint64_t& value) noexcept {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

std::string_view levelName(Level level) noexcept {
  static constexpr std::string_view kNames[] = {"error", "warn", "info", "debug"};
  return kNames[static_cast<std::size_t>(level) & 3];
}

std::string_view eventName(Event event) noexcept {
  static constexpr std::string_view kNames[] = {
      "legacy.harrowby",     "log.header",         "log.dropped",
      "bridge.display_language", "app.started",    "app.exited",
      "app.shutdown_received", "app.instance_handoff", "app.tray_command",
      "app.window_created",  "app.window_closed",  "execution.catalog_release_failed"};
  const auto index = static_cast<std::size_t>(event);
  return index < std::size(kNames) ? kNames[index] : kNames[0];
}

std::string_view processKindName(ProcessKind kind) noexcept {
  switch (kind) {
    case ProcessKind::execution:
      return "execution";
    case ProcessKind::renderer:
      return "renderer";
    case ProcessKind::ui:
      break;
  }
  return "ui";
}

void Record::assign(const Record& other) noexcept {
  time = other.time;
  thread = other.thread;
  fields.length = other.fields.length;
  std::memcpy(fields.buffer.data(), other.fields.buffer.data(), other.fields.length);
  level = other.level;
  event = other.event;
  tag = other.tag;
}

std::string_view formatTimestamp(std::int64_t unixMs, std::span<char, 32> out) noexcept {
  if (unixMs < 0) unixMs = 0;
  const std::int64_t seconds = unixMs / 1000;
  const auto millis = static_cast<unsigned>(unixMs % 1000);
  const auto secondOfDay = static_cast<unsigned>(seconds % 86400);
  const varnell::clock::CivilDate date = varnell::clock::civilFromEpoch(seconds, 0);
  FixedWriter writer(out);
  char year[12];
  auto end = std::to_chars(year, year + sizeof year, date.year).ptr;
  for (auto digits = end - year; digits < 4; ++digits) writer.byte('0');
  writer.write(std::string_view(year, static_cast<std::size_t>(end - year)));
  writer.byte('-');
  twoDigits(writer, date.month);
  writer.byte('-');
  twoDigits(writer, date.day);
  writer.byte('T');
  twoDigits(writer, secondOfDay / 3600);
  writer.byte(':');
  twoDigits(writer, secondOfDay / 60 % 60);
  writer.byte(':');
  twoDigits(writer, secondOfDay % 60);
  writer.byte('.');
  writer.byte(static_cast<char>('0' + millis / 100));
  twoDigits(writer, millis % 100);
  writer.byte('Z');
  return writer.text();
}

std::optional<std::string_view> formatLine(std::span<char, kLineBytes> out, const Record& record,
                                           std::uint64_t seq, ProcessKind kind, std::int64_t pid,
                                           const SessionId& session) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  char timestamp[32];
  FixedWriter writer(out);
  writer.write("{\"ts\":\"");
  writer.write(formatTimestamp(record.time, timestamp));
  writer.write("\",\"level\":\"");
  writer.write(levelName(record.level));
  writer.write("\",\"proc\":\"");
  writer.write(processKindName(kind));
  writer.write("\",\"pid\":");
  writer.signedDecimal(pid);
  writer.write(",\"tid\":");
  writer.unsignedDecimal(record.thread);
  writer.write(",\"session\":\"");
  for (std::uint8_t byte : session) {
    const char pair[2] = {kHex[byte >> 4], kHex[byte & 0xF]};
    writer.write(std::string_view(pair, 2));
  }
  writer.write("\",\"seq\":");
  writer.unsignedDecimal(seq);
  writer.write(",\"event\":\"");
  writer.write(eventName(record.event));
  writer.write("\",\"fields\":");
  writer.write(record.fields.text());
  writer.write("}\n");
  if (writer.overflowed()) return std::nullopt;
  return writer.text();
}

// ------------------------------------------------------------------ files

int FileIo::makeDirectory(const std::string& path) {
  if (path.empty()) return ENOENT;
  std::string prefix;
  prefix.reserve(path.size());
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (i == 0) continue;
    prefix.assign(path, 0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      if (i == path.size()) return errno;
    }
  }
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return errno;
  return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

int FileIo::openDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int FileIo::openFile(int directory, const char* name, bool exclusive) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  const int fd = ::openat(directory, name, flags, 0666);
  return fd >= 0 ? fd : -errno;
}

std::optional<FileIo::EntryStatus> FileIo::statAt(int directory, const char* name) {
  struct stat status{};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  EntryStatus entry;
  entry.regular = S_ISREG(status.st_mode);
  entry.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  entry.modifiedMs = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 +
                     status.st_mtim.tv_nsec / 1'000'000;
  return entry;
}

std::optional<std::uint64_t> FileIo::fileSize(int fd) {
  struct stat status{};
  if (::fstat(fd, &status) != 0 || status.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::int64_t FileIo::readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t FileIo::writeAt(int fd, const char* bytes, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int FileIo::truncate(int fd, std::uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int FileIo::renameNoReplace(int directory, const char* from, const char* to) {
  if (::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a new link never replaces either.
  if (::linkat(directory, from, directory, to, 0) != 0) return errno;
  return ::unlinkat(directory, from, 0) == 0 ? 0 : errno;
}

int FileIo::remove(int directory, const char* name) {
  return ::unlinkat(directory, name, 0) == 0 ? 0 : errno;
}

bool FileIo::list(int directory, const EntryFn& each) {
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    auto status = statAt(directory, entry->d_name);
    if (!status) continue;
    if (!each(entry->d_name, *status)) break;
  }
  ::closedir(dir);
  return true;
}

void FileIo::close(int fd) { ::close(fd); }

FileIo& systemFileIo() noexcept {
  static FileIo io;
  return io;
}

bool isArchiveName(std::string_view name) noexcept {
  std::string_view parts[5];
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (count == 5) return false;
    parts[count++] = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 5 || (parts[0] != "ui" && parts[0] != "execution") || parts[4] != "log") return false;
  std::uint64_t value = 0;
  return parseUnsigned(parts[1], value) && parseUnsigned(parts[2], value) &&
         parseUnsigned(parts[3], value);
}

bool isDeadExecutionFile(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = "execution.";
  constexpr std::string_view kSuffix = ".log";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
      name.size() <= kPrefix.size() + kSuffix.size()) {
    return false;
  }
  std::uint64_t pid = 0;
  if (!parseUnsigned(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()), pid) ||
      pid < 1 || pid > 2'147'483'647) {
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void clean(FileIo& io, int directory, std::string_view current) {
  for (;;) {
    const std::int64_t cutoff = varnell::clock::wallMillis() - kArchiveMaxAgeMs;
    std::uint64_t total = 0;
    std::string oldest;
    std::int64_t oldestMs = 0;
    bool remembered = false;
    bool stop = false;
    const bool read = io.list(directory, [&](std::string_view name, const FileIo::EntryStatus& status) {
      if (!status.regular) return true;
      if (name == current) {
        total += status.size;
        return true;
      }
      const bool candidate = isArchiveName(name) || isDeadExecutionFile(name);
      if (candidate && status.modifiedMs < cutoff) {
        if (io.remove(directory, std::string(name).c_str()) == 0) return true;
        stop = true;
        return false;
      }
      total += status.size;
      if (candidate && name.size() <= kMaxCandidateNameBytes && (!remembered || status.modifiedMs < oldestMs)) {
        remembered = true;
        oldestMs = status.modifiedMs;
        oldest.assign(name);
      }
      return true;
    });
    if (!read || stop) return;
    if (total <= kDirectoryBudgetBytes || !remembered) return;
    if (io.remove(directory, oldest.c_str()) != 0) return;
  }
}

bool Files::open() {
  FileIo& io = *engine_.io_;
  if (!directoryOpen_) {
    if (io.makeDirectory(engine_.directory_) != 0) return false;
    const int fd = io.openDirectory(engine_.directory_);
    if (fd < 0) return false;
    directory_ = fd;
    directoryOpen_ = true;
    clean(io, directory_, engine_.fileName_);
  }
  if (fileOpen_) return true;
  const char* name = engine_.fileName_.c_str();
  const bool exclusive = engine_.kind_ == ProcessKind::execution && !created_;
  int fd = io.openFile(directory_, name, exclusive);
  if (fd == -EEXIST && exclusive) {
    // A file an earlier process with the same id left behind.
    auto status = io.statAt(directory_, name);
    if (!status || !status->regular || !archiveCurrent()) return false;
    fd = io.openFile(directory_, name, true);
  }
  if (fd < 0) return false;
  file_ = fd;
  fileOpen_ = true;
  wrote_ = false;
  created_ = true;
  auto length = io.fileSize(fd);
  if (!length) {
    closeFile();
    return false;
  }
  size_ = *length;
  if (size_ == 0) return true;
  // Cut a partial last line (a crash in mid-write) back to its line feed.
  char tail[kLineBytes];
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kLineBytes));
  if (io.readAt(fd, tail, n, size_ - n) != static_cast<std::int64_t>(n)) {
    closeFile();
    return false;
  }
  if (tail[n - 1] == '\n') return true;
  const char* lastFeed = static_cast<const char*>(::memrchr(tail, '\n', n));
  const std::uint64_t keep = size_ - n + (lastFeed == nullptr ? 0 : static_cast<std::uint64_t>(lastFeed - tail) + 1);
  if (io.truncate(fd, keep) != 0) {
    closeFile();
    return false;
  }
  size_ = keep;
  return true;
}

bool Files::write(const Record& record, std::uint64_t skip) {
  char line[kLineBytes];
  auto text = formatLine(line, record, seq_ + skip + 1, engine_.kind_, engine_.pid_, engine_.session_);
  if (!text || !fileOpen_) return false;
  if (size_ != 0 && size_ + text->size() > kRotateBytes && archiveCurrent()) {
    closeFile();
    if (!open()) return false;
    clean(*engine_.io_, directory_, engine_.fileName_);
    if (record.event != Event::log_header && !writeMeta()) return false;
    text = formatLine(line, record, seq_ + skip + 1, engine_.kind_, engine_.pid_, engine_.session_);
    if (!text) return false;
  }
  const std::int64_t written = engine_.io_->writeAt(file_, text->data(), text->size(), size_);
  if (written != static_cast<std::int64_t>(text->size())) return false;
  size_ += text->size();
  seq_ += skip + 1;
  wrote_ = true;
  return true;
}

bool Files::writeMeta() {
  Record header;
  stamp(header, Level::info, Event::log_header, engine_.header_);
  return write(header, 0);
}

bool Files::archiveCurrent() {
  FileIo& io = *engine_.io_;
  for (;;) {
    const std::uint64_t n = archiveCounter_++;
    char name[128];
    FixedWriter writer(name);
    writer.write(processKindName(engine_.kind_));
    writer.byte('.');
    writer.signedDecimal(varnell::clock::wallMillis());
    writer.byte('.');
    writer.signedDecimal(engine_.pid_);
    writer.byte('.');
    writer.unsignedDecimal(n);
    writer.write(".log");
    writer.byte('\0');
    const int result = io.renameNoReplace(directory_, engine_.fileName_.c_str(), name);
    if (result == 0) return true;
    if (result != EEXIST) return false;
  }
}

void Files::closeFile() noexcept {
  if (fileOpen_) engine_.io_->close(file_);
  file_ = -1;
  fileOpen_ = false;
  wrote_ = false;
}

void Files::closeAll() noexcept {
  closeFile();
  if (directoryOpen_) engine_.io_->close(directory_);
  directory_ = -1;
  directoryOpen_ = false;
}

// ----------------------------------------------------------------- engine

Engine::~Engine() {
  if (writer_.joinable()) close(Deadline::max());
}

bool Engine::start(EngineConfig config) {
  if (writer_.joinable() || config.directory.size() > kMaxDirectoryBytes) return false;
  io_ = config.io != nullptr ? config.io : &systemFileIo();
  directory_ = std::move(config.directory);
  header_ = config.header;
  kind_ = config.kind;
  session_ = config.session;
  pid_ = ::getpid();
  fileName_ = kind_ == ProcessKind::execution ? "execution." + std::to_string(pid_) + ".log" : "ui.log";
  {
    std::lock_guard guard(lock_);
    accepted_ = dropped_ = flushTarget_ = consumed_ = 0;
    firstDropped_ = INT64_MAX;
    lastDropped_ = INT64_MIN;
    backoffWord_ = flushWord_ = writerState_ = 0;
    lowestFlushWaiter_ = UINT64_MAX;
    closing_ = false;
  }
  {
    std::lock_guard guard(queueLock_);
    head_ = count_ = 0;
    queueClosed_ = false;
  }
  auto thread = varnell::thread::start(kWriterStackBytes, [this] { runWriter(); });
  if (!thread) return false;
  writer_ = std::move(*thread);
  return true;
}

Engine::Put Engine::put(const Record& record) {
  bool wake = false;
  {
    std::lock_guard guard(queueLock_);
    if (queueClosed_) return Put::closed;
    if (count_ == kQueueCapacity) return Put::full;
    ring_[(head_ + count_) % kQueueCapacity].assign(record);
    ++count_;
    wake = takerWaiting_;
  }
  if (wake) queueReady_.notify_one();
  return Put::queued;
}

Engine::Taken Engine::take(std::span<Record> out, std::size_t minimum, bool wait) {
  std::unique_lock guard(queueLock_);
  if (wait && count_ < minimum && !queueClosed_) {
    takerWaiting_ = true;
    queueReady_.wait(guard, [&] { return count_ >= minimum || queueClosed_; });
    takerWaiting_ = false;
  }
  Taken taken;
  taken.count = std::min(count_, out.size());
  for (std::size_t i = 0; i < taken.count; ++i) {
    out[i].assign(ring_[head_]);
    head_ = (head_ + 1) % kQueueCapacity;
  }
  count_ -= taken.count;
  taken.closed = taken.count == 0 && queueClosed_;
  return taken;
}

bool Engine::queueClosed() const {
  std::lock_guard guard(queueLock_);
  return queueClosed_;
}

void Engine::submit(Level level, Event event, const contract::Fields& fields) noexcept {
  if (level == Level::debug) return;
  Record record;
  stamp(record, level, event, fields);
  std::lock_guard guard(lock_);
  switch (put(record)) {
    case Put::closed:
      return;
    case Put::queued:
      ++accepted_;
      return;
    case Put::full:
      ++dropped_;
      firstDropped_ = std::min(firstDropped_, record.time);
      lastDropped_ = std::max(lastDropped_, record.time);
      return;
  }
}

void Engine::flush(Deadline deadline) {
  std::uint64_t target = 0;
  {
    std::lock_guard guard(lock_);
    target = accepted_;
    flushTarget_ = target;
    if (backoffWord_ == 1) backoffWake_.notify_all();
    backoffWord_ = 2;
    if (consumed_ >= target) return;
  }
  Record marker;
  marker.tag = 0;
  (void)put(marker);
  std::unique_lock guard(lock_);
  while (consumed_ < target && Clock::now() < deadline) {
    lowestFlushWaiter_ = std::min(lowestFlushWaiter_, target);
    flushWake_.wait_until(guard, deadline);
  }
}

bool Engine::close(Deadline deadline) {
  if (!writer_.joinable()) return true;
  {
    std::lock_guard guard(queueLock_);
    queueClosed_ = true;
  }
  queueReady_.notify_all();
  std::unique_lock guard(lock_);
  closing_ = true;
  if (backoffWord_ == 1) backoffWake_.notify_all();
  backoffWord_ = 2;
  for (;;) {
    if (writerState_ == 2) {
      guard.unlock();
      writer_.join();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    if (writerState_ == 0) writerState_ = 1;
    if (deadline == Deadline::max()) {
      stateWake_.wait(guard);
    } else {
      stateWake_.wait_until(guard, deadline);
    }
  }
}

void Engine::writerExited() {
  std::lock_guard guard(lock_);
  writerState_ = 2;
  stateWake_.notify_all();
}

void Engine::runWriter() {
  Files files(*this);
  auto delay = kFirstBackoff;
  std::size_t minimum = 0;
  std::uint64_t consumed = 0;
  // Drops not yet reported, with the times of the first and last.
  std::uint64_t carried = 0;
  std::int64_t carriedFirst = INT64_MAX;
  std::int64_t carriedLast = INT64_MIN;
  auto carry = [&](std::int64_t time) {
    ++carried;
    carriedFirst = std::min(carriedFirst, time);
    carriedLast = std::max(carriedLast, time);
  };

  for (;;) {
    const Taken taken = take(batch_, minimum, true);
    std::uint64_t target = 0;
    {
      std::lock_guard guard(lock_);
      carried += dropped_;
      carriedFirst = std::min(carriedFirst, firstDropped_);
      carriedLast = std::max(carriedLast, lastDropped_);
      dropped_ = 0;
      firstDropped_ = INT64_MAX;
      lastDropped_ = INT64_MIN;
      target = flushTarget_;
      if (!closing_) backoffWord_ = 0;
    }

    bool ok = files.open() && ((files.size() != 0 && files.wrote()) || files.writeMeta());
    if (ok && carried > 0) {
      Record report;
      stamp(report, Level::warn, Event::log_dropped,
            contract::Fields::dropped(carried, carriedFirst, carriedLast));
      if (files.write(report, carried)) {
        carried = 0;
        carriedFirst = INT64_MAX;
        carriedLast = INT64_MIN;
      } else {
        ok = false;
      }
    }

    const std::uint64_t consumedBefore = consumed;
    for (std::size_t i = 0; i < taken.count; ++i) {
      const Record& record = batch_[i];
      if (record.tag == 0) continue;
      ++consumed;
      if (ok && files.write(record, 0)) continue;
      ok = false;
      carry(record.time);
    }

    // A failing cycle still releases a flush waiter: what it waits for is
    // taken now and counted as lost.
    while (!ok && target > consumed) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBatchRecords, target - consumed));
      const Taken more = take(std::span<Record>(batch_.data(), want), 0, false);
      if (more.count == 0) break;
      for (std::size_t i = 0; i < more.count; ++i) {
        if (batch_[i].tag == 0) continue;
        ++consumed;
        carry(batch_[i].time);
      }
    }

    if (consumed != consumedBefore) {
      std::lock_guard guard(lock_);
      consumed_ = consumed;
      ++flushWord_;
      // Waiters are woken once the lowest target among them is reached.
      if (consumed_ >= lowestFlushWaiter_) {
        lowestFlushWaiter_ = UINT64_MAX;
        flushWake_.notify_all();
      }
    }

    if (taken.closed) {
      files.closeAll();
      writerExited();
      return;
    }
    if (ok) {
      minimum = 1;
      delay = kFirstBackoff;
      continue;
    }
    files.closeAll();
    {
      std::unique_lock guard(lock_);
      if (backoffWord_ == 0) {
        backoffWord_ = 1;
        backoffWake_.wait_for(guard, delay, [&] { return backoffWord_ != 1; });
      }
    }
    delay = std::min(delay * 2, kMaxBackoff);
    minimum = 0;
  }
}

}  // namespace engine
