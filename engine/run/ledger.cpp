#include "engine/run/ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"

namespace varnell::ledger {
namespace {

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

// Writes all of `bytes`, each write starting where the last one ended. A
// write that fails (an interruption included) or writes nothing ends it.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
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

std::expected<std::string, Error> ledgerFilePath(std::string_view stateDirectory,
                                                 const Environment& environment) {
  const char* variable = lookup(environment, kLedgerDirVariable);
  if (variable != nullptr && *variable != '\0') {
    std::string_view folder(variable);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    return text::concat(folder, "/", kLedgerFileName);
  }
  if (stateDirectory.empty()) return std::unexpected(Error::NoHome);
  // One separator wherever two parts meet.
  std::string path(stateDirectory);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.back() != '/') path += '/';
  path += kLedgerFolderName;
  path += '/';
  path += kLedgerFileName;
  return path;
}

std::expected<void, Error> appendRequestRecord(std::string_view stateDirectory, const RequestRecord& record,
                                               const Environment& environment) {
  try {
    std::expected<std::string, Error> path = ledgerFilePath(stateDirectory, environment);
    if (!path) return std::unexpected(path.error());
    // A NUL byte would cut the path short: it names no folder we could trust.
    if (path->find('\0') != std::string::npos) return std::unexpected(Error::InvalidPath);
    const std::size_t slash = path->rfind('/');
    if (slash == std::string::npos) return std::unexpected(Error::InvalidPath);
    const std::string_view folder = slash == 0 ? std::string_view("/") : std::string_view(*path).substr(0, slash);
    if (auto made = fs::mkdirParents(folder, 0700, false); !made) return std::unexpected(made.error());

    const std::string line = formatRequestLine(record);
    // A symbolic link at the path is refused: the ledger never writes
    // through one.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error::WriteFailed);
    const bool written = writeAll(fd, line);
    (void)::close(fd);
    if (!written) return std::unexpected(Error::WriteFailed);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::ledger
