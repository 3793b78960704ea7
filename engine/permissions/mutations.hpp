// The files a tool call changes or means to change: path normalisation, the
// prior state of a file-writing call's target, the path argument of the file
// tools, and the per-call collector of mutation targets.
#pragma once

#include <array>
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

// True for the names Read, Write, Edit and NotebookEdit.
bool isFileToolName(std::string_view toolName) noexcept;

// What a tool resolver knows of a tool name.
struct ToolResolution {
  bool found = false;
  bool builtin = false;
};

// Answers for a tool name whether the session knows it and whether it is a
// built-in tool.
struct ToolResolver {
  void* context = nullptr;
  ToolResolution (*resolve)(void* context, std::string_view toolName) = nullptr;
  bool present = false;
};

// True for Read, Write, Edit and NotebookEdit when the name resolves to the
// built-in tool: through the resolver when one is present, else through the
// engine's table of built-in tools (`builtinTableHolds`). A host or MCP tool
// that reuses one of these names is not a file tool.
bool isFileTool(const ToolResolver& resolver, bool (*builtinTableHolds)(std::string_view toolName),
                std::string_view toolName);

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

enum class TargetOperation : std::uint8_t { create = 0, modify = 1, remove = 2, move = 3 };

// Change codes of a target.
inline constexpr std::uint8_t kChangeContentChanged = 0;
inline constexpr std::uint8_t kChangeContentUnchanged = 1;
inline constexpr std::uint8_t kChangeNotMeasured = 3;
inline constexpr std::uint8_t kChangeCallFailed = 4;

struct MutationTarget {
  TargetPath path;
  std::optional<TargetPath> secondPath;  // the source of a move
  std::string toolName;
  std::string callId;
  std::array<std::uint64_t, 2> values{};  // the reporting tool's own figures
  std::optional<std::string> content;     // at most 262144 bytes of what the tool wrote
  TargetOperation operation = TargetOperation::create;
  std::uint8_t changeCode = kChangeContentChanged;
  std::uint8_t contextFlag = 0;  // the context flag of the call's tool context
  bool complete = false;
};

// The targets of one call, in the order they were reported.
using MutationTargets = std::vector<MutationTarget>;

// What a tool reports about one file it touched.
struct TargetSpec {
  std::string_view path;  // for a move, the destination
  std::optional<std::string_view> secondPath;  // for a move, the source
  std::array<std::uint64_t, 2> values{};
  std::optional<std::string_view> content;
  TargetOperation operation = TargetOperation::create;
  std::uint8_t changeCode = kChangeContentChanged;
  bool complete = false;  // the record describes the change fully
};

// How a running tool reaches its call's collector; a tool checks `present`
// before reporting.
struct TargetReporter {
  void* context = nullptr;
  void (*add)(void* context, const TargetSpec& spec) = nullptr;
  void (*markFailed)(void* context) = nullptr;
  bool present = false;
};

inline constexpr std::size_t kMaxTargetsPerCall = 64;
inline constexpr std::size_t kMaxTargetContentBytes = 262144;

// The mutation targets of one tool call. Recording never fails its caller: a
// target that cannot be recorded sets the failed flag, a 65th target the
// too-many flag; neither flag is cleared once set.
class TargetCollector {
 public:
  TargetCollector(PathContext context, std::string toolName, std::string callId,
                  std::uint8_t contextFlag);
  TargetCollector(const TargetCollector&) = delete;
  TargetCollector& operator=(const TargetCollector&) = delete;

  void add(const TargetSpec& spec) noexcept;
  void markFailed() noexcept { failed_ = true; }

  // The tool interface over this collector.
  TargetReporter reporter() noexcept;
  static void addFromTool(void* collector, const TargetSpec& spec) noexcept;
  static void markFailedFromTool(void* collector) noexcept;

  const MutationTargets& targets() const noexcept { return targets_; }
  bool tooMany() const noexcept { return tooMany_; }
  bool failed() const noexcept { return failed_; }

  // Hands the targets over at their exact length; the collector is left
  // empty (its flags stay).
  MutationTargets toOwnedSlice() noexcept;

 private:
  PathContext context_;
  std::string toolName_;
  std::string callId_;
  std::uint8_t contextFlag_ = 0;
  MutationTargets targets_;
  bool tooMany_ = false;
  bool failed_ = false;
};

// Records the predicted target of a Write, Edit or NotebookEdit call when
// `enabled` is set and the collector holds nothing yet: its path argument
// (carrying the prior existence code), created when the prior kind is missing
// and modified otherwise. A failed call with a change code other than "not
// measured" is recorded as failed (4) and incomplete; otherwise the change
// code is stored as given and the record is complete.
void predictFileTarget(TargetCollector& collector, const PathContext& context,
                       std::string_view toolName, bool enabled, std::string_view arguments,
                       FileTargetKind priorKind, bool callFailed, std::uint8_t changeCode);

}  // namespace varnell::mutations
