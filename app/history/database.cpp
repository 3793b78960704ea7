#include "app/history/database.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <new>
#include <utility>

#include "app/history/connection.hpp"
#include "app/history/migrations.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"
#include "engine/base/thread.hpp"
#include "engine/base/zeroing_buffer.hpp"

namespace sqlite {

using connection::Connection;
using connection::Phase;

std::string_view errorName(Error error) noexcept {
  switch (error) {
    case Error::Busy: return "Busy";
    case Error::Cancelled: return "Cancelled";
    case Error::Constraint: return "Constraint";
    case Error::Corrupt: return "Corrupt";
    case Error::IoFailed: return "IoFailed";
    case Error::OutOfMemory: return "OutOfMemory";
    case Error::Rejected: return "Rejected";
    case Error::StorageFull: return "StorageFull";
    case Error::TooBig: return "TooBig";
    case Error::ResourceExhausted: return "ResourceExhausted";
    case Error::InvalidMigrations: return "InvalidMigrations";
    case Error::InvalidTarget: return "InvalidTarget";
    case Error::PathUnavailable: return "PathUnavailable";
    case Error::OpenFailed: return "OpenFailed";
    case Error::ProfileMismatch: return "ProfileMismatch";
    case Error::MigrationFailed: return "MigrationFailed";
    case Error::MigrationMismatch: return "MigrationMismatch";
    case Error::MigrationOutcomeUnknown: return "MigrationOutcomeUnknown";
    case Error::VersionUnknown: return "VersionUnknown";
    case Error::ReentrantOperation: return "ReentrantOperation";
  }
  return "Unknown";
}

QueryOutcome queryFailure(Error error) noexcept {
  switch (error) {
    case Error::Busy: return QueryOutcome::busy;
    case Error::Cancelled: return QueryOutcome::cancelled;
    case Error::Corrupt: return QueryOutcome::corrupt;
    case Error::OutOfMemory:
    case Error::TooBig:
    case Error::StorageFull:
    case Error::ResourceExhausted:
      return QueryOutcome::exhausted;
    case Error::IoFailed: return QueryOutcome::ioFailed;
    default: return QueryOutcome::rejected;
  }
}

MutationOutcome mutationFailure(Error error) noexcept {
  switch (error) {
    case Error::Constraint: return MutationOutcome::constraint;
    case Error::Busy: return MutationOutcome::busy;
    case Error::Cancelled: return MutationOutcome::cancelled;
    case Error::Corrupt: return MutationOutcome::corrupt;
    case Error::OutOfMemory:
    case Error::TooBig:
    case Error::StorageFull:
    case Error::ResourceExhausted:
      return MutationOutcome::exhausted;
    case Error::IoFailed: return MutationOutcome::ioFailed;
    default: return MutationOutcome::rejected;
  }
}

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
static_assert(kOpenFlags == 65542);

void closeOrPanic(sqlite3* db) noexcept {
  if (sqlite3_close_v2(db) != SQLITE_OK) varnell::panic("sqlite: the connection could not be closed");
}

Error openFailure(int rc) noexcept {
  switch (rc & 0xff) {
    case SQLITE_PERM:
    case SQLITE_READONLY:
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
    default:
      return Error::OpenFailed;
  }
}

// Fixes the connection's configuration, limits and pragmas, reading each
// back.
std::expected<void, Error> applyProfile(sqlite3* db, bool fileBacked) {
  for (auto [option, wanted] : {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}}) {
    int written = -1;
    int rc = sqlite3_db_config(db, option, wanted, &written);
    if (rc != SQLITE_OK) return std::unexpected(connection::profileFailure(rc));
    if (written != wanted) return std::unexpected(Error::ProfileMismatch);
  }
  const std::pair<int, int> limits[] = {{SQLITE_LIMIT_LENGTH, 33554432},
                                        {SQLITE_LIMIT_SQL_LENGTH, 1048576},
                                        {SQLITE_LIMIT_VARIABLE_NUMBER, 64},
                                        {SQLITE_LIMIT_ATTACHED, 0},
                                        {SQLITE_LIMIT_WORKER_THREADS, 0}};
  for (auto [limit, value] : limits) {
    if (auto set = connection::setLimit(db, limit, value); !set) return set;
  }
  if (fileBacked) {
    if (auto r = connection::setTextPragma(db, "PRAGMA journal_mode=WAL;", "wal"); !r) return r;
    if (auto r = connection::setIntegerPragma(db, "PRAGMA synchronous=FULL;", "PRAGMA synchronous;", 2); !r) return r;
    if (auto r = connection::setIntegerPragma(db, "PRAGMA mmap_size=0;", "PRAGMA mmap_size;", 0); !r) return r;
  }
  if (auto r = connection::setIntegerPragma(db, "PRAGMA foreign_keys=ON;", "PRAGMA foreign_keys;", 1); !r) return r;
  if (auto r = connection::setIntegerPragma(db, "PRAGMA busy_timeout=250;", "PRAGMA busy_timeout;", 250); !r) return r;
  if (auto r = connection::setIntegerPragma(db, "PRAGMA secure_delete=ON;", "PRAGMA secure_delete;", 1); !r) return r;
  return {};
}

// Rolls the opening transaction back; the error to report is `cause`, or
// MigrationOutcomeUnknown when the rollback cannot be confirmed.
Error rollbackOpening(Connection& conn, Error cause) noexcept {
  return conn.rollbackConfirmed() ? cause : Error::MigrationOutcomeUnknown;
}

// Steps 9 to 11 of opening: the migrations inside one transaction.
std::expected<void, Error> migrate(sqlite3* db, std::span<const Migration> migrations) {
  Connection conn(db);
  int rc = conn.setAuthorizer(Phase::transaction);
  if (rc != SQLITE_OK) return std::unexpected(connection::openingFailure(rc));
  rc = conn.execRaw("BEGIN IMMEDIATE;");
  if (rc != SQLITE_OK) return std::unexpected(rollbackOpening(conn, connection::openingFailure(rc)));
  if (auto applied = migrations::apply(db, migrations); !applied) {
    return std::unexpected(rollbackOpening(conn, applied.error()));
  }
  rc = conn.setAuthorizer(Phase::transaction);
  if (rc != SQLITE_OK) return std::unexpected(rollbackOpening(conn, connection::openingFailure(rc)));
  rc = conn.execRaw("COMMIT;");
  if (rc != SQLITE_OK) {
    if (conn.autocommit()) return std::unexpected(Error::MigrationOutcomeUnknown);
    return std::unexpected(rollbackOpening(conn, connection::openingFailure(rc)));
  }
  if (!conn.autocommit()) {
    rollbackOpening(conn, Error::MigrationOutcomeUnknown);
    return std::unexpected(Error::MigrationOutcomeUnknown);
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Database>, Error> Database::create(const OpenTarget& target,
                                                                 std::span<const Migration> migrations) {
  if (auto valid = migrations::validate(migrations); !valid) return std::unexpected(valid.error());

  varnell::memory::ZeroingBuffer name;
  try {
    if (target.inMemory) {
      name = varnell::memory::ZeroingBuffer::terminatedCopy(":memory:");
    } else {
      const std::string_view path = target.path;
      if (path.empty() || path.front() != '/' || !varnell::text::isValidUtf8(path) ||
          path.find('\0') != std::string_view::npos) {
        return std::unexpected(Error::InvalidTarget);
      }
      name = varnell::memory::ZeroingBuffer::terminatedCopy(path);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.data(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK || db == nullptr) {
    if (db != nullptr) sqlite3_close_v2(db);
    return std::unexpected(rc == SQLITE_OK ? Error::OpenFailed : openFailure(rc));
  }
  auto fail = [db](Error error) {
    closeOrPanic(db);
    return std::unexpected(error);
  };
  sqlite3_extended_result_codes(db, 1);
  const bool fileBacked = !target.inMemory;
  if (auto profile = applyProfile(db, fileBacked); !profile) return fail(profile.error());
  if (auto migrated = migrate(db, migrations); !migrated) return fail(migrated.error());
  rc = Connection(db).setAuthorizer(Phase::idle);
  if (rc != SQLITE_OK) return fail(connection::profileFailure(rc));

  std::unique_ptr<Database> handle;
  try {
    handle.reset(new Database(db, static_cast<std::uint32_t>(migrations.size()), fileBacked));
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return handle;
}

std::expected<void, Error> Database::destroy(std::unique_ptr<Database>& handle) {
  if (!handle) return {};
  if (auto closed = handle->close(); !closed) return closed;
  handle.reset();
  return {};
}

Database::~Database() {
  if (auto closed = close(); !closed) varnell::panic("sqlite: a database was freed from inside its own operation");
}

std::uint32_t Database::waitingOperations() {
  std::lock_guard lock(mutex_);
  return waiters_;
}

std::expected<void, Error> Database::close() {
  const std::uint64_t self = varnell::thread::currentId();
  std::unique_lock lock(mutex_);
  if (busy_ && ownerKnown_ && ownerThread_ == self) return std::unexpected(Error::ReentrantOperation);
  if (state_ == State::closed) return {};
  if (state_ == State::closing) {
    condition_.wait(lock, [this] { return state_ == State::closed; });
    return {};
  }
  state_ = State::closing;
  condition_.notify_all();
  // The interrupt is repeated while waiting: one sent before the running
  // statement started stepping would otherwise be lost.
  while (busy_) {
    sqlite3_interrupt(connection_);
    condition_.wait_for(lock, std::chrono::milliseconds(100));
  }
  closeOrPanic(connection_);
  connection_ = nullptr;
  state_ = State::closed;
  condition_.notify_all();
  // Threads that were waiting for the slot still use the mutex and the
  // condition on their way out.
  condition_.wait(lock, [this] { return waiters_ == 0; });
  return {};
}

Database::Begin Database::beginOperation() {
  const std::uint64_t self = varnell::thread::currentId();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (state_ != State::open) return Begin::unavailable;
    if (!busy_) {
      busy_ = true;
      ownerThread_ = self;
      ownerKnown_ = true;
      return Begin::begun;
    }
    if (ownerKnown_ && ownerThread_ == self) return Begin::reentrant;
    ++waiters_;
    condition_.wait(lock);
    --waiters_;
    if (state_ != State::open) {
      condition_.notify_all();
      return Begin::unavailable;
    }
  }
}

void Database::endOperation() {
  const std::uint64_t self = varnell::thread::currentId();
  std::lock_guard lock(mutex_);
  if (!busy_ || !ownerKnown_ || ownerThread_ != self) {
    varnell::panic("sqlite: an operation slot was released by a thread that does not hold it");
  }
  busy_ = false;
  ownerKnown_ = false;
  ownerThread_ = 0;
  condition_.notify_all();
}

void Database::markPoisoned() {
  std::lock_guard lock(mutex_);
  if (state_ == State::open) state_ = State::poisoned;
  condition_.notify_all();
}

bool Database::restoreDenyAll() {
  if (Connection(connection_).setAuthorizer(Phase::idle) == SQLITE_OK) return true;
  markPoisoned();
  return false;
}

std::string_view RowContext::name(const RowContext& row, std::uint32_t column) {
  const char* text = sqlite3_column_name(row.statement_, static_cast<int>(column));
  return text == nullptr ? std::string_view() : std::string_view(text);
}

sql::Value RowContext::value(const RowContext& row, std::uint32_t column) {
  const int index = static_cast<int>(column);
  switch (sqlite3_column_type(row.statement_, index)) {
    case SQLITE_INTEGER:
      return sql::Value::ofInteger(sqlite3_column_int64(row.statement_, index));
    case SQLITE_FLOAT:
      return sql::Value::ofReal(sqlite3_column_double(row.statement_, index));
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(row.statement_, index);
      int n = sqlite3_column_bytes(row.statement_, index);
      if (text == nullptr || n <= 0) return sql::Value::ofText({});
      return sql::Value::ofText({reinterpret_cast<const char*>(text), static_cast<std::size_t>(n)});
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(row.statement_, index);
      int n = sqlite3_column_bytes(row.statement_, index);
      if (blob == nullptr || n <= 0) return sql::Value::ofBlob({});
      return sql::Value::ofBlob({static_cast<const char*>(blob), static_cast<std::size_t>(n)});
    }
    default:
      return sql::Value::null();
  }
}

namespace {

// Adds to the query's byte total; false when it passes the bound.
bool addBytes(std::uint64_t& total, std::uint64_t bytes) noexcept {
  if (bytes > kMaxQueryBytes - total) return false;
  total += bytes;
  return true;
}

// Sizes one column of the current row; the outcome when it is not
// acceptable.
std::optional<QueryOutcome> sizeColumn(sqlite3_stmt* statement, int column, std::uint64_t& total) {
  std::uint64_t bytes = 0;
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      bytes = 8;
      break;
    case SQLITE_FLOAT:
      if (!std::isfinite(sqlite3_column_double(statement, column))) return QueryOutcome::rejected;
      bytes = 8;
      break;
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(statement, column);
      int n = sqlite3_column_bytes(statement, column);
      std::string_view view = text == nullptr || n <= 0 ? std::string_view()
                                                        : std::string_view(reinterpret_cast<const char*>(text),
                                                                           static_cast<std::size_t>(n));
      if (view.find('\0') != std::string_view::npos || !varnell::text::isValidUtf8(view)) {
        return QueryOutcome::rejected;
      }
      bytes = view.size();
      break;
    }
    case SQLITE_BLOB: {
      sqlite3_column_blob(statement, column);
      int n = sqlite3_column_bytes(statement, column);
      bytes = n > 0 ? static_cast<std::uint64_t>(n) : 0;
      break;
    }
    default:
      bytes = 1;
      break;
  }
  if (!addBytes(total, bytes)) return QueryOutcome::exhausted;
  return std::nullopt;
}

}  // namespace

QueryOutcome Database::queryBound(Database& db, std::string_view sql, std::span<const sql::Value> params,
                                  sql::Receiver receiver) {
  switch (db.beginOperation()) {
    case Begin::unavailable: return QueryOutcome::unavailable;
    case Begin::reentrant: return QueryOutcome::rejected;
    case Begin::begun: break;
  }
  QueryOutcome outcome = QueryOutcome::ok;
  {
    connection::Statement statement;
    int rc = Connection(db.connection_).setAuthorizer(Phase::query);
    if (rc != SQLITE_OK) {
      outcome = queryFailure(connection::sqlFailure(rc));
    } else if (auto prepared = connection::prepareOne(db.connection_, sql); !prepared) {
      outcome = queryFailure(prepared.error());
    } else {
      statement = std::move(*prepared);
      sqlite3_stmt* s = statement.get();
      if (sqlite3_stmt_readonly(s) == 0 ||
          sqlite3_bind_parameter_count(s) != static_cast<int>(params.size())) {
        outcome = QueryOutcome::rejected;
      } else if (auto bound = connection::bindAll(s, params); !bound) {
        outcome = queryFailure(bound.error());
      } else {
        std::uint64_t total = 0;
        std::uint32_t rows = 0;
        std::uint32_t columns = 0;
        bool first = true;
        for (;;) {
          rc = sqlite3_step(s);
          if (rc == SQLITE_DONE) break;
          if (rc != SQLITE_ROW) {
            outcome = queryFailure(connection::sqlFailure(rc));
            break;
          }
          if (first) {
            first = false;
            columns = static_cast<std::uint32_t>(sqlite3_column_count(s));
            for (std::uint32_t c = 0; c < columns && outcome == QueryOutcome::ok; ++c) {
              std::string_view name = RowContext::name(RowContext(s, columns), c);
              if (!varnell::text::isValidUtf8(name)) {
                outcome = QueryOutcome::rejected;
              } else if (!addBytes(total, name.size())) {
                outcome = QueryOutcome::exhausted;
              }
            }
            if (outcome != QueryOutcome::ok) break;
          }
          if (rows == kMaxQueryRows) {
            outcome = QueryOutcome::exhausted;
            break;
          }
          for (std::uint32_t c = 0; c < columns; ++c) {
            if (auto refused = sizeColumn(s, static_cast<int>(c), total)) {
              outcome = *refused;
              break;
            }
          }
          if (outcome != QueryOutcome::ok) break;
          RowContext context(s, columns);
          const sql::RowView view{&context, columns, &RowContext::name, &RowContext::value};
          if (receiver.function != nullptr) receiver.function(receiver.context, view);
          ++rows;
        }
      }
    }
  }
  if (!db.restoreDenyAll()) outcome = QueryOutcome::unavailable;
  db.endOperation();
  return outcome;
}

MutationOutcome Database::mutateBound(Database& db, std::span<const sql::Mutation> batch) {
  const std::span<const sql::Mutation> chunks[] = {batch};
  return db.mutateChunks(chunks);
}

MutationOutcome Database::mutateChunksBound(Database& db, std::span<const std::span<const sql::Mutation>> chunks) {
  return db.mutateChunks(chunks);
}

MutationOutcome Database::mutateChunks(std::span<const std::span<const sql::Mutation>> chunks) {
  switch (beginOperation()) {
    case Begin::unavailable: return MutationOutcome::unavailable;
    case Begin::reentrant: return MutationOutcome::rejected;
    case Begin::begun: break;
  }
  auto finish = [this](MutationOutcome outcome) {
    endOperation();
    return outcome;
  };
  Connection conn(connection_);
  if (!conn.autocommit()) {
    markPoisoned();
    return finish(MutationOutcome::outcomeUnknown);
  }
  int rc = conn.setAuthorizer(Phase::transaction);
  if (rc != SQLITE_OK) {
    restoreDenyAll();
    return finish(mutationFailure(connection::sqlFailure(rc)));
  }
  rc = conn.execRaw("BEGIN IMMEDIATE;");
  if (rc != SQLITE_OK) {
    restoreDenyAll();
    return finish(mutationFailure(connection::sqlFailure(rc)));
  }
  rc = conn.setAuthorizer(Phase::mutation);
  if (rc != SQLITE_OK) return finish(rollbackMutation(mutationFailure(connection::sqlFailure(rc))));

  for (std::span<const sql::Mutation> chunk : chunks) {
    for (const sql::Mutation& mutation : chunk) {
      auto prepared = connection::prepareOne(connection_, mutation.sql);
      if (!prepared) return finish(rollbackMutation(mutationFailure(prepared.error())));
      connection::Statement statement = std::move(*prepared);
      sqlite3_stmt* s = statement.get();
      if (sqlite3_stmt_readonly(s) != 0 || sqlite3_column_count(s) != 0 ||
          sqlite3_bind_parameter_count(s) != static_cast<int>(mutation.params.size())) {
        statement.reset();
        return finish(rollbackMutation(MutationOutcome::rejected));
      }
      if (auto bound = connection::bindAll(s, mutation.params); !bound) {
        statement.reset();
        return finish(rollbackMutation(mutationFailure(bound.error())));
      }
      rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        statement.reset();
        return finish(rollbackMutation(MutationOutcome::rejected));
      }
      if (rc != SQLITE_DONE) {
        statement.reset();
        return finish(rollbackMutation(mutationFailure(connection::sqlFailure(rc))));
      }
      if (mutation.checkChanges &&
          static_cast<std::uint64_t>(sqlite3_changes64(connection_)) != mutation.expectedChanges) {
        statement.reset();
        return finish(rollbackMutation(MutationOutcome::changesMismatch));
      }
    }
  }
  return finish(commitMutation());
}

MutationOutcome Database::commitMutation() {
  Connection conn(connection_);
  if (conn.setAuthorizer(Phase::transaction) != SQLITE_OK) {
    restoreDenyAll();
    markPoisoned();
    return MutationOutcome::outcomeUnknown;
  }
  int rc = conn.execRaw("COMMIT;");
  if (rc != SQLITE_OK) {
    if (!conn.autocommit()) return rollbackMutation(mutationFailure(connection::sqlFailure(rc)));
    restoreDenyAll();
    markPoisoned();
    return MutationOutcome::outcomeUnknown;
  }
  if (!conn.autocommit()) {
    restoreDenyAll();
    markPoisoned();
    return MutationOutcome::outcomeUnknown;
  }
  restoreDenyAll();
  return MutationOutcome::ok;
}

MutationOutcome Database::rollbackMutation(MutationOutcome outcome) {
  const bool confirmed = Connection(connection_).rollbackConfirmed();
  restoreDenyAll();
  if (confirmed) return outcome;
  markPoisoned();
  return MutationOutcome::outcomeUnknown;
}

QueryOutcome Database::maintainBound(Database& db, bool truncate) {
  switch (db.beginOperation()) {
    case Begin::unavailable: return QueryOutcome::unavailable;
    case Begin::reentrant: return QueryOutcome::rejected;
    case Begin::begun: break;
  }
  auto finish = [&db](QueryOutcome outcome) {
    db.endOperation();
    return outcome;
  };
  if (!db.fileBacked_ || !Connection(db.connection_).autocommit()) return finish(QueryOutcome::rejected);
  int logFrames = -1;
  int checkpointed = -1;
  int rc = sqlite3_wal_checkpoint_v2(db.connection_, "main",
                                     truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_FULL, &logFrames,
                                     &checkpointed);
  if (rc != SQLITE_OK) {
    switch (rc & 0xff) {
      case SQLITE_PERM:
      case SQLITE_READONLY:
      case SQLITE_IOERR:
      case SQLITE_CANTOPEN:
        db.markPoisoned();
        return finish(QueryOutcome::ioFailed);
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
        db.markPoisoned();
        return finish(QueryOutcome::corrupt);
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return finish(QueryOutcome::busy);
      case SQLITE_NOMEM:
      case SQLITE_FULL:
      case SQLITE_TOOBIG:
        return finish(QueryOutcome::exhausted);
      case SQLITE_INTERRUPT:
        return finish(QueryOutcome::cancelled);
      default:
        return finish(QueryOutcome::rejected);
    }
  }
  if (logFrames != checkpointed || logFrames < 0 || (truncate && logFrames != 0)) {
    return finish(QueryOutcome::rejected);
  }
  for (bool journal : {true, false}) {
    rc = connection::syncFile(db.connection_, journal);
    if (rc != SQLITE_OK) {
      db.markPoisoned();
      return finish(queryFailure(connection::sqlFailure(rc)));
    }
  }
  return finish(QueryOutcome::ok);
}

}  // namespace sqlite

namespace sql {

Backend backendOf(sqlite::Database& db) {
  return {&db, &sqlite::Database::queryBound, &sqlite::Database::mutateBound, &sqlite::Database::maintainBound,
          &sqlite::Database::mutateChunksBound};
}

}  // namespace sql
