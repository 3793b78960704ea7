// The migration ledger: one row per applied schema step with a SHA-256
// checksum of the step's version, name and SQL. Opening compares the ledger
// with the program's list, refuses a database whose steps diverge from the
// list or run ahead of it, and applies the missing steps, all inside the
// opening transaction, so a database is always at a version of the list.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/history/database.hpp"

struct sqlite3;

namespace sqlite::migrations {

inline constexpr std::string_view kLedgerTable = "_harrowby_storage_migrations";
inline constexpr std::uint32_t kMaxMigrations = 9999;
inline constexpr std::size_t kMaxMigrationSqlBytes = 1048576;

using Checksum = std::array<std::uint8_t, 32>;

// SHA-256 over the version (4 bytes, big-endian), a 0 byte, the name, a 0
// byte and the SQL.
std::expected<Checksum, Error> checksum(const Migration& migration);

// The entry rules, checked before anything is opened: at most kMaxMigrations
// entries, dense versions from 1, a non-empty name and 1 to
// kMaxMigrationSqlBytes bytes of SQL, neither holding a NUL byte.
std::expected<void, Error> validate(std::span<const Migration> migrations);

// The number of ledger rows that match the start of the list.
std::expected<std::uint32_t, Error> verifyPrefix(sqlite3* db, std::span<const Migration> migrations);

// Creates the ledger when missing and applies and records the missing
// entries; the caller holds the opening transaction and rolls it back on
// failure.
std::expected<void, Error> apply(sqlite3* db, std::span<const Migration> migrations);

}  // namespace sqlite::migrations
