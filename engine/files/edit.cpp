#include "engine/files/edit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <new>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/base/unique_fd.hpp"
#include "engine/files/change_notice.hpp"
#include "engine/files/comment_guard.hpp"
#include "engine/files/contract.hpp"
#include "engine/files/mutation.hpp"
#include "engine/files/read_tracker.hpp"
#include "engine/files/write.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files::edit {
namespace {

constexpr std::string_view kDescription =
    "Performs exact string replacements in files.\n"
    "\n"
    "Usage:\n"
    "- You must use your `Read` tool at least once in the conversation before editing. This tool will "
    "error if you attempt an edit without reading the file.\n"
    "- When editing text from Read tool output, ensure you preserve the exact indentation (tabs/spaces) "
    "as it appears AFTER the line number prefix. The line number prefix format is: line number + tab. "
    "Everything after that is the actual file content to match. Never include any part of the line "
    "number prefix in the old_string or new_string.\n"
    "- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless explicitly "
    "required.\n"
    "- Only use emojis if the user explicitly requests it. Avoid adding emojis to files unless asked.\n"
    "- The edit will FAIL if `old_string` is not unique in the file. Either provide a larger string with "
    "more surrounding context to make it unique or use `replace_all` to change every instance of "
    "`old_string`.\n"
    "- Use `replace_all` for replacing and renaming strings across the file. This parameter is useful if "
    "you want to rename a variable for instance.";

// One unit of the quote-insensitive reading: a typographic quote reads as
// its ASCII form and spans three bytes.
struct Unit {
  char byte = 0;
  std::size_t length = 1;
};

Unit unitAt(std::string_view text, std::size_t pos) noexcept {
  if (pos + 2 < text.size() && text[pos] == '\xE2' && text[pos + 1] == '\x80') {
    switch (text[pos + 2]) {
      case '\x98': case '\x99': return {'\'', 3};
      case '\x9C': case '\x9D': return {'"', 3};
      default: break;
    }
  }
  return {text[pos], 1};
}

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The raw value of a member with one pair of string quotes dropped: what
// decides the presence checks before anything is decoded.
std::optional<std::string_view> raw(std::string_view arguments, std::string_view key) noexcept {
  return argumentText(arguments, key);
}

}  // namespace

std::expected<std::string, Error> describe(const subagent::AgentConfig&) {
  try {
    return std::string(kDescription);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string stripLineNumberPrefixes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::size_t pos = 0;
    while (pos < line.size() && pos < 5 && line[pos] == ' ') ++pos;
    const std::size_t digits = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
    if (pos > digits && pos < line.size() && line[pos] == '\t') line.remove_prefix(pos + 1);
    out += line;
    if (last) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

QuoteMatch findQuoteInsensitive(std::string_view content, std::string_view needle) noexcept {
  if (content.empty() || needle.empty()) return {};
  for (std::size_t start = 0; start < content.size(); ++start) {
    std::size_t c = start;
    std::size_t n = 0;
    while (n < needle.size() && c < content.size()) {
      const Unit a = unitAt(content, c);
      const Unit b = unitAt(needle, n);
      if (a.byte != b.byte) break;
      c += a.length;
      n += b.length;
    }
    if (n == needle.size()) return {true, start, c};
  }
  return {};
}

std::string_view notFoundHint(std::string_view content, std::string_view oldString) noexcept {
  for (std::size_t start = 0; start < content.size(); ++start) {
    std::size_t c = start;
    std::size_t n = 0;
    while (true) {
      while (n < oldString.size() && isSpace(oldString[n])) ++n;
      if (n == oldString.size()) return kWhitespaceHint;
      while (c < content.size() && isSpace(content[c])) ++c;
      if (c == content.size() || content[c] != oldString[n]) break;
      ++c;
      ++n;
    }
  }
  std::size_t start = 0;
  while (start <= oldString.size()) {
    std::size_t end = oldString.find('\n', start);
    if (end == std::string_view::npos) end = oldString.size();
    const std::string_view line = text::trim(oldString.substr(start, end - start), " \t\r");
    if (!line.empty()) {
      return content.find(line) != std::string_view::npos ? kFirstLineHint : kNotFoundHint;
    }
    start = end + 1;
  }
  return kNotFoundHint;
}

std::expected<FdIdentity, Error> fstatIdentity(int fd) noexcept {
  std::expected<fs::FileInfo, Error> info = fs::FileInfo::fromFd(fd);
  if (!info) return std::unexpected(Error::StatFailed);
  return FdIdentity{info->modifiedNanos, info->size};
}

std::expected<void, Error> rewriteInPlace(int fd, std::string_view current, std::string_view content) noexcept {
  const bool rewritten = ::lseek(fd, 0, SEEK_SET) == 0 && writeAll(fd, content) &&
                         ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0;
  if (rewritten) return {};
  restoreContent(fd, current);
  return std::unexpected(Error::WriteError);
}

std::expected<std::string, Error> writeEditedContent(tools::ToolContext& context, std::string_view path,
                                                     std::string_view previous, std::string_view content) {
  if (auto guarded = comment_guard::checkFileEdit(context, path, previous, content); !guarded) {
    return std::unexpected(guarded.error());
  }
  std::expected<int, Error> opened = openFile(context, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, false);
  if (!opened) return std::unexpected(helperActive(context) ? opened.error() : Error::WriteError);
  const fs::UniqueFd fd(*opened);
  if (auto written = replaceContent(fd.get(), content, {mutation::BeforeState::known, previous}); !written) {
    return std::unexpected(written.error());
  }
  return commitEdit(context, path, previous, content, fd.get(), true);
}

std::expected<std::string, Error> runExactRecovery(tools::ToolContext& context, std::string_view path,
                                                   std::string_view oldString, std::string_view newString,
                                                   std::string_view arguments) {
  if (raw(arguments, "replace_all") == std::optional<std::string_view>("true")) {
    return std::unexpected(Error::ExactRecoveryReplaceAllForbidden);
  }
  std::expected<int, Error> opened = openFile(context, path, O_RDWR | O_NOFOLLOW, 0, false);
  if (!opened) {
    return std::unexpected(helperActive(context) ? opened.error() : Error::ExactRecoveryTargetUnavailable);
  }
  const fs::UniqueFd fd(*opened);
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(Error::ExactRecoveryTargetUnavailable);
  std::expected<fs::FileInfo, Error> first = fs::FileInfo::fromFd(fd.get());
  if (!first || !first->isRegularFile || first->linkCount != 1) {
    return std::unexpected(Error::ExactRecoveryTargetUnavailable);
  }
  if (first->size > kMaxEditBytes) return std::unexpected(Error::FileTooLarge);
  std::expected<std::string, Error> current = fs::readAllFd(fd.get(), kMaxEditBytes);
  if (!current) {
    const Error error = current.error();
    return std::unexpected(error == Error::OutOfMemory || error == Error::FileTooLarge ? error : Error::ReadError);
  }
  std::expected<fs::FileInfo, Error> second = fs::FileInfo::fromFd(fd.get());
  if (!second) return std::unexpected(Error::ExactRecoveryTargetUnavailable);
  if (second->linkCount != 1 || !second->isRegularFile || second->size != first->size ||
      current->size() != first->size || *current != oldString) {
    context.errorDetail = std::string(kStaleRecoveryText);
    return std::unexpected(Error::ExactRecoverySourceChanged);
  }
  if (auto guarded = comment_guard::checkFileEdit(context, path, *current, newString); !guarded) {
    return std::unexpected(guarded.error());
  }
  if (rewriteInPlace(fd.get(), *current, newString)) {
    return commitEdit(context, path, *current, newString, fd.get(), false);
  }
  mutation::record(context.writeEvidence, path, {mutation::BeforeState::known, *current}, newString);
  FileChangeNotice notice;
  notice.path = path;
  notice.kind = ChangeKind::modified;
  notice.status = ChangeStatus::partial;
  notice.beforeBytes = current->size();
  notice.afterBytes = newString.size();
  notice.diffComplete = false;
  notifyFileChange(context, notice);
  return std::unexpected(Error::WriteError);
}

std::expected<std::string, Error> runEdit(tools::ToolOutcome&, tools::ToolContext& context,
                                          std::string_view arguments) {
  try {
    const std::optional<std::string_view> rawPath = raw(arguments, "file_path");
    if (!rawPath) return std::unexpected(Error::MissingFilePath);
    const std::optional<std::string_view> rawOld = raw(arguments, "old_string");
    if (!rawOld) return std::unexpected(Error::MissingOldString);
    const std::optional<std::string_view> rawNew = raw(arguments, "new_string");
    if (!rawNew) return std::unexpected(Error::MissingNewString);
    if (rawPath->empty()) return std::unexpected(Error::EmptyFilePath);
    const std::string decodedPath = json::unescapeString(*rawPath);
    if (decodedPath.empty()) return std::unexpected(Error::EmptyFilePath);
    const bool exact = context.exactEditAdmitted;
    if (rawOld->empty() && !exact) return std::unexpected(Error::EmptyOldString);
    std::expected<std::string, Error> normalized = normalizeToolPath(context, decodedPath);
    if (!normalized) return std::unexpected(normalized.error());
    const std::string& path = *normalized;
    if (!exact) {
      if (auto checked = checkReadBeforeWrite(context, path, WriteCheck::edit); !checked) {
        return std::unexpected(checked.error());
      }
    }
    const std::string oldString = json::unescapeString(*rawOld);
    const std::string newString = json::unescapeString(*rawNew);
    if (oldString == newString) {
      context.errorDetail = std::string(kNoOpText);
      return std::unexpected(Error::NoOpEdit);
    }
    if (exact) return runExactRecovery(context, path, oldString, newString, arguments);

    const std::string strippedOld = stripLineNumberPrefixes(oldString);
    const std::string strippedNew = stripLineNumberPrefixes(newString);
    std::expected<int, Error> opened = openFile(context, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, false);
    if (!opened) return std::unexpected(helperActive(context) ? opened.error() : Error::FileNotFound);
    std::string content;
    {
      const fs::UniqueFd fd(*opened);
      std::expected<FdIdentity, Error> identity = fstatIdentity(fd.get());
      if (identity && identity->size > kMaxEditBytes) return std::unexpected(Error::FileTooLarge);
      std::expected<std::string, Error> bytes = readDescriptor(fd.get());
      if (!bytes) return std::unexpected(bytes.error());
      content = std::move(*bytes);
    }

    std::string_view chosenOld;
    std::string_view chosenNew;
    if (content.find(oldString) != std::string::npos) {
      chosenOld = oldString;
      chosenNew = newString;
    } else if (!strippedOld.empty() && content.find(strippedOld) != std::string::npos) {
      chosenOld = strippedOld;
      chosenNew = strippedNew;
    } else if (const QuoteMatch match = findQuoteInsensitive(content, oldString); match.found) {
      std::string edited = content.substr(0, match.start);
      edited += newString;
      edited += std::string_view(content).substr(match.end);
      return writeEditedContent(context, path, content, edited);
    } else {
      context.errorDetail = std::string(notFoundHint(content, oldString));
      return std::unexpected(Error::StringNotFound);
    }

    const bool replaceAll = raw(arguments, "replace_all") == std::optional<std::string_view>("true");
    std::string edited;
    const std::size_t first = content.find(chosenOld);
    if (!replaceAll) {
      if (content.find(chosenOld, first + chosenOld.size()) != std::string::npos) {
        return std::unexpected(Error::MultipleMatches);
      }
      edited = content.substr(0, first);
      edited += chosenNew;
      edited += std::string_view(content).substr(first + chosenOld.size());
    } else {
      std::size_t from = 0;
      for (std::size_t at = first; at != std::string::npos; at = content.find(chosenOld, from)) {
        edited += std::string_view(content).substr(from, at - from);
        edited += chosenNew;
        from = at + chosenOld.size();
      }
      edited += std::string_view(content).substr(from);
    }
    return writeEditedContent(context, path, content, edited);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::files::edit
