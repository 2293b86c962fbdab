/*
 * Owning wrappers over the SQLite C interface. Connection owns a sqlite3 handle and prepares
 * Statements. Each Statement owns its sqlite3_stmt and keeps the handle so that failures carry the
 * connection's message through sqlite_error. Row reads the current row of a Statement and checks
 * the storage class before converting. Transaction starts a transaction, or a savepoint inside an
 * open one, and rolls it back on destruction unless commit ran. Moves leave the source holding
 * null, so each handle is finalized or closed once; sqlite3_close_v2 defers the real close until
 * the connection's statements are finalized.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace morvel::db {

Result<void> set_temp_directory(const std::filesystem::path& folder) {
  std::error_code ec;
  // Falls back to the path as given when it cannot be made absolute.
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  const std::string& text = (ec ? folder : absolute).native();
  // A zero byte would silently cut the C string short.
  if (text.find('\0') != std::string::npos) return fail("the path holds a zero byte");
  // SQLite frees the old value and owns the new one; it must come from its
  // own allocator.
  char* copy = sqlite3_mprintf("%s", text.c_str());
  if (!copy) return fail("out of memory");
  // The new value is installed before the old one is freed, so the global never points at freed
  // memory.
  char* old = sqlite3_temp_directory;
  sqlite3_temp_directory = copy;
  sqlite3_free(old);
  return {};
}

// A null handle means SQLite could not even allocate a connection, which leaves no message to
// read.
Error sqlite_error(sqlite3* db) {
  return Error(db ? sqlite3_errmsg(db) : "out of memory");
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalizes the statement held now before taking the other's; finalizing null does nothing.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int pos, int64_t v) {
  sqlite3_bind_int64(stmt_, pos, v);
  return *this;
}
Statement& Statement::bind(int pos, double v) {
  sqlite3_bind_double(stmt_, pos, v);
  return *this;
}
Statement& Statement::bind(int pos, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so `v` may die right after binding.
  sqlite3_bind_text64(stmt_, pos, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Statement& Statement::bind_blob(int pos, std::span<const uint8_t> v) {
  // A zero-length blob must stay a blob, not become NULL.
  static const uint8_t empty = 0;
  sqlite3_bind_blob64(stmt_, pos, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind_null(int pos) {
  sqlite3_bind_null(stmt_, pos);
  return *this;
}
Statement& Statement::bind_pointer(int pos, const void* p, const char* type) {
  // Read only by the functions that take it back; SQLite's interface is not const.
  sqlite3_bind_pointer(stmt_, pos, const_cast<void*>(p), type, nullptr);
  return *this;
}
Statement& Statement::bind(int pos, const SqlValue& v) {
  // Integers and reals fall to the last branch and reach their own overloads; text is rebound as a
  // view.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) bind_null(pos);
        else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) bind_blob(pos, x);
        else if constexpr (std::is_same_v<T, std::string>) bind(pos, std::string_view(x));
        else bind(pos, x);
      },
      v);
  return *this;
}
Statement& Statement::bind_all(std::span<const SqlValue> values) {
  // SQL positions start at 1, so value i binds at i + 1.
  for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

// Any code other than ROW or DONE is a failure, reported with the connection's current message.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_));
}

// Steps until done, discarding rows; the first failed step ends the run with its error.
Result<void> Statement::run() {
  for (;;) {
    MORVEL_TRY(bool row, step());
    if (!row) return {};
  }
}

// After a failed step, reset reports that failure again. Clearing the bindings keeps values from
// the last run out of the next one.
Result<void> Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(sqlite_error(db_));
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}
bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length comes from sqlite3_column_bytes, called after the text, so zero bytes inside the
  // text survive. A NULL gives an empty string.
  return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
}
std::vector<uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  // A zero-length blob yields a null pointer, so it reads as an empty vector, as NULL does.
  return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<uint8_t>();
}
// ---- Row ----

const char* column_kind_name(int sqlite_type) {
  // Any code that is not one of the four classes is named "Null".
  switch (sqlite_type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// For example: "Invalid column type Text at index: 2, name: path".
Error Row::wrong_type(int col) const {
  return Error(std::string("Invalid column type ") + column_kind_name(type(col)) + " at index: " +
               std::to_string(col) + ", name: " + name(col));
}

Result<int64_t> Row::int64(int col) const {
  if (type(col) != SQLITE_INTEGER) return fail(wrong_type(col));
  return stmt_.column_int64(col);
}

// NULL is checked first; any other value must pass the strict reader.
Result<std::optional<int64_t>> Row::opt_int64(int col) const {
  if (is_null(col)) return std::optional<int64_t>();
  MORVEL_TRY(int64_t v, int64(col));
  return std::optional<int64_t>(v);
}

Result<double> Row::real(int col) const {
  const int t = type(col);
  // An integer is accepted and converted by SQLite.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail(wrong_type(col));
  return stmt_.column_double(col);
}

Result<std::optional<double>> Row::opt_real(int col) const {
  if (is_null(col)) return std::optional<double>();
  MORVEL_TRY(double v, real(col));
  return std::optional<double>(v);
}

Result<std::string> Row::text(int col) const {
  if (type(col) != SQLITE_TEXT) return fail(wrong_type(col));
  return stmt_.column_text(col);
}

Result<std::optional<std::string>> Row::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  MORVEL_TRY(std::string v, text(col));
  return std::optional<std::string>(std::move(v));
}

Result<std::vector<uint8_t>> Row::blob(int col) const {
  if (type(col) != SQLITE_BLOB) return fail(wrong_type(col));
  return stmt_.column_blob(col);
}

Result<std::optional<std::vector<uint8_t>>> Row::opt_blob(int col) const {
  if (is_null(col)) return std::optional<std::vector<uint8_t>>();
  MORVEL_TRY(auto v, blob(col));
  return std::optional<std::vector<uint8_t>>(std::move(v));
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Result<Connection> Connection::open(const std::string& path, Mode mode) {
  // NOMUTEX leaves out the per-connection lock, which fits one owning thread; EXRESCODE makes
  // failures report extended result codes.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  return open_with_flags(path, flags);
}

Result<Connection> Connection::open_with_flags(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) return fail("the path holds a zero byte");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open usually still returns a handle: its message is read first, then it is closed.
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  return Connection(db);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminating zero.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return fail(sqlite_error(db_));
  return Statement(db_, stmt);
}

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs zero-terminated text, so the view is copied.
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // Prefers the message exec itself returned, which must then be freed with sqlite3_free.
    Error e(msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return fail(std::move(e));
  }
  return {};
}

Result<void> Connection::execute(std::string_view sql, std::span<const SqlValue> params) {
  MORVEL_TRY(auto stmt, prepare(sql));
  stmt.bind_all(params);
  return stmt.run();
}

// Only the first row is read; the statement is finalized on return.
Result<std::optional<int64_t>> Connection::query_int64(std::string_view sql, std::span<const SqlValue> params) {
  MORVEL_TRY(auto stmt, prepare(sql));
  stmt.bind_all(params);
  MORVEL_TRY(bool row, stmt.step());
  if (!row) return std::optional<int64_t>();
  return Row(stmt).opt_int64(0);
}

Result<std::optional<std::string>> Connection::query_text(std::string_view sql, std::span<const SqlValue> params) {
  MORVEL_TRY(auto stmt, prepare(sql));
  stmt.bind_all(params);
  MORVEL_TRY(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return Row(stmt).opt_text(0);
}

void Connection::interrupt() const { sqlite3_interrupt(db_); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// Autocommit off means a transaction is open; a connection without a handle has none.
bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
void Connection::roll_back_after_failure() {
  // The ROLLBACK's own result is dropped so the caller reports the original failure.
  if (in_transaction()) (void)exec("ROLLBACK");
}
std::string Connection::last_message() const { return sqlite3_errmsg(db_); }

// ---- Transaction ----

// One savepoint name serves every depth: SQLite releases or rolls back the
// most recent savepoint of that name, which is always this one.
constexpr const char* kSavepoint = "morvel_nested";

// Inside an open transaction a savepoint is used; otherwise BEGIN IMMEDIATE takes the write lock
// at once, and plain BEGIN only at the first write.
Result<Transaction> Transaction::begin(Connection& conn, bool immediate) {
  if (conn.in_transaction()) {
    MORVEL_TRY_VOID(conn.exec(std::string("SAVEPOINT ") + kSavepoint));
    return Transaction(&conn, true);
  }
  MORVEL_TRY_VOID(conn.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(&conn, false);
}

Transaction::~Transaction() {
  // Nothing to undo after a commit (conn_ is null) or once SQLite has ended the transaction.
  if (!conn_ || !conn_->in_transaction()) return;
  // ROLLBACK TO undoes the savepoint's changes but keeps it open; RELEASE then removes it.
  if (nested_) {
    (void)conn_->exec(std::string("ROLLBACK TO ") + kSavepoint);
    (void)conn_->exec(std::string("RELEASE ") + kSavepoint);
  } else {
    conn_->roll_back_after_failure();
  }
}

Result<void> Transaction::commit() {
  // conn_ is cleared first, so the destructor does nothing whichever way the commit ends.
  Connection* conn = std::exchange(conn_, nullptr);
  if (nested_) {
    // A failed RELEASE undoes only this savepoint's changes, if the outer transaction is still
    // open, and returns the RELEASE error.
    if (auto r = conn->exec(std::string("RELEASE ") + kSavepoint); !r) {
      if (conn->in_transaction()) {
        (void)conn->exec(std::string("ROLLBACK TO ") + kSavepoint);
        (void)conn->exec(std::string("RELEASE ") + kSavepoint);
      }
      return r;
    }
    return {};
  }
  // A failed COMMIT can leave the transaction open: it is rolled back, and COMMIT's error is
  // returned.
  if (auto r = conn->exec("COMMIT"); !r) {
    conn->roll_back_after_failure();
    return r;
  }
  return {};
}

}  // namespace morvel::db
