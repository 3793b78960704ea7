#include "engine/files/read_tracker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

#include "engine/base/clock.hpp"
#include "engine/base/fs.hpp"
#include "engine/base/unique_fd.hpp"
#include "engine/base/wyhash.hpp"
#include "engine/files/contract.hpp"
#include "engine/shell/fs_helper.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files {
namespace {

constexpr std::size_t kHashChunkBytes = 16384;
constexpr int kProbeFlags = O_RDONLY | O_NONBLOCK;

// Feeds the descriptor's content to the hash; false when a read failed (the
// hash then covers the bytes read before it).
bool hashDescriptor(int fd, wyhash::Stream& hash) {
  std::array<char, kHashChunkBytes> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
}

}  // namespace

void ReadTracker::record(std::string_view path, i128 mtime, std::uint64_t size,
                         std::uint64_t contentHash) noexcept {
  const i128 now = clock::monotonicNanos();
  std::lock_guard lock(mutex_);
  if (auto found = stamps_.find(path); found != stamps_.end()) {
    ReadStamp& stamp = found->second;
    stamp.mtime = mtime;
    stamp.size = size;
    stamp.contentHash = contentHash;
    stamp.recordedAt = now;
    return;
  }
  try {
    stamps_.emplace(std::string(path), ReadStamp{mtime, now, size, contentHash, false});
  } catch (const std::bad_alloc&) {
    // Not recorded: the check later answers NotRead for this path.
  }
}

ReadTracker::Lookup ReadTracker::lookup(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto found = stamps_.find(path);
  if (found == stamps_.end()) return {};
  return {found->second, true};
}

void ReadTracker::markReminderShown(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (auto found = stamps_.find(path); found != stamps_.end()) found->second.reminderShown = true;
}

std::expected<FileIdentity, Error> statIdentity(const tools::ToolContext& context, std::string_view path) {
  if (helperActive(context)) {
    std::expected<int, Error> opened = openFile(context, path, kProbeFlags, 0, false);
    if (!opened) return std::unexpected(opened.error());
    const fs::UniqueFd fd(*opened);
    std::expected<fs::FileInfo, Error> info = fs::FileInfo::fromFd(fd.get());
    if (!info) return std::unexpected(Error::StatFailed);
    return FileIdentity{info->modifiedNanos, info->size};
  }
  std::expected<fs::PathStat, Error> stat = fs::statPath(path);
  if (!stat) return std::unexpected(stat.error());
  return FileIdentity{stat->modifiedNanos, stat->size};
}

std::expected<std::uint64_t, Error> hashFileContent(const tools::ToolContext& context,
                                                    std::string_view path) {
  wyhash::Stream hash(0);
  if (helperActive(context)) {
    std::expected<int, Error> opened = openFile(context, path, kProbeFlags, 0, false);
    if (!opened) return std::unexpected(opened.error());
    const fs::UniqueFd fd(*opened);
    if (!hashDescriptor(fd.get(), hash)) return std::unexpected(Error::ReadFailed);
    return hash.finish();
  }
  std::expected<int, Error> opened = openFile(context, path, kProbeFlags, 0, false);
  if (!opened) return 0;
  const fs::UniqueFd fd(*opened);
  (void)hashDescriptor(fd.get(), hash);
  return hash.finish();
}

std::expected<void, Error> checkReadBeforeWrite(const tools::ToolContext& context, std::string_view path,
                                                WriteCheck tool) {
  if (context.readTracker == nullptr) return {};
  std::expected<FileIdentity, Error> identity = statIdentity(context, path);
  if (!identity) {
    const Error error = identity.error();
    if (tool == WriteCheck::write) {
      if (error == Error::FileNotFound || error == Error::StatFailed) return {};
      return std::unexpected(error);
    }
    return std::unexpected(helperActive(context) ? error : Error::FileNotFound);
  }
  const ReadTracker::Lookup seen = context.readTracker->lookup(path);
  if (!seen.found) return std::unexpected(Error::NotRead);
  if (seen.stamp.mtime == identity->mtime) return {};
  std::expected<std::uint64_t, Error> current = hashFileContent(context, path);
  if (!current) return std::unexpected(current.error());
  if (seen.stamp.contentHash == 0 || seen.stamp.contentHash != *current) {
    return std::unexpected(Error::StaleFile);
  }
  return {};
}

}  // namespace varnell::files
