// The guarded SQLite handle every database of the UI process goes through.
//
// Opening fixes the connection's limits and pragmas and reads each one back,
// brings the schema up to date from a numbered migration list inside one
// transaction (the ledger is in migrations.hpp), and leaves an authorizer
// installed that denies everything. From then on SQL reaches the connection
// only through a read-only query, a batch of write statements in one
// transaction, a checkpoint-and-sync maintenance step and close; each phase
// installs its own authorizer. One operation runs at a time per handle. A
// failure after which the transaction state cannot be told poisons the
// handle: every later operation answers unavailable until it is closed and
// the database opened again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "app/history/sql.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

enum class Error : std::uint8_t {
  Busy,
  Cancelled,
  Constraint,
  Corrupt,
  IoFailed,
  OutOfMemory,
  Rejected,
  StorageFull,
  TooBig,
  ResourceExhausted,  // a running byte total overflowed
  // Opening only.
  InvalidMigrations,
  InvalidTarget,
  PathUnavailable,
  OpenFailed,
  ProfileMismatch,
  MigrationFailed,
  MigrationMismatch,
  MigrationOutcomeUnknown,
  VersionUnknown,
  // Closing only.
  ReentrantOperation,
};

std::string_view errorName(Error error) noexcept;

// Result of a query and of maintenance.
enum class QueryOutcome : std::uint8_t {
  ok = 0,
  busy = 1,
  cancelled = 2,
  corrupt = 3,
  rejected = 4,
  exhausted = 5,
  ioFailed = 6,
  unavailable = 7,
};

// Result of a mutation batch. Anything but ok means nothing of the batch was
// committed, except outcomeUnknown (the handle is then poisoned).
enum class MutationOutcome : std::uint8_t {
  ok = 0,
  changesMismatch = 1,
  constraint = 2,
  busy = 3,
  cancelled = 4,
  corrupt = 5,
  rejected = 6,
  exhausted = 7,
  ioFailed = 8,
  outcomeUnknown = 9,
  unavailable = 10,
};

QueryOutcome queryFailure(Error error) noexcept;
MutationOutcome mutationFailure(Error error) noexcept;

// What to open: an absolute UTF-8 path, or (with inMemory set, the path then
// ignored) a private in-memory database that lives as long as the handle.
struct OpenTarget {
  std::string_view path;
  bool inMemory = false;
};

// One schema step; entry i of a list has version i + 1.
struct Migration {
  std::string_view name;
  std::string_view sql;
  std::uint32_t version = 0;
};

// Bounds of a query result.
inline constexpr std::uint32_t kMaxQueryRows = 8192;
inline constexpr std::uint64_t kMaxQueryBytes = 33554432;

// The statement and column count behind a row handed to a receiver.
class RowContext {
 public:
  RowContext(sqlite3_stmt* statement, std::uint32_t columnCount) noexcept
      : statement_(statement), columnCount_(columnCount) {}

  // The column's name (empty when SQLite gives none).
  static std::string_view name(const RowContext& row, std::uint32_t column);
  // The column's value in the current row.
  static sql::Value value(const RowContext& row, std::uint32_t column);

  std::uint32_t columnCount() const noexcept { return columnCount_; }

 private:
  sqlite3_stmt* statement_;
  std::uint32_t columnCount_;
};

class Database {
 public:
  // Opens the target with the migration list (in version order) applied.
  static std::expected<std::unique_ptr<Database>, Error> create(const OpenTarget& target,
                                                                std::span<const Migration> migrations);

  // Closes the handle and frees it (the pointer is reset). Called from inside
  // one of the handle's own operations (a receiver) it answers
  // ReentrantOperation and changes nothing. An operation running on another
  // thread is interrupted (it answers cancelled) and operations waiting for
  // the slot answer unavailable.
  static std::expected<void, Error> destroy(std::unique_ptr<Database>& handle);

  // The same as destroy for a handle still open when its owner lets go of
  // it; it stops the process when called from inside an operation.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One read-only statement; the receiver sees every row (at most
  // kMaxQueryRows rows and kMaxQueryBytes bytes).
  static QueryOutcome queryBound(Database& db, std::string_view sql, std::span<const sql::Value> params,
                                 sql::Receiver receiver);
  // One batch in one transaction.
  static MutationOutcome mutateBound(Database& db, std::span<const sql::Mutation> batch);
  // Several chunks in one transaction.
  static MutationOutcome mutateChunksBound(Database& db, std::span<const std::span<const sql::Mutation>> chunks);
  // Checkpoints the write-ahead log (truncating it when asked) and syncs both
  // files. Refused for an in-memory database or inside a transaction.
  static QueryOutcome maintainBound(Database& db, bool truncate);

  // The number of migrations the handle was opened with.
  std::uint32_t schemaVersion() const noexcept { return schemaVersion_; }
  bool fileBacked() const noexcept { return fileBacked_; }
  // How many operations are waiting for the slot (for diagnostics and tests).
  std::uint32_t waitingOperations();

 private:
  enum class State : std::uint8_t { open = 0, closing = 1, closed = 2, poisoned = 3 };
  enum class Begin : std::uint8_t { begun, unavailable, reentrant };
  friend struct DatabaseTesting;

  Database(sqlite3* connection, std::uint32_t schemaVersion, bool fileBacked) noexcept
      : connection_(connection), schemaVersion_(schemaVersion), fileBacked_(fileBacked) {}

  Begin beginOperation();
  void endOperation();
  void markPoisoned();
  MutationOutcome mutateChunks(std::span<const std::span<const sql::Mutation>> chunks);
  MutationOutcome commitMutation();
  MutationOutcome rollbackMutation(MutationOutcome outcome);
  // Puts the deny-all authorizer back; poisons the handle when it cannot.
  bool restoreDenyAll();
  // Reentrant when called from inside an operation of this handle.
  std::expected<void, Error> close();

  sqlite3* connection_;
  std::uint64_t ownerThread_ = 0;
  bool ownerKnown_ = false;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::uint32_t schemaVersion_;
  std::uint32_t waiters_ = 0;
  State state_ = State::open;
  bool busy_ = false;
  bool fileBacked_;
};

}  // namespace sqlite
