// The comment guard: refuses a file change that adds a code comment. The
// writing tools ask it before they write; it compares the comment tokens of
// the text before and after the change (by the language row of the file's
// extension, or of a notebook's language name) and reports the first comment
// that is new, unless it is a tool directive. Acts only when the session's
// comment_guard feature is on.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/files/syntax.hpp"

namespace varnell::tools {
struct ToolContext;
}

namespace varnell::files::comment_guard {

// The feature bit of comment_guard in the session feature set.
inline constexpr std::uint8_t kFeatureBit = 4;
// Texts longer than this are not checked.
inline constexpr std::size_t kMaxCheckedBytes = 524288;

// By the path's extension (exact, case-sensitive; first row wins). Passes
// when the feature is off, the new text is empty or no row matches.
std::expected<void, Error> checkFileEdit(tools::ToolContext& context, std::string_view path,
                                         std::string_view oldText, std::string_view newText);

// By language name or alias; the path only goes into the message.
std::expected<void, Error> checkLanguageEdit(tools::ToolContext& context, std::string_view path,
                                             std::string_view languageName, std::string_view oldText,
                                             std::string_view newText);

// The decision for one row: AddedCodeComment with the refusal in the
// context's error detail, or nothing.
std::expected<void, Error> checkEdit(tools::ToolContext& context, std::string_view path,
                                     const syntax::Language& language, std::string_view oldText,
                                     std::string_view newText);

// A comment (a slice of `text`) that passes whatever the change: interpreter
// lines, linter and compiler directives, and "#" or "\\" that the tokenizer
// took for a comment but the language does not.
bool isDirectiveComment(const syntax::Language& language, std::string_view text, std::string_view comment) noexcept;

// "<path>:<line> adds a code comment. Remove the new comment and retry the edit."
void formatRefusal(std::optional<std::string>* slot, std::string_view path, std::size_t line);

}  // namespace varnell::files::comment_guard
