// A small RAII layer over SQLite's C API: connections, prepared statements with positional
// parameters, rows read by column name or position, transactions and savepoints.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bh::sql {

// Raw bytes, bound and read as a BLOB (a std::string is bound as TEXT).
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};
struct BlobView {
    std::string_view bytes;
};

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

class Error : public std::runtime_error {
  public:
    Error(int code, const std::string& message, int system_errno = 0)
        : std::runtime_error(message), code_(code), system_errno_(system_errno) {}
    int code() const { return code_; }  // extended result code
    // The operating system's error number behind an I/O or open failure (ENOSPC, EROFS, ...),
    // or 0: "unable to open database file" alone does not say that the disk is read-only.
    int system_errno() const { return system_errno_; }
    bool is_constraint() const { return (code_ & 0xff) == SQLITE_CONSTRAINT; }
    bool is_busy() const {
        return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED;
    }

  private:
    int code_;
    int system_errno_;
};

// One result row; owns its values, so it outlives the statement that produced it.
class Row {
  public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    const Value& operator[](std::string_view column) const;
    const Value& at(size_t index) const { return values_.at(index); }
    size_t size() const { return values_.size(); }
    const std::vector<std::string>& columns() const { return *names_; }

    bool is_null(std::string_view column) const;
    std::int64_t integer(std::string_view column, std::int64_t fallback = 0) const;
    // Text or the bytes of a BLOB; empty for NULL.
    std::string text(std::string_view column) const;
    std::optional<std::string> optional_text(std::string_view column) const;

    // Columns as JSON members in select order; BLOBs become text with invalid UTF-8 replaced
    // when dumped, NULL becomes null.
    nlohmann::ordered_json to_json() const;

  private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql);
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    // Parameters are numbered from 1, as in SQL.
    void bind(int index, std::nullptr_t);
    void bind(int index, std::int64_t value);
    void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
    void bind(int index, double value);
    void bind(int index, std::string_view text);
    void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
    void bind(int index, const char* text) { bind(index, std::string_view(text)); }
    // The bytes of a view are not copied: they must stay until the statement has been stepped.
    void bind(int index, BlobView blob);
    void bind(int index, const Blob& blob);
    void bind(int index, const Value& value);
    template <class T>
    void bind(int index, const std::optional<T>& value) {
        if (value)
            bind(index, *value);
        else
            bind(index, nullptr);
    }

    template <class... Args>
    void bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
    }

    // Advances to the next row; false when the statement is done.
    bool step();
    Row row() const;
    void reset();
    sqlite3_stmt* handle() const { return stmt_.get(); }

  private:
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
    std::shared_ptr<const std::vector<std::string>> names_;
};

class Connection {
  public:
    // Opens (and creates) the file with SQLite's defaults; no pragmas of its own. `vfs` names
    // the VFS that reaches the file (platform/sqlite_vfs.hpp); null for the default one.
    explicit Connection(const std::filesystem::path& path,
                        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        const char* vfs = nullptr);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Runs a script of several statements separated by semicolons.
    void exec(std::string_view script);
    // Runs a script statement by statement, as SQLite splits it; `keep` sees the text of each
    // statement first and says whether it runs (it may throw to stop the script).
    void exec_each(std::string_view script, const std::function<bool(std::string_view)>& keep);
    Statement prepare(std::string_view sql) { return Statement(db_.get(), sql); }

    template <class... Args>
    std::vector<Row> query(std::string_view sql, const Args&... args) {
        Statement stmt = prepare(sql);
        stmt.bind_all(args...);
        std::vector<Row> rows;
        while (stmt.step()) rows.push_back(stmt.row());
        return rows;
    }

    template <class... Args>
    std::optional<Row> query_one(std::string_view sql, const Args&... args) {
        Statement stmt = prepare(sql);
        stmt.bind_all(args...);
        if (!stmt.step()) return std::nullopt;
        return stmt.row();
    }

    // Runs one statement to its end and returns the number of rows it changed.
    template <class... Args>
    int execute(std::string_view sql, const Args&... args) {
        Statement stmt = prepare(sql);
        stmt.bind_all(args...);
        while (stmt.step()) {
        }
        return changes();
    }

    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
    int changes() const { return sqlite3_changes(db_.get()); }
    bool in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
    bool read_only() const { return sqlite3_db_readonly(db_.get(), "main") == 1; }
    void set_busy_timeout(std::chrono::milliseconds timeout);
    sqlite3* handle() const { return db_.get(); }

    // Work tied to the outcome of the open transaction (outside one: of the next statement
    // that writes). `on_commit` runs inside the commit before it is written (after it, when the
    // transaction wrote nothing), and an exception from it turns the commit into a rollback and
    // is thrown by the COMMIT; `on_rollback` runs when the transaction rolls back instead, or
    // the connection closes without committing it.
    void at_transaction_end(std::function<void()> on_commit, std::function<void()> on_rollback);

    // Work that undoes what was done inside the innermost open Savepoint: it runs when that
    // savepoint is rolled back, passes to the enclosing Savepoint when it is released, and is
    // dropped when the outermost one is released (what the transaction does then is up to
    // `at_transaction_end`). Without an open Savepoint nothing is kept.
    void at_savepoint_rollback(std::function<void()> undo);

  private:
    friend class Savepoint;
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    struct EndActions;
    // One list of undo work per open Savepoint, innermost last.
    std::vector<std::vector<std::function<void()>>> savepoint_undo_;
    // Declared before the handle, so that it outlives it: the hooks point at it.
    std::unique_ptr<EndActions> end_actions_;
    std::unique_ptr<sqlite3, Closer> db_;
};

// Opens a database file of another program's folder for reading, and leaves that folder as it
// was: no lock file, no new -wal or -shm file, nothing checkpointed. Commits still waiting in a
// write-ahead log beside the file (a program that ended during a write) are read as well.
Connection open_for_inspection(const std::filesystem::path& file);

// BEGIN on construction; rolls back on destruction unless committed.
class Transaction {
  public:
    explicit Transaction(Connection& db, std::string_view begin = "BEGIN");
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

  private:
    Connection& db_;
    bool open_ = true;
};

// A named savepoint inside an open transaction; rolled back to and released on destruction
// unless released first. Rolling back runs the connection's undo work of this savepoint
// (`at_savepoint_rollback`).
class Savepoint {
  public:
    Savepoint(Connection& db, std::string name);
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();
    void release();

  private:
    Connection& db_;
    std::string name_;
    bool open_ = true;
};

[[noreturn]] void throw_error(sqlite3* db, int code);

}  // namespace bh::sql
