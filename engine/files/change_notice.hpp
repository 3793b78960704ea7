// File-change notices: what a writing tool (or the change scan after a shell
// command) reports of one changed file: path, kind, status, sizes and the
// git-style diff. The facts and their enumeration order are those of one
// entry of the engine's "file_changes" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnell::tools {
struct ToolContext;
}

namespace varnell::files {

enum class ChangeKind : std::uint8_t { created = 0, modified = 1, deleted = 2, moved = 3 };
enum class ChangeStatus : std::uint8_t { applied = 0, no_change = 1, failed = 2, rejected = 3, partial = 4 };

// "created", "modified", "deleted", "moved".
std::string_view changeKindName(ChangeKind kind) noexcept;
// "applied", "no_change", "failed", "rejected", "partial".
std::string_view changeStatusName(ChangeStatus status) noexcept;

// Built by the caller and passed by reference; a receiver copies what it
// keeps.
struct FileChangeNotice {
  std::string_view path;                    // the normalised absolute path
  std::optional<std::string_view> fromPath;  // the previous path of a moved file
  std::uint64_t beforeBytes = 0;             // 0 when the file did not exist or could not be read
  std::uint64_t afterBytes = 0;
  std::optional<std::string_view> diff;  // the git-style diff; absent when it could not be made
  ChangeKind kind = ChangeKind::modified;
  ChangeStatus status = ChangeStatus::applied;
  bool diffComplete = false;  // the diff covers the whole change
};

// Hands the notice to the context's file-change observer when it has one.
void notifyFileChange(const tools::ToolContext& context, const FileChangeNotice& notice);

}  // namespace varnell::files
