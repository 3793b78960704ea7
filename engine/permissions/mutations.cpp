#include "engine/permissions/mutations.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"

namespace varnell::mutations {
namespace {

bool isTrimmed(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

bool hasDotDotComponent(std::string_view path) noexcept {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string joinComponents(std::string_view text) {
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(piece);
      }
      continue;
    }
    kept.push_back(piece);
  }
  std::string out;
  if (absolute) {
    out = "/";
  } else if (kept.empty()) {
    return ".";
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

// realpath(3) as an owned text; nothing when it fails.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool isWithinDirectory(std::string_view path, std::string_view root) noexcept {
  if (root.empty()) return false;
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

FileTarget priorFileState(const PathContext& context, const std::string& target) {
  std::string root(context.workingDirectory);
  if (auto real = realPath(root)) root = std::move(*real);

  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return {FileTargetKind::unobserved, false};
    const std::size_t slash = target.rfind('/');
    if (slash == std::string::npos) return {FileTargetKind::missing, false};
    const std::string parent = slash == 0 ? std::string("/") : target.substr(0, slash);
    const std::string_view last = std::string_view(target).substr(slash + 1);
    const auto realParent = realPath(parent);
    if (!realParent) return {FileTargetKind::missing, false};
    std::string candidate = *realParent;
    if (candidate != "/") candidate += '/';
    candidate += last;
    if (candidate.size() >= 1024) return {FileTargetKind::unobserved, false};
    return {FileTargetKind::missing, isWithinDirectory(candidate, root)};
  }
  const auto real = realPath(target);
  if (!real) return {FileTargetKind::unobserved, false};
  const bool inside = isWithinDirectory(*real, root);
  struct stat followed {};
  if (::stat(target.c_str(), &followed) == 0) {
    return {S_ISREG(followed.st_mode) ? FileTargetKind::regular : FileTargetKind::other, inside};
  }
  struct stat own {};
  const bool regular = ::lstat(real->c_str(), &own) == 0 && S_ISREG(own.st_mode);
  return {regular ? FileTargetKind::regular : FileTargetKind::other, inside};
}

}  // namespace

std::expected<std::string, Error> currentDirectory() {
  char buffer[1024];
  if (::getcwd(buffer, sizeof buffer - 1) == nullptr || buffer[0] == '\0') {
    return std::unexpected(Error::GetCwdFailed);
  }
  return std::string(buffer);
}

std::expected<std::string, Error> normalizePath(std::string_view path, std::string_view home,
                                                std::string_view base, bool resolve) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error::EmbeddedNullByte);
  path = trim(path);
  std::string result;
  if (path.empty()) {
    if (!resolve) return std::string(".");
    if (!base.empty()) {
      result = base;
    } else {
      auto cwd = currentDirectory();
      if (!cwd) return cwd;
      result = std::move(*cwd);
    }
  } else {
    std::string text;
    if (path == "~" || path.starts_with("~/")) {
      if (home.empty()) return std::unexpected(Error::NoHome);
      text = home;
      if (path.size() > 1) {
        text += '/';
        text += path.substr(2);
      }
    } else {
      text = path;
    }
    if (resolve && !text.starts_with('/')) {
      std::string prefix;
      if (!base.empty()) {
        prefix = base;
      } else {
        auto cwd = currentDirectory();
        if (!cwd) return cwd;
        prefix = std::move(*cwd);
      }
      text = prefix + "/" + text;
    }
    result = joinComponents(text);
  }
  if (hasDotDotComponent(result)) return std::unexpected(Error::PathTraversal);
  return result;
}

bool isFileToolName(std::string_view toolName) noexcept {
  return toolName == "Read" || isFileWritingTool(toolName);
}

bool isFileTool(const ToolResolver& resolver, bool (*builtinTableHolds)(std::string_view toolName),
                std::string_view toolName) {
  if (!isFileToolName(toolName)) return false;
  if (resolver.present && resolver.resolve != nullptr) {
    const ToolResolution resolution = resolver.resolve(resolver.context, toolName);
    return resolution.found && resolution.builtin;
  }
  return builtinTableHolds != nullptr && builtinTableHolds(toolName);
}

bool isFileWritingTool(std::string_view toolName) noexcept {
  return toolName == "Write" || toolName == "Edit" || toolName == "NotebookEdit";
}

FileTarget fileTargetOfCall(const PathContext& context, std::string_view toolName,
                            std::string_view arguments) {
  if (!isFileWritingTool(toolName)) return {FileTargetKind::none, true};
  std::optional<std::string_view> raw;
  if (toolName == "NotebookEdit") raw = jsonscan::rawStringField(arguments, "notebook_path");
  if (!raw) raw = jsonscan::rawStringField(arguments, "file_path");
  if (!raw) raw = jsonscan::rawStringField(arguments, "path");
  if (!raw) return {FileTargetKind::unobserved, false};
  const std::string decoded = json::unescapeString(*raw);
  if (decoded.empty()) return {FileTargetKind::unobserved, false};
  auto normalised = normalizePath(decoded, context.homeDirectory, context.workingDirectory,
                                  context.resolve);
  if (!normalised) return {FileTargetKind::unobserved, false};
  return priorFileState(context, *normalised);
}

std::optional<TargetPath> targetPathOf(const PathContext& context, std::string_view text,
                                       std::uint8_t code) {
  if (text.empty()) return std::nullopt;
  if (text.find("://") != std::string_view::npos) {
    if (text.size() > kMaxTargetUrlBytes) return std::nullopt;
    return TargetPath{std::string(text), 2, code};
  }
  auto normalised = normalizePath(text, context.homeDirectory, context.workingDirectory,
                                  context.resolve);
  if (!normalised || normalised->size() > kMaxTargetPathBytes) return std::nullopt;
  std::string& path = *normalised;
  if (context.workingDirectory.empty()) {
    return TargetPath{std::move(path), static_cast<std::uint8_t>(path.starts_with('/') ? 1 : 0),
                      code};
  }
  std::string root;
  if (auto normalisedRoot = normalizePath(context.workingDirectory, {}, {}, false)) {
    root = std::move(*normalisedRoot);
  } else {
    root = context.workingDirectory;
  }
  if (path == root) return TargetPath{".", 0, code};
  if (path.size() > root.size() && path.starts_with(root) &&
      (path[root.size()] == '/' || path[root.size()] == '\\')) {
    return TargetPath{path.substr(root.size() + 1), 0, code};
  }
  return TargetPath{std::move(path), 1, code};
}

std::optional<TargetPath> filePathArgument(const PathContext& context, std::string_view toolName,
                                           std::string_view arguments, std::uint8_t code) {
  if (!isFileToolName(toolName)) return std::nullopt;
  auto raw = jsonscan::rawStringField(arguments, toolName == "NotebookEdit" ? "notebook_path"
                                                                           : "file_path");
  if (!raw) raw = jsonscan::rawStringField(arguments, "path");
  if (!raw) return std::nullopt;
  return targetPathOf(context, json::unescapeString(*raw), code);
}

TargetCollector::TargetCollector(PathContext context, std::string toolName, std::string callId,
                                 std::uint8_t contextFlag)
    : context_(context), toolName_(std::move(toolName)), callId_(std::move(callId)),
      contextFlag_(contextFlag) {}

void TargetCollector::add(const TargetSpec& spec) noexcept {
  if (targets_.size() >= kMaxTargetsPerCall) {
    tooMany_ = true;
    return;
  }
  try {
    MutationTarget target;
    auto path = targetPathOf(context_, spec.path, 0);
    if (!path) {
      failed_ = true;
      return;
    }
    target.path = std::move(*path);
    if (spec.secondPath) target.secondPath = targetPathOf(context_, *spec.secondPath, 0);
    target.toolName = toolName_;
    target.callId = callId_;
    if (spec.content) {
      const std::string_view content = *spec.content;
      if (content.size() <= kMaxTargetContentBytes) {
        target.content.emplace(content);
        target.complete = spec.complete;
      } else {
        target.content.emplace(content.substr(0, kMaxTargetContentBytes));
        target.complete = false;
      }
    } else {
      target.complete = spec.complete && ((spec.changeCode & 3) != 0 ||
                                          spec.operation == TargetOperation::remove);
    }
    target.operation = spec.operation;
    target.changeCode = spec.changeCode;
    target.contextFlag = contextFlag_;
    target.values = spec.values;
    if (targets_.size() == targets_.capacity()) {
      const std::size_t needed = targets_.size() + 1;
      targets_.reserve(needed + needed / 2 + 1);
    }
    targets_.push_back(std::move(target));
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

TargetReporter TargetCollector::reporter() noexcept {
  return {this, &TargetCollector::addFromTool, &TargetCollector::markFailedFromTool, true};
}

void TargetCollector::addFromTool(void* collector, const TargetSpec& spec) noexcept {
  static_cast<TargetCollector*>(collector)->add(spec);
}

void TargetCollector::markFailedFromTool(void* collector) noexcept {
  static_cast<TargetCollector*>(collector)->markFailed();
}

MutationTargets TargetCollector::toOwnedSlice() noexcept {
  MutationTargets out = std::move(targets_);
  targets_ = {};
  try {
    out.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    // The list keeps its spare capacity.
  }
  return out;
}

void predictFileTarget(TargetCollector& collector, const PathContext& context,
                       std::string_view toolName, bool enabled, std::string_view arguments,
                       FileTargetKind priorKind, bool callFailed, std::uint8_t changeCode) {
  if (!collector.targets().empty() || !enabled || !isFileWritingTool(toolName)) return;
  std::optional<TargetPath> path;
  try {
    path = filePathArgument(context, toolName, arguments, static_cast<std::uint8_t>(priorKind));
  } catch (const std::bad_alloc&) {
    collector.markFailed();
    return;
  }
  if (!path) return;
  TargetSpec spec;
  spec.path = path->text;
  spec.operation =
      priorKind == FileTargetKind::missing ? TargetOperation::create : TargetOperation::modify;
  if (callFailed && changeCode != kChangeNotMeasured) {
    spec.changeCode = kChangeCallFailed;
    spec.complete = false;
  } else {
    spec.changeCode = changeCode;
    spec.complete = true;
  }
  collector.add(spec);
}

}  // namespace varnell::mutations
