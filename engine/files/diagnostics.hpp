// Language-server diagnostics around a write: the baseline taken from the
// old content before the new content is shown to the server, and the
// "lspDiagnostics" member naming the new errors that a writing tool's result
// gains. Best effort throughout: no manager, no server, a file outside any
// workspace or a slow server only mean that nothing is attached.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnell::tools {
struct ToolContext;
}
namespace varnell::lsp {
class Client;
class Manager;
struct Diagnostic;
}  // namespace varnell::lsp

namespace varnell::files::edit {

// Report limits: error lines, message, code and source units, the file
// attribute's units, the whole report's bytes.
inline constexpr std::size_t kMaxReportedErrors = 20;
inline constexpr std::size_t kMessageBudget = 300;
inline constexpr std::size_t kCodeBudget = 80;
inline constexpr std::size_t kPathBudget = 1024;
inline constexpr std::size_t kMaxReportBytes = 4000;
inline constexpr std::size_t kKeyBytes = 512;

// Shows the server the old text and records the diagnostics it then has as
// the file's baseline; leaves an earlier baseline alone when anything fails.
void baselineDiagnostics(lsp::Manager* manager, std::string_view path, std::string_view previous);
void baselineDiagnostics(const tools::ToolContext& context, std::string_view path, std::string_view previous);

// Shows the server the new text and appends nothing, or the member
// ",\"lspDiagnostics\":..." with the error-level diagnostics that are not in
// the baseline, to `result` (positioned after at least one member). The
// file's diagnostics become its new baseline. Allocation failure of the
// result throws std::bad_alloc.
void collectDiagnostics(lsp::Manager* manager, std::string& result, std::string_view path,
                        std::string_view content);
void collectDiagnostics(const tools::ToolContext& context, std::string& result, std::string_view path,
                        std::string_view content);

// severity|startLine:startCharacter-endLine:endCharacter|code|source|message,
// or "" when that would not fit kKeyBytes with a terminating NUL.
std::string diagnosticKey(const lsp::Diagnostic& diagnostic);

// Appends the source XML-escaped (tab, line feed and carriage return as a
// space, other control bytes dropped, invalid UTF-8 as U+FFFD) until the
// budget of units runs out, then "…".
void appendXmlEscaped(std::string& out, std::string_view source, std::size_t budget, bool escapeQuotes);

// Records the client's current diagnostics of the path as its baseline.
void recordBaseline(lsp::Manager& manager, std::string_view path, lsp::Client& client);

}  // namespace varnell::files::edit
