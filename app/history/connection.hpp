// The connection-level steps of the guarded database: the three tables that
// turn SQLite result codes into errors, the phase authorizers, preparing
// exactly one statement, binding, the pragma and limit set-up of opening, and
// file syncs. Used by database.cpp and migrations.cpp only.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/history/database.hpp"
#include "app/history/sql.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite::connection {

// The general table, used by every operation.
Error sqlFailure(int code) noexcept;
// The table of the opening transaction (migrations and the ledger).
Error openingFailure(int code) noexcept;
// The table of the profile steps of opening (configuration, limits, pragmas).
Error profileFailure(int code) noexcept;

// Whose statements the connection is running; each has its own authorizer.
enum class Phase : std::uint8_t { idle, transaction, query, mutation, migration, metadata };

// The decision shared by the query, mutation, migration and metadata phases:
// SQLITE_OK or SQLITE_DENY.
int authorize(Phase phase, int action, const char* first, const char* second, const char* database,
              const char* via) noexcept;

int queryAuthorizer(void*, int action, const char* first, const char* second, const char* database,
                    const char* via);
int mutationAuthorizer(void*, int action, const char* first, const char* second, const char* database,
                       const char* via);
int migrationAuthorizer(void*, int action, const char* first, const char* second, const char* database,
                        const char* via);
int metadataAuthorizer(void*, int action, const char* first, const char* second, const char* database,
                       const char* via);
int internalTransactionAuthorizer(void*, int action, const char*, const char*, const char*, const char*);
int denyAllAuthorizer(void*, int, const char*, const char*, const char*, const char*);

// A statement that is finalized when the object goes.
class Statement {
 public:
  Statement() noexcept = default;
  explicit Statement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
  Statement(Statement&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { reset(); }

  sqlite3_stmt* get() const noexcept { return statement_; }
  void reset() noexcept;

 private:
  sqlite3_stmt* statement_ = nullptr;
};

class Connection {
 public:
  explicit Connection(sqlite3* handle) noexcept : handle_(handle) {}
  sqlite3* handle() const noexcept { return handle_; }

  // Installs the phase's authorizer; the SQLite result code.
  int setAuthorizer(Phase phase) noexcept;
  // sqlite3_exec of a terminated text; the primary result code.
  int execRaw(const char* sql) noexcept;
  bool autocommit() const noexcept;
  // True when the connection is outside a transaction, or after the
  // transaction authorizer, "ROLLBACK;" and a check of autocommit mode all
  // succeeded.
  bool rollbackConfirmed() noexcept;

 private:
  sqlite3* handle_;
};

// Prepares the text, which must hold exactly one statement (whitespace and
// comments may follow it). Errors are mapped with the general table; no
// statement, or a second one, is Rejected.
std::expected<Statement, Error> prepareOne(sqlite3* db, std::string_view sql);

// Binds the values to ?1..?n without copying; a failing bind is mapped with
// the general table. An empty blob is bound as a blob of length 0.
std::expected<void, Error> bindAll(sqlite3_stmt* statement, std::span<const sql::Value> values);

// Runs `set` and then `read`, which must give one row whose first column is
// `expected`.
std::expected<void, Error> setIntegerPragma(sqlite3* db, const char* set, const char* read, std::int64_t expected);
// Runs `sql`, which must give one row whose text is `expected` (ASCII case
// ignored).
std::expected<void, Error> setTextPragma(sqlite3* db, const char* sql, std::string_view expected);
// Sets a limit and reads it back.
std::expected<void, Error> setLimit(sqlite3* db, int limit, int value);
// Syncs the main database's log (journal = true; a log that is not open
// counts as synced) or its file, fully; the SQLite result code.
int syncFile(sqlite3* db, bool journal) noexcept;

}  // namespace sqlite::connection
