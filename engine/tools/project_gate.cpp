#include "engine/tools/project_gate.hpp"
#include "engine/base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <optional>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_error.hpp"

namespace varnell::tools::exec {
namespace {

using json::appendQuoted;

using Descriptor = fs::UniqueFd;

using mutations::FileTargetKind;

constexpr std::string_view kBlockedOpening =
    R"({"error":{"code":"project_rule_blocked","category":"safety","detail":)";

constexpr std::string_view kNotRegularSentence =
    " The target path exists but is not a regular file \xE2\x80\x94 it is likely a symlink or a "
    "directory. Check with `ls -la <path>`; if it is a symlink, read and edit the resolved real "
    "path directly instead of retrying this call.";

constexpr std::string_view kUnobservedSentence =
    " The target path could not be observed (ambiguous filesystem state); verify the path "
    "exists and is accessible before retrying a different approach.";

constexpr std::string_view kRecoveryRequirements[] = {
    "Use Edit on the existing regular file; this is not permission to retry Write.",
    "For whole-file replacement, old_string must match the current file exactly, including "
    "whether it ends with a newline.",
    "Reuse the blocked Write content as new_string exactly; do not add or remove a terminal "
    "newline.",
    "Read or otherwise reobserve the final file before reporting completion.",
};

std::string blockedDetail(std::string_view toolName) {
  std::string detail = "Project formal rule blocked tool '";
  detail += toolName;
  detail += "' before dispatch.";
  return detail;
}

// The decoded string value of a member, as the gate sees it: the raw value,
// without its quotes when it is a string, JSON-unescaped.
std::optional<std::string> decodedMember(std::string_view arguments, std::string_view name) {
  const auto raw = jsonscan::rawFieldUnquoted(arguments, name);
  if (!raw) return std::nullopt;
  return json::unescapeString(*raw);
}

// The digests of a Write or Edit call, into `request`. Allocation failure
// throws; the caller then keeps none of them.
void addDigests(ProjectRequest& request, std::string_view toolName, std::string_view arguments,
                const mutations::PathContext& paths) {
  auto path = decodedMember(arguments, "file_path");
  if (!path) path = decodedMember(arguments, "path");
  if (!path || path->empty()) return;
  const auto normalised =
      mutations::normalizePath(*path, paths.homeDirectory, paths.workingDirectory, paths.resolve);
  if (!normalised) return;
  request.pathDigest = digest::sha256Hex(*normalised);
  request.pathDigestPresent = true;

  if (const auto content = readProjectTargetFile(*normalised)) {
    request.fileDigest = digest::sha256Hex(*content);
    request.fileState = 1;
  }

  if (toolName == "Write") {
    if (const auto content = decodedMember(arguments, "content")) {
      request.contentDigest = digest::sha256Hex(*content);
      request.contentDigestPresent = true;
    }
    return;
  }
  const auto oldText = decodedMember(arguments, "old_string");
  const auto newText = decodedMember(arguments, "new_string");
  if (!oldText || !newText) return;
  request.oldTextDigest = digest::sha256Hex(*oldText);
  request.newTextDigest = digest::sha256Hex(*newText);
  request.oldTextDigestPresent = true;
  request.newTextDigestPresent = true;
}

}  // namespace

ProjectRequest buildProjectRequest(std::string_view callId, std::string_view toolName,
                                   std::string_view arguments, const ToolContext& context) {
  const mutations::PathContext paths{context.homeDirectory, context.workingDirectory,
                                     context.resolveRelativePaths};
  ProjectRequest request;
  request.callId = callId;
  request.toolName = toolName;
  request.argumentsLength = arguments.size();
  request.owner = context.owner;
  request.observationOff = context.observationFlag == 0;
  request.mutationTool = mutations::isFileWritingTool(toolName);

  mutations::FileTarget target{FileTargetKind::unobserved, false};
  try {
    target = mutations::fileTargetOfCall(paths, toolName, arguments);
  } catch (const std::bad_alloc&) {
    // An unobserved target; the gate judges it.
  }
  request.fileTargetKind = target.kind;
  request.fileTargetFlag = target.inside;

  if (toolName != "Write" && toolName != "Edit") return request;
  ProjectRequest withDigests = request;
  try {
    addDigests(withDigests, toolName, arguments, paths);
  } catch (const std::bad_alloc&) {
    return request;
  }
  return withDigests;
}

std::expected<std::string, Error> readProjectTargetFile(const std::string& path) {
  const auto unavailable = std::unexpected(Error::ProjectExactEditTargetUnavailable);
  if (path.empty() || path.size() > fs::kPathBufferSize ||
      path.find('\0') != std::string::npos) {
    return unavailable;
  }
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const Descriptor fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return unavailable;
  const auto before = fs::FileInfo::fromFd(fd.get());
  if (!before || !before->isRegularFile || before->linkCount != 1 ||
      before->size > kProjectFileLimit) {
    return unavailable;
  }
  auto content = fs::readAllFd(fd.get(), kProjectFileLimit);
  if (!content) {
    if (content.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return unavailable;
  }
  const auto after = fs::FileInfo::fromFd(fd.get());
  if (!after || !after->isRegularFile || after->linkCount != 1 || after->size != before->size ||
      content->size() != before->size) {
    return unavailable;
  }
  return content;
}

std::string projectBlockedRecoveryResult(std::string_view toolName) {
  std::string detail = blockedDetail(toolName);
  detail += " Do not retry the blocked tool; follow the recovery contract.";
  std::string out(kBlockedOpening);
  appendQuoted(out, detail);
  out +=
      R"(,"recoverable":false,"recovery":{"schema_version":"quillmarks-project-rule-recovery-v1",)"
      R"("task_recoverable":true,"action":"edit_existing_file_exact","requirements":[)";
  bool first = true;
  for (const std::string_view requirement : kRecoveryRequirements) {
    if (!first) out += ',';
    first = false;
    appendQuoted(out, requirement);
  }
  out += "]}}}";
  return out;
}

std::string projectBlockedResult(std::string_view toolName, FileTargetKind kind) {
  std::string detail = blockedDetail(toolName);
  switch (kind) {
    case FileTargetKind::none:
    case FileTargetKind::missing:
    case FileTargetKind::regular:
      break;
    case FileTargetKind::other:
      detail += kNotRegularSentence;
      break;
    case FileTargetKind::unobserved:
      detail += kUnobservedSentence;
      break;
    default:
      panic("project blocked result: file target kind out of range");
  }
  std::string out(kBlockedOpening);
  appendQuoted(out, detail);
  out += R"(,"recoverable":false}})";
  return out;
}

void logExactEditLackedAdmission(std::string_view requestId, std::string_view toolName,
                                 std::string_view callId) {
  util::log::writeWithRequest(util::log::Level::warn, "agent", requestId,
                              "project synthesized exact Edit lacked recovery admission name=",
                              toolName, " id=", callId);
}

void logExactEditFailedClosed(std::string_view requestId, std::string_view toolName,
                              std::string_view callId, std::string_view errorName) {
  util::log::writeWithRequest(util::log::Level::warn, "agent", requestId,
                              "project exact-Edit synthesis failed closed name=", toolName, " id=",
                              callId, " err=", errorName);
}

}  // namespace varnell::tools::exec
