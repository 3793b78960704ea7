#include "app/history/migrations.hpp"

#include <sqlite3.h>

#include <cstring>
#include <new>

#include "app/history/connection.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/base/zeroing_buffer.hpp"

namespace sqlite::migrations {

namespace {

constexpr const char* kCreateLedger =
    "CREATE TABLE IF NOT EXISTS _harrowby_storage_migrations(version INTEGER PRIMARY KEY,name TEXT NOT "
    "NULL,checksum BLOB NOT NULL CHECK(length(checksum)=32));";
constexpr std::string_view kReadLedger =
    "SELECT version,name,checksum FROM _harrowby_storage_migrations ORDER BY version";
constexpr std::string_view kInsertLedger =
    "INSERT INTO _harrowby_storage_migrations(version,name,checksum) VALUES(?,?,?)";

std::string_view columnBytes(sqlite3_stmt* statement, int column, bool text) {
  const void* data = text ? static_cast<const void*>(sqlite3_column_text(statement, column))
                          : sqlite3_column_blob(statement, column);
  int n = sqlite3_column_bytes(statement, column);
  if (data == nullptr || n <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(n)};
}

// A ledger statement's failure, already mapped with the general table, as
// opening reports it.
Error reduced(Error error) noexcept {
  bool passes = error == Error::Busy || error == Error::OutOfMemory || error == Error::Corrupt ||
                error == Error::StorageFull;
  return passes ? error : Error::MigrationFailed;
}

}  // namespace

std::expected<Checksum, Error> checksum(const Migration& migration) {
  auto hasher = varnell::tools::Sha256::create();
  if (!hasher) return std::unexpected(Error::OutOfMemory);
  const char version[4] = {static_cast<char>(migration.version >> 24), static_cast<char>(migration.version >> 16),
                           static_cast<char>(migration.version >> 8), static_cast<char>(migration.version)};
  const char zero = 0;
  hasher->update({version, 4});
  hasher->update({&zero, 1});
  hasher->update(migration.name);
  hasher->update({&zero, 1});
  hasher->update(migration.sql);
  return hasher->finish();
}

std::expected<void, Error> validate(std::span<const Migration> migrations) {
  if (migrations.size() > kMaxMigrations) return std::unexpected(Error::InvalidMigrations);
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    const Migration& entry = migrations[i];
    if (entry.version != i + 1 || entry.name.empty() || entry.name.find('\0') != std::string_view::npos ||
        entry.sql.empty() || entry.sql.size() > kMaxMigrationSqlBytes ||
        entry.sql.find('\0') != std::string_view::npos) {
      return std::unexpected(Error::InvalidMigrations);
    }
  }
  return {};
}

std::expected<std::uint32_t, Error> verifyPrefix(sqlite3* db, std::span<const Migration> migrations) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, kReadLedger.data(), static_cast<int>(kReadLedger.size()), &raw, nullptr);
  connection::Statement statement(raw);
  if (rc != SQLITE_OK || statement.get() == nullptr) {
    return std::unexpected(connection::openingFailure(rc == SQLITE_OK ? SQLITE_ERROR : rc));
  }
  std::uint32_t rows = 0;
  for (;;) {
    rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return std::unexpected(connection::openingFailure(rc));
    if (rows == migrations.size()) return std::unexpected(Error::VersionUnknown);
    const Migration& entry = migrations[rows];
    sqlite3_stmt* s = statement.get();
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || sqlite3_column_type(s, 1) != SQLITE_TEXT ||
        sqlite3_column_type(s, 2) != SQLITE_BLOB) {
      return std::unexpected(Error::Corrupt);
    }
    std::string_view stored = columnBytes(s, 2, false);
    if (stored.size() != 32 || sqlite3_column_int64(s, 0) != static_cast<sqlite3_int64>(entry.version)) {
      return std::unexpected(Error::Corrupt);
    }
    auto expected = checksum(entry);
    if (!expected) return std::unexpected(expected.error());
    if (columnBytes(s, 1, true) != entry.name || std::memcmp(stored.data(), expected->data(), 32) != 0) {
      return std::unexpected(Error::MigrationMismatch);
    }
    ++rows;
  }
}

std::expected<void, Error> apply(sqlite3* db, std::span<const Migration> migrations) {
  connection::Connection conn(db);
  int rc = conn.setAuthorizer(connection::Phase::metadata);
  if (rc != SQLITE_OK) return std::unexpected(connection::openingFailure(rc));
  rc = conn.execRaw(kCreateLedger);
  if (rc != SQLITE_OK) return std::unexpected(connection::openingFailure(rc));
  auto applied = verifyPrefix(db, migrations);
  if (!applied) return std::unexpected(applied.error());

  for (std::size_t i = *applied; i < migrations.size(); ++i) {
    const Migration& entry = migrations[i];
    rc = conn.setAuthorizer(connection::Phase::migration);
    if (rc != SQLITE_OK) return std::unexpected(connection::openingFailure(rc));
    {
      varnell::memory::ZeroingBuffer copy;
      try {
        copy = varnell::memory::ZeroingBuffer::terminatedCopy(entry.sql);
      } catch (const std::bad_alloc&) {
        return std::unexpected(Error::OutOfMemory);
      }
      rc = conn.execRaw(copy.data());
      if (rc != SQLITE_OK) return std::unexpected(connection::openingFailure(rc));
    }

    rc = conn.setAuthorizer(connection::Phase::metadata);
    if (rc != SQLITE_OK) return std::unexpected(connection::openingFailure(rc));
    auto sum = checksum(entry);
    if (!sum) return std::unexpected(sum.error());
    auto insert = connection::prepareOne(db, kInsertLedger);
    if (!insert) return std::unexpected(reduced(insert.error()));
    const sql::Value values[] = {
        sql::Value::ofInteger(entry.version), sql::Value::ofText(entry.name),
        sql::Value::ofBlob({reinterpret_cast<const char*>(sum->data()), sum->size()})};
    auto bound = connection::bindAll(insert->get(), values);
    if (!bound) return std::unexpected(reduced(bound.error()));
    rc = sqlite3_step(insert->get());
    if (rc != SQLITE_DONE) {
      if (rc == SQLITE_ROW) return std::unexpected(Error::Corrupt);
      return std::unexpected(connection::openingFailure(rc));
    }
    if (sqlite3_changes64(db) != 1) return std::unexpected(Error::Corrupt);
  }

  auto covered = verifyPrefix(db, migrations);
  if (!covered) return std::unexpected(covered.error());
  if (*covered != migrations.size()) return std::unexpected(Error::Corrupt);
  return {};
}

}  // namespace sqlite::migrations
