#include "engine/files/comment_guard.hpp"

#include <mutex>
#include <unordered_map>

#include "engine/base/text.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files::comment_guard {
namespace {

std::mutex& lookupMutex() {
  static std::mutex mutex;
  return mutex;
}


std::string_view trimTrailingBlanks(std::string_view text) noexcept { return text::trimEnd(text, " \t\r"); }

bool guardOn(const tools::ToolContext& context) noexcept {
  return (context.featureBits() & kFeatureBit) != 0;
}

// The last row of the table: the systems language whose multi-line string
// lines start with two backslashes.
bool isLastRow(const syntax::Language& language) noexcept {
  const std::span<const syntax::Language> rows = syntax::languages();
  return !rows.empty() && &rows.back() == &language;
}

}  // namespace

bool isDirectiveComment(const syntax::Language& language, std::string_view text, std::string_view comment) noexcept {
  const std::size_t offset = static_cast<std::size_t>(comment.data() - text.data());
  if (isLastRow(language)) {
    const std::size_t lineStart = offset == 0 ? 0 : text.rfind('\n', offset - 1) + 1;
    std::size_t first = lineStart;
    while (first < offset && (text[first] == ' ' || text[first] == '\t')) ++first;
    if (offset - first >= 2 && text.substr(first).starts_with("\\\\")) return true;
    if (comment.size() >= 13 && comment.starts_with("// no EINTR: ")) {
      if (!text::trim(comment.substr(13), " \t\r").empty()) return true;
    }
  }
  if (language.name == "bash" && offset > 0) {
    switch (text[offset - 1]) {
      case ' ': case '\t': case '\r': case '\n': case ';': case '&': case '|': case '(': case ')':
        break;
      default:
        return true;
    }
  }
  if (offset == 0 && comment.starts_with("#!")) return true;
  if (language.name == "bash") return comment.size() >= 13 && comment.starts_with("# shellcheck ");
  if (language.name == "go") return comment.size() >= 5 && comment.starts_with("//go:");
  if (language.name == "python") {
    const std::string_view rest = trimTrailingBlanks(comment);
    return rest == "# noqa" || rest.starts_with("# noqa:") || rest == "# type: ignore" ||
           rest.starts_with("# type: ignore[");
  }
  return false;
}

void formatRefusal(std::optional<std::string>* slot, std::string_view path, std::size_t line) {
  if (slot == nullptr) return;
  try {
    std::string message(path);
    message += ':';
    text::appendDecimal(message, line);
    message += " adds a code comment. Remove the new comment and retry the edit.";
    *slot = std::move(message);
  } catch (const std::bad_alloc&) {
    slot->reset();
  }
}

std::expected<void, Error> checkEdit(tools::ToolContext& context, std::string_view path,
                                     const syntax::Language& language, std::string_view oldText,
                                     std::string_view newText) {
  if (language.stringDelimiters.empty()) return {};
  if (language.lineComments.empty() && language.blockComments.empty()) return {};
  if (oldText == newText || oldText.size() > kMaxCheckedBytes || newText.size() > kMaxCheckedBytes ||
      newText.find('\0') != std::string_view::npos) {
    return {};
  }
  if (language.name == "bash" &&
      (oldText.find("<<") != std::string_view::npos || newText.find("<<") != std::string_view::npos)) {
    return {};
  }
  try {
    syntax::Language bare = language;
    bare.keywords = {};
    bare.numberPrefixes.clear();
    std::unordered_map<std::string_view, std::size_t> seen;
    for (const syntax::Token& token : syntax::tokenize(oldText, bare)) {
      if (token.kind != syntax::TokenKind::comment) continue;
      const std::string_view comment = oldText.substr(token.start, token.length);
      if (isDirectiveComment(language, oldText, comment)) continue;
      ++seen[trimTrailingBlanks(comment)];
    }
    for (const syntax::Token& token : syntax::tokenize(newText, bare)) {
      if (token.kind != syntax::TokenKind::comment) continue;
      const std::string_view comment = newText.substr(token.start, token.length);
      if (isDirectiveComment(language, newText, comment)) continue;
      const auto found = seen.find(trimTrailingBlanks(comment));
      if (found != seen.end() && found->second > 0) {
        --found->second;
        continue;
      }
      const std::size_t line = text::countByte(newText.substr(0, token.start), '\n') + 1;
      formatRefusal(&context.errorDetail, path, line);
      return std::unexpected(Error::AddedCodeComment);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

std::expected<void, Error> checkFileEdit(tools::ToolContext& context, std::string_view path,
                                         std::string_view oldText, std::string_view newText) {
  if (!guardOn(context) || newText.empty()) return {};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  const std::string_view extension = name.substr(dot);
  const syntax::Language* row = nullptr;
  {
    std::lock_guard lock(lookupMutex());
    for (const syntax::Language& language : syntax::languages()) {
      for (std::string_view candidate : language.extensions) {
        if (candidate == extension) {
          row = &language;
          break;
        }
      }
      if (row != nullptr) break;
    }
  }
  if (row == nullptr) return {};
  return checkEdit(context, path, *row, oldText, newText);
}

std::expected<void, Error> checkLanguageEdit(tools::ToolContext& context, std::string_view path,
                                             std::string_view languageName, std::string_view oldText,
                                             std::string_view newText) {
  if (!guardOn(context) || languageName.empty() || newText.empty()) return {};
  const syntax::Language* row = nullptr;
  {
    std::lock_guard lock(lookupMutex());
    for (const syntax::Language& language : syntax::languages()) {
      bool matches = language.name == languageName;
      for (std::size_t i = 0; !matches && i < language.aliases.size(); ++i) {
        matches = language.aliases[i] == languageName;
      }
      if (matches) {
        row = &language;
        break;
      }
    }
  }
  if (row == nullptr) return {};
  return checkEdit(context, path, *row, oldText, newText);
}

}  // namespace varnell::files::comment_guard
