// Test support: a test's view of the wrapper's own connection and a raw
// connection of its own to the same file, for reading back what the wrapper
// set up. Include from *_test.cpp files only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/history/connection.hpp"
#include "app/history/database.hpp"

namespace sqlite {

struct DatabaseTesting {
  static sqlite3* connection(Database& db) { return db.connection_; }
};

}  // namespace sqlite

namespace history_testing {

// The first column of the first row of `sql` as text ("" when there is none),
// run on a connection without an authorizer.
inline std::string scalarText(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(s, 0);
    if (text != nullptr) out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
  }
  sqlite3_finalize(s);
  return out;
}

inline std::int64_t scalarInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  std::int64_t out = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
    out = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  return out;
}

// Runs `read(connection, sql)` on the wrapper's own connection with its
// authorizer lifted for the one statement, and puts the deny-all authorizer
// back.
template <class Read>
auto onWrapper(sqlite::Database& db, const char* sql, Read read) {
  sqlite3* raw = sqlite::DatabaseTesting::connection(db);
  sqlite3_set_authorizer(raw, nullptr, nullptr);
  auto value = read(raw, sql);
  sqlite::connection::Connection(raw).setAuthorizer(sqlite::connection::Phase::idle);
  return value;
}
inline std::int64_t wrapperInt(sqlite::Database& db, const char* sql) { return onWrapper(db, sql, scalarInt); }
inline std::string wrapperText(sqlite::Database& db, const char* sql) { return onWrapper(db, sql, scalarText); }

// A connection of the test's own, closed when the object goes.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr); }
  ~RawConnection() { sqlite3_close_v2(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  sqlite3* get() const { return db_; }
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  std::int64_t integer(const char* sql) { return scalarInt(db_, sql); }
  std::string text(const char* sql) { return scalarText(db_, sql); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace history_testing
