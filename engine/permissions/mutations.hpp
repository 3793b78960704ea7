// The files a tool call changes or means to change: path normalisation, the
// prior state of a file-writing call's target, the path argument of the file
// tools, and the per-call collector of mutation targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::mutations {

// What path handling reads of the tool context.
struct PathContext {
  std::string_view homeDirectory;
  std::string_view workingDirectory;
  // Relative paths are resolved against the working directory (the
  // context's path-style flag).
  bool resolve = true;
};

// Trims spaces, tabs, carriage returns and line feeds; expands "~" and "~/"
// with the home directory; with `resolve`, prefixes a relative path with the
// base (or the current directory when the base is empty); drops empty and "."
// components and resolves ".." (an absolute path is clamped at the root). An
// empty path gives the base (or the current directory) with `resolve`, else
// ".". Failures: EmbeddedNullByte, NoHome ("~" without a home directory),
// GetCwdFailed, PathTraversal (a result that keeps a ".." component).
std::expected<std::string, Error> normalizePath(std::string_view path, std::string_view home,
                                                std::string_view base, bool resolve);

// The process's current directory (at most 1023 bytes); GetCwdFailed when it
// cannot be read or is empty.
std::expected<std::string, Error> currentDirectory();

// True for the file tools Read, Write, Edit and NotebookEdit.
bool isFileTool(std::string_view toolName) noexcept;

// True for the tools that write one named file: Write, Edit, NotebookEdit.
bool isFileWritingTool(std::string_view toolName) noexcept;

// The prior state of a file-writing call's target.
enum class FileTargetKind : std::uint8_t {
  none = 0,        // not a file-writing call
  missing = 1,     // the target file does not exist
  regular = 2,     // an existing regular file
  other = 3,       // the path exists but is not a regular file
  unobserved = 4,  // no path member, or the path could not be normalised or examined
};

struct FileTarget {
  FileTargetKind kind = FileTargetKind::none;
  // The target lies inside the working directory (set for calls that are
  // not file-writing calls).
  bool inside = false;
};

// The target of a Write, Edit or NotebookEdit call, named by "notebook_path"
// (NotebookEdit only), else "file_path", else "path", normalised with the
// context. Other tools give kind none with the flag set.
FileTarget fileTargetOfCall(const PathContext& context, std::string_view toolName,
                            std::string_view arguments);

// A path as the mutation records carry it.
struct TargetPath {
  std::string text;
  // 0 relative to the working directory ("." for the directory itself),
  // 1 an absolute path outside it, 2 a URL kept as given.
  std::uint8_t form = 0;
  // The code the caller gave (for file tools the file target kind: 1 the
  // file is created, 2 it is modified).
  std::uint8_t code = 0;
};

inline constexpr std::size_t kMaxTargetPathBytes = 4096;
inline constexpr std::size_t kMaxTargetUrlBytes = 8192;

// The target path of a text: none for an empty text, a URL of more than 8192
// bytes, a path that does not normalise or a normalised path of more than
// 4096 bytes.
std::optional<TargetPath> targetPathOf(const PathContext& context, std::string_view text,
                                       std::uint8_t code);

// The target path of the path argument of Read, Write, Edit or NotebookEdit:
// "notebook_path" for NotebookEdit, "file_path" for the others, "path" when
// that member is missing or not a string. None for other tools or without a
// path member.
std::optional<TargetPath> filePathArgument(const PathContext& context, std::string_view toolName,
                                           std::string_view arguments, std::uint8_t code);

enum class TargetOperation : std::uint8_t { modify = 0, create = 1, remove = 2 };

// Change codes the tool core passes: 2 failed, 3 refused or rejected, 4 the
// call failed and its effect on the file is unknown.
inline constexpr std::uint8_t kChangeFailed = 2;
inline constexpr std::uint8_t kChangeRefused = 3;
inline constexpr std::uint8_t kChangeUnknown = 4;

struct MutationTarget {
  TargetPath path;
  std::optional<TargetPath> secondPath;
  std::string toolName;
  std::string callId;
  std::string content;  // the first 262144 bytes of the content a tool reported
  TargetOperation operation = TargetOperation::modify;
  std::uint8_t changeCode = 0;
  bool complete = false;
  std::uint8_t owner = 0;  // the owner byte of the tool context
};

// What a file tool reports about one file it touched.
struct TargetSpec {
  std::string_view path;
  std::optional<std::string_view> secondPath;
  TargetOperation operation = TargetOperation::modify;
  std::uint8_t changeCode = 0;
  std::optional<std::string_view> content;
  bool complete = false;
};

inline constexpr std::size_t kMaxTargetsPerCall = 64;
inline constexpr std::size_t kMaxTargetContentBytes = 262144;

// The mutation targets of one tool call. Recording never fails its caller: a
// target that cannot be recorded sets the failed flag, a 65th target the
// too-many flag.
class MutationTargets {
 public:
  MutationTargets(PathContext context, std::string toolName, std::string callId,
                  std::uint8_t owner);

  void add(const TargetSpec& spec);
  // Marks the record incomplete (the failed flag).
  void mark() noexcept { failed_ = true; }

  const std::vector<MutationTarget>& entries() const noexcept { return entries_; }
  bool tooMany() const noexcept { return tooMany_; }  // summary flag A
  bool failed() const noexcept { return failed_; }    // summary flag B

  // Hands the targets over; the collector is left empty.
  std::vector<MutationTarget> toOwnedSlice() noexcept;

 private:
  PathContext context_;
  std::string toolName_;
  std::string callId_;
  std::uint8_t owner_ = 0;
  std::vector<MutationTarget> entries_;
  bool tooMany_ = false;
  bool failed_ = false;
};

// Records the targeted file of a Write, Edit or NotebookEdit call that did
// not complete, when the collector holds nothing yet and `fileTool` is set:
// its path argument, created when the prior kind is missing and modified
// otherwise. With `callFailed` and an outcome other than refused, the change
// code is unknown (4) and the record incomplete; otherwise the outcome is
// stored as given.
void isFileMutatingTool(MutationTargets& targets, const PathContext& context,
                        std::string_view toolName, bool fileTool, std::string_view arguments,
                        FileTargetKind priorKind, bool callFailed, std::uint8_t outcome);

}  // namespace varnell::mutations
