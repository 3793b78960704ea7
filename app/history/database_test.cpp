// The guarded handle: opening and its read-back profile, the phase
// authorizers, queries, mutation batches, the operation slot and close.
#include "app/history/database.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "app/history/database_testing.hpp"
#include "app/history/migrations.hpp"
#include "engine/base/test_support.hpp"
#include "engine/base/text.hpp"

namespace {

using sqlite::Database;
using sqlite::Error;
using sqlite::MutationOutcome;
using sqlite::QueryOutcome;
using sql::Mutation;
using sql::Value;
using history_testing::RawConnection;

const sqlite::Migration kItems[] = {
    {"items", "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT, data BLOB, batch INTEGER);", 1},
    {"items_batch", "-- batches are looked up by number\nCREATE INDEX items_batch ON items(batch);", 2},
};

std::unique_ptr<Database> openFile(const std::string& path) {
  auto db = Database::create({path, false}, kItems);
  EXPECT_TRUE(db.has_value()) << (db ? "" : sqlite::errorName(db.error()));
  return db ? std::move(*db) : nullptr;
}

std::unique_ptr<Database> openMemory() {
  auto db = Database::create({"ignored", true}, kItems);
  EXPECT_TRUE(db.has_value());
  return db ? std::move(*db) : nullptr;
}

// A query's outcome and its rows, the values' bytes copied.
struct Result {
  QueryOutcome outcome;
  std::vector<std::vector<std::pair<Value::Tag, std::string>>> rows;
};

Result query(Database& db, std::string_view sql, std::vector<Value> params = {}) {
  Result result{};
  auto receive = [&](const sql::RowView& row) {
    auto& out = result.rows.emplace_back();
    for (std::uint32_t c = 0; c < row.columnCount; ++c) {
      Value v = row.at(c);
      std::string bytes = v.tag == Value::Tag::integer ? std::to_string(v.integer) : std::string(v.bytes);
      out.emplace_back(v.tag, bytes);
    }
  };
  result.outcome = Database::queryBound(db, sql, params, sql::Receiver::of(receive));
  return result;
}

MutationOutcome mutate(Database& db, std::vector<Mutation> batch) { return Database::mutateBound(db, batch); }

Mutation insertLabel(std::string_view label) { return {"INSERT INTO items(label) VALUES(?1)", {Value::ofText(label)}, 1, true}; }

std::int64_t countItems(Database& db) {
  auto r = query(db, "SELECT count(*) FROM items");
  return r.outcome == QueryOutcome::ok ? std::stoll(r.rows.at(0).at(0).second) : -1;
}

TEST(DatabaseOpen, FreshFileHasTheProfileAndTheLedger) {
  varnell::testing::TempDir dir("history-db-");
  const std::string path = dir / "store.sqlite";
  auto db = openFile(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->schemaVersion(), 2u);
  EXPECT_TRUE(db->fileBacked());

  using history_testing::wrapperInt;
  EXPECT_EQ(history_testing::wrapperText(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(wrapperInt(*db, "PRAGMA synchronous"), 2);
  EXPECT_EQ(wrapperInt(*db, "PRAGMA mmap_size"), 0);
  EXPECT_EQ(wrapperInt(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(wrapperInt(*db, "PRAGMA busy_timeout"), 250);
  EXPECT_EQ(wrapperInt(*db, "PRAGMA secure_delete"), 1);
  sqlite3* raw = sqlite::DatabaseTesting::connection(*db);
  int value = -1;
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, -1, &value);
  EXPECT_EQ(value, 1);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &value);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, -1), 33554432);
  EXPECT_EQ(sqlite3_limit(raw, SQLITE_LIMIT_SQL_LENGTH, -1), 1048576);
  EXPECT_EQ(sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, -1), 64);
  EXPECT_EQ(sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, -1), 0);
  EXPECT_EQ(sqlite3_limit(raw, SQLITE_LIMIT_WORKER_THREADS, -1), 0);

  // Another connection sees the persistent settings and the ledger.
  RawConnection other(path);
  EXPECT_EQ(other.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(other.integer("SELECT count(*) FROM _harrowby_storage_migrations"), 2);
  for (const auto& entry : kItems) {
    auto sum = sqlite::migrations::checksum(entry);
    ASSERT_TRUE(sum);
    std::string sql = "SELECT hex(checksum)='" + varnell::text::lowerHex(*sum) +
                      "' COLLATE NOCASE FROM _harrowby_storage_migrations WHERE version=" +
                      std::to_string(entry.version) + " AND name='" + std::string(entry.name) + "'";
    EXPECT_EQ(other.integer(sql.c_str()), 1) << entry.name;
  }
}

TEST(DatabaseOpen, InMemorySkipsTheFilePragmasAndRefusesMaintenance) {
  auto db = openMemory();
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->fileBacked());
  EXPECT_EQ(history_testing::wrapperText(*db, "PRAGMA journal_mode"), "memory");
  EXPECT_EQ(history_testing::wrapperInt(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Database::maintainBound(*db, false), QueryOutcome::rejected);
  EXPECT_EQ(mutate(*db, {insertLabel("a")}), MutationOutcome::ok);
  EXPECT_EQ(countItems(*db), 1);
}

TEST(DatabaseOpen, RefusesBadListsAndTargetsBeforeTouchingTheDisk) {
  varnell::testing::TempDir dir("history-db-");
  const std::string path = dir / "never.sqlite";
  const std::string withNul = std::string("CREATE TABLE a(x);") + '\0';
  const std::vector<std::vector<sqlite::Migration>> lists = {
      {{"a", "CREATE TABLE a(x);", 2}},
      {{"a", "CREATE TABLE a(x);", 1}, {"b", "CREATE TABLE b(x);", 3}},
      {{"", "CREATE TABLE a(x);", 1}},
      {{std::string_view("a\0b", 3), "CREATE TABLE a(x);", 1}},
      {{"a", withNul, 1}},
      {{"a", "", 1}},
  };
  for (const auto& list : lists) {
    auto db = Database::create({path, false}, list);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), Error::InvalidMigrations);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  const std::string badTargets[] = {"", "relative.sqlite", std::string("/tmp/a\0b", 8), "/tmp/\xff\xfe.sqlite"};
  for (const auto& target : badTargets) {
    auto db = Database::create({target, false}, kItems);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), Error::InvalidTarget);
  }
  auto missingFolder = Database::create({dir / "no/such/folder.sqlite", false}, kItems);
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error(), Error::PathUnavailable);
}

TEST(DatabaseAuthorizers, QueriesAndMutationsStayInTheirLane) {
  auto db = openMemory();
  ASSERT_TRUE(db);
  const struct {
    const char* sql;
    QueryOutcome expected;
  } queries[] = {
      {"SELECT name FROM sqlite_master", QueryOutcome::rejected},
      {"SELECT name FROM SQLITE_SCHEMA", QueryOutcome::rejected},
      {"SELECT * FROM _harrowby_storage_migrations", QueryOutcome::rejected},
      {"INSERT INTO items(label) VALUES('x') RETURNING id", QueryOutcome::rejected},
      {"PRAGMA user_version", QueryOutcome::rejected},
      {"ATTACH ':memory:' AS other", QueryOutcome::rejected},
      {"SELECT 1; SELECT 2", QueryOutcome::rejected},
      {"", QueryOutcome::rejected},
      {"-- only a comment", QueryOutcome::rejected},
      {"SELECT * FROM temp.sqlite_temp_master", QueryOutcome::rejected},
      {"SELECT 1; -- a trailing comment\n  ", QueryOutcome::ok},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<3) SELECT x FROM c", QueryOutcome::ok},
      {"SELECT label, length(data) FROM main.items", QueryOutcome::ok},
  };
  for (const auto& c : queries) EXPECT_EQ(query(*db, c.sql).outcome, c.expected) << c.sql;

  const struct {
    const char* sql;
    MutationOutcome expected;
  } mutations[] = {
      {"UPDATE _harrowby_storage_migrations SET name='x'", MutationOutcome::rejected},
      {"DELETE FROM sqlite_master", MutationOutcome::rejected},
      {"CREATE TABLE other(x)", MutationOutcome::rejected},
      {"CREATE INDEX items_label ON items(label)", MutationOutcome::rejected},
      {"DROP TABLE items", MutationOutcome::rejected},
      {"CREATE TEMP TABLE scratch(x)", MutationOutcome::rejected},
      {"PRAGMA foreign_keys=OFF", MutationOutcome::rejected},
      {"COMMIT", MutationOutcome::rejected},
      {"SAVEPOINT s", MutationOutcome::rejected},
      {"SELECT 1", MutationOutcome::rejected},
      {"INSERT INTO items(label) VALUES('x') RETURNING id", MutationOutcome::rejected},
      {"INSERT INTO items(label) VALUES('x'); INSERT INTO items(label) VALUES('y')", MutationOutcome::rejected},
      {"INSERT INTO items(label) VALUES('x') -- fine", MutationOutcome::ok},
  };
  for (const auto& c : mutations) EXPECT_EQ(mutate(*db, {{c.sql, {}, 0, false}}), c.expected) << c.sql;
  EXPECT_EQ(countItems(*db), 1);
  // The handle works normally after every refusal.
  EXPECT_EQ(history_testing::wrapperInt(*db, "SELECT count(*) FROM _harrowby_storage_migrations"), 2);
}

TEST(DatabaseQuery, BoundsRowsAndRefusesUnreadableValues) {
  auto db = openMemory();
  ASSERT_TRUE(db);
  ASSERT_EQ(mutate(*db, {{"INSERT INTO items(batch) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c "
                          "WHERE x<8193) SELECT x FROM c",
                          {},
                          8193,
                          true}}),
            MutationOutcome::ok);
  auto all = query(*db, "SELECT batch FROM items ORDER BY batch");
  EXPECT_EQ(all.outcome, QueryOutcome::exhausted);
  EXPECT_EQ(all.rows.size(), 8192u);
  auto limited = query(*db, "SELECT batch FROM items WHERE batch <= ?1", {Value::ofInteger(8192)});
  EXPECT_EQ(limited.outcome, QueryOutcome::ok);
  EXPECT_EQ(limited.rows.size(), 8192u);

  const struct {
    const char* sql;
    QueryOutcome expected;
  } values[] = {
      {"SELECT CAST(x'610062' AS TEXT)", QueryOutcome::rejected},
      {"SELECT CAST(x'61ff' AS TEXT)", QueryOutcome::rejected},
      {"SELECT 1e999", QueryOutcome::rejected},
      {"SELECT -1e999", QueryOutcome::rejected},
      {"SELECT x'0001ff', 1.5, NULL", QueryOutcome::ok},
      {"SELECT zeroblob(20000000), zeroblob(14000000)", QueryOutcome::exhausted},
  };
  for (const auto& c : values) EXPECT_EQ(query(*db, c.sql).outcome, c.expected) << c.sql;
  EXPECT_EQ(query(*db, "SELECT ?1", {}).outcome, QueryOutcome::rejected);
}

TEST(DatabaseQuery, EmptyBlobStaysABlob) {
  auto db = openMemory();
  ASSERT_TRUE(db);
  ASSERT_EQ(mutate(*db, {{"INSERT INTO items(id, data, label) VALUES(1, ?1, ?2)", {Value::ofBlob({}), Value::ofText("")}, 1, true}}),
            MutationOutcome::ok);
  auto r = query(*db, "SELECT typeof(data), length(data), data, typeof(label) FROM items WHERE id=1");
  ASSERT_EQ(r.outcome, QueryOutcome::ok);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].second, "blob");
  EXPECT_EQ(r.rows[0][1].second, "0");
  EXPECT_EQ(r.rows[0][2].first, Value::Tag::blob);
  EXPECT_EQ(r.rows[0][3].second, "text");
}

TEST(DatabaseMutation, AFailingStatementRollsBackEveryChunk) {
  auto db = openMemory();
  ASSERT_TRUE(db);
  const std::vector<Mutation> first = {insertLabel("a"), insertLabel("b")};
  const struct {
    std::vector<Mutation> second;
    MutationOutcome expected;
  } cases[] = {
      {{{"INSERT INTO items(label) VALUES('c') RETURNING id", {}, 0, false}}, MutationOutcome::rejected},
      {{{"UPDATE items SET batch=1", {}, 1, true}}, MutationOutcome::changesMismatch},
      {{{"INSERT INTO items(label) VALUES(?1)", {}, 1, true}}, MutationOutcome::rejected},
      {{{"INSERT INTO items(id) VALUES(7)", {}, 1, true}, {"INSERT INTO items(id) VALUES(7)", {}, 1, true}},
       MutationOutcome::constraint},
      {{{"INSERT INTO nowhere VALUES(1)", {}, 1, true}}, MutationOutcome::rejected},
  };
  for (const auto& c : cases) {
    const std::span<const Mutation> chunks[] = {first, c.second};
    EXPECT_EQ(Database::mutateChunksBound(*db, chunks), c.expected);
    EXPECT_EQ(countItems(*db), 0);
  }
  const std::vector<Mutation> ok = {{"UPDATE items SET batch=1", {}, 2, true}};
  const std::span<const Mutation> chunks[] = {first, ok};
  EXPECT_EQ(Database::mutateChunksBound(*db, chunks), MutationOutcome::ok);
  EXPECT_EQ(countItems(*db), 2);
}

TEST(DatabaseSlot, ReceiverCallingBackIsRefusedAtOnce) {
  varnell::testing::TempDir dir("history-db-");
  auto handle = openFile(dir / "store.sqlite");
  ASSERT_TRUE(handle);
  ASSERT_EQ(mutate(*handle, {insertLabel("a"), insertLabel("b")}), MutationOutcome::ok);
  std::vector<QueryOutcome> inner;
  std::vector<MutationOutcome> innerMutations;
  std::vector<Error> destroyErrors;
  int rows = 0;
  auto receive = [&](const sql::RowView&) {
    ++rows;
    inner.push_back(query(*handle, "SELECT 1").outcome);
    inner.push_back(Database::maintainBound(*handle, false));
    innerMutations.push_back(mutate(*handle, {insertLabel("c")}));
    auto destroyed = Database::destroy(handle);
    destroyErrors.push_back(destroyed ? Error::Busy : destroyed.error());
  };
  EXPECT_EQ(Database::queryBound(*handle, "SELECT label FROM items", {}, sql::Receiver::of(receive)), QueryOutcome::ok);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(inner, (std::vector<QueryOutcome>(4, QueryOutcome::rejected)));
  EXPECT_EQ(innerMutations, (std::vector<MutationOutcome>(2, MutationOutcome::rejected)));
  EXPECT_EQ(destroyErrors, (std::vector<Error>(2, Error::ReentrantOperation)));
  ASSERT_TRUE(handle);
  EXPECT_EQ(countItems(*handle), 2);
  EXPECT_TRUE(Database::destroy(handle));
  EXPECT_FALSE(handle);
}

TEST(DatabaseSlot, DestroyEndsAnotherThreadsQueryAndTurnsWaitersAway) {
  auto handle = openMemory();
  ASSERT_TRUE(handle);
  Database& db = *handle;
  std::atomic<bool> started{false};
  std::atomic<int> queryOutcome{-1};
  std::atomic<int> waiterOutcome{-1};
  auto onRow = [&](const sql::RowView&) { started = true; };
  // One row at once, then an endless search for another.
  std::thread runner([&] {
    queryOutcome = static_cast<int>(Database::queryBound(
        db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c WHERE x=1 OR x<0", {},
        sql::Receiver::of(onRow)));
  });
  while (!started) std::this_thread::yield();
  std::thread waiter([&] { waiterOutcome = static_cast<int>(mutate(db, {insertLabel("late")})); });
  while (db.waitingOperations() == 0) std::this_thread::yield();
  EXPECT_TRUE(Database::destroy(handle));
  runner.join();
  waiter.join();
  EXPECT_EQ(queryOutcome, static_cast<int>(QueryOutcome::cancelled));
  EXPECT_EQ(waiterOutcome, static_cast<int>(MutationOutcome::unavailable));
}

TEST(DatabaseMutation, AnotherProcessHoldingTheWriteLockMakesMutationsBusyNotQueries) {
  varnell::testing::TempDir dir("history-db-");
  const std::string path = dir / "store.sqlite";
  auto db = openFile(path);
  ASSERT_TRUE(db);
  ASSERT_EQ(mutate(*db, {insertLabel("a")}), MutationOutcome::ok);

  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    sqlite3* raw = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(raw, "BEGIN IMMEDIATE; INSERT INTO items(label) VALUES('held');", nullptr, nullptr,
                           nullptr) == SQLITE_OK;
    char byte = ok ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(mutate(*db, {insertLabel("b")}), MutationOutcome::busy);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  EXPECT_EQ(countItems(*db), 1);

  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(mutate(*db, {insertLabel("b")}), MutationOutcome::ok);
  EXPECT_EQ(Database::maintainBound(*db, true), QueryOutcome::ok);
  EXPECT_EQ(countItems(*db), 2);
}

TEST(SqlParameters, ParameterBytesCountsTextAndBlobsAndRefusesBadValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<Value> values;
    std::uint64_t start;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {{Value::null(), Value::ofInteger(5), Value::ofReal(1.5)}, 10, 10},
      {{Value::ofText("abc"), Value::ofBlob(std::string_view("\0\1", 2))}, 1, 6},
      {{Value::ofText(std::string_view("a\0", 2))}, 0, std::nullopt},
      {{Value::ofText("\xc3")}, 0, std::nullopt},
      {{Value::ofReal(inf)}, 0, std::nullopt},
      {{Value::ofReal(std::nan(""))}, 0, std::nullopt},
      {{Value::ofBlob("xy")}, std::numeric_limits<std::uint64_t>::max() - 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sql::parameterBytes(c.values, c.start), c.expected);
}

TEST(SqlBackend, ReachesTheHandleThroughItsFunctions) {
  auto db = openMemory();
  ASSERT_TRUE(db);
  sql::Backend backend = sql::backendOf(*db);
  ASSERT_EQ(backend.database, db.get());
  const Mutation batch[] = {insertLabel("x")};
  EXPECT_EQ(backend.mutate(*backend.database, std::span<const Mutation>(batch)), MutationOutcome::ok);
  const std::span<const Mutation> chunks[] = {batch};
  EXPECT_EQ(backend.mutateChunks(*backend.database, std::span<const std::span<const Mutation>>(chunks)), MutationOutcome::ok);
  EXPECT_EQ(backend.maintain(*backend.database, false), QueryOutcome::rejected);
  int rows = 0;
  auto count = [&](const sql::RowView& row) { rows += row.columnName(0) == "label" ? 1 : 100; };
  EXPECT_EQ(backend.query(*backend.database, "SELECT label FROM items", {}, sql::Receiver::of(count)), QueryOutcome::ok);
  EXPECT_EQ(rows, 2);
}

}  // namespace
