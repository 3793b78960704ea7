#include "engine/run/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/rules/digest.hpp"
#include "engine/run/journal_replay.hpp"
#include "engine/run/telemetry.hpp"

namespace varnell::journal {

struct Journal::State {
  std::mutex mutex;
  std::string directory;
  std::string lockPath;
  std::string sessionId;
  std::string runId;
  i128 acquiredWallNs = 0;
  i128 monotonicStart = 0;
  std::uint64_t firstSequence = 0;
  std::uint64_t nextSequence = 0;
  std::uint64_t size = 0;
  int journalFd = -1;
  int lockFd = -1;
  bool failed = false;
  bool finished = false;
  bool releaseRequested = false;
  bool released = false;
  RunTracker tracker;

  ~State();
};

namespace {

using json::appendQuoted;
using text::appendDecimal;

constexpr std::size_t kMaxPathBytes = kPathBufferBytes - 1;
constexpr std::size_t kLeaseReadBytes = 512;

// ---------------------------------------------------------------------------
// Text.

void appendSigned(std::string& out, i128 value) {
  char digits[48];
  char* end = digits + sizeof digits;
  char* p = end;
  u128 magnitude = value < 0 ? static_cast<u128>(0) - static_cast<u128>(value) : static_cast<u128>(value);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  out.append(p, end);
}

void appendHex(std::string& out, const std::array<std::uint8_t, 32>& digest) {
  out += '"';
  out += text::lowerHex(digest);
  out += '"';
}

std::string_view leaseStateName(LeaseState state) noexcept {
  switch (state) {
    case LeaseState::running:
      return "running";
    case LeaseState::publication_pending:
      return "publication_pending";
    case LeaseState::released:
      return "released";
  }
  return "running";
}

std::string_view originName(std::uint8_t origin) noexcept { return (origin & 1) != 0 ? "host" : "kernel"; }

std::string_view className(std::uint8_t sectionClass) noexcept {
  switch (sectionClass & 3) {
    case 0:
      return "locked";
    case 1:
      return "replaceable";
    case 2:
      return "removable";
    default:
      return "generated";
  }
}

// ---------------------------------------------------------------------------
// Files.

bool ensureCloseOnExec(int fd) noexcept {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if ((flags & FD_CLOEXEC) != 0) return true;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// An exclusive lock without waiting; the errno of a failure, 0 on success.
int lockWithoutWaiting(int fd) noexcept {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void closeFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether the path, not following a link, names the file open on fd.
std::expected<bool, Error> namesSameFile(const std::string& path, int fd) noexcept {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(Error::StatFailed);
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(Error::LeaseOpenFailed);
  }
  return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

std::expected<void, Error> syncDirectory(const std::string& directory) noexcept {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::DirectoryOpenFailed);
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return std::unexpected(Error::SyncFailed);
  return {};
}

std::expected<void, Error> writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error::WriteFailed);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The whole journal file, after checking it is a regular file with one link
// and within the size limit.
std::expected<std::string, Error> readRegularFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0) return std::unexpected(Error::StatFailed);
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return std::unexpected(Error::NotRegularFile);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxJournalBytes) return std::unexpected(Error::ArtifactTooLarge);
  std::string data(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error::ReadFailed);
    done += static_cast<std::size_t>(n);
  }
  return data;
}

// ---------------------------------------------------------------------------
// The lease record.

std::expected<void, Error> writeLease(int fd, std::string_view runId, i128 acquiredWallNs, LeaseState state) {
  std::string record;
  record.reserve(kLeaseRecordBytes);
  record += "{\"schema_version\":";
  appendQuoted(record, kLeaseSchema);
  record += ",\"pid\":";
  appendSigned(record, ::getpid());
  record += ",\"run_id\":";
  appendQuoted(record, runId);
  record += ",\"acquired_wall_ns\":";
  appendSigned(record, acquiredWallNs);
  record += ",\"state\":";
  appendQuoted(record, leaseStateName(state));
  record += '}';
  if (record.size() > kLeaseRecordBytes - 1) return std::unexpected(Error::LeaseRecordTooLarge);
  record.resize(kLeaseRecordBytes - 1, ' ');
  record += '\n';
  std::size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error::WriteFailed);
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(kLeaseRecordBytes)) != 0) return std::unexpected(Error::LeaseWriteFailed);
  if (::fsync(fd) != 0) return std::unexpected(Error::SyncFailed);
  return {};
}

struct LeaseRecord {
  enum class Status : std::uint8_t { empty, valid, invalid };
  Status status = Status::empty;
  std::int64_t pid = 0;
  std::string runId;
  i128 acquiredWallNs = 0;
  LeaseState state = LeaseState::running;
};

LeaseRecord readLease(int fd) {
  LeaseRecord lease;
  char buffer[kLeaseReadBytes];
  ssize_t n;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    lease.status = LeaseRecord::Status::invalid;
    return lease;
  }
  if (n == 0) return lease;
  lease.status = LeaseRecord::Status::invalid;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  auto parsed = tools::parseCanonicalJson(text);
  if (!parsed || parsed->overLimits || parsed->root.kind != tools::CanonicalValue::Kind::object) return lease;
  const tools::CanonicalValue& root = parsed->root;
  for (const std::string& key : root.keys) {
    if (key != "pid" && key != "state" && key != "run_id" && key != "schema_version" &&
        key != "acquired_wall_ns") {
      return lease;
    }
  }
  const tools::CanonicalValue* schema = member(root, "schema_version");
  const tools::CanonicalValue* pid = member(root, "pid");
  const tools::CanonicalValue* state = member(root, "state");
  const tools::CanonicalValue* runId = member(root, "run_id");
  const tools::CanonicalValue* acquired = member(root, "acquired_wall_ns");
  if (schema != nullptr &&
      (schema->kind != tools::CanonicalValue::Kind::string || schema->text != kLeaseSchema)) {
    return lease;
  }
  if (pid == nullptr || state == nullptr || runId == nullptr || acquired == nullptr) return lease;
  std::optional<i128> pidValue = integerValue(*pid);
  std::optional<i128> acquiredValue = integerValue(*acquired);
  if (!pidValue || *pidValue < std::numeric_limits<std::int64_t>::min() ||
      *pidValue > std::numeric_limits<std::int64_t>::max() || !acquiredValue ||
      runId->kind != tools::CanonicalValue::Kind::string || !isHexId24(runId->text) ||
      state->kind != tools::CanonicalValue::Kind::string) {
    return lease;
  }
  if (state->text == "running") {
    lease.state = LeaseState::running;
  } else if (state->text == "publication_pending") {
    lease.state = LeaseState::publication_pending;
  } else if (state->text == "released") {
    lease.state = LeaseState::released;
  } else {
    return lease;
  }
  lease.status = LeaseRecord::Status::valid;
  lease.pid = static_cast<std::int64_t>(*pidValue);
  lease.runId = runId->text;
  lease.acquiredWallNs = *acquiredValue;
  return lease;
}

// Whether a process other than this one has the file open. Nothing when the
// process table cannot be read.
std::optional<bool> openedByAnotherProcess(int fd) noexcept {
  struct stat target {};
  if (::fstat(fd, &target) != 0) return std::nullopt;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  const std::string self = std::to_string(::getpid());
  bool found = false;
  while (!found) {
    dirent* process = ::readdir(processes);
    if (process == nullptr) break;
    std::string_view name = process->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        name == self) {
      continue;
    }
    std::string fdDir = "/proc/" + std::string(name) + "/fd";
    DIR* descriptors = ::opendir(fdDir.c_str());
    if (descriptors == nullptr) continue;  // gone meanwhile, or not ours to see
    while (dirent* entry = ::readdir(descriptors)) {
      if (entry->d_name[0] == '.') continue;
      struct stat opened {};
      std::string link = fdDir + "/" + entry->d_name;
      if (::stat(link.c_str(), &opened) == 0 && opened.st_dev == target.st_dev &&
          opened.st_ino == target.st_ino) {
        found = true;
        break;
      }
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  return found;
}

// ---------------------------------------------------------------------------
// Taking the lease.

enum class PriorLease : std::uint8_t { none, record, invalid, legacy };

// A lease descriptor that, unless kept, is let go on the way out: the lock
// file is removed when this open created it and the path still names it.
struct LeaseHold {
  int fd = -1;
  bool created = false;
  const std::string* lockPath = nullptr;
  PriorLease prior = PriorLease::none;
  LeaseState priorState = LeaseState::running;
  i128 legacyModifiedNs = 0;

  LeaseHold() = default;
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;
  LeaseHold(LeaseHold&& other) noexcept { *this = std::move(other); }
  LeaseHold& operator=(LeaseHold&& other) noexcept {
    std::swap(fd, other.fd);
    created = other.created;
    lockPath = other.lockPath;
    prior = other.prior;
    priorState = other.priorState;
    legacyModifiedNs = other.legacyModifiedNs;
    return *this;
  }
  ~LeaseHold() {
    if (fd < 0) return;
    if (created && lockPath != nullptr) {
      auto same = namesSameFile(*lockPath, fd);
      if (same && *same) ::unlink(lockPath->c_str());
    }
    ::close(fd);
  }
  int keep() noexcept { return std::exchange(fd, -1); }
};

void noteHolder(RunStartReport* report, int fd) {
  if (report == nullptr) return;
  LeaseRecord holder = readLease(fd);
  if (holder.status == LeaseRecord::Status::valid) {
    report->holder = {holder.acquiredWallNs, holder.pid, 1};
  } else {
    report->holder = {0, 0, 3};
  }
}

void noteUnknownHolder(RunStartReport* report) {
  if (report != nullptr) report->holder = {0, 0, 3};
}

std::string claimPath(const std::string& lockPath, std::string_view runId, std::uint32_t attempt) {
  std::string path = lockPath;
  path += '.';
  path += runId;
  path += '.';
  path += std::to_string(attempt);
  return path;
}

std::expected<LeaseHold, Error> acquireLease(const std::string& lockPath, std::string_view runId,
                                             i128 acquiredWallNs, RunStartReport* report) {
  for (std::uint32_t attempt = 0; attempt < kLeaseAttempts; ++attempt) {
    const std::string claim = claimPath(lockPath, runId, attempt);
    if (claim.size() > kMaxPathBytes) return std::unexpected(Error::NameTooLong);

    // A claim file with a complete record, linked into place: the lock file
    // never shows a half-written lease.
    int claimFd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (claimFd < 0) return std::unexpected(Error::LeaseOpenFailed);
    auto dropClaim = [&] {
      ::close(claimFd);
      ::unlink(claim.c_str());
    };
    if (!ensureCloseOnExec(claimFd)) {
      dropClaim();
      return std::unexpected(Error::CloseOnExecFailed);
    }
    if (lockWithoutWaiting(claimFd) != 0) {
      dropClaim();
      return std::unexpected(Error::LeaseLockFailed);
    }
    if (auto written = writeLease(claimFd, runId, acquiredWallNs, LeaseState::running); !written) {
      dropClaim();
      return std::unexpected(written.error());
    }
    if (::link(claim.c_str(), lockPath.c_str()) == 0) {
      ::unlink(claim.c_str());
      LeaseHold hold;
      hold.fd = claimFd;
      hold.created = true;
      hold.lockPath = &lockPath;
      return hold;
    }
    const int linkError = errno;
    dropClaim();

    if (linkError != EEXIST) {
      // A file system without hard links: the lock file itself is created.
      int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (lockFd < 0 && errno != EEXIST) return std::unexpected(Error::LeaseOpenFailed);
      if (lockFd >= 0) {
        int lockError = lockWithoutWaiting(lockFd);
        if (lockError == EWOULDBLOCK) {
          ::close(lockFd);
        } else {
          auto drop = [&] {
            ::unlink(lockPath.c_str());
            ::close(lockFd);
          };
          if (lockError != 0) {
            drop();
            return std::unexpected(Error::LeaseLockFailed);
          }
          if (!ensureCloseOnExec(lockFd)) {
            drop();
            return std::unexpected(Error::CloseOnExecFailed);
          }
          if (auto written = writeLease(lockFd, runId, acquiredWallNs, LeaseState::running); !written) {
            drop();
            return std::unexpected(written.error());
          }
          LeaseHold hold;
          hold.fd = lockFd;
          hold.created = true;
          hold.lockPath = &lockPath;
          return hold;
        }
      }
    }

    // The lock file exists: it is free when its holder has gone.
    LeaseHold hold;
    hold.lockPath = &lockPath;
    hold.fd = ::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (hold.fd < 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(Error::LeaseOpenFailed);
    }
    if (!ensureCloseOnExec(hold.fd)) return std::unexpected(Error::CloseOnExecFailed);
    int lockError = lockWithoutWaiting(hold.fd);
    if (lockError == EWOULDBLOCK) {
      noteHolder(report, hold.fd);
      return std::unexpected(Error::JournalBusy);
    }
    if (lockError != 0) return std::unexpected(Error::LeaseLockFailed);
    auto same = namesSameFile(lockPath, hold.fd);
    if (!same) return std::unexpected(same.error());
    if (!*same) continue;  // replaced meanwhile: the next attempt

    LeaseRecord lease = readLease(hold.fd);
    if (lease.status == LeaseRecord::Status::valid) {
      if (lease.runId != runId) {
        hold.prior = PriorLease::record;
        hold.priorState = lease.state;
      }
      return hold;
    }
    if (lease.status == LeaseRecord::Status::invalid) {
      hold.prior = PriorLease::invalid;
      return hold;
    }
    // A lock file without a record: taken over only when nobody else has it
    // open, after a pause that lets a slow creator finish.
    std::optional<bool> openElsewhere = openedByAnotherProcess(hold.fd);
    if (!openElsewhere) {
      noteUnknownHolder(report);
      return std::unexpected(Error::JournalBusy);
    }
    if (*openElsewhere) {
      if (report != nullptr) report->holder = {0, 0, 2};
      return std::unexpected(Error::JournalBusy);
    }
    const i128 deadline = clock::monotonicNanos() + static_cast<i128>(kLegacyLeaseWaitMs) * 1000000;
    for (i128 now = clock::monotonicNanos(); now < deadline; now = clock::monotonicNanos()) {
      clock::sleepMillis(static_cast<std::uint64_t>((deadline - now + 999999) / 1000000));
    }
    same = namesSameFile(lockPath, hold.fd);
    if (!same) return std::unexpected(same.error());
    if (!*same) continue;
    struct stat info {};
    if (::fstat(hold.fd, &info) != 0) return std::unexpected(Error::StatFailed);
    hold.prior = PriorLease::legacy;
    hold.legacyModifiedNs = static_cast<i128>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return hold;
  }
  noteUnknownHolder(report);
  return std::unexpected(Error::JournalBusy);
}

std::string_view abandonEvidence(PriorLease prior) noexcept {
  switch (prior) {
    case PriorLease::none:
      return "no_lease";
    case PriorLease::legacy:
      return "legacy_lease_unheld";
    case PriorLease::record:
    case PriorLease::invalid:
      return "lease_unlocked";
  }
  return "no_lease";
}

// ---------------------------------------------------------------------------
// Appending.

std::uint64_t elapsedSince(i128 start) noexcept {
  i128 now = clock::monotonicNanos();
  if (now == 0 || now < start) return 0;
  i128 elapsed = now - start;
  if (elapsed > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(elapsed);
}

Error refusal(RunTracker::Verdict verdict) noexcept {
  switch (verdict) {
    case RunTracker::Verdict::duplicateIntent:
      return Error::DuplicateIntent;
    case RunTracker::Verdict::withoutIntent:
      return Error::ResultWithoutIntent;
    case RunTracker::Verdict::pendingEffects:
      return Error::RunHasPendingEffects;
    case RunTracker::Verdict::accepted:
    case RunTracker::Verdict::invalid:
      break;
  }
  return Error::InvalidRecord;
}

// Writes one line with the given run id and elapsed time after the tracker
// accepted its event. A failed write or sync marks the journal failed: a line
// may have been cut, and nothing may follow it. Called with the mutex held.
std::expected<void, Error> writeEnvelope(Journal::State& state, std::string_view runId, std::uint64_t elapsedNs,
                                         EventKind kind, std::string_view inner) {
  if (state.failed) return std::unexpected(Error::JournalFailed);
  std::string event;
  event += "{\"";
  event += eventKindName(kind);
  event += "\":";
  event += inner;
  event += '}';
  auto parsed = tools::parseCanonicalJson(event);
  if (!parsed) {
    return std::unexpected(parsed.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidRecord);
  }
  if (parsed->overLimits) return std::unexpected(Error::InvalidRecord);

  std::string line;
  line.reserve(event.size() + 192);
  line += "{\"schema_version\":";
  appendQuoted(line, kEnvelopeSchema);
  line += ",\"sequence\":";
  appendDecimal(line, state.nextSequence);
  line += ",\"monotonic_elapsed_ns\":";
  appendDecimal(line, elapsedNs);
  line += ",\"session_id\":";
  appendQuoted(line, state.sessionId);
  line += ",\"run_id\":";
  appendQuoted(line, runId);
  line += ",\"event\":";
  line += event;
  line += "}\n";
  if (state.size + line.size() > kMaxJournalBytes) return std::unexpected(Error::ArtifactTooLarge);
  // The tracker changes only when it accepts; from here on the journal is
  // either written or failed, so it never runs ahead of the file.
  RunTracker::Verdict verdict = RunTracker::Verdict::invalid;
  try {
    verdict = state.tracker.apply(runId, elapsedNs, parsed->root);
  } catch (const std::bad_alloc&) {
    state.failed = true;  // the tracker may be half changed
    return std::unexpected(Error::OutOfMemory);
  }
  if (verdict != RunTracker::Verdict::accepted) return std::unexpected(refusal(verdict));
  if (auto written = writeAll(state.journalFd, line); !written) {
    state.failed = true;
    return written;
  }
  if (::fsync(state.journalFd) != 0) {
    state.failed = true;
    return std::unexpected(Error::SyncFailed);
  }
  state.size += line.size();
  ++state.nextSequence;
  return {};
}

std::expected<void, Error> recordEvent(Journal::State& state, EventKind kind, std::string_view inner) {
  return writeEnvelope(state, state.runId, elapsedSince(state.monotonicStart), kind, inner);
}

std::expected<void, Error> releaseLocked(Journal::State& state) {
  if (state.released) return {};
  if (!state.finished) return std::unexpected(Error::RunNotFinished);
  if (state.lockFd < 0) return std::unexpected(Error::LeaseLost);
  state.releaseRequested = true;
  bool rewritten = static_cast<bool>(writeLease(state.lockFd, state.runId, state.acquiredWallNs, LeaseState::released));
  bool removed = true;
  auto same = namesSameFile(state.lockPath, state.lockFd);
  if (!same) {
    removed = false;
  } else if (*same && ::unlink(state.lockPath.c_str()) != 0 && errno != ENOENT) {
    removed = false;
  }
  if (!rewritten && !removed) return std::unexpected(Error::LeaseReleaseFailed);
  (void)syncDirectory(state.directory);
  closeFd(state.lockFd);
  state.released = true;
  return {};
}

}  // namespace

Journal::State::~State() {
  closeFd(journalFd);
  if (finished && releaseRequested && !released) {
    try {
      (void)releaseLocked(*this);
    } catch (const std::bad_alloc&) {
      // The lease stays for the next open to judge.
    }
  }
  closeFd(lockFd);
}

Journal::Journal(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

std::string_view Journal::runId() const noexcept { return state_->runId; }
std::string_view Journal::sessionId() const noexcept { return state_->sessionId; }

std::uint64_t Journal::firstSequence() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->firstSequence;
}

std::uint64_t Journal::nextSequence() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->nextSequence;
}

bool Journal::failed() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

bool Journal::finished() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool Journal::released() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->released;
}

std::expected<Journal, Error> Journal::open(std::string_view directory, std::string_view sessionId,
                                            const RunStart& start) {
  try {
    auto state = std::make_unique<State>();
    state->directory.assign(directory);
    state->sessionId.assign(sessionId);
    state->lockPath = state->directory + "/" + std::string(kLockFileName);
    const std::string journalPath = state->directory + "/" + std::string(kJournalFileName);
    if (state->lockPath.size() > kMaxPathBytes) return std::unexpected(Error::NoSpaceLeft);
    state->runId = clock::newUniqueId();
    state->acquiredWallNs = clock::wallNanos();
    if (claimPath(state->lockPath, state->runId, 0).size() > kMaxPathBytes) {
      return std::unexpected(Error::NameTooLong);
    }
    if (journalPath.size() > kMaxPathBytes) return std::unexpected(Error::NoSpaceLeft);
    RunStartReport* report = start.report;

    auto lease = acquireLease(state->lockPath, state->runId, state->acquiredWallNs, report);
    if (!lease) return std::unexpected(lease.error());

    int journalFd = ::open(journalPath.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (journalFd < 0) return std::unexpected(Error::OpenFailed);
    state->journalFd = journalFd;  // closed with the state on every way out
    if (!ensureCloseOnExec(journalFd)) return std::unexpected(Error::CloseOnExecFailed);
    auto data = readRegularFile(journalFd);
    if (!data) return std::unexpected(data.error());

    std::string_view whole = *data;
    std::size_t replayed = whole.size();
    if (!whole.empty() && whole.back() != '\n') {
      if (!start.recover) return std::unexpected(Error::PartialRecord);
      std::size_t lastLine = whole.rfind('\n');
      if (lastLine == std::string_view::npos) return std::unexpected(Error::PartialRecord);
      replayed = lastLine + 1;
    }
    auto history = replay(whole.substr(0, replayed), sessionId);
    if (!history) return std::unexpected(history.error());

    if (history->abandoned) {
      if (report != nullptr) {
        report->abandoned = *history->abandoned;
        report->abandoned_present = true;
      }
      if (!start.recover) return std::unexpected(Error::UnfinishedRun);
    } else if (lease->prior == PriorLease::record && lease->priorState == LeaseState::publication_pending) {
      return std::unexpected(Error::RunPublicationPending);
    } else if (lease->prior == PriorLease::legacy && history->lastFinishedStartedWallNs &&
               *history->lastFinishedStartedWallNs > lease->legacyModifiedNs) {
      return std::unexpected(Error::RunPublicationPending);
    }

    if (lease->prior != PriorLease::none) {
      if (auto written = writeLease(lease->fd, state->runId, state->acquiredWallNs, LeaseState::running);
          !written) {
        return std::unexpected(written.error());
      }
    }

    std::optional<DiscardedTail> tail;
    if (replayed != whole.size()) {
      if (::ftruncate(journalFd, static_cast<off_t>(replayed)) != 0) return std::unexpected(Error::TruncateFailed);
      if (::fsync(journalFd) != 0) return std::unexpected(Error::SyncFailed);
      DiscardedTail cut;
      cut.bytes = whole.size() - replayed;
      cut.sha256 = digest::sha256Hex(whole.substr(replayed));
      tail = cut;
      if (report != nullptr) {
        report->discarded_tail = cut;
        report->discarded_tail_present = true;
      }
    }
    if (::lseek(journalFd, 0, SEEK_END) < 0) return std::unexpected(Error::SeekFailed);

    state->monotonicStart = clock::monotonicNanos();
    state->nextSequence = history->lineCount;
    state->firstSequence = history->lineCount;
    state->size = replayed;
    state->tracker = std::move(history->tracker);

    std::lock_guard lock(state->mutex);
    if (history->abandoned) {
      const AbandonedRun& old = *history->abandoned;
      std::string inner = "{\"evidence\":";
      appendQuoted(inner, abandonEvidence(lease->prior));
      inner += ",\"recovered_wall_ns\":";
      appendSigned(inner, clock::wallNanos());
      inner += ",\"recovered_by_run_id\":";
      appendQuoted(inner, state->runId);
      inner += ",\"open_dispatches\":";
      appendDecimal(inner, old.open_dispatches);
      inner += ",\"open_provider_attempts\":";
      appendDecimal(inner, old.open_provider_attempts);
      inner += '}';
      std::string_view oldRunId(old.run_id.data(), old.run_id.size());
      if (auto written = writeEnvelope(*state, oldRunId, old.last_monotonic_elapsed_ns, EventKind::run_abandoned, inner);
          !written) {
        return std::unexpected(written.error());
      }
      state->firstSequence = state->nextSequence;
    }

    if (start.manifest.size() > kMaxManifestEntries) return std::unexpected(Error::PromptRecordTooLarge);
    std::string inner = "{\"started_wall_ns\":";
    appendSigned(inner, state->acquiredWallNs);
    if (start.prompt_present) {
      inner += ",\"prompt\":{\"sha256\":";
      appendHex(inner, start.prompt_digest);
      inner += ",\"sections\":[";
      bool first = true;
      for (const PromptSection& section : start.manifest) {
        if (!first) inner += ',';
        first = false;
        inner += "{\"id\":";
        appendQuoted(inner, section.id);
        inner += ",\"order\":";
        appendSigned(inner, section.order);
        inner += ",\"origin\":";
        appendQuoted(inner, originName(section.origin));
        inner += ",\"class\":";
        appendQuoted(inner, className(section.sectionClass));
        inner += ",\"sha256\":";
        appendHex(inner, section.sha256);
        inner += '}';
      }
      inner += "]}";
    }
    if (tail) {
      inner += ",\"discarded_tail\":{\"bytes\":";
      appendDecimal(inner, tail->bytes);
      inner += ",\"sha256\":";
      appendQuoted(inner, std::string_view(tail->sha256.data(), tail->sha256.size()));
      inner += '}';
    }
    inner += '}';
    if (auto written = recordEvent(*state, EventKind::run_started, inner); !written) {
      return std::unexpected(written.error());
    }
    if (auto synced = syncDirectory(state->directory); !synced) return std::unexpected(synced.error());

    state->lockFd = lease->keep();
    return Journal(std::move(state));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> Journal::recordObservation(std::string_view body) {
  try {
    std::lock_guard lock(state_->mutex);
    if (state_->failed) return std::unexpected(Error::JournalFailed);
    if (state_->finished) return std::unexpected(Error::RunAlreadyFinished);
    return recordEvent(*state_, EventKind::tool_observation, body);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

bool Journal::recordProviderAttempt(const telemetry::ProviderAttempt& record) {
  try {
    if (!isValidExecutionEffect(record)) return false;
    const std::string body = providerAttemptBody(record);
    std::lock_guard lock(state_->mutex);
    if (state_->failed || state_->finished) return false;
    return recordEvent(*state_, EventKind::provider_attempt, body).has_value();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::expected<void, Error> Journal::recordRunFinished(std::string_view stopReason, bool publicationPending) {
  try {
    std::lock_guard lock(state_->mutex);
    State& state = *state_;
    if (state.failed) return std::unexpected(Error::JournalFailed);
    if (state.finished) return std::unexpected(Error::RunAlreadyFinished);
    if (state.tracker.pendingEffects()) return std::unexpected(Error::RunHasPendingEffects);
    if (publicationPending) {
      if (state.lockFd < 0) return std::unexpected(Error::LeaseLost);
      if (auto written = writeLease(state.lockFd, state.runId, state.acquiredWallNs, LeaseState::publication_pending);
          !written) {
        state.failed = true;
        return written;
      }
    }
    std::string inner = "{\"stop_reason\":";
    appendQuoted(inner, stopReason);
    inner += ",\"finished_wall_ns\":";
    appendSigned(inner, clock::wallNanos());
    inner += '}';
    if (auto written = recordEvent(state, EventKind::run_finished, inner); !written) {
      state.failed = true;
      return written;
    }
    state.finished = true;
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> Journal::releaseLease() {
  try {
    std::lock_guard lock(state_->mutex);
    return releaseLocked(*state_);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> Journal::finishRun(std::string_view stopReason) {
  if (auto recorded = recordRunFinished(stopReason, false); !recorded) return recorded;
  return releaseLease();
}

namespace {

bool isZeroHex(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

void appendNumberMember(std::string& out, std::string_view name, std::uint64_t value) {
  out += ',';
  appendQuoted(out, name);
  out += ':';
  appendDecimal(out, value);
}

void appendTextMember(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  appendQuoted(out, name);
  out += ':';
  appendQuoted(out, value);
}

}  // namespace

bool isValidExecutionEffect(const telemetry::ProviderAttempt& record) {
  using Variant = telemetry::ProviderAttempt::Variant;
  if (record.schema != telemetry::kExecutionEffectSchema) return false;
  const std::string_view id = record.attemptIdText();
  if (!text::isLowerHex(id) || isZeroHex(id)) return false;
  if (record.variant == Variant::finished) return true;
  if (record.variant != Variant::started) return false;
  const std::string_view actor(record.actorId.data(), record.actorId.size());
  const std::string_view request(record.requestSha256.data(), record.requestSha256.size());
  if (!text::isLowerHex(actor) || !text::isLowerHex(request) || isZeroHex(request)) return false;
  if (record.logicalTurn == 0 || record.physicalAttempt == 0 || record.maxAttempts == 0 ||
      record.physicalAttempt > record.maxAttempts) {
    return false;
  }
  telemetry::DigestText expected{};
  telemetry::writeProviderAttempt(expected, record.actorId, record.requestSha256, record.logicalTurn,
                                  record.contextGeneration, record.physicalAttempt);
  return expected == record.attemptId;
}

std::string providerAttemptBody(const telemetry::ProviderAttempt& record) {
  std::string out;
  out.reserve(400);
  const bool started = record.variant == telemetry::ProviderAttempt::Variant::started;
  out += started ? "{\"started\":{\"schema_version\":" : "{\"finished\":{\"schema_version\":";
  appendQuoted(out, record.schema);
  appendTextMember(out, "attempt_id", record.attemptIdText());
  if (started) {
    appendTextMember(out, "actor_id", std::string_view(record.actorId.data(), record.actorId.size()));
    appendTextMember(out, "request_sha256",
                     std::string_view(record.requestSha256.data(), record.requestSha256.size()));
    appendNumberMember(out, "logical_turn", record.logicalTurn);
    appendNumberMember(out, "context_generation", record.contextGeneration);
    appendNumberMember(out, "physical_attempt", record.physicalAttempt);
    appendNumberMember(out, "max_attempts", record.maxAttempts);
    out += "}}";
    return out;
  }
  appendTextMember(out, "outcome", telemetry::attemptOutcomeName(record.outcome));
  if (record.metering.known) {
    out += ",\"metering\":{\"known\":{\"input_tokens\":";
    appendDecimal(out, record.metering.inputTokens);
    appendNumberMember(out, "output_tokens", record.metering.outputTokens);
    appendNumberMember(out, "cache_read_input_tokens", record.metering.cacheReadTokens);
    appendNumberMember(out, "cache_creation_input_tokens", record.metering.cacheCreationTokens);
    out += "}}}}";
  } else {
    out += ",\"metering\":{\"unknown\":{}}}}";
  }
  return out;
}

}  // namespace varnell::journal
