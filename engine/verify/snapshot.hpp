// A verifier workspace snapshot as its owners see it: the snapshot directory
// and its one-time removal. Creating snapshots is the verifier's job.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace varnell::verify {

class Snapshot {
 public:
  // An empty directory stands for the empty snapshot: nothing on disk.
  explicit Snapshot(std::string directory) : directory_(std::move(directory)) {}
  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&& other) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // Removes the directory when no removal was attempted yet.
  ~Snapshot();

  const std::string& directory() const noexcept { return directory_; }

  // Removes the snapshot directory tree once (a failure is logged under
  // "verifier") and tells whether the directory is gone afterwards. Later
  // calls repeat the first answer without touching the disk.
  bool remove();

  bool removalAttempted() const noexcept { return removalAttempted_; }

 private:
  std::string directory_;
  bool removalAttempted_ = false;
  bool directoryGone_ = false;
  bool presenceProbed_ = false;
};

}  // namespace varnell::verify
