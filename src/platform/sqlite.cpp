/*
 * Wraps an SQLite connection: Statement prepares, binds and steps one query, copying each result
 * row into a Row of variant Values that shares the statement's column names, and failures throw
 * Error with SQLite's extended code. Connection also keeps work to run when a transaction commits
 * or rolls back, tied to SQLite's commit and rollback hooks once the first such action is
 * registered, and a stack of undo lists, one per open Savepoint, which a Savepoint runs when
 * rolled back or hands to the enclosing one when released. open_for_inspection opens another
 * program's database without writing to it, choosing the mode by the files beside it.
 */
#include "platform/sqlite.hpp"

#include <cctype>
#include <cstdio>
#include <exception>
#include <iterator>
#include <utility>

namespace bh::sql {

// With a handle, message and extended code come from the connection's last error; without one, as
// when opening gave no handle, from the code alone, with no system errno.
void throw_error(sqlite3* db, int code) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    int extended = db ? sqlite3_extended_errcode(db) : code;
    throw Error(extended, message ? message : "SQLite error", db ? sqlite3_system_errno(db) : 0);
}

// --- Row -------------------------------------------------------------------------------------

const Value& Row::operator[](std::string_view column) const {
    // A linear search by name; when a join yields two columns named "id", the first one wins. An
    // unknown name throws std::out_of_range.
    for (size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == column) return values_[i];
    }
    throw std::out_of_range("no column named " + std::string(column));
}

bool Row::is_null(std::string_view column) const {
    return std::holds_alternative<std::nullptr_t>((*this)[column]);
}

// A double is truncated toward zero (2.9 gives 2); text goes through stoll, so "42abc" gives 42
// and "abc" or an out-of-range number the fallback; NULL and BLOB give the fallback.
std::int64_t Row::integer(std::string_view column, std::int64_t fallback) const {
    const Value& v = (*this)[column];
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (auto s = std::get_if<std::string>(&v)) {
        try {
            return std::stoll(*s);
        } catch (const std::exception&) {
            return fallback;
        }
    }
    return fallback;
}

std::string Row::text(std::string_view column) const {
    return optional_text(column).value_or(std::string());
}

// BLOB bytes come back as they are, numbers as decimal text (to_string gives 1.5 as "1.500000");
// only NULL yields nullopt.
std::optional<std::string> Row::optional_text(std::string_view column) const {
    const Value& v = (*this)[column];
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto b = std::get_if<Blob>(&v)) return b->bytes;
    if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto d = std::get_if<double>(&v)) return std::to_string(*d);
    return std::nullopt;
}

// Keys follow the column order; with duplicate column names the later value replaces the earlier
// one at the first one's position.
nlohmann::ordered_json Row::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (size_t i = 0; i < values_.size(); ++i) {
        const std::string& name = (*names_)[i];
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>)
                    out[name] = nullptr;
                else if constexpr (std::is_same_v<T, Blob>)
                    out[name] = v.bytes;
                else
                    out[name] = v;
            },
            values_[i]);
    }
    return out;
}

// --- Statement -------------------------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so the SQL needs no terminating NUL; only the first statement in it is
    // compiled, and the rest is ignored.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) throw_error(db, rc);
    stmt_.reset(raw);
    auto names = std::make_shared<std::vector<std::string>>();
    int count = sqlite3_column_count(raw);
    // The names are read once and shared with every Row, so rows stay usable after the statement
    // moves on or is destroyed.
    for (int i = 0; i < count; ++i) names->emplace_back(sqlite3_column_name(raw, i));
    names_ = std::move(names);
}

static void check_bind(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) throw_error(db, rc);
}

void Statement::bind(int index, std::nullptr_t) {
    // Parameter indexes start at 1, as in SQLite; a wrong index throws through check_bind.
    check_bind(db_, sqlite3_bind_null(stmt_.get(), index));
}
void Statement::bind(int index, std::int64_t value) {
    check_bind(db_, sqlite3_bind_int64(stmt_.get(), index, value));
}
void Statement::bind(int index, double value) {
    check_bind(db_, sqlite3_bind_double(stmt_.get(), index, value));
}
void Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after binding.
    check_bind(db_, sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}
// The bytes of a non-empty view must stay alive and unchanged until the parameter is rebound or
// the statement is finalized, since SQLITE_STATIC lets SQLite keep using the pointer.
void Statement::bind(int index, BlobView blob) {
    // A zero-length BLOB must stay a BLOB, not NULL: bind it as zeroblob.
    if (blob.bytes.empty()) {
        check_bind(db_, sqlite3_bind_zeroblob(stmt_.get(), index, 0));
        return;
    }
    // Not copied: a whole message can be tens of megabytes.
    check_bind(db_, sqlite3_bind_blob64(stmt_.get(), index, blob.bytes.data(), blob.bytes.size(),
                                        SQLITE_STATIC));
}
void Statement::bind(int index, const Blob& blob) {
    // An empty Blob takes the zeroblob path, so it stays a BLOB rather than NULL.
    if (blob.bytes.empty()) return bind(index, BlobView{});
    check_bind(db_, sqlite3_bind_blob64(stmt_.get(), index, blob.bytes.data(), blob.bytes.size(),
                                        SQLITE_TRANSIENT));
}
void Statement::bind(int index, const Value& value) {
    // Each alternative goes to its own overload; a Blob goes to the copying one.
    std::visit([&](const auto& v) { bind(index, v); }, value);
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Leave the statement reusable after a failed step.
    sqlite3_reset(stmt_.get());
    throw_error(db_, rc);
}

Row Statement::row() const {
    sqlite3_stmt* s = stmt_.get();
    std::vector<Value> values;
    values.reserve(names_->size());
    for (int i = 0; i < static_cast<int>(names_->size()); ++i) {
        // The type is read per row, since SQLite lets one column hold different types from row to
        // row.
        switch (sqlite3_column_type(s, i)) {
            case SQLITE_INTEGER:
                values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s, i)));
                break;
            case SQLITE_FLOAT:
                values.emplace_back(sqlite3_column_double(s, i));
                break;
            case SQLITE_TEXT: {
                // Text is fetched before its byte count, so the count matches the UTF-8 bytes
                // returned.
                auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                values.emplace_back(
                    std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))));
                break;
            }
            case SQLITE_BLOB: {
                auto p = static_cast<const char*>(sqlite3_column_blob(s, i));
                auto n = static_cast<size_t>(sqlite3_column_bytes(s, i));
                // A zero-length BLOB can come back as a null pointer; it still becomes an empty
                // Blob, not NULL.
                values.emplace_back(Blob{p ? std::string(p, n) : std::string()});
                break;
            }
            default:
                values.emplace_back(nullptr);
        }
    }
    return Row(names_, std::move(values));
}

void Statement::reset() {
    sqlite3_reset(stmt_.get());
    // sqlite3_reset keeps the bindings; clearing sets every parameter back to NULL before the next
    // use.
    sqlite3_clear_bindings(stmt_.get());
}

// --- Connection ------------------------------------------------------------------------------

// --- Work at the end of a transaction --------------------------------------------------------

struct Connection::EndActions {
    // Pairs of a commit action and a rollback action, in the order they were registered.
    std::vector<std::pair<std::function<void()>, std::function<void()>>> pending;
    std::exception_ptr failure;  // of the last commit that an action refused

    // A nonzero return turns the COMMIT into a ROLLBACK, and SQLite then calls on_rollback. With
    // pending A, B, C and B throwing: A runs and is dropped, B's rollback is queued behind C with
    // a no-op commit, and the rollback hook runs C's rollback, then B's; A's rollback never runs.
    static int on_commit(void* self) noexcept {
        auto* actions = static_cast<EndActions*>(self);
        try {
            // Cleared before running: an action that fails leaves the rest to on_rollback.
            while (!actions->pending.empty()) {
                auto [commit, rollback] = std::move(actions->pending.front());
                actions->pending.erase(actions->pending.begin());
                try {
                    commit();
                } catch (...) {
                    actions->pending.emplace_back([] {}, std::move(rollback));
                    throw;
                }
            }
            return 0;
        } catch (...) {
            actions->failure = std::current_exception();
            return 1;
        }
    }

    static void on_rollback(void* self) noexcept {
        auto* actions = static_cast<EndActions*>(self);
        // The list is taken first, so an action registered while undoing waits for the next
        // transaction's end.
        for (auto& [commit, rollback] : std::exchange(actions->pending, {})) {
            try {
                rollback();
            } catch (...) {
                // Undoing is best effort; what stays behind is no longer referenced.
            }
        }
    }
};

Connection::Connection(const std::filesystem::path& path, int flags, const char* vfs) {
    sqlite3* raw = nullptr;
    // NOMUTEX: SQLite does no locking of its own, so one connection must be used by one thread at
    // a time.
    int rc = sqlite3_open_v2(path.string().c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, vfs);
    // Owned before the check, so a handle that failed to open is still closed, and throw_error can
    // read its message.
    db_.reset(raw);
    if (rc != SQLITE_OK) throw_error(raw, rc);
    // Extended codes give Error, for instance, SQLITE_CONSTRAINT_COMMITHOOK rather than
    // SQLITE_CONSTRAINT.
    sqlite3_extended_result_codes(raw, 1);
}

void Connection::exec(std::string_view script) {
    // A copy for the terminating NUL that sqlite3_exec needs.
    std::string owned(script);
    char* message = nullptr;
    int rc = sqlite3_exec(db_.get(), owned.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        const int code = sqlite3_extended_errcode(db_.get());
        // A COMMIT refused by an end action throws that action's own exception instead of the
        // constraint error, once, since the stored one is cleared.
        if (code == SQLITE_CONSTRAINT_COMMITHOOK && end_actions_ && end_actions_->failure) {
            std::rethrow_exception(std::exchange(end_actions_->failure, nullptr));
        }
        throw Error(code, text, sqlite3_system_errno(db_.get()));
    }
    // A transaction that wrote nothing commits without the hook.
    if (end_actions_ && !end_actions_->pending.empty() && !in_transaction() &&
        EndActions::on_commit(end_actions_.get()) != 0) {
        // As with a refused commit: the failing action's rollback and those of the actions not yet
        // run are called, and its exception is thrown. This check also means that actions
        // registered outside a transaction run after the next exec that leaves none open.
        EndActions::on_rollback(end_actions_.get());
        std::rethrow_exception(std::exchange(end_actions_->failure, nullptr));
    }
}

void Connection::exec_each(std::string_view script,
                           const std::function<bool(std::string_view)>& keep) {
    // Kept for the whole loop, since rest and tail point into it.
    const std::string owned(script);
    const char* rest = owned.c_str();
    while (*rest) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // Prepares one statement at a time; tail points just past it.
        if (int rc = sqlite3_prepare_v2(db_.get(), rest, -1, &raw, &tail); rc != SQLITE_OK) {
            throw_error(db_.get(), rc);
        }
        rest = tail;
        if (!raw) continue;  // only white space or comments
        // The statement's text is copied before finalizing frees it, then run through exec, so
        // keep decides per statement and end actions still apply.
        const std::string text = sqlite3_sql(raw);
        sqlite3_finalize(raw);
        if (keep(text)) exec(text);
    }
}

// Moving keeps the hooks valid, since they point to the heap-held EndActions, not to the
// Connection; a moved-from Connection has none to undo.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

Connection::~Connection() {
    // Actions still pending when the connection ends are treated as rolled back.
    if (end_actions_) EndActions::on_rollback(end_actions_.get());
}

void Connection::at_transaction_end(std::function<void()> on_commit,
                                    std::function<void()> on_rollback) {
    // The hooks are installed once, on the first registration.
    if (!end_actions_) {
        end_actions_ = std::make_unique<EndActions>();
        sqlite3_commit_hook(db_.get(), &EndActions::on_commit, end_actions_.get());
        sqlite3_rollback_hook(db_.get(), &EndActions::on_rollback, end_actions_.get());
    }
    end_actions_->pending.emplace_back(std::move(on_commit), std::move(on_rollback));
}

void Connection::at_savepoint_rollback(std::function<void()> undo) {
    // Outside any Savepoint the undo is dropped.
    if (!savepoint_undo_.empty()) savepoint_undo_.back().push_back(std::move(undo));
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    // SQLite retries a locked database until the timeout has passed; zero or less turns retrying
    // off.
    sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));
}

// --- Another program's database ----------------------------------------------------------------

namespace {

// An SQLite URI for `file` with the given query parameters.
std::string file_uri(const std::filesystem::path& file, std::string_view parameters) {
    // Every byte outside letters, digits and "/-_.~" is percent-encoded, so "/tmp/a b?.db" becomes
    // "file:/tmp/a%20b%3F.db" and a '?' or '#' in the name cannot start the query.
    std::string uri = "file:";
    for (unsigned char c : file.string()) {
        const bool plain =
            std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            // Room for "%XX" and the terminating NUL.
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    // The parameters are appended as given, unescaped.
    return uri + "?" + std::string(parameters);
}

bool has_content(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // A missing or unreadable file counts as empty.
    return !ec && size > 0;
}

}  // namespace

Connection open_for_inspection(const std::filesystem::path& file) {
    // The names SQLite gives the write-ahead log and its shared-memory index beside the database.
    const std::filesystem::path wal = file.string() + "-wal";
    const std::filesystem::path shm = file.string() + "-shm";
    if (!has_content(wal)) {
        // Nothing beyond the file itself: read it as unchanging, without any lock.
        return Connection(file_uri(file, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    }
    std::error_code ec;
    // An error while checking counts as no index file.
    if (std::filesystem::exists(shm, ec)) {
        // Log and index are there: an ordinary reader uses both and adds nothing.
        return Connection(file_uri(file, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    }
    // A log without its index. An ordinary reader would create the index file; in exclusive
    // locking mode SQLite keeps the index in memory instead. That mode needs a connection that
    // may write, so writing is switched off, and so is the checkpoint at close that would fold
    // the log into the file.
    Connection db(file_uri(file, "mode=rw"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db.exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA query_only=1");
    return db;
}

// --- Transaction and Savepoint ---------------------------------------------------------------

Transaction::Transaction(Connection& db, std::string_view begin) : db_(db) {
    // The statement is run as given, such as "BEGIN" or "BEGIN IMMEDIATE".
    db_.exec(begin);
}

Transaction::~Transaction() {
    // Rolls back only when not committed and SQLite still reports an open transaction, which an
    // earlier failure may already have ended.
    if (open_ && db_.in_transaction()) {
        try {
            db_.exec("ROLLBACK");
        } catch (const Error&) {
            // Nothing more can be done; the connection's close discards the rest.
        }
    }
}

void Transaction::commit() {
    // When COMMIT throws, open_ stays true and the destructor rolls back.
    db_.exec("COMMIT");
    open_ = false;
}

Savepoint::Savepoint(Connection& db, std::string name) : db_(db), name_(std::move(name)) {
    // The name goes into the SQL unquoted, so it must be a plain identifier; the undo list is
    // pushed only after SAVEPOINT succeeded, so a failure leaves the stack unchanged.
    db_.exec("SAVEPOINT " + name_);
    db_.savepoint_undo_.emplace_back();
}

Savepoint::~Savepoint() {
    if (!open_) return;
    try {
        // ROLLBACK TO keeps the savepoint open, so RELEASE follows to end it; a failure of either
        // still leaves the undo below to run.
        db_.exec("ROLLBACK TO " + name_);
        db_.exec("RELEASE " + name_);
    } catch (const Error&) {
    }
    auto undo = std::move(db_.savepoint_undo_.back());
    db_.savepoint_undo_.pop_back();
    // Undone in reverse, the last registered first.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
            // Undoing is best effort, like the end actions of a rollback.
        }
    }
}

void Savepoint::release() {
    db_.exec("RELEASE " + name_);
    open_ = false;
    // Released work is undone only if an enclosing savepoint rolls back, so its undo list moves
    // there; with no enclosing savepoint it is discarded. When RELEASE throws, open_ stays true
    // and the destructor rolls back.
    auto undo = std::move(db_.savepoint_undo_.back());
    db_.savepoint_undo_.pop_back();
    if (!db_.savepoint_undo_.empty()) {
        auto& enclosing = db_.savepoint_undo_.back();
        enclosing.insert(enclosing.end(), std::make_move_iterator(undo.begin()),
                         std::make_move_iterator(undo.end()));
    }
}

}  // namespace bh::sql
