#include "engine/verify/snapshot.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/base/file_lock.hpp"
#include "engine/base/log.hpp"

namespace varnell::verify {

namespace {

// Recursive removal; a failure is logged and otherwise ignored.
void deleteSnapshotDir(const std::string& directory) {
  std::error_code error;
  std::filesystem::remove_all(directory, error);
  if (error) util::log::warn("verifier", "snapshot removal failed: ", file_lock::errnoName(error.value()));
}

}  // namespace

Snapshot::Snapshot(Snapshot&& other) noexcept
    : directory_(std::exchange(other.directory_, {})),
      removalAttempted_(std::exchange(other.removalAttempted_, true)),
      directoryGone_(other.directoryGone_),
      presenceProbed_(other.presenceProbed_) {}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    if (!removalAttempted_) remove();
    directory_ = std::exchange(other.directory_, {});
    removalAttempted_ = std::exchange(other.removalAttempted_, true);
    directoryGone_ = other.directoryGone_;
    presenceProbed_ = other.presenceProbed_;
  }
  return *this;
}

Snapshot::~Snapshot() {
  if (!removalAttempted_) remove();
}

bool Snapshot::remove() {
  if (removalAttempted_) return presenceProbed_ && directoryGone_;
  removalAttempted_ = true;
  if (directory_.empty()) {
    directoryGone_ = true;
    presenceProbed_ = true;
    return true;
  }
  deleteSnapshotDir(directory_);
  std::error_code error;
  const bool present = std::filesystem::exists(directory_, error);
  // A presence test that fails for another reason than absence counts as
  // still present.
  directoryGone_ = !present && !error;
  presenceProbed_ = true;
  return directoryGone_;
}

}  // namespace varnell::verify
