#include "engine/files/diagnostics.hpp"

#include <new>
#include <optional>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/log.hpp"
#include "engine/base/text.hpp"
#include "engine/files/lsp_pool.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files::edit {
namespace {

constexpr std::string_view kScope = "lsp";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kTruncated = "\xE2\x80\xA6[truncated]";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Target {
  lsp::Client* client = nullptr;
  std::string absolute;
};

// The file's client, or nothing when the path cannot be made absolute, the
// file has no server or workspace, or the pool gives no client.
std::optional<Target> clientFor(lsp::Manager& manager, std::string_view path) {
  std::optional<std::string> absolute = lsp::absolutePath(path);
  if (!absolute) return std::nullopt;
  const lsp::WorkspaceRoot root = lsp::resolveWorkspaceRoot(manager.workspaceRoot(), *absolute);
  if (!root.found()) return std::nullopt;
  lsp::Client* client = manager.acquire(*root.server, root.root);
  if (client == nullptr) return std::nullopt;
  return Target{client, std::move(*absolute)};
}

std::string buildReport(const std::vector<const lsp::Diagnostic*>& errors, std::string_view absolute) {
  std::string report = "<diagnostics file=\"";
  appendXmlEscaped(report, absolute, kPathBudget, true);
  report += "\">\n";
  for (std::size_t i = 0; i < errors.size() && i < kMaxReportedErrors; ++i) {
    const lsp::Diagnostic& d = *errors[i];
    report += "ERROR [";
    text::appendDecimal(report, std::uint64_t{d.startLine} + 1);
    report += ':';
    text::appendDecimal(report, std::uint64_t{d.startCharacter} + 1);
    report += "] ";
    appendXmlEscaped(report, d.message, kMessageBudget, false);
    if (!d.code.empty()) {
      report += " [";
      appendXmlEscaped(report, d.code, kCodeBudget, false);
      report += ']';
    }
    if (!d.source.empty()) {
      report += " (";
      appendXmlEscaped(report, d.source, kCodeBudget, false);
      report += ')';
    }
    report += '\n';
  }
  if (errors.size() > kMaxReportedErrors) {
    report += "... and ";
    text::appendDecimal(report, errors.size() - kMaxReportedErrors);
    report += " more\n";
  }
  report += "</diagnostics>";
  if (report.size() > kMaxReportBytes) {
    std::size_t cut = kMaxReportBytes;
    while (cut > 0 && (static_cast<unsigned char>(report[cut]) & 0xC0) == 0x80) --cut;
    report.resize(cut);
    report += kTruncated;
  }
  return report;
}

}  // namespace

std::string diagnosticKey(const lsp::Diagnostic& d) {
  std::string key;
  text::appendDecimal(key, d.severity);
  key += '|';
  text::appendDecimal(key, d.startLine);
  key += ':';
  text::appendDecimal(key, d.startCharacter);
  key += '-';
  text::appendDecimal(key, d.endLine);
  key += ':';
  text::appendDecimal(key, d.endCharacter);
  key += '|';
  key += d.code;
  key += '|';
  key += d.source;
  key += '|';
  key += d.message;
  if (key.size() >= kKeyBytes) key.clear();
  return key;
}

void appendXmlEscaped(std::string& out, std::string_view source, std::size_t budget, bool escapeQuotes) {
  std::size_t left = budget;
  std::size_t i = 0;
  while (i < source.size()) {
    const auto c = static_cast<unsigned char>(source[i]);
    std::string_view piece;
    std::size_t units = 1;
    std::size_t step = 1;
    if (c == '\t' || c == '\n' || c == '\r') {
      piece = " ";
    } else if (c < 0x20 || c == 0x7F) {
      units = 0;
    } else if (c == '&') {
      piece = "&amp;";
    } else if (c == '<') {
      piece = "&lt;";
    } else if (c == '>') {
      piece = "&gt;";
    } else if (c == '"') {
      piece = escapeQuotes ? "&quot;" : "\"";
    } else if (c < 0x80) {
      piece = source.substr(i, 1);
    } else {
      const std::size_t length = text::utf8SequenceLength(source.substr(i));
      if (length >= 2) {
        piece = source.substr(i, length);
        units = length;
        step = length;
      } else {
        piece = kReplacement;
        units = 3;
      }
    }
    if (units > left) {
      out += kEllipsis;
      return;
    }
    left -= units;
    out += piece;
    i += step;
  }
}

void recordBaseline(lsp::Manager& manager, std::string_view path, lsp::Client& client) {
  try {
    std::expected<std::vector<lsp::Diagnostic>, Error> current = client.copyDiagnostics(path);
    if (!current) return;
    lsp::DiagnosticBaseline baseline;
    for (const lsp::Diagnostic& d : *current) baseline.keys.insert(diagnosticKey(d));
    manager.storeBaseline(path, std::move(baseline));
  } catch (const std::bad_alloc&) {
  }
}

void baselineDiagnostics(lsp::Manager* manager, std::string_view path, std::string_view previous) {
  if (manager == nullptr) return;
  try {
    std::optional<Target> target = clientFor(*manager, path);
    if (!target) return;
    // A server that already holds the old text has published for it (or is
    // about to); showing it the same text again may bring no publication at
    // all, and the wait would run out and switch off the wait after the edit.
    if (!target->client->holdsText(target->absolute, previous)) {
      const std::expected<lsp::SyncMark, Error> mark = target->client->syncDocument(target->absolute, previous);
      if (!mark) return;
      target->client->waitForDiagnostics(target->absolute, *mark, manager->baselineWaitMs());
    }
    recordBaseline(*manager, target->absolute, *target->client);
  } catch (const std::bad_alloc&) {
  }
}

void collectDiagnostics(lsp::Manager* manager, std::string& result, std::string_view path,
                        std::string_view content) {
  if (manager == nullptr) return;
  std::optional<std::string> report;
  try {
    if (std::optional<Target> target = clientFor(*manager, path)) {
      lsp::Client& client = *target->client;
      const std::expected<lsp::SyncMark, Error> mark = client.syncDocument(target->absolute, content);
      std::expected<std::vector<lsp::Diagnostic>, Error> current = std::unexpected(Error::WriteFailed);
      if (mark) {
        client.waitForDiagnostics(target->absolute, *mark, manager->afterEditWaitMs());
        current = client.copyDiagnostics(target->absolute);
      }
      if (current) {
        std::vector<std::string> keys;
        keys.reserve(current->size());
        for (const lsp::Diagnostic& d : *current) keys.push_back(diagnosticKey(d));
        const std::vector<bool> fresh = manager->newKeys(target->absolute, keys);
        std::vector<const lsp::Diagnostic*> errors;
        for (std::size_t i = 0; i < current->size(); ++i) {
          if (fresh[i] && (*current)[i].severity == 1) errors.push_back(&(*current)[i]);
        }
        if (!errors.empty()) report = buildReport(errors, target->absolute);
        recordBaseline(*manager, target->absolute, client);
      }
    }
  } catch (const std::bad_alloc&) {
    report.reset();
  }
  if (!report) {
    util::log::debug(kScope, "no new diagnostics for ", path, " (server absent, outside workspace, or code clean)");
    return;
  }
  util::log::info(kScope, "attached ", report->size(), " chars of diagnostics for ", path);
  result += ",\"lspDiagnostics\":";
  json::appendQuoted(result, *report);
}

void baselineDiagnostics(const tools::ToolContext& context, std::string_view path, std::string_view previous) {
  baselineDiagnostics(context.languageServers, path, previous);
}

void collectDiagnostics(const tools::ToolContext& context, std::string& result, std::string_view path,
                        std::string_view content) {
  collectDiagnostics(context.languageServers, result, path, content);
}

}  // namespace varnell::files::edit
