// The values and statements a SQL layer hands to an open database, and the
// record of functions through which it uses one (the layers never call
// SQLite themselves).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sqlite {
class Database;
class RowContext;
enum class QueryOutcome : std::uint8_t;
enum class MutationOutcome : std::uint8_t;
}  // namespace sqlite

namespace sql {

// A statement parameter or a column value. Text and blob bytes are borrowed.
struct Value {
  enum class Tag : std::uint8_t { null_value = 0, integer = 1, real = 2, text = 3, blob = 4 };

  Tag tag = Tag::null_value;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;  // text (UTF-8, shorter than 2^31 bytes) or blob

  static Value null() { return {}; }
  static Value ofInteger(std::int64_t v) { return {Tag::integer, v, 0, {}}; }
  static Value ofReal(double v) { return {Tag::real, 0, v, {}}; }
  static Value ofText(std::string_view v) { return {Tag::text, 0, 0, v}; }
  static Value ofBlob(std::string_view v) { return {Tag::blob, 0, 0, v}; }

  bool operator==(const Value&) const = default;
};

// One write statement. With checkChanges set, a statement that changes a
// number of rows other than expectedChanges fails the whole batch.
struct Mutation {
  std::string_view sql;  // exactly one statement
  std::vector<Value> params;  // bound to ?1..?n in order
  std::uint64_t expectedChanges = 0;
  bool checkChanges = false;
};

// One result row, valid only during the receiver call.
struct RowView {
  const sqlite::RowContext* context;
  std::uint32_t columnCount;
  std::string_view (*name)(const sqlite::RowContext& row, std::uint32_t column);
  Value (*value)(const sqlite::RowContext& row, std::uint32_t column);

  std::string_view columnName(std::uint32_t column) const { return name(*context, column); }
  Value at(std::uint32_t column) const { return value(*context, column); }
};

// Called once per row; it cannot stop the query.
struct Receiver {
  void* context = nullptr;
  void (*function)(void* context, const RowView& row) = nullptr;

  // A receiver calling `f(row)`; `f` must outlive the query.
  template <class F>
  static Receiver of(F& f) {
    return {&f, [](void* c, const RowView& row) { (*static_cast<F*>(c))(row); }};
  }
};

// How a SQL layer reaches an open database. Each function takes the database
// first.
struct Backend {
  sqlite::Database* database = nullptr;
  sqlite::QueryOutcome (*query)(sqlite::Database& db, std::string_view sql,
                                std::span<const Value> params, Receiver receiver) = nullptr;
  sqlite::MutationOutcome (*mutate)(sqlite::Database& db, std::span<const Mutation> batch) = nullptr;
  sqlite::QueryOutcome (*maintain)(sqlite::Database& db, bool truncate) = nullptr;
  sqlite::MutationOutcome (*mutateChunks)(sqlite::Database& db,
                                          std::span<const std::span<const Mutation>> chunks) = nullptr;
};

// The running total plus the bytes of every text and blob value; nothing when
// a real is not finite, a text is not valid UTF-8 or holds a NUL byte, or the
// total would pass 2^64 - 1. Layers bound a batch's parameter bytes with it
// before submitting it.
std::optional<std::uint64_t> parameterBytes(std::span<const Value> values, std::uint64_t total);

// The Backend record over an open database.
Backend backendOf(sqlite::Database& db);

}  // namespace sql
