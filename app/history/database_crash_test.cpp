// The handle under failures it cannot prevent: a writer killed in the middle
// of its transactions, and a file system whose sync fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/history/database.hpp"
#include "app/history/database_testing.hpp"
#include "engine/base/test_support.hpp"

namespace {

using sqlite::Database;
using sqlite::MutationOutcome;
using sqlite::QueryOutcome;
using sql::Mutation;
using sql::Value;

const sqlite::Migration kWrites[] = {
    {"writes", "CREATE TABLE writes(batch INTEGER NOT NULL, row INTEGER NOT NULL, payload BLOB NOT NULL, "
               "PRIMARY KEY(batch, row));",
     1},
    {"opened_marker", "CREATE TABLE opened_marker(x INTEGER); INSERT INTO opened_marker VALUES(1);", 2},
};
constexpr int kRowsPerBatch = 20;

// Batch `batch`: kRowsPerBatch rows of 4 KiB each.
MutationOutcome writeBatch(Database& db, int batch, const std::string& payload) {
  std::vector<Mutation> mutations;
  for (int row = 0; row < kRowsPerBatch; ++row) {
    mutations.push_back({"INSERT INTO writes(batch, row, payload) VALUES(?1, ?2, ?3)",
                         {Value::ofInteger(batch), Value::ofInteger(row), Value::ofBlob(payload)},
                         1,
                         true});
  }
  return Database::mutateBound(db, mutations);
}

// Writes batches until killed, reporting each committed batch on `fd`.
[[noreturn]] void writeUntilKilled(const std::string& path, int fd) {
  auto db = Database::create({path, false}, kWrites);
  if (!db) ::_exit(3);
  auto& handle = **db;
  std::map<std::int64_t, std::int64_t> ignored;
  std::int64_t next = 0;
  auto last = [&](const sql::RowView& row) { next = row.at(0).integer; };
  if (Database::queryBound(handle, "SELECT coalesce(max(batch), 0) FROM writes", {}, sql::Receiver::of(last)) !=
      QueryOutcome::ok) {
    ::_exit(4);
  }
  std::string payload(4096, 'p');
  for (int batch = static_cast<int>(next) + 1;; ++batch) {
    std::memset(payload.data(), 'a' + batch % 26, payload.size());
    if (writeBatch(handle, batch, payload) != MutationOutcome::ok) ::_exit(5);
    if (::write(fd, &batch, sizeof batch) != sizeof batch) ::_exit(6);
  }
}

TEST(DatabaseCrash, AKilledWriterLeavesWholeBatchesAndAHealthyFile) {
  varnell::testing::TempDir dir("history-crash-");
  const std::string path = dir / "store.sqlite";
  int lastReported = 0;
  for (int round = 0; round < 16; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      writeUntilKilled(path, fds[1]);
    }
    ::close(fds[1]);
    // Kill after a varying number of reported batches and a varying delay,
    // so the signal lands at different points of a transaction.
    const int reportsBeforeKill = 1 + round % 5;
    int reports = 0;
    int batch = 0;
    while (reports < reportsBeforeKill && ::read(fds[0], &batch, sizeof batch) == sizeof batch) {
      lastReported = batch;
      ++reports;
    }
    ASSERT_EQ(reports, reportsBeforeKill) << "the writer stopped early in round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds((round * 797) % 4000));
    ::kill(child, SIGKILL);
    while (::read(fds[0], &batch, sizeof batch) == sizeof batch) lastReported = batch;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    auto db = Database::create({path, false}, kWrites);
    ASSERT_TRUE(db) << "round " << round << ": " << sqlite::errorName(db.error());
    std::map<std::int64_t, std::int64_t> rowsPerBatch;
    auto collect = [&](const sql::RowView& row) { rowsPerBatch[row.at(0).integer] = row.at(1).integer; };
    ASSERT_EQ(Database::queryBound(**db, "SELECT batch, count(*) FROM writes GROUP BY batch", {},
                                   sql::Receiver::of(collect)),
              QueryOutcome::ok);
    for (int b = 1; b <= lastReported; ++b) EXPECT_EQ(rowsPerBatch[b], kRowsPerBatch) << "batch " << b;
    for (auto [b, rows] : rowsPerBatch) {
      EXPECT_EQ(rows, kRowsPerBatch) << "batch " << b;
      EXPECT_LE(b, lastReported + 1) << "batch " << b;
    }
    std::int64_t markers = 0;
    auto count = [&](const sql::RowView& row) { markers = row.at(0).integer; };
    ASSERT_EQ(Database::queryBound(**db, "SELECT count(*) FROM opened_marker", {}, sql::Receiver::of(count)),
              QueryOutcome::ok);
    EXPECT_EQ(markers, 1) << "a migration ran again";
    ASSERT_TRUE(Database::destroy(*db));

    history_testing::RawConnection raw(path);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok") << "round " << round;
    EXPECT_EQ(raw.integer("SELECT count(*) FROM _harrowby_storage_migrations"), 2);
  }
}

// ---------------------------------------------------------------------------
// A VFS over the default one whose xSync fails while `failSyncs` is set.

std::atomic<bool> failSyncs{false};
sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs faultVfs;
sqlite3_io_methods faultMethods;

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* inner(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

int faultOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  int rc = realVfs->xOpen(realVfs, name, f->real, flags, outFlags);
  f->base.pMethods = f->real->pMethods != nullptr ? &faultMethods : nullptr;
  return rc;
}

void installFaultVfs() {
  realVfs = sqlite3_vfs_find(nullptr);
  faultVfs = *realVfs;
  faultVfs.zName = "harrowby-fault";
  faultVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + realVfs->szOsFile;
  faultVfs.xOpen = faultOpen;
  faultVfs.pNext = nullptr;

  faultMethods = {};
  faultMethods.iVersion = 3;
  faultMethods.xClose = [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); };
  faultMethods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return inner(f)->pMethods->xRead(inner(f), b, n, o);
  };
  faultMethods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return inner(f)->pMethods->xWrite(inner(f), b, n, o);
  };
  faultMethods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return inner(f)->pMethods->xTruncate(inner(f), n); };
  faultMethods.xSync = [](sqlite3_file* f, int flags) {
    if (failSyncs) return SQLITE_IOERR_FSYNC;
    return inner(f)->pMethods->xSync(inner(f), flags);
  };
  faultMethods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return inner(f)->pMethods->xFileSize(inner(f), n); };
  faultMethods.xLock = [](sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); };
  faultMethods.xUnlock = [](sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); };
  faultMethods.xCheckReservedLock = [](sqlite3_file* f, int* r) {
    return inner(f)->pMethods->xCheckReservedLock(inner(f), r);
  };
  faultMethods.xFileControl = [](sqlite3_file* f, int op, void* a) {
    return inner(f)->pMethods->xFileControl(inner(f), op, a);
  };
  faultMethods.xSectorSize = [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); };
  faultMethods.xDeviceCharacteristics = [](sqlite3_file* f) {
    return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
  };
  faultMethods.xShmMap = [](sqlite3_file* f, int i, int s, int e, void volatile** p) {
    return inner(f)->pMethods->xShmMap(inner(f), i, s, e, p);
  };
  faultMethods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
    return inner(f)->pMethods->xShmLock(inner(f), o, n, fl);
  };
  faultMethods.xShmBarrier = [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); };
  faultMethods.xShmUnmap = [](sqlite3_file* f, int d) { return inner(f)->pMethods->xShmUnmap(inner(f), d); };
  faultMethods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    return inner(f)->pMethods->xFetch(inner(f), o, n, p);
  };
  faultMethods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
    return inner(f)->pMethods->xUnfetch(inner(f), o, p);
  };
  ASSERT_EQ(sqlite3_vfs_register(&faultVfs, 1), SQLITE_OK);
}

class DatabasePoisoning : public ::testing::Test {
 protected:
  void SetUp() override { installFaultVfs(); }
  void TearDown() override {
    failSyncs = false;
    sqlite3_vfs_unregister(&faultVfs);
  }
  varnell::testing::TempDir dir_{"history-poison-"};
};

void expectUnavailable(Database& db) {
  EXPECT_EQ(Database::queryBound(db, "SELECT 1", {}, {}), QueryOutcome::unavailable);
  const Mutation insert[] = {{"INSERT INTO opened_marker VALUES(2)", {}, 1, true}};
  EXPECT_EQ(Database::mutateBound(db, insert), MutationOutcome::unavailable);
  EXPECT_EQ(Database::maintainBound(db, false), QueryOutcome::unavailable);
}

TEST_F(DatabasePoisoning, AFailedCommitSyncLeavesTheOutcomeUnknownUntilReopened) {
  const std::string path = dir_ / "store.sqlite";
  auto db = Database::create({path, false}, kWrites);
  ASSERT_TRUE(db) << sqlite::errorName(db.error());
  ASSERT_EQ(writeBatch(**db, 1, "first"), MutationOutcome::ok);

  failSyncs = true;
  MutationOutcome outcome = writeBatch(**db, 2, "second");
  failSyncs = false;
  ASSERT_TRUE(outcome == MutationOutcome::outcomeUnknown || outcome == MutationOutcome::ioFailed)
      << static_cast<int>(outcome);
  if (outcome == MutationOutcome::outcomeUnknown) {
    expectUnavailable(**db);
    expectUnavailable(**db);
  } else {
    // Rolled back and confirmed: the handle stays usable.
    EXPECT_EQ(writeBatch(**db, 2, "again"), MutationOutcome::ok);
  }
  ASSERT_TRUE(Database::destroy(*db));

  auto reopened = Database::create({path, false}, kWrites);
  ASSERT_TRUE(reopened) << sqlite::errorName(reopened.error());
  std::int64_t batches = -1;
  auto count = [&](const sql::RowView& row) { batches = row.at(0).integer; };
  EXPECT_EQ(Database::queryBound(**reopened, "SELECT count(DISTINCT batch) FROM writes WHERE batch=1", {},
                                 sql::Receiver::of(count)),
            QueryOutcome::ok);
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(writeBatch(**reopened, 3, "third"), MutationOutcome::ok);
}

TEST_F(DatabasePoisoning, AFailedCheckpointSyncPoisons) {
  const std::string path = dir_ / "store.sqlite";
  auto db = Database::create({path, false}, kWrites);
  ASSERT_TRUE(db) << sqlite::errorName(db.error());
  ASSERT_EQ(writeBatch(**db, 1, "first"), MutationOutcome::ok);
  failSyncs = true;
  EXPECT_EQ(Database::maintainBound(**db, false), QueryOutcome::ioFailed);
  failSyncs = false;
  expectUnavailable(**db);
  ASSERT_TRUE(Database::destroy(*db));

  auto reopened = Database::create({path, false}, kWrites);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Database::maintainBound(**reopened, true), QueryOutcome::ok);
}

}  // namespace
