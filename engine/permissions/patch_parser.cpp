#include "engine/permissions/patch_parser.hpp"

#include <new>

#include "engine/base/text.hpp"

namespace varnell::mutations {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trimBlanks(std::string_view text) noexcept { return text::trim(text, kBlanks); }
std::string_view trimEndBlanks(std::string_view text) noexcept { return text::trimEnd(text, kBlanks); }

enum class State : std::uint8_t { start, begun, inAdd, afterDelete, inUpdate, ended };

bool validUpdate(const PatchOperation& update) noexcept {
  if (update.hunks.empty()) return false;
  for (const PatchHunk& hunk : update.hunks) {
    if (hunk.oldLines.empty() && hunk.newLines.empty()) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<PatchOperation>, Error> parseApplyPatch(std::string_view text) {
  try {
    text = text::trim(text, " \t\r\n");
    std::vector<PatchOperation> operations;
    State state = State::start;
    std::size_t start = 0;
    while (state != State::ended && start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::string_view trimmed = trimBlanks(line);
      const std::string_view right = trimEndBlanks(line);

      if (state == State::start) {
        if (trimmed != "*** Begin Patch") return std::unexpected(Error::MissingBeginMarker);
        state = State::begun;
        continue;
      }
      const bool header = trimmed == "*** End Patch" || trimmed.starts_with("*** Add File: ") ||
                          trimmed.starts_with("*** Delete File: ") || trimmed.starts_with("*** Update File: ");
      if (header) {
        if (state == State::inUpdate && !validUpdate(operations.back())) {
          return std::unexpected(Error::EmptyUpdateHunk);
        }
        if (trimmed == "*** End Patch") {
          state = State::ended;
          continue;
        }
        PatchOperation operation;
        if (trimmed.starts_with("*** Add File: ")) {
          operation.kind = PatchKind::add_file;
          operation.path = trimBlanks(trimmed.substr(14));
          state = State::inAdd;
        } else if (trimmed.starts_with("*** Delete File: ")) {
          operation.kind = PatchKind::delete_file;
          operation.path = trimBlanks(trimmed.substr(17));
          state = State::afterDelete;
        } else {
          operation.kind = PatchKind::update_file;
          operation.path = trimBlanks(trimmed.substr(17));
          state = State::inUpdate;
        }
        operations.push_back(std::move(operation));
        continue;
      }
      switch (state) {
        case State::begun:
          return std::unexpected(Error::InvalidHunkHeader);
        case State::inAdd:
          if (line.empty() || line.front() != '+') return std::unexpected(Error::UnexpectedLineInUpdateHunk);
          operations.back().content += line.substr(1);
          operations.back().content += '\n';
          continue;
        case State::afterDelete:
          return std::unexpected(Error::UnexpectedLineInUpdateHunk);
        default:
          break;
      }
      PatchOperation& update = operations.back();
      if (update.hunks.empty() && !update.moveTo && trimmed.starts_with("*** Move to: ")) {
        update.moveTo = trimBlanks(trimmed.substr(13));
      } else if (right == "@@") {
        update.hunks.emplace_back();
      } else if (right.size() >= 3 && right.starts_with("@@ ")) {
        update.hunks.emplace_back().context = trimBlanks(right.substr(3));
      } else if (trimmed == "*** End of File") {
        if (!update.hunks.empty()) update.hunks.back().endOfFile = true;
      } else {
        if (update.hunks.empty()) update.hunks.emplace_back();
        PatchHunk& hunk = update.hunks.back();
        if (right.empty()) {
          hunk.oldLines.push_back(right);
          hunk.newLines.push_back(right);
        } else if (right.front() == '-') {
          hunk.oldLines.push_back(right.substr(1));
        } else if (right.front() == '+') {
          hunk.newLines.push_back(right.substr(1));
        } else if (right.front() == ' ') {
          hunk.oldLines.push_back(right.substr(1));
          hunk.newLines.push_back(right.substr(1));
        } else {
          return std::unexpected(Error::UnexpectedLineInUpdateHunk);
        }
      }
    }
    if (state == State::begun) return std::unexpected(Error::EmptyPatch);
    if (state == State::inUpdate && !validUpdate(operations.back())) {
      return std::unexpected(Error::EmptyUpdateHunk);
    }
    return operations;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::mutations
