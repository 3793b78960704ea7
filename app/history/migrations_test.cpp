// The migration ledger: checksums, the comparison with the program's list,
// and steps applied all together or not at all.
#include "app/history/migrations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/history/database_testing.hpp"
#include "engine/base/test_support.hpp"
#include "engine/base/text.hpp"

namespace {

using sqlite::Database;
using sqlite::Error;
using sqlite::Migration;
using history_testing::RawConnection;

const std::vector<Migration> kBase = {
    {"domain", "CREATE TABLE t(x TEXT CONSTRAINT t_x_domain CHECK(x IN ('a','b')));", 1},
    {"seed", "INSERT INTO t VALUES('a');", 2},
    {"index", "CREATE INDEX t_x ON t(x);", 3},
    {"widen", "ALTER TABLE t DROP CONSTRAINT t_x_domain;\nALTER TABLE t ADD CONSTRAINT t_x_domain CHECK(x IN ('a','b','c'));", 4},
};

std::vector<Migration> prefix(std::size_t n) { return {kBase.begin(), kBase.begin() + static_cast<std::ptrdiff_t>(n)}; }

std::expected<void, Error> openAndClose(const std::string& path, const std::vector<Migration>& list) {
  auto db = Database::create({path, false}, list);
  if (!db) return std::unexpected(db.error());
  return Database::destroy(*db);
}

TEST(MigrationLedger, ChecksumCoversVersionNameAndSql) {
  auto one = sqlite::migrations::checksum({"first", "CREATE TABLE t(x TEXT);", 1});
  auto two = sqlite::migrations::checksum({"first", "CREATE TABLE t(x TEXT);", 2});
  ASSERT_TRUE(one && two);
  EXPECT_EQ(varnell::text::lowerHex(*one), "489732b93442d5817d6d2cbcb2e00b92072e3205ffbd23dffdb7d9c45fa5062b");
  EXPECT_EQ(varnell::text::lowerHex(*two), "bc7f3ba13027b57a104ba221a0cffd13f908d28afec31c472ba34b3af2bdf908");
}

TEST(MigrationLedger, AppliesMissingStepsOnceAndRunsAlterTableUnderTheGuard) {
  varnell::testing::TempDir dir("history-ledger-");
  const std::string path = dir / "store.sqlite";
  ASSERT_TRUE(openAndClose(path, prefix(2)));
  ASSERT_TRUE(openAndClose(path, kBase));
  ASSERT_TRUE(openAndClose(path, kBase));
  RawConnection raw(path);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM _harrowby_storage_migrations"), 4);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM t"), 1);  // the seed ran once
  EXPECT_EQ(raw.exec("INSERT INTO t VALUES('c')"), SQLITE_OK);
  EXPECT_EQ(raw.exec("INSERT INTO t VALUES('d')") & 0xff, SQLITE_CONSTRAINT);
}

TEST(MigrationLedger, RefusesALedgerThatDivergesFromTheList) {
  varnell::testing::TempDir dir("history-ledger-");
  const std::string path = dir / "store.sqlite";
  ASSERT_TRUE(openAndClose(path, prefix(3)));

  auto editedSql = prefix(3);
  const std::string edited = "INSERT INTO t VALUES('b');";
  editedSql[1].sql = edited;
  auto renamed = prefix(3);
  renamed[2].name = "index_renamed";
  auto shorter = prefix(2);
  const struct {
    std::vector<Migration> list;
    Error expected;
  } cases[] = {
      {editedSql, Error::MigrationMismatch},
      {renamed, Error::MigrationMismatch},
      {shorter, Error::VersionUnknown},
  };
  for (const auto& c : cases) {
    auto opened = openAndClose(path, c.list);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.expected);
  }
  RawConnection raw(path);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM _harrowby_storage_migrations"), 3);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM t"), 1);

  // A gap: row 2 missing while row 3 is present.
  ASSERT_EQ(raw.exec("DELETE FROM _harrowby_storage_migrations WHERE version=2"), SQLITE_OK);
  auto gap = openAndClose(path, kBase);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), Error::Corrupt);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM _harrowby_storage_migrations"), 2);
}

TEST(MigrationLedger, AStepOutsideItsLaneFailsAndLeavesTheFileAsItWas) {
  varnell::testing::TempDir dir("history-ledger-");
  const std::string path = dir / "store.sqlite";
  ASSERT_TRUE(openAndClose(path, prefix(2)));
  const char* refused[] = {
      "INSERT INTO _harrowby_storage_migrations VALUES(9,'x',zeroblob(32));",
      "DELETE FROM _harrowby_storage_migrations;",
      "CREATE INDEX ledger_name ON _harrowby_storage_migrations(name);",
      "CREATE TEMP TABLE scratch(x);",
      "PRAGMA foreign_keys=OFF;",
      "COMMIT;",
      "SAVEPOINT s;",
      "ATTACH ':memory:' AS other;",
      "CREATE TABLE fine(x); INSERT INTO t VALUES('zzz');",
  };
  for (const char* sql : refused) {
    // Two good steps first, so a partly applied open would show.
    std::vector<Migration> list = prefix(2);
    list.push_back({"made", "CREATE TABLE made(x); INSERT INTO t VALUES('b');", 3});
    list.push_back({"bad", sql, 4});
    auto opened = openAndClose(path, list);
    ASSERT_FALSE(opened) << sql;
    EXPECT_EQ(opened.error(), Error::MigrationFailed) << sql;
  }
  RawConnection raw(path);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM _harrowby_storage_migrations"), 2);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name IN ('made','fine')"), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM t"), 1);
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
}

}  // namespace
