// The request ledger: one NDJSON line per finished model request of a run
// with a protocol label, appended to "velnor.ndjson" in the folder
// QUILLMARKS_LEDGER_DIR names, else in the folder "ledger" under the run's
// state directory. Lines are written with O_APPEND, normally in one write, so
// several processes may share a ledger file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::ledger {

inline constexpr std::string_view kLedgerFileName = "velnor.ndjson";
inline constexpr std::string_view kLedgerFolderName = "ledger";
inline constexpr const char* kLedgerDirVariable = "QUILLMARKS_LEDGER_DIR";
inline constexpr std::uint32_t kSchemaVersion = 1;

// One line of the ledger. The members are in the order of the line's keys:
// schema_version, ts, session_id, provider_id, protocol, model,
// local_request_id, server_request_id, http_status, outcome, retry_attempt,
// input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens,
// wall_elapsed_ms.
struct RequestRecord {
  std::uint32_t schemaVersion = kSchemaVersion;
  std::int64_t ts = 0;  // wall clock, milliseconds since the Unix epoch
  std::string sessionId;
  std::string providerId;
  std::string protocol;
  std::string model;
  std::string localRequestId;
  std::string serverRequestId;
  std::uint16_t httpStatus = 0;
  std::string outcome;  // "completed", "client_disconnect" or "failed"
  std::uint32_t retryAttempt = 0;
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;
  std::uint64_t wallElapsedMs = 0;
};

// Reads an environment variable; null means the process environment.
using Environment = std::function<const char*(const char*)>;

// The line: one compact JSON object with the keys in the order above
// (strings escaped as json::appendQuoted writes them, integers in plain
// decimal), then a line feed.
std::string formatRequestLine(const RequestRecord& record);

// The ledger file: "<QUILLMARKS_LEDGER_DIR>/velnor.ndjson" (trailing "/" of
// the variable dropped) when the variable is set and not empty, else
// "<stateDirectory>/ledger/velnor.ndjson" with single separators. NoHome
// without either.
std::expected<std::string, Error> ledgerFilePath(std::string_view stateDirectory,
                                                 const Environment& environment = {});

// Appends the record's line to the ledger file, creating its folder (and
// missing parents, mode 0700) and the file (mode 0600) when needed. The line
// is built whole before the file is opened; no lock is taken (append mode
// keeps each write at the end). Failures: NoHome, InvalidPath (no parent
// folder, or a NUL byte in the path), the folder creation's errors,
// OutOfMemory, WriteFailed (the open, a symbolic link at the path included,
// or a write failed or wrote nothing).
std::expected<void, Error> appendRequestRecord(std::string_view stateDirectory, const RequestRecord& record,
                                               const Environment& environment = {});

}  // namespace varnell::ledger
