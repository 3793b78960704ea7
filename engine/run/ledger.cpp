#include "engine/run/ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"

namespace varnell::ledger {
namespace {

constexpr std::size_t kMaxPathBytes = 1024;

void key(text::Buffer& out, std::string_view name, bool first = false) {
  if (!first) out.append(',');
  json::appendQuoted(name, out);
  out.append(':');
}

void number(text::Buffer& out, std::string_view name, std::uint64_t value) {
  key(out, name);
  out.appendSlice(std::to_string(value));
}

void string(text::Buffer& out, std::string_view name, std::string_view value) {
  key(out, name);
  json::appendQuoted(value, out);
}

const char* lookup(const Environment& environment, const char* name) {
  return environment ? environment(name) : std::getenv(name);
}

// Writes all of `bytes`. A regular file takes the whole line in the first
// write; should it take less (a full disk), the rest follows so the file
// does not keep half a line that the next append would run into.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string formatRequestLine(const RequestRecord& record) {
  text::Buffer out;
  out.append('{');
  key(out, "schema_version", true);
  out.appendSlice(std::to_string(record.schemaVersion));
  key(out, "ts");
  out.appendSlice(std::to_string(record.ts));
  string(out, "session_id", record.sessionId);
  string(out, "provider_id", record.providerId);
  string(out, "protocol", record.protocol);
  string(out, "model", record.model);
  string(out, "local_request_id", record.localRequestId);
  string(out, "server_request_id", record.serverRequestId);
  number(out, "http_status", record.httpStatus);
  string(out, "outcome", record.outcome);
  number(out, "retry_attempt", record.retryAttempt);
  number(out, "input_tokens", record.inputTokens);
  number(out, "output_tokens", record.outputTokens);
  number(out, "cache_read_tokens", record.cacheReadTokens);
  number(out, "cache_creation_tokens", record.cacheCreationTokens);
  number(out, "wall_elapsed_ms", record.wallElapsedMs);
  out.appendSlice("}\n");
  return out.take();
}

std::optional<std::string> ledgerFilePath(std::optional<std::string_view> ledgerDirectory,
                                          const Environment& environment) {
  const char* variable = lookup(environment, kLedgerDirVariable);
  if (variable != nullptr && *variable != '\0') {
    return text::concat(variable, "/", kLedgerFileName);
  }
  // An empty folder name would put the ledger at the file system root.
  if (ledgerDirectory && !ledgerDirectory->empty()) {
    return text::concat(*ledgerDirectory, "/", kLedgerFolderName, "/", kLedgerFileName);
  }
  return std::nullopt;
}

std::expected<void, Error> appendRequestRecord(std::optional<std::string_view> ledgerDirectory,
                                               const RequestRecord& record,
                                               const Environment& environment) {
  std::optional<std::string> path = ledgerFilePath(ledgerDirectory, environment);
  if (!path) return {};
  if (path->size() > kMaxPathBytes) return std::unexpected(Error::PathTooLong);
  if (path->find('\0') != std::string::npos) return std::unexpected(Error::BadPath);

  std::string_view folder(*path);
  folder = folder.substr(0, folder.rfind('/'));
  if (auto made = fs::mkdirParents(folder, 0700, false); !made) return std::unexpected(made.error());

  const std::string line = formatRequestLine(record);
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::OpenFailed);
  const bool written = writeAll(fd, line);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return std::unexpected(Error::WriteFailed);
  return {};
}

}  // namespace varnell::ledger
