#include "app/database.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "platform/fs.hpp"
#include "platform/resources.hpp"

namespace bh::database {

namespace {

// Deleting an account's messages: batches of DELETE_BATCH, as many in one transaction as fit
// into DELETE_HOLD, then a pause as long as the longest sleep of SQLite's busy handler, so that
// a writer waiting for the lock is sure to get it. The write lock is held for a bounded time
// however fast or loaded the machine is.
constexpr int DELETE_BATCH = 100;
constexpr std::chrono::milliseconds DELETE_HOLD(250);
constexpr std::chrono::milliseconds DELETE_PAUSE(100);

// The write-ahead log starts over only at a moment when no reader uses it. Readers that follow
// one another without a gap (a search page asked again and again) keep it from doing so, and
// every page a deletion frees is overwritten (SQLite's secure delete), so deleting a large
// account would grow the log by about the size of its messages. Past the limit the log is written
// back into the database and cut to nothing, which waits only for the readers of the moment; when
// they take longer than the busy timeout, the next transaction tries again.
void keep_log_short(sql::Connection& db, std::uintmax_t limit_bytes) {
    const char* db_file = sqlite3_db_filename(db.handle(), "main");
    if (db_file == nullptr || *db_file == '\0') return;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(std::string(db_file) + "-wal", ec);
    if (!ec && size > limit_bytes) db.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The version written before the first "_" of the name, or nullopt when that is no number.
std::optional<std::int64_t> migration_version(const std::string& stem) {
    std::string head = stem.substr(0, stem.find('_'));
    std::int64_t version = 0;
    auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), version);
    if (head.empty() || ec != std::errc() || end != head.data() + head.size()) return std::nullopt;
    return version;
}

std::vector<std::filesystem::path> migration_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".sql") {
            files.push_back(entry.path());
        }
    }
    // By file name as plain text, so zero-padded numbers sort in order.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.filename().string() < b.filename().string();
    });
    return files;
}

// The first `count` words of a statement, upper-cased; white space and comments between them
// are skipped.
std::vector<std::string> leading_words(std::string_view statement, size_t count) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < statement.size() && words.size() < count) {
        const unsigned char c = static_cast<unsigned char>(statement[at]);
        if (std::isspace(c)) {
            ++at;
        } else if (statement.substr(at, 2) == "--") {
            at = statement.find('\n', at);
        } else if (statement.substr(at, 2) == "/*") {
            at = statement.find("*/", at);
            if (at != std::string_view::npos) at += 2;
        } else if (std::isalpha(c)) {
            std::string word;
            for (; at < statement.size() && std::isalpha(static_cast<unsigned char>(statement[at]));
                 ++at) {
                word += static_cast<char>(std::toupper(static_cast<unsigned char>(statement[at])));
            }
            words.push_back(std::move(word));
        } else {
            break;
        }
    }
    return words;
}

// A file's own BEGIN and COMMIT (or END) mark the transaction that the runner holds around the
// whole file anyway; they are left out. A ROLLBACK of the whole transaction cannot be honoured
// that way and stops the migration (ROLLBACK TO a savepoint is fine).
bool runs_inside_the_migration(std::string_view statement, const std::string& file_name) {
    const auto words = leading_words(statement, 3);
    const std::string first = words.empty() ? "" : words[0];
    if (first == "BEGIN" || first == "COMMIT" || first == "END") return false;
    if (first == "ROLLBACK" && std::find(words.begin(), words.end(), "TO") == words.end()) {
        throw std::runtime_error("Die Migration " + file_name +
                                 " bricht ihre Transaktion mit ROLLBACK ab; das geht nicht.");
    }
    return true;
}

// Names the tables whose rows refer to rows that no longer exist.
void check_foreign_keys(sql::Connection& db, const std::string& file_name) {
    std::set<std::string> tables;
    for (const auto& row : db.query("PRAGMA foreign_key_check")) tables.insert(row.text("table"));
    if (tables.empty()) return;
    std::string names;
    for (const auto& table : tables) names += (names.empty() ? "" : ", ") + table;
    throw std::runtime_error("Die Migration " + file_name +
                             " hinterlässt Verweise auf fehlende Zeilen in: " + names);
}

// Foreign keys off for the life of the object. The setting cannot change inside a transaction,
// so this comes before BEGIN.
class ForeignKeysOff {
  public:
    explicit ForeignKeysOff(sql::Connection& db) : db_(db) { db_.exec("PRAGMA foreign_keys=OFF"); }
    ~ForeignKeysOff() {
        try {
            db_.exec("PRAGMA foreign_keys=ON");
        } catch (const sql::Error&) {
            // Inside a failed transaction; the connection is closed with it.
        }
    }
    ForeignKeysOff(const ForeignKeysOff&) = delete;
    ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

  private:
    sql::Connection& db_;
};

// One migration file and its record, as one transaction with foreign keys off: a table rebuild
// (create, copy, drop, rename) must not cascade-delete the rows that refer to the old table.
// Every reference is checked before the commit instead.
void apply_migration(sql::Connection& db, const std::filesystem::path& file, std::int64_t version) {
    const std::string name = file.filename().string();
    const std::string script = fs::read_file(file);
    ForeignKeysOff foreign_keys_off(db);
    sql::Transaction tx(db);
    db.exec_each(script, [&name](std::string_view statement) {
        return runs_inside_the_migration(statement, name);
    });
    check_foreign_keys(db, name);
    db.execute("INSERT INTO schema_migrations (version, description) VALUES (?, ?)", version,
               file.stem().string());
    tx.commit();
}

// The archive on a disk that turned read-only, once no connection holds the files beside the
// database that a WAL reader needs and cannot create there: readable as the database file
// stands, every write fails with SQLite's read-only error.
sql::Connection read_only_db() {
    std::string uri = "file:";
    for (char c : config::paths().DB_PATH.string()) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char HEX[] = "0123456789ABCDEF";
            uri += '%';
            uri += HEX[static_cast<unsigned char>(c) >> 4];
            uri += HEX[c & 0xf];
        } else {
            uri += c;
        }
    }
    sql::Connection db(uri + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    db.exec("PRAGMA foreign_keys=ON");
    return db;
}

}  // namespace

sql::Connection get_db(const char* vfs) {
    std::filesystem::create_directories(config::paths().DATA_DIR);
    sql::Connection db(config::paths().DB_PATH, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    db.set_busy_timeout(std::chrono::seconds(5));
    try {
        db.exec("PRAGMA journal_mode=WAL");
    } catch (const sql::Error& error) {
        if ((error.code() & 0xff) != SQLITE_CANTOPEN ||
            !fs::on_read_only_disk(config::paths().DATA_DIR)) {
            throw;
        }
        return read_only_db();
    }
    db.exec("PRAGMA foreign_keys=ON");
    db.exec("PRAGMA synchronous=NORMAL");
    return db;
}

void delete_account(sql::Connection& db, std::int64_t account_id, std::uintmax_t wal_limit_bytes) {
    // Before any message goes, the account forgets which server messages it holds: a deletion
    // that stops half-way leaves an account whose next backup fetches the deleted ones again.
    {
        sql::Transaction tx(db, "BEGIN IMMEDIATE");
        db.execute("DELETE FROM imap_synced_uids WHERE account_id = ?", account_id);
        tx.commit();
    }
    for (bool more = true; more;) {
        sql::Transaction tx(db, "BEGIN IMMEDIATE");
        const auto until = std::chrono::steady_clock::now() + DELETE_HOLD;
        do {
            more = db.execute(
                       "DELETE FROM emails WHERE id IN"
                       " (SELECT id FROM emails WHERE account_id = ? LIMIT ?)",
                       account_id, DELETE_BATCH) == DELETE_BATCH;
        } while (more && std::chrono::steady_clock::now() < until);
        tx.commit();
        keep_log_short(db, wal_limit_bytes);
        // Without a gap this loop would take the lock again before a waiting writer wakes.
        if (more) std::this_thread::sleep_for(DELETE_PAUSE);
    }
    sql::Transaction tx(db, "BEGIN IMMEDIATE");
    db.execute("DELETE FROM accounts WHERE id = ?", account_id);
    tx.commit();
}

std::filesystem::path MIGRATIONS_DIR() {
    return resources::dir("migrations");
}

void init_db() {
    std::filesystem::create_directories(config::paths().DATA_DIR);
    sql::Connection db = get_db();
    _run_migrations(db, MIGRATIONS_DIR());
}

void _run_migrations(sql::Connection& db, const std::filesystem::path& migrations_dir) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " version INTEGER PRIMARY KEY,"
        " applied_at DATETIME NOT NULL DEFAULT (datetime('now')),"
        " description TEXT)");

    std::set<std::int64_t> applied;
    for (const auto& row : db.query("SELECT version FROM schema_migrations")) {
        applied.insert(row.integer("version"));
    }

    for (const auto& file : migration_files(migrations_dir)) {
        const std::string stem = file.stem().string();
        auto version = migration_version(stem);
        if (!version || applied.count(*version)) continue;

        // The script and its record form one transaction: a failing migration leaves neither a
        // half-changed schema nor a record behind.
        apply_migration(db, file, *version);
        applied.insert(*version);
    }
}

}  // namespace bh::database
