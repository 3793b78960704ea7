// The read tracker: per session, the stamp of every file as the agent last
// read or wrote it (modification time, size, content hash). Read records a
// stamp after reading a file; the writing tools record one after writing it
// and refuse to change an existing file the agent has not read, or that
// changed since (the read-before-write check).
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"
#include "engine/files/string_map.hpp"

namespace varnell::tools {
struct ToolContext;
}

namespace varnell::files {

struct ReadStamp {
  i128 mtime = 0;       // nanoseconds since the epoch, as fstat reported it
  i128 recordedAt = 0;  // monotonic nanoseconds at the recording; 0 when unknown
  std::uint64_t size = 0;
  std::uint64_t contentHash = 0;  // wyhash (seed 0) of the whole content; 0: no hash
  bool reminderShown = false;     // kept when the stamp is renewed
};

// Shared by every call of a session; each operation holds the tracker's lock
// only for the map access.
class ReadTracker {
 public:
  struct Lookup {
    ReadStamp stamp;  // all 0 when not found
    bool found = false;
  };

  // Records or renews the stamp of the path (the normalised absolute path).
  // A renewed stamp keeps its reminderShown flag; a new one starts without.
  // Never fails: when memory runs out a new path is simply not recorded.
  void record(std::string_view path, i128 mtime, std::uint64_t size, std::uint64_t contentHash) noexcept;
  Lookup lookup(std::string_view path) const;
  // Sets the reminderShown flag of a recorded path; nothing for another path.
  void markReminderShown(std::string_view path);

 private:
  mutable std::mutex mutex_;
  StringMap<ReadStamp> stamps_;
};

// What the probes say of a file.
struct FileIdentity {
  i128 mtime = 0;
  std::uint64_t size = 0;
};

// The file's identity: through the helper when it is active (its errors
// unchanged; StatFailed when fstat fails), else fs::statPath (its errors
// unchanged). Never blocks on a FIFO or device.
std::expected<FileIdentity, Error> statIdentity(const tools::ToolContext& context, std::string_view path);

// The wyhash (seed 0) of the file's content, read in 16,384-byte pieces.
// Through the helper its open errors come back unchanged and a failed read
// is ReadFailed. Directly it never fails: a path of 1025 bytes or more, or
// one that cannot be opened, hashes to 0, and a failed read ends the content
// where it failed.
std::expected<std::uint64_t, Error> hashFileContent(const tools::ToolContext& context,
                                                    std::string_view path);

// Which tool runs the read-before-write check: they differ in how a file
// they cannot examine is treated.
enum class WriteCheck : std::uint8_t { write = 0, edit = 1 };

// The read-before-write check of an existing file, run on the normalised
// path before anything is read or written. Passes without a tracker. Write
// passes a file that does not exist (FileNotFound or StatFailed from the
// probe), Edit fails on it (FileNotFound without the helper, the helper's
// error with it). NotRead: the path was never recorded. StaleFile: the
// modification time moved and the content hash is not the recorded one (or
// none was recorded). Probe errors come back unchanged.
std::expected<void, Error> checkReadBeforeWrite(const tools::ToolContext& context, std::string_view path,
                                                WriteCheck tool);

}  // namespace varnell::files
