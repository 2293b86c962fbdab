// A thin, owning layer over the SQLite C interface, used by every index
// module. It adds RAII, typed binding and reading, and turns every failure into
// an `Error` whose cause is SQLite's own message.
//
//   MORVEL_TRY(auto stmt, conn.prepare("SELECT id FROM photo WHERE path = ?"));
//   stmt.bind(1, path);
//   MORVEL_TRY(auto id, first_row(stmt, [](const Row& r) { return r.int64(0); }));   // db/rows.h
//
// A `Connection` belongs to one thread at a time; it is never shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace morvel::db {

// A value to bind: NULL, integer, real, text or blob.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, std::vector<uint8_t>>;

class Row;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding: positions start at 1. Binding never fails for a valid position,
  // so errors surface at step().
  Statement& bind(int pos, int64_t v);
  Statement& bind(int pos, int v) { return bind(pos, static_cast<int64_t>(v)); }
  Statement& bind(int pos, double v);
  Statement& bind(int pos, std::string_view v);
  Statement& bind(int pos, const char* v) { return bind(pos, std::string_view(v)); }
  Statement& bind(int pos, const std::string& v) { return bind(pos, std::string_view(v)); }
  Statement& bind_blob(int pos, std::span<const uint8_t> v);
  Statement& bind_null(int pos);
  Statement& bind(int pos, const SqlValue& v);
  // Passes a pointer to a function of this program that reads it back
  // under the same `type` (SQLite's pointer passing; `type` must outlive the
  // statement, as a literal does). SQL itself sees NULL.
  Statement& bind_pointer(int pos, const void* p, const char* type);
  template <typename T>
  Statement& bind(int pos, const std::optional<T>& v) {
    return v ? bind(pos, *v) : bind_null(pos);
  }
  // Binds each value at positions 1, 2, ...
  Statement& bind_all(std::span<const SqlValue> values);

  // Advances: true when a row is ready, false when done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Result<void> run();
  Result<void> reset();

  // The shape of the current row; its values are read through `Row`
  // (db/rows.h), the one typed way to read a column.
  int column_count() const;
  // SQLite's storage class of the column in the current row (SQLITE_INTEGER,
  // SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL), and its name.
  int column_type(int col) const;
  std::string column_name(int col) const;
  bool column_is_null(int col) const;

 private:
  friend class Connection;
  friend class Row;
  // SQLite's own conversions; `Row` checks the storage class first.
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::vector<uint8_t> column_blob(int col) const;

  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  enum class Mode { ReadWrite, ReadOnly };

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (creating it in read-write mode) the database file at `path`,
  // through `open_with_flags`.
  static Result<Connection> open(const std::string& path, Mode mode);
  // Opens with SQLite's own open flags (SQLITE_OPEN_*). A path holding a zero
  // byte is refused rather than silently cut short at it.
  static Result<Connection> open_with_flags(const std::string& path, int flags);

  Result<Statement> prepare(std::string_view sql);
  // Runs a batch of statements separated by semicolons.
  Result<void> exec(std::string_view sql);
  // Runs one statement with bindings, ignoring rows.
  Result<void> execute(std::string_view sql, std::span<const SqlValue> params = {});
  // The first column of the first row, or nothing when there is no row or the
  // value is NULL; a value of another type fails as `Row` reads do.
  Result<std::optional<int64_t>> query_int64(std::string_view sql, std::span<const SqlValue> params = {});
  Result<std::optional<std::string>> query_text(std::string_view sql, std::span<const SqlValue> params = {});

  // Makes the statement running on this connection stop soon with an
  // "interrupted" failure. The one member that another thread may call while
  // the owner uses the connection (a watcher stopping a long VACUUM).
  void interrupt() const;

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  bool in_transaction() const;
  // Rolls back the transaction still open after a failure, which the caller
  // reports. After some failures (a full disk, an I/O error) SQLite has
  // already rolled the whole transaction back, and a ROLLBACK would only fail
  // with "no transaction is active": so it runs only while one is open, and
  // its own outcome never takes the place of the failure that ended it.
  void roll_back_after_failure();
  sqlite3* handle() const { return db_; }
  // SQLite's message for the last failure on this connection.
  std::string last_message() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The current row of a statement, the one way to read a column: typed, and
// refusing a value of another SQL type (a damaged row is an error, never a
// silent 0 or an empty text; NULL only where the optional form says so).
// Valid only until the statement steps again. db/rows.h steps through rows.
class Row {
 public:
  explicit Row(const Statement& stmt) : stmt_(stmt) {}

  Result<int64_t> int64(int col) const;
  Result<std::optional<int64_t>> opt_int64(int col) const;
  // A whole number widens to a real, as a REAL column's whole values may be
  // stored as integers.
  Result<double> real(int col) const;
  Result<std::optional<double>> opt_real(int col) const;
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::vector<uint8_t>> blob(int col) const;
  Result<std::optional<std::vector<uint8_t>>> opt_blob(int col) const;

  // For readers that take more than one storage class: SQLITE_INTEGER,
  // SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int type(int col) const { return stmt_.column_type(col); }
  bool is_null(int col) const { return stmt_.column_is_null(col); }
  int count() const { return stmt_.column_count(); }
  std::string name(int col) const { return stmt_.column_name(col); }

 private:
  Error wrong_type(int col) const;
  const Statement& stmt_;
};

// "Integer", "Real", "Text", "Blob" or "Null": the kind name of a storage class.
const char* column_kind_name(int sqlite_type);

// A transaction that rolls back unless committed:
//   MORVEL_TRY(auto tx, Transaction::begin(conn));
//   ... ; MORVEL_TRY_VOID(tx.commit());
// Begun inside another transaction it is a savepoint of it: committing keeps
// its changes for the outer transaction to commit or roll back, dropping it
// uncommitted rolls back only its own changes. So a change made of other
// changes stays one transaction.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, bool immediate = true);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_), nested_(other.nested_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  Transaction(Connection* conn, bool nested) : conn_(conn), nested_(nested) {}
  Connection* conn_;
  bool nested_;
};

// Sets the folder where SQLite puts the temporary files of every connection
// of the process (VACUUM's full copy among them). Process-wide and not safe
// while another thread uses SQLite: start-up sets it once, before any other
// thread opens a connection.
Result<void> set_temp_directory(const std::filesystem::path& folder);

// The error for a failed SQLite call: SQLite's message as the phrase.
Error sqlite_error(sqlite3* db);

}  // namespace morvel::db
