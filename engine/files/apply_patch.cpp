#include "engine/files/apply_patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/base/unique_fd.hpp"
#include "engine/files/comment_guard.hpp"
#include "engine/files/contract.hpp"
#include "engine/files/diff.hpp"
#include "engine/files/mutation.hpp"
#include "engine/files/snapshots.hpp"
#include "engine/files/write.hpp"
#include "engine/permissions/mutations.hpp"
#include "engine/permissions/patch_parser.hpp"
#include "engine/permissions/permissions.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files::apply_patch {
namespace {

constexpr std::uint64_t kMaxFileBytes = 1073741824;

constexpr std::string_view kBlanks = " \t";

std::string_view trimEnd(std::string_view text) noexcept { return text::trimEnd(text, kBlanks); }
std::string_view trimBoth(std::string_view text) noexcept { return text::trim(text, kBlanks); }

bool exactMatch(std::string_view a, std::string_view b) noexcept { return a == b; }
bool trailingMatch(std::string_view a, std::string_view b) noexcept { return trimEnd(a) == trimEnd(b); }
bool blankMatch(std::string_view a, std::string_view b) noexcept { return trimBoth(a) == trimBoth(b); }

// The ASCII stand-in of a typographic code point, or 0.
char asciiFor(std::uint32_t cp) noexcept {
  switch (cp) {
    case 0x00A0: case 0x2002: case 0x2003: case 0x2005: case 0x2007: case 0x2009: case 0x200A: case 0x202F:
      return ' ';
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2212:
      return '-';
    case 0x2018: case 0x2019: case 0x201B: case 0x2032:
      return '\'';
    case 0x201C: case 0x201D: case 0x201F: case 0x2033:
      return '"';
    default:
      return 0;
  }
}

void setDetail(tools::ToolContext& context, std::string text) noexcept {
  try {
    context.errorDetail = std::move(text);
  } catch (const std::bad_alloc&) {
    context.errorDetail.reset();
  }
}

// The whole file, opened as the tool opens files (through the sandboxed
// helper when it is active); FileNotFound for anything it cannot read,
// FileTooLarge above 1 GiB.
std::expected<std::string, Error> readFile(const tools::ToolContext& context, const std::string& path) {
  std::expected<int, Error> opened = openFile(context, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, false);
  if (!opened) return std::unexpected(Error::FileNotFound);
  const fs::UniqueFd fd(*opened);
  std::expected<fs::FileInfo, Error> info = fs::FileInfo::fromFd(fd.get());
  if (!info || !info->isRegularFile) return std::unexpected(Error::FileNotFound);
  if (info->size > kMaxFileBytes) return std::unexpected(Error::FileTooLarge);
  std::expected<std::string, Error> bytes = fs::readAllFd(fd.get(), kMaxFileBytes);
  if (!bytes) {
    return std::unexpected(bytes.error() == Error::OutOfMemory || bytes.error() == Error::FileTooLarge
                               ? bytes.error()
                               : Error::FileNotFound);
  }
  return std::move(*bytes);
}

std::expected<void, Error> removeFile(const std::string& path) noexcept {
  if (!fs::unlink(path)) return std::unexpected(Error::WriteError);
  return {};
}

bool pathExists(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Replacement {
  std::size_t start = 0;
  std::size_t removed = 0;
  std::span<const std::string_view> lines;
  std::size_t hunk = 0;
};

// Locates the hunks in the file's lines and builds the new text; the error
// with its message set.
std::expected<std::string, Error> applyHunks(tools::ToolContext& context, const mutations::PatchOperation& op,
                                             std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from <= content.size()) {
    std::size_t end = content.find('\n', from);
    if (end == std::string_view::npos) end = content.size();
    lines.push_back(content.substr(from, end - from));
    from = end + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  std::vector<Replacement> replacements;
  std::size_t position = 0;
  for (std::size_t index = 0; index < op.hunks.size(); ++index) {
    const mutations::PatchHunk& hunk = op.hunks[index];
    if (!hunk.context.empty()) {
      const std::string_view header[] = {hunk.context};
      std::optional<std::size_t> at = seekSequence(lines, header, position, false);
      if (!at) {
        setDetail(context, "Failed to find context '" + std::string(hunk.context) + "' in " + std::string(op.path));
        return std::unexpected(Error::ContextNotFound);
      }
      position = *at + 1;
    }
    if (hunk.oldLines.empty()) {
      replacements.push_back({lines.size(), 0, hunk.newLines, index});
      continue;
    }
    std::span<const std::string_view> oldLines = hunk.oldLines;
    std::span<const std::string_view> newLines = hunk.newLines;
    std::optional<std::size_t> at = seekSequence(lines, oldLines, position, hunk.endOfFile);
    if (!at && oldLines.back().empty()) {
      oldLines = oldLines.first(oldLines.size() - 1);
      if (!newLines.empty() && newLines.back().empty()) newLines = newLines.first(newLines.size() - 1);
      at = seekSequence(lines, oldLines, position, hunk.endOfFile);
    }
    if (!at) {
      setDetail(context, "Failed to find expected lines in " + std::string(op.path));
      return std::unexpected(Error::OldLinesNotFound);
    }
    replacements.push_back({*at, oldLines.size(), newLines, index});
    position = *at + oldLines.size();
  }
  std::sort(replacements.begin(), replacements.end(), [](const Replacement& a, const Replacement& b) {
    return a.start != b.start ? a.start < b.start : a.hunk < b.hunk;
  });
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
    const auto first = lines.begin() + static_cast<std::ptrdiff_t>(it->start);
    const auto last = first + static_cast<std::ptrdiff_t>(std::min(it->removed, lines.size() - it->start));
    const auto at = lines.erase(first, last);
    lines.insert(at, it->lines.begin(), it->lines.end());
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += '\n';
  return out;
}

std::expected<std::string, Error> normalizedPath(const tools::ToolContext& context, std::string_view path) {
  // Relative patch paths belong to the session's working directory, not to
  // whatever directory the engine process runs in.
  return mutations::normalizePath(path, context.homeDirectory, context.workingDirectory, true);
}

// The first change that names a path another change names too.
std::optional<std::string> repeatedPath(const std::vector<PlannedChange>& changes, const PlannedChange& next) {
  for (const PlannedChange& change : changes) {
    for (const std::string* a : {&change.path, &change.fromPath}) {
      if (a->empty()) continue;
      if (*a == next.path || (!next.fromPath.empty() && *a == next.fromPath)) return *a;
    }
  }
  return std::nullopt;
}

std::expected<void, Error> checkPermissions(tools::ToolContext& context, const std::vector<PlannedChange>& changes) {
  if (context.permissionState == nullptr) return {};
  const permissions::PermissionState& state = *context.permissionState;
  if (permissions::effectiveMode(state) == permissions::PermissionMode::bypass) return {};
  for (const PlannedChange& change : changes) {
    for (const std::string* path : {&change.path, &change.fromPath}) {
      if (path->empty()) continue;
      if (permissions::isProtectedPath(*path)) {
        setDetail(context, "apply_patch denied: '" + *path +
                               "' is a protected path \xE2\x80\x94 edit it individually with Edit/Write so it can "
                               "be approved.");
        return std::unexpected(Error::PermissionDenied);
      }
      std::string input = "{\"file_path\":";
      json::appendQuoted(input, *path);
      input += '}';
      if (permissions::decide(state, "Write", input) == permissions::Decision::deny) {
        setDetail(context, "apply_patch denied: writing '" + *path + "' is blocked by a permission deny rule.");
        return std::unexpected(Error::PermissionDenied);
      }
    }
  }
  return {};
}

// Writes one change; the error leaves the change to be reported failed or
// partial.
std::expected<void, Error> writeChange(tools::ToolContext& context, PlannedChange& change) {
  if (change.kind == ChangeKind::deleted) {
    if (auto removed = removeFile(change.path); !removed) return removed;
    if (context.writeEvidence != nullptr) {
      // A removal has no written content to record: the call's record no
      // longer tells its whole story.
      context.writeEvidence->keep = false;
    }
    return {};
  }
  if (change.path.size() >= 1025) return std::unexpected(Error::WriteError);
  std::expected<int, Error> opened =
      openFile(context, change.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, true);
  if (!opened) return std::unexpected(Error::WriteError);
  const fs::UniqueFd fd(*opened);
  const bool overOwnContent = change.kind == ChangeKind::modified ||
                              (change.kind == ChangeKind::moved && change.path == change.fromPath);
  const mutation::PreviousContent previous =
      overOwnContent ? mutation::PreviousContent{mutation::BeforeState::known, change.oldText}
                     : mutation::PreviousContent{mutation::BeforeState::missing, {}};
  if (auto written = replaceContent(fd.get(), change.newText, previous); !written) return written;
  mutation::record(context.writeEvidence, change.path, previous, change.newText);
  if (change.kind == ChangeKind::moved && change.fromPath != change.path) {
    if (auto removed = removeFile(change.fromPath); !removed) return removed;
    if (context.writeEvidence != nullptr) context.writeEvidence->keep = false;
  }
  stampWritten(context, change.path, fd.get(), change.newText);
  return {};
}

void rejectAll(const tools::ToolContext& context, std::vector<PlannedChange>& changes, std::size_t from) {
  for (std::size_t i = from; i < changes.size(); ++i) publishChange(context, changes[i], ChangeStatus::rejected);
}

}  // namespace

const std::optional<std::string>& PlannedChange::gitDiff() {
  if (diffTried || kind == ChangeKind::deleted) return diff;
  diffTried = true;
  std::expected<diff::StructuredPatch, Error> patch = diff::computeStructuredPatch(oldText, newText);
  if (!patch) return diff;
  std::expected<std::string, Error> git = diff::writeGitDiff(path, patch->hunks);
  if (git) diff = std::move(*git);
  return diff;
}

std::optional<std::size_t> seekSequenceWith(std::span<const std::string_view> lines,
                                            std::span<const std::string_view> pattern, std::size_t start,
                                            bool endOfFile, LineMatch match) {
  if (pattern.empty()) return start;
  if (pattern.size() > lines.size()) return std::nullopt;
  const std::size_t last = lines.size() - pattern.size();
  const std::size_t first = endOfFile ? last : start;
  for (std::size_t at = first; at <= last; ++at) {
    bool all = true;
    for (std::size_t i = 0; all && i < pattern.size(); ++i) all = match(lines[at + i], pattern[i]);
    if (all) return at;
  }
  return std::nullopt;
}

std::optional<std::size_t> seekSequence(std::span<const std::string_view> lines,
                                        std::span<const std::string_view> pattern, std::size_t start,
                                        bool endOfFile) {
  for (LineMatch match : {&exactMatch, &trailingMatch, &blankMatch, &linesMatchNormalized}) {
    if (auto at = seekSequenceWith(lines, pattern, start, endOfFile, match)) return at;
  }
  return std::nullopt;
}

std::string normalizePunctuation(std::string_view line) {
  if (!text::isValidUtf8(line)) return std::string(line);
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t length = std::max<std::size_t>(1, text::utf8SequenceLength(line.substr(pos)));
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(line[pos + i])); };
    std::uint32_t cp = 0;
    if (length == 2) cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    if (length == 3) cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    if (const char ascii = length > 1 ? asciiFor(cp) : 0; ascii != 0) {
      out += ascii;
    } else {
      out += line.substr(pos, length);
    }
    pos += length;
  }
  return out;
}

bool linesMatchNormalized(std::string_view a, std::string_view b) noexcept {
  try {
    return trimBoth(normalizePunctuation(a)) == trimBoth(normalizePunctuation(b));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void publishChange(const tools::ToolContext& context, PlannedChange& change, ChangeStatus status) {
  FileChangeNotice notice;
  notice.path = change.path;
  if (change.kind == ChangeKind::moved) notice.fromPath = change.fromPath;
  notice.beforeBytes = change.oldText.size();
  notice.afterBytes = change.kind == ChangeKind::deleted ? 0 : change.newText.size();
  notice.kind = change.kind;
  notice.status = status;
  if (status == ChangeStatus::applied || status == ChangeStatus::partial) {
    if (const std::optional<std::string>& git = change.gitDiff()) notice.diff = *git;
  }
  if (status == ChangeStatus::applied && change.kind == ChangeKind::modified && change.oldText == change.newText) {
    notice.status = ChangeStatus::no_change;
  }
  const bool applied = status == ChangeStatus::applied || status == ChangeStatus::partial;
  notice.diffComplete = change.kind == ChangeKind::deleted || !applied || notice.diff.has_value();
  notifyFileChange(context, notice);
}

std::expected<std::string, Error> runApplyPatch(tools::ToolOutcome&, tools::ToolContext& context,
                                                std::string_view arguments) {
  try {
    std::optional<std::string> patch = stringArgument(arguments, "patch");
    if (!patch) patch = stringArgument(arguments, "input");
    if (!patch) return std::unexpected(Error::MissingPatch);
    std::expected<std::vector<mutations::PatchOperation>, Error> parsed = mutations::parseApplyPatch(*patch);
    if (!parsed) {
      setDetail(context, "apply_patch parse error: " + std::string(errorName(parsed.error())));
      return std::unexpected(parsed.error());
    }
    if (parsed->empty()) return std::unexpected(Error::EmptyPatch);

    std::vector<PlannedChange> changes;
    const auto fail = [&](Error error) {
      rejectAll(context, changes, 0);
      return std::unexpected(error);
    };
    for (const mutations::PatchOperation& op : *parsed) {
      std::expected<std::string, Error> path = normalizedPath(context, op.path);
      if (!path) return fail(path.error());
      PlannedChange change;
      change.path = std::move(*path);
      switch (op.kind) {
        case mutations::PatchKind::add_file:
          if (pathExists(change.path)) {
            setDetail(context, "apply_patch: cannot add '" + std::string(op.path) + "' (already exists)");
            return fail(Error::AddFileExists);
          }
          change.kind = ChangeKind::created;
          change.newText = op.content;
          break;
        case mutations::PatchKind::delete_file: {
          std::expected<std::string, Error> content = readFile(context, change.path);
          if (!content) {
            if (content.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
            setDetail(context, "apply_patch: cannot delete '" + std::string(op.path) + "' (not found)");
            return fail(Error::FileNotFound);
          }
          change.kind = ChangeKind::deleted;
          change.oldText = std::move(*content);
          break;
        }
        case mutations::PatchKind::update_file: {
          std::expected<std::string, Error> content = readFile(context, change.path);
          if (!content) {
            if (content.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
            setDetail(context, "apply_patch: cannot update '" + std::string(op.path) + "' (not found)");
            return fail(Error::FileNotFound);
          }
          std::expected<std::string, Error> updated = applyHunks(context, op, *content);
          if (!updated) return fail(updated.error());
          change.oldText = std::move(*content);
          change.newText = std::move(*updated);
          change.kind = ChangeKind::modified;
          if (op.moveTo) {
            std::expected<std::string, Error> destination = normalizedPath(context, *op.moveTo);
            if (!destination) return fail(destination.error());
            change.fromPath = std::move(change.path);
            change.path = std::move(*destination);
            change.kind = ChangeKind::moved;
          }
          break;
        }
      }
      // Each operation is planned against the file as it is on disk, so a
      // second operation on the same file would silently undo the first.
      if (std::optional<std::string> repeated = repeatedPath(changes, change)) {
        setDetail(context, "apply_patch: '" + *repeated +
                               "' is named by more than one file section; put all of its changes in one section");
        return fail(Error::DuplicatePatchPath);
      }
      changes.push_back(std::move(change));
    }

    if (auto allowed = checkPermissions(context, changes); !allowed) return fail(allowed.error());
    for (const PlannedChange& change : changes) {
      if (auto guarded = comment_guard::checkFileEdit(context, change.path, change.oldText, change.newText);
          !guarded) {
        return fail(guarded.error());
      }
    }

    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (auto written = writeChange(context, changes[i]); !written) {
        publishChange(context, changes[i],
                      changes[i].kind == ChangeKind::deleted ? ChangeStatus::failed : ChangeStatus::partial);
        rejectAll(context, changes, i + 1);
        return std::unexpected(written.error());
      }
      publishChange(context, changes[i], ChangeStatus::applied);
    }

    if (context.editSnapshots != nullptr) {
      for (const PlannedChange& change : changes) {
        if (change.kind == ChangeKind::deleted) continue;
        context.editSnapshots->put(context.snapshotKey, change.oldText, change.newText);
        break;
      }
    }
    std::uint64_t added = 0;
    std::uint64_t modified = 0;
    std::uint64_t deleted = 0;
    std::string diffs;
    for (PlannedChange& change : changes) {
      if (change.kind == ChangeKind::created) ++added;
      if (change.kind == ChangeKind::modified || change.kind == ChangeKind::moved) ++modified;
      if (change.kind == ChangeKind::deleted) ++deleted;
      if (const std::optional<std::string>& git = change.gitDiff()) diffs += *git;
    }
    std::string result = "{\"success\":true,\"added\":";
    text::appendDecimal(result, added);
    result += ",\"modified\":";
    text::appendDecimal(result, modified);
    result += ",\"deleted\":";
    text::appendDecimal(result, deleted);
    result += ",\"gitDiff\":";
    json::appendQuoted(result, diffs);
    result += '}';
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::files::apply_patch
