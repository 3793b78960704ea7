#include "app/history/connection.hpp"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <utility>

#include "app/history/migrations.hpp"

namespace sqlite::connection {

namespace {

bool equalsIgnoringCase(const char* text, std::string_view word) noexcept {
  if (text == nullptr) return false;
  std::size_t n = std::strlen(text);
  if (n != word.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char a = text[i];
    char b = word[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool isLedger(const char* name) noexcept { return equalsIgnoringCase(name, migrations::kLedgerTable); }
bool isCatalog(const char* name) noexcept {
  return equalsIgnoringCase(name, "sqlite_master") || equalsIgnoringCase(name, "sqlite_schema");
}

int verdict(bool allow) noexcept { return allow ? SQLITE_OK : SQLITE_DENY; }

}  // namespace

Error sqlFailure(int code) noexcept {
  switch (code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return Error::IoFailed;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::Busy;
    case SQLITE_NOMEM:
      return Error::OutOfMemory;
    case SQLITE_INTERRUPT:
      return Error::Cancelled;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error::Corrupt;
    case SQLITE_FULL:
      return Error::StorageFull;
    case SQLITE_TOOBIG:
      return Error::TooBig;
    case SQLITE_CONSTRAINT:
      return Error::Constraint;
    default:
      return Error::Rejected;
  }
}

Error openingFailure(int code) noexcept {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::Busy;
    case SQLITE_NOMEM:
      return Error::OutOfMemory;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error::Corrupt;
    case SQLITE_FULL:
      return Error::StorageFull;
    default:
      return Error::MigrationFailed;
  }
}

Error profileFailure(int code) noexcept {
  switch (code & 0xff) {
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return Error::PathUnavailable;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::Busy;
    case SQLITE_NOMEM:
      return Error::OutOfMemory;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error::Corrupt;
    case SQLITE_FULL:
      return Error::StorageFull;
    default:
      return Error::ProfileMismatch;
  }
}

int authorize(Phase phase, int action, const char* first, const char* second, const char* database,
              const char* via) noexcept {
  switch (action) {
    case SQLITE_PRAGMA:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_SAVEPOINT:
    case SQLITE_TRANSACTION:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
      return SQLITE_DENY;
    default:
      break;
  }
  if (action != SQLITE_ALTER_TABLE && database != nullptr && database[0] != '\0' &&
      !equalsIgnoringCase(database, "main")) {
    return SQLITE_DENY;
  }
  if ((phase == Phase::query || phase == Phase::mutation) && (isCatalog(first) || isLedger(first))) {
    return SQLITE_DENY;
  }
  if (phase == Phase::metadata && via != nullptr) return SQLITE_DENY;

  const bool query = phase == Phase::query;
  const bool mutation = phase == Phase::mutation;
  const bool migration = phase == Phase::migration;
  const bool metadata = phase == Phase::metadata;
  if (!query && !mutation && !migration && !metadata) return SQLITE_DENY;
  switch (action) {
    case SQLITE_SELECT:
      return SQLITE_OK;
    case SQLITE_READ:
      if (migration) return verdict(!isLedger(first));
      if (metadata) return verdict(isLedger(first) || isCatalog(first));
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      if (metadata) return verdict(equalsIgnoringCase(second, "length"));
      return SQLITE_OK;
    case SQLITE_RECURSIVE:
      return verdict(!metadata);
    case SQLITE_INSERT:
      if (migration) return verdict(!isLedger(first));
      if (metadata) return verdict(isLedger(first) || isCatalog(first));
      return verdict(mutation);
    case SQLITE_UPDATE:
      if (migration) return verdict(!isLedger(first));
      if (metadata) return verdict(isCatalog(first));
      return verdict(mutation);
    case SQLITE_DELETE:
      if (migration) return verdict(!isLedger(first));
      return verdict(mutation);
    case SQLITE_CREATE_TABLE:
      if (migration) return verdict(!isLedger(first));
      if (metadata) return verdict(isLedger(first));
      return SQLITE_DENY;
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_VIEW:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
      return verdict(migration && !isLedger(first));
    case SQLITE_CREATE_INDEX:
    case SQLITE_DROP_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_DROP_TRIGGER:
      return verdict(migration && !isLedger(first) && !isLedger(second));
    case SQLITE_ALTER_TABLE:
      return verdict(migration && equalsIgnoringCase(first, "main") && second != nullptr && !isLedger(second));
    default:
      return SQLITE_DENY;
  }
}

int queryAuthorizer(void*, int action, const char* first, const char* second, const char* database,
                    const char* via) {
  return authorize(Phase::query, action, first, second, database, via);
}
int mutationAuthorizer(void*, int action, const char* first, const char* second, const char* database,
                       const char* via) {
  return authorize(Phase::mutation, action, first, second, database, via);
}
int migrationAuthorizer(void*, int action, const char* first, const char* second, const char* database,
                        const char* via) {
  return authorize(Phase::migration, action, first, second, database, via);
}
int metadataAuthorizer(void*, int action, const char* first, const char* second, const char* database,
                       const char* via) {
  return authorize(Phase::metadata, action, first, second, database, via);
}
int internalTransactionAuthorizer(void*, int action, const char*, const char*, const char*, const char*) {
  return verdict(action == SQLITE_TRANSACTION);
}
int denyAllAuthorizer(void*, int, const char*, const char*, const char*, const char*) { return SQLITE_DENY; }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    reset();
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

void Statement::reset() noexcept {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
  statement_ = nullptr;
}

int Connection::setAuthorizer(Phase phase) noexcept {
  using Fn = int (*)(void*, int, const char*, const char*, const char*, const char*);
  Fn fn = denyAllAuthorizer;
  switch (phase) {
    case Phase::idle: fn = denyAllAuthorizer; break;
    case Phase::transaction: fn = internalTransactionAuthorizer; break;
    case Phase::query: fn = queryAuthorizer; break;
    case Phase::mutation: fn = mutationAuthorizer; break;
    case Phase::migration: fn = migrationAuthorizer; break;
    case Phase::metadata: fn = metadataAuthorizer; break;
  }
  return sqlite3_set_authorizer(handle_, fn, nullptr);
}

int Connection::execRaw(const char* sql) noexcept {
  return sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) & 0xff;
}

bool Connection::autocommit() const noexcept { return sqlite3_get_autocommit(handle_) != 0; }

bool Connection::rollbackConfirmed() noexcept {
  if (autocommit()) return true;
  return setAuthorizer(Phase::transaction) == SQLITE_OK && execRaw("ROLLBACK;") == SQLITE_OK && autocommit();
}

std::expected<Statement, Error> prepareOne(sqlite3* db, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(Error::TooBig);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement first(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlFailure(rc));
  if (first.get() == nullptr) return std::unexpected(Error::Rejected);
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* rawSecond = nullptr;
    rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &rawSecond, nullptr);
    Statement second(rawSecond);
    if (rc != SQLITE_OK) return std::unexpected(sqlFailure(rc));
    if (second.get() != nullptr) return std::unexpected(Error::Rejected);
  }
  return first;
}

std::expected<void, Error> bindAll(sqlite3_stmt* statement, std::span<const sql::Value> values) {
  int index = 1;
  for (const sql::Value& value : values) {
    int rc = SQLITE_OK;
    switch (value.tag) {
      case sql::Value::Tag::null_value:
        rc = sqlite3_bind_null(statement, index);
        break;
      case sql::Value::Tag::integer:
        rc = sqlite3_bind_int64(statement, index, value.integer);
        break;
      case sql::Value::Tag::real:
        rc = sqlite3_bind_double(statement, index, value.real);
        break;
      case sql::Value::Tag::text:
        if (value.bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(Error::TooBig);
        rc = sqlite3_bind_text(statement, index, value.bytes.empty() ? "" : value.bytes.data(),
                               static_cast<int>(value.bytes.size()), SQLITE_STATIC);
        break;
      case sql::Value::Tag::blob:
        rc = value.bytes.empty()
                 ? sqlite3_bind_zeroblob64(statement, index, 0)
                 : sqlite3_bind_blob64(statement, index, value.bytes.data(), value.bytes.size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) return std::unexpected(sqlFailure(rc));
    ++index;
  }
  return {};
}

namespace {

// The reading statement of a profile step: Busy, OutOfMemory, Corrupt and
// StorageFull pass, an I/O failure is PathUnavailable, anything else
// ProfileMismatch.
Error readFailure(int rc) noexcept { return profileFailure(rc); }

}  // namespace

std::expected<void, Error> setIntegerPragma(sqlite3* db, const char* set, const char* read, std::int64_t expected) {
  int rc = sqlite3_exec(db, set, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(profileFailure(rc));
  sqlite3_stmt* raw = nullptr;
  rc = sqlite3_prepare_v2(db, read, -1, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return std::unexpected(readFailure(rc));
  if (statement.get() == nullptr) return std::unexpected(Error::ProfileMismatch);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::unexpected(Error::ProfileMismatch);
  if (sqlite3_column_int64(statement.get(), 0) != expected) return std::unexpected(Error::ProfileMismatch);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return std::unexpected(Error::ProfileMismatch);
  return {};
}

std::expected<void, Error> setTextPragma(sqlite3* db, const char* sql, std::string_view expected) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return std::unexpected(readFailure(rc));
  if (statement.get() == nullptr) return std::unexpected(Error::ProfileMismatch);
  rc = sqlite3_step(statement.get());
  if (rc != SQLITE_ROW) {
    if (rc == SQLITE_DONE) return std::unexpected(Error::ProfileMismatch);
    return std::unexpected(profileFailure(rc));
  }
  const unsigned char* text = sqlite3_column_text(statement.get(), 0);
  int n = sqlite3_column_bytes(statement.get(), 0);
  if (text == nullptr || n < 0 || static_cast<std::size_t>(n) != expected.size() ||
      !equalsIgnoringCase(reinterpret_cast<const char*>(text), expected)) {
    return std::unexpected(Error::ProfileMismatch);
  }
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return std::unexpected(Error::ProfileMismatch);
  return {};
}

std::expected<void, Error> setLimit(sqlite3* db, int limit, int value) {
  sqlite3_limit(db, limit, value);
  if (sqlite3_limit(db, limit, -1) != value) return std::unexpected(Error::ProfileMismatch);
  return {};
}

int syncFile(sqlite3* db, bool journal) noexcept {
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(db, "main", journal ? SQLITE_FCNTL_JOURNAL_POINTER : SQLITE_FCNTL_FILE_POINTER,
                                &file);
  if (rc != SQLITE_OK) return rc;
  if (journal && (file == nullptr || file->pMethods == nullptr)) return SQLITE_OK;
  if (file == nullptr || file->pMethods == nullptr || file->pMethods->xSync == nullptr) return SQLITE_MISUSE;
  return file->pMethods->xSync(file, SQLITE_SYNC_FULL);
}

}  // namespace sqlite::connection
