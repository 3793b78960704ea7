#include "engine/files/write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/base/unique_fd.hpp"
#include "engine/base/wyhash.hpp"
#include "engine/files/change_notice.hpp"
#include "engine/files/comment_guard.hpp"
#include "engine/files/contract.hpp"
#include "engine/files/diagnostics.hpp"
#include "engine/files/diff.hpp"
#include "engine/files/read_tracker.hpp"
#include "engine/files/snapshots.hpp"
#include "engine/knowledge/markdown_import.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files {
namespace {

// The two written forms of the change, or the error that stopped them.
struct DiffForms {
  std::string json;
  std::string git;
};

std::expected<DiffForms, Error> diffForms(std::string_view path, std::string_view previous,
                                          std::string_view content) {
  std::expected<diff::StructuredPatch, Error> patch = diff::computeStructuredPatch(previous, content);
  if (!patch) return std::unexpected(patch.error());
  std::expected<std::string, Error> json = diff::writeStructuredPatchJson(patch->hunks);
  if (!json) return std::unexpected(json.error());
  std::expected<std::string, Error> git = diff::writeGitDiff(path, patch->hunks);
  if (!git) return std::unexpected(git.error());
  return DiffForms{std::move(*json), std::move(*git)};
}

std::size_t finalNewlines(std::string_view content) noexcept {
  std::size_t count = 0;
  while (count < content.size() && content[content.size() - 1 - count] == '\n') ++count;
  return count;
}

void appendPath(std::string& out, std::string_view path) { json::appendQuoted(out, path); }

// The "modified" notice of an edit, with the git diff when there is one.
void notifyModified(const tools::ToolContext& context, std::string_view path, std::string_view previous,
                    std::string_view content, const std::string* git) {
  FileChangeNotice notice;
  notice.path = path;
  notice.kind = ChangeKind::modified;
  notice.status = previous == content ? ChangeStatus::no_change : ChangeStatus::applied;
  notice.beforeBytes = previous.size();
  notice.afterBytes = content.size();
  if (git != nullptr) notice.diff = *git;
  notice.diffComplete = git != nullptr;
  notifyFileChange(context, notice);
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool restoreContent(int fd, std::string_view previous) noexcept {
  const bool restored = ::lseek(fd, 0, SEEK_SET) == 0 && writeAll(fd, previous) &&
                        ::ftruncate(fd, static_cast<off_t>(previous.size())) == 0;
  ::fsync(fd);
  return restored;
}

std::expected<void, Error> replaceContent(int fd, std::string_view content, const PreviousContent& previous) {
  if (writeAll(fd, content)) return {};
  if (previous.state == mutation::BeforeState::known) restoreContent(fd, previous.bytes);
  return std::unexpected(Error::WriteError);
}

void stampWritten(const tools::ToolContext& context, std::string_view path, int fd,
                  std::string_view content) noexcept {
  if (context.readTracker == nullptr) return;
  std::expected<fs::FileInfo, Error> info = fs::FileInfo::fromFd(fd);
  if (!info) return;
  context.readTracker->record(path, info->modifiedNanos, info->size, wyhash::hash(content, 0));
}

void publishFileChange(const tools::ToolContext& context, std::string_view path, std::string_view previous,
                       std::string_view content) noexcept {
  try {
    std::expected<DiffForms, Error> forms = diffForms(path, previous, content);
    notifyModified(context, path, previous, content, forms ? &forms->git : nullptr);
  } catch (const std::bad_alloc&) {
  }
}

std::expected<std::string, Error> commitEdit(tools::ToolContext& context, std::string_view path,
                                             std::string_view previous, std::string_view content, int fd,
                                             bool fullResult) {
  mutation::record(context.writeEvidence, path, {mutation::BeforeState::known, previous}, content);
  stampWritten(context, path, fd, content);
  if (context.editSnapshots != nullptr) context.editSnapshots->put(context.snapshotKey, previous, content);
  const bool direct = !helperActive(context);
  if (direct) edit::baselineDiagnostics(context, path, previous);
  lodestar::markdown_import::onFileWritten(context, path, content);
  try {
    std::string result = "{\"file_path\":";
    appendPath(result, path);
    if (!fullResult) {
      publishFileChange(context, path, previous, content);
      result += ",\"success\":true,\"recovery\":\"lean_authorized_source_cas\"";
      if (direct) edit::collectDiagnostics(context, result, path, content);
      result += '}';
      return result;
    }
    std::expected<DiffForms, Error> forms = diffForms(path, previous, content);
    if (!forms) {
      if (forms.error() != Error::OutOfMemory) return std::unexpected(forms.error());
      publishFileChange(context, path, previous, content);
      result += ",\"old_string\":";
      json::appendQuoted(result, previous);
      result += ",\"new_string\":";
      json::appendQuoted(result, content);
      result += ",\"success\":true}";
      return result;
    }
    notifyModified(context, path, previous, content, &forms->git);
    result += ",\"success\":true,\"structuredPatch\":";
    result += forms->json;
    result += ",\"gitDiff\":";
    json::appendQuoted(result, forms->git);
    result += ",\"final_newlines\":";
    text::appendDecimal(result, finalNewlines(content));
    if (direct) edit::collectDiagnostics(context, result, path, content);
    result += '}';
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::files

namespace varnell::files::write {
namespace {

constexpr std::string_view kDescription =
    "Writes a file to the local filesystem.\n"
    "\n"
    "Usage:\n"
    "- This tool will overwrite the existing file if there is one at the provided path.\n"
    "- If this is an existing file, you MUST use the Read tool first to read the file's contents. This "
    "tool will fail if you did not read the file first.\n"
    "- Prefer the Edit tool for modifying existing files \xE2\x80\x94 it only sends the diff. Only use "
    "this tool to create new files or for complete rewrites.\n"
    "- NEVER create documentation files (*.md) or README files unless explicitly requested by the User.\n"
    "- Only use emojis if the user explicitly requests it. Avoid writing emojis to files unless asked.";

// The previous content of the target, read before anything is written.
struct Previous {
  mutation::BeforeState state = mutation::BeforeState::missing;
  std::string bytes;
};

std::expected<Previous, Error> readPrevious(const tools::ToolContext& context, const std::string& path) {
  Previous previous;
  std::expected<int, Error> opened = openFile(context, path, O_RDONLY | O_NONBLOCK, 0, false);
  if (!opened) {
    const int error = errno;
    if (helperActive(context)) {
      if (opened.error() == Error::FileNotFound) return previous;
      if (opened.error() == Error::SandboxAccessDenied) {
        previous.state = mutation::BeforeState::unknown;
        return previous;
      }
      return std::unexpected(opened.error());
    }
    previous.state = error == ENOENT ? mutation::BeforeState::missing : mutation::BeforeState::unknown;
    return previous;
  }
  fs::UniqueFd fd(*opened);
  std::expected<std::string, Error> bytes = fs::readAllFd(fd.get(), kPreviousContentCap);
  if (!bytes) {
    previous.state = mutation::BeforeState::unknown;
    return previous;
  }
  previous.state = mutation::BeforeState::known;
  previous.bytes = std::move(*bytes);
  return previous;
}

}  // namespace

std::string missingComponentMessage(std::string_view path, int error) {
  std::string out = "cannot create '";
  out += path;
  out += "' (errno ";
  text::appendDecimal(out, static_cast<std::uint64_t>(error));
  out += "): a path component is missing or not a directory.";
  return out;
}

std::string permissionDeniedMessage(std::string_view path, int error) {
  std::string out = "permission denied writing '";
  out += path;
  out += "' (errno ";
  text::appendDecimal(out, static_cast<std::uint64_t>(error));
  out +=
      "): the target directory is not writable by the current user. Write to a writable location "
      "instead or report the permission problem.";
  return out;
}

std::expected<std::string, Error> describe(const subagent::AgentConfig&) {
  try {
    return std::string(kDescription);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> runWrite(tools::ToolOutcome&, tools::ToolContext& context,
                                           std::string_view arguments) {
  try {
    std::optional<std::string> rawPath = stringArgument(arguments, "file_path");
    if (!rawPath) rawPath = stringArgument(arguments, "path");
    if (!rawPath) return std::unexpected(Error::MissingPath);
    const std::optional<std::string> content = stringArgument(arguments, "content");
    if (!content) return std::unexpected(Error::MissingContent);
    if (rawPath->empty()) return std::unexpected(Error::EmptyPath);
    std::expected<std::string, Error> normalized = normalizeToolPath(context, *rawPath);
    if (!normalized) return std::unexpected(normalized.error());
    const std::string& path = *normalized;

    if (std::expected<void, Error> checked = checkReadBeforeWrite(context, path, WriteCheck::write); !checked) {
      return std::unexpected(checked.error());
    }
    std::expected<Previous, Error> previous = readPrevious(context, path);
    if (!previous) return std::unexpected(previous.error());
    const PreviousContent before{previous->state, previous->bytes};

    if (previous->state != mutation::BeforeState::unknown) {
      if (auto guarded = comment_guard::checkFileEdit(context, path, previous->bytes, *content); !guarded) {
        return std::unexpected(guarded.error());
      }
    }

    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (context.newFileAdmitted ? O_EXCL : 0);
    std::expected<int, Error> opened = openFile(context, path, flags, 0666, true);
    if (!opened) {
      const int error = errno;
      if (helperActive(context)) return std::unexpected(opened.error());
      if (opened.error() == Error::PathTooLong) return std::unexpected(Error::PathTooLong);
      if (error == ENOENT || error == ENOTDIR) {
        context.errorDetail = missingComponentMessage(path, error);
      } else if (error == EACCES || error == EROFS) {
        context.errorDetail = permissionDeniedMessage(path, error);
      } else {
        context.errorDetail.emplace();
      }
      return std::unexpected(Error::WriteError);
    }
    fs::UniqueFd fd(*opened);
    if (std::expected<void, Error> written = replaceContent(fd.get(), *content, before); !written) {
      return std::unexpected(written.error());
    }

    mutation::record(context.writeEvidence, path, before, *content);
    stampWritten(context, path, fd.get(), *content);
    const std::string_view previousText =
        previous->state == mutation::BeforeState::known ? std::string_view(previous->bytes) : std::string_view();
    if (context.editSnapshots != nullptr) context.editSnapshots->put(context.snapshotKey, previousText, *content);
    lodestar::markdown_import::onFileWritten(context, path, *content);
    const bool direct = !helperActive(context);
    if (direct) edit::baselineDiagnostics(context, path, previousText);

    FileChangeNotice notice;
    notice.path = path;
    notice.kind = previous->state == mutation::BeforeState::missing ? ChangeKind::created : ChangeKind::modified;
    notice.status = previous->state == mutation::BeforeState::known && previous->bytes == *content
                        ? ChangeStatus::no_change
                        : ChangeStatus::applied;
    notice.beforeBytes = previous->state == mutation::BeforeState::known ? previous->bytes.size() : 0;
    notice.afterBytes = content->size();
    std::string result = "{\"success\":true,\"path\":";
    json::appendQuoted(result, path);
    std::expected<diff::StructuredPatch, Error> patch = diff::computeStructuredPatch(previousText, *content);
    if (!patch) {
      notice.diffComplete = false;
      notifyFileChange(context, notice);
      result += '}';
      return result;
    }
    std::expected<std::string, Error> patchJson = diff::writeStructuredPatchJson(patch->hunks);
    if (!patchJson) return std::unexpected(patchJson.error());
    std::expected<std::string, Error> git = diff::writeGitDiff(path, patch->hunks);
    if (!git) return std::unexpected(git.error());
    notice.diff = *git;
    notice.diffComplete = previous->state != mutation::BeforeState::unknown;
    notifyFileChange(context, notice);
    result += ",\"structuredPatch\":";
    result += *patchJson;
    result += ",\"gitDiff\":";
    json::appendQuoted(result, *git);
    if (direct) edit::collectDiagnostics(context, result, path, *content);
    result += '}';
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::files::write
