#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "app/config.hpp"
#include "app/database.hpp"
#include "support/test_env.hpp"

using namespace bh;

class Database : public ::testing::Test {
  protected:
    // The data directory is cleared before each test, so rows, tables and applied migrations never
    // leak from one test into the next.
    void SetUp() override { test::clear_data_dir(); }

    // The query must name its single result column n; the result of query_one is dereferenced
    // unchecked, so the query must return a row, which a bare COUNT(*) always does.
    static std::int64_t count(sql::Connection& db, const std::string& sql) {
        return db.query_one(sql)->integer("n");
    }
    // The address doubles as display name and tenant 1 is fixed; a second account with the same
    // address makes execute throw sql::Error, as the duplicates test relies on.
    static std::int64_t add_account(sql::Connection& db, const std::string& email) {
        db.execute(
            "INSERT INTO accounts (tenant_id, email, display_name, source_type) "
            "VALUES (1, ?, ?, 'imap')",
            email, email);
        return db.last_insert_rowid();
    }
    static int add_email(sql::Connection& db, std::int64_t account, const std::string& hash) {
        // Returns the changed-row count: 1 when inserted, 0 when OR IGNORE skipped a row with an
        // existing (account_id, dedupe_hash) pair.
        return db.execute(
            "INSERT OR IGNORE INTO emails (account_id, dedupe_hash, raw_eml) "
            "VALUES (?, ?, ?)",
            account, hash, sql::Blob{"raw"});
    }
};

TEST_F(Database, ConnectionsUseWalForeignKeysAndNormalSync) {
    auto db = database::get_db();
    EXPECT_EQ(db.query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
    EXPECT_EQ(db.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    // In SQLite, synchronous = 1 is NORMAL, the usual pairing with WAL mode.
    EXPECT_EQ(db.query_one("PRAGMA synchronous")->integer("synchronous"), 1);
}

TEST_F(Database, FirstStartCreatesTheSchemaAndASecondAppliesNothing) {
    database::init_db();
    auto db = database::get_db();
    for (const char* table : {"accounts", "emails", "attachments", "blobs", "schema_migrations"}) {
        EXPECT_EQ(count(db, std::string("SELECT COUNT(*) AS n FROM sqlite_master WHERE name = '") +
                                table + "'"),
                  1)
            << table;
    }
    auto first = db.query("SELECT version, description, applied_at FROM schema_migrations");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].integer("version"), 1);
    EXPECT_EQ(first[0].text("description"), "001_initial_schema");
    EXPECT_EQ(first[0].text("applied_at").size(), 19u);

    // The second init_db must find version 1 recorded and apply nothing, so the row count stays
    // unchanged.
    database::init_db();
    EXPECT_EQ(db.query("SELECT version FROM schema_migrations").size(), first.size());
}

// Only .sql files whose name starts with a number count: readme.sql is skipped even though its
// content would fail, and notes.txt is skipped for its extension.
TEST_F(Database, MigrationNamesGiveVersionsAndOthersAreSkipped) {
    test::TempDir dir;
    test::write_file(dir / "readme.sql", "THIS IS NOT SQL;");
    test::write_file(dir / "3.sql", "CREATE TABLE three (x);");
    test::write_file(dir / "010_ten.sql", "CREATE TABLE ten (x);");
    test::write_file(dir / "notes.txt", "ignored");
    auto db = database::get_db();
    database::_run_migrations(db, dir.path());
    auto rows = db.query("SELECT version, description FROM schema_migrations ORDER BY version");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].integer("version"), 3);
    // For a name with no text after the number, the description is the bare stem "3";
    // "010_ten.sql" yields version 10 with its leading zeros dropped.
    EXPECT_EQ(rows[0].text("description"), "3");
    EXPECT_EQ(rows[1].integer("version"), 10);
}

TEST_F(Database, FailingMigrationLeavesNoTraceAndRunsAgainNextTime) {
    test::TempDir dir;
    test::write_file(dir / "001_good.sql", "CREATE TABLE good (x);");
    // The first statement succeeds and the second fails, so a passing test proves the whole file
    // runs in one transaction.
    test::write_file(dir / "002_bad.sql", "CREATE TABLE half (x); INSERT INTO missing VALUES (1);");
    auto db = database::get_db();
    EXPECT_THROW(database::_run_migrations(db, dir.path()), sql::Error);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'half'"), 0);
    // Only 001 is recorded: the failed file left neither its table nor its version row.
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM schema_migrations"), 1);

    test::write_file(dir / "002_bad.sql", "CREATE TABLE half (x);");
    // Rerunning must skip 001, since CREATE TABLE good would fail a second time; only the fixed
    // 002 is applied.
    database::_run_migrations(db, dir.path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM schema_migrations"), 2);
}

// A later migration that rebuilds `emails` the usual way: new table, copy, drop, rename.
constexpr const char* REBUILD_EMAILS = R"(
CREATE TABLE emails_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id INTEGER REFERENCES accounts (id) ON DELETE CASCADE,
    message_id TEXT, in_reply_to TEXT, references_header TEXT, dedupe_hash TEXT,
    direction TEXT, folder_original TEXT, folder_path TEXT, subject TEXT,
    subject_normalized TEXT, sender TEXT, recipients TEXT, date_sent TEXT, body_text TEXT,
    body_html TEXT, has_attachments INTEGER, raw_eml BLOB, size_bytes INTEGER,
    UNIQUE (account_id, dedupe_hash));
INSERT INTO emails_new SELECT * FROM emails;
DROP TABLE emails;
ALTER TABLE emails_new RENAME TO emails;
)";

TEST_F(Database, MigrationsRunWithForeignKeysOffAndCheckedBeforeTheirCommit) {
    database::init_db();
    auto db = database::get_db();
    add_email(db, add_account(db, "a@example.org"), "h1");
    // add_email's insert is the last one, so this is the new email's id; the blob's rowid is
    // likewise read right after its insert.
    const auto email_id = db.last_insert_rowid();
    db.execute("INSERT INTO blobs (sha256, storage_path) VALUES ('s', 'p')");
    db.execute("INSERT INTO attachments (email_id, blob_id) VALUES (?, ?)", email_id,
               db.last_insert_rowid());

    test::TempDir dir;
    test::write_file(dir / "100_rebuild_emails.sql", REBUILD_EMAILS);
    database::_run_migrations(db, dir.path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM emails"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM attachments"), 1);  // not cascaded away
    EXPECT_EQ(db.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);

    // A migration that leaves references to missing rows is undone and names the table.
    test::write_file(dir / "101_dangling.sql", "CREATE TABLE later (x); DELETE FROM emails;");
    // DELETE FROM emails leaves the attachment pointing at a missing email; the runner must detect
    // this before committing, roll the file back and throw an error naming both the file and the
    // table.
    try {
        database::_run_migrations(db, dir.path());
        ADD_FAILURE() << "the dangling references went through";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("101_dangling.sql"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("attachments"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM emails"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'later'"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM schema_migrations WHERE version = 101"), 0);
    EXPECT_EQ(db.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
}

// The file's own BEGIN, COMMIT, lowercase "begin immediate" and END must be absorbed into the
// runner's single transaction, while the BEGIN ... END of the trigger body and the comment must be
// left as they are.
TEST_F(Database, AMigrationWithItsOwnTransactionStatementsRunsAsOneTransaction) {
    test::TempDir dir;
    test::write_file(dir / "001_own.sql",
                     "BEGIN TRANSACTION; CREATE TABLE one (x);\n"
                     "CREATE TRIGGER one_log AFTER INSERT ON one BEGIN SELECT 1; END;\n"
                     "COMMIT;\n/* a second part */ begin immediate; CREATE TABLE two (x); END;");
    test::write_file(dir / "002_savepoint.sql",
                     "SAVEPOINT s; CREATE TABLE gone (x); ROLLBACK TO s; RELEASE s;");
    auto db = database::get_db();
    database::_run_migrations(db, dir.path());
    EXPECT_EQ(count(db,
                    "SELECT COUNT(*) AS n FROM sqlite_master WHERE name IN "
                    "('one', 'one_log', 'two')"),
              3);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'gone'"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM schema_migrations"), 2);

    // Rolling back the whole transaction would leave the rest of the file unguarded.
    test::write_file(dir / "003_rollback.sql", "CREATE TABLE three (x); ROLLBACK;");
    // A bare ROLLBACK is refused with an error, and the table created before it is undone with the
    // rest of the file.
    EXPECT_THROW(database::_run_migrations(db, dir.path()), std::runtime_error);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'three'"), 0);
}

TEST_F(Database, AWriterWaitsFiveSecondsForTheLock) {
    auto db = database::get_db();
    EXPECT_EQ(db.query_one("PRAGMA busy_timeout")->integer("timeout"), 5000);
    // The schema is created before the other thread starts, so the only contention left is the
    // write lock.
    database::init_db();
    // Another connection holds the write lock for a moment: the write waits instead of failing.
    std::promise<void> locked;
    auto holder = std::async(std::launch::async, [&locked] {
        auto other = database::get_db();
        // BEGIN IMMEDIATE takes the write lock at once, and the promise is set only after that, so
        // the main thread's insert is sure to meet a held lock.
        sql::Transaction lock(other, "BEGIN IMMEDIATE");
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lock.commit();
    });
    locked.get_future().wait();
    // The lock is held for 300 ms, well inside the 5000 ms timeout, so the insert waits and
    // succeeds instead of failing as busy.
    EXPECT_NO_THROW(add_account(db, "a@example.org"));
    holder.get();
}

// The same hash is refused twice for one account but allowed for another, so deduplication is per
// account and not global.
TEST_F(Database, DuplicatesAreIgnoredPerAccountAndDeletesCascade) {
    database::init_db();
    auto db = database::get_db();
    auto first = add_account(db, "a@example.org");
    auto second = add_account(db, "b@example.org");
    EXPECT_EQ(add_email(db, first, "h1"), 1);
    EXPECT_EQ(add_email(db, first, "h1"), 0);   // duplicate: skipped
    EXPECT_EQ(add_email(db, second, "h1"), 1);  // another account keeps its own copy
    auto email_id = db.last_insert_rowid();
    db.execute(
        "INSERT INTO blobs (sha256, storage_path, size_bytes, ref_count) VALUES ('s', 'p', 1, 1)");
    db.execute(
        "INSERT INTO attachments (email_id, blob_id, filename_original, content_type, size_bytes) "
        "VALUES (?, ?, 'a.pdf', 'application/pdf', 1)",
        email_id, db.last_insert_rowid());

    EXPECT_THROW(add_account(db, "a@example.org"), sql::Error);  // address is unique

    // Deleting the second account cascades to its email and on to that email's attachment, while
    // the first account's email and the blob row stay.
    db.execute("DELETE FROM accounts WHERE id = ?", second);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM emails"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM attachments"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM blobs"), 1);
}

// Without AUTOINCREMENT, SQLite may hand the deleted highest id out again; here the next id must
// be strictly larger.
TEST_F(Database, EmailIdsAreNeverReused) {
    database::init_db();
    auto db = database::get_db();
    auto account = add_account(db, "a@example.org");
    add_email(db, account, "h1");
    auto id = db.last_insert_rowid();
    db.execute("DELETE FROM emails WHERE id = ?", id);
    add_email(db, account, "h2");
    EXPECT_GT(db.last_insert_rowid(), id);
}

TEST_F(Database, WorkAtTransactionEndFollowsTheOutcome) {
    database::init_db();
    auto db = database::get_db();
    std::vector<std::string> log;
    // Each call builds a closure that captures the label by value and the log by reference, so the
    // actions write into one shared log.
    auto note = [&](std::string what) { return [&log, what] { log.push_back(what); }; };

    {
        sql::Transaction tx(db);
        db.at_transaction_end(note("commit 1"), note("rollback 1"));
        // A committed transaction runs the commit action only: "commit 1".
        tx.commit();
    }
    {
        sql::Transaction tx(db);
        // Leaving the scope without commit rolls back and runs "rollback 2".
        db.at_transaction_end(note("commit 2"), note("rollback 2"));
    }
    {
        // An action that fails turns the commit into a rollback and is what the commit throws.
        sql::Transaction tx(db);
        add_account(db, "a@example.org");
        db.at_transaction_end(note("commit 3"), note("rollback 3"));
        // Commit actions run in order: "commit 3" is logged, then this one throws; the expected
        // log shows "rollback 4" running and "rollback 3" not, and the insert above is gone.
        db.at_transaction_end([] { throw std::runtime_error("Platte voll"); }, note("rollback 4"));
        try {
            tx.commit();
            ADD_FAILURE() << "the commit went through";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Platte voll");
        }
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM accounts"), 0);
    {
        auto other = database::get_db();
        // A transaction begun with raw SQL on another connection still has its hooks honoured:
        // dropping the connection with it open runs "rollback 5".
        other.exec("BEGIN");
        other.at_transaction_end(note("commit 5"), note("rollback 5"));
    }
    EXPECT_EQ(log, (std::vector<std::string>{"commit 1", "rollback 2", "commit 3", "rollback 4",
                                             "rollback 5"}));
}

// Undo actions belong to the innermost open savepoint: a rolled-back savepoint runs its own in
// reverse order, a released one hands them to its enclosing savepoint, and a committed transaction
// runs none.
TEST_F(Database, UndoWorkFollowsTheSavepointsThatRollBack) {
    database::init_db();
    auto db = database::get_db();
    std::vector<std::string> log;
    auto note = [&](std::string what) { return [&log, what] { log.push_back(what); }; };

    sql::Transaction tx(db);
    // Registered outside any savepoint, this action never runs, since the transaction is
    // committed.
    db.at_savepoint_rollback(note("outside any savepoint"));
    {
        sql::Savepoint outer(db, "outer");
        {
            sql::Savepoint kept(db, "kept");
            db.at_savepoint_rollback(note("released, then its outer rolled back"));
            // After release, this action moves to outer and runs only when outer rolls back at the
            // end of its scope.
            kept.release();
        }
        {
            sql::Savepoint dropped(db, "dropped");
            db.at_savepoint_rollback(note("first"));
            db.at_savepoint_rollback(note("second"));
        }
        // The savepoint dropped without release has rolled back and run its actions
        // last-registered first.
        EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
    }
    {
        sql::Savepoint released(db, "released");
        db.at_savepoint_rollback(note("released at the outermost level"));
        // Released with no enclosing savepoint, its action is discarded when the transaction
        // commits.
        released.release();
    }
    tx.commit();
    EXPECT_EQ(
        log, (std::vector<std::string>{"second", "first", "released, then its outer rolled back"}));
}

namespace {

// What the totals table must hold: each account's messages counted and summed afresh.
std::vector<std::string> recounted(sql::Connection& db) {
    std::vector<std::string> rows;
    // Size falls back to the raw message length and then to 0, which is the rule the kept
    // archive_bytes must follow; rows without an account group under "null".
    for (const auto& row : db.query("SELECT account_id, COUNT(*) AS n,"
                                    " SUM(COALESCE(size_bytes, LENGTH(raw_eml), 0)) AS bytes"
                                    " FROM emails GROUP BY account_id ORDER BY account_id")) {
        rows.push_back(row.optional_text("account_id").value_or("null") + ": " + row.text("n") +
                       " / " + row.text("bytes"));
    }
    return rows;
}

std::vector<std::string> kept_totals(sql::Connection& db) {
    std::vector<std::string> rows;
    // Rows whose count and bytes are both zero are left out, so an account emptied of mail matches
    // the recount, which has no row for it.
    for (const auto& row :
         db.query("SELECT account_id, email_count, archive_bytes FROM email_totals"
                  " WHERE email_count != 0 OR archive_bytes != 0 ORDER BY account_id")) {
        rows.push_back(row.optional_text("account_id").value_or("null") + ": " +
                       row.text("email_count") + " / " + row.text("archive_bytes"));
    }
    return rows;
}

// Each account's folders counted afresh, and as kept.
std::vector<std::string> recounted_folders(sql::Connection& db) {
    std::vector<std::string> rows;
    for (const auto& row : db.query("SELECT account_id, folder_path, COUNT(*) AS n FROM emails"
                                    " GROUP BY account_id, folder_path ORDER BY 1, 2")) {
        rows.push_back(row.optional_text("account_id").value_or("null") + " " +
                       row.optional_text("folder_path").value_or("null") + ": " + row.text("n"));
    }
    return rows;
}

std::vector<std::string> kept_folders(sql::Connection& db) {
    std::vector<std::string> rows;
    // Zero-count rows are left out for the same reason as in kept_totals.
    for (const auto& row : db.query("SELECT account_id, folder, email_count FROM folder_totals"
                                    " WHERE email_count != 0 ORDER BY 1, 2")) {
        rows.push_back(row.optional_text("account_id").value_or("null") + " " +
                       row.optional_text("folder").value_or("null") + ": " +
                       row.text("email_count"));
    }
    return rows;
}

}  // namespace

TEST_F(Database, EmailAndFolderTotalsFollowEveryInsertUpdateAndDelete) {
    database::init_db();
    auto db = database::get_db();
    const auto a = add_account(db, "a@example.org");
    const auto b = add_account(db, "b@example.org");
    // Each std::nullopt binds as SQL NULL, so the steps can test rows without account or size.
    auto insert = [&](std::optional<std::int64_t> account, const std::string& hash,
                      std::optional<std::int64_t> size, const std::string& raw) {
        db.execute(
            "INSERT OR IGNORE INTO emails (account_id, dedupe_hash, size_bytes, raw_eml)"
            " VALUES (?, ?, ?, ?)",
            account, hash, size, sql::Blob{raw});
    };
    // Worked numbers for account a: "insert" adds 5 bytes (the raw length), "insert with size"
    // adds 1000 (not 2), giving 2 / 1005, and "duplicate" must leave that unchanged.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"insert", [&] { insert(a, "h1", std::nullopt, "12345"); }},
        {"insert with size", [&] { insert(a, "h2", 1000, "xy"); }},
        {"duplicate", [&] { insert(a, "h1", std::nullopt, "123456789"); }},
        {"other account", [&] { insert(b, "h1", std::nullopt, std::string(70000, 'r')); }},
        {"no account", [&] { insert(std::nullopt, "h9", std::nullopt, "abc"); }},
        {"no raw bytes", [&] { db.execute("INSERT INTO emails (account_id) VALUES (?)", b); }},
        {"size changed",
         [&] { db.execute("UPDATE emails SET size_bytes = 7 WHERE dedupe_hash = 'h1'"); }},
        {"moved",
         [&] { db.execute("UPDATE emails SET account_id = ? WHERE dedupe_hash = 'h2'", b); }},
        {"subject changed", [&] { db.execute("UPDATE emails SET subject = 'x'"); }},
        {"filed", [&] { db.execute("UPDATE emails SET folder_path = 'Archiv' WHERE id % 2 = 1"); }},
        {"filed again", [&] { db.execute("UPDATE emails SET folder_path = NULL WHERE id = 1"); }},
        {"deleted", [&] { db.execute("DELETE FROM emails WHERE dedupe_hash = 'h9'"); }},
        {"rolled back",
         [&] {
             // The transaction is destroyed without commit, so the insert is rolled back and the
             // totals must return to their previous values.
             sql::Transaction tx(db);
             insert(a, "h3", std::nullopt, "gone");
         }},
        {"account deleted", [&] { db.execute("DELETE FROM accounts WHERE id = ?", b); }},
    };
    for (const auto& [name, step] : steps) {
        step();
        // Every step is checked at once, so a failure names the first step whose trigger handling
        // disagrees with a fresh recount.
        EXPECT_EQ(kept_totals(db), recounted(db)) << "after: " << name;
        EXPECT_EQ(kept_folders(db), recounted_folders(db)) << "after: " << name;
    }
    for (const char* table : {"email_totals", "folder_totals"}) {
        // After account b is deleted, both totals tables must hold no row for it at all, not
        // merely a zero row.
        EXPECT_EQ(count(db, std::string("SELECT COUNT(*) AS n FROM ") + table +
                                " WHERE account_id = " + std::to_string(b)),
                  0);
    }
}

TEST_F(Database, AnExistingArchiveGetsItsTotalsAtTheUpgrade) {
    // The archive as it was before the totals: only the migrations before them.
    test::TempDir before;
    for (const auto& entry : std::filesystem::directory_iterator(database::MIGRATIONS_DIR())) {
        const std::string name = entry.path().filename().string();
        // Plain string comparison keeps names like "005_..." and drops every name from "006" on,
        // rebuilding the archive as it was before the totals migration.
        if (name < "006") std::filesystem::copy_file(entry.path(), before / name);
    }
    auto db = database::get_db();
    database::_run_migrations(db, before.path());
    ASSERT_EQ(count(db, "SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'email_totals'"), 0);
    const auto a = add_account(db, "a@example.org");
    add_account(db, "leer@example.org");
    for (const char* hash : {"h1", "h2", "h3"}) add_email(db, a, hash);
    db.execute("INSERT INTO emails (account_id, size_bytes) VALUES (NULL, 40)");
    db.execute("UPDATE emails SET folder_path = 'INBOX' WHERE dedupe_hash IS NOT 'h3'");

    database::init_db();
    // Worked result: account 1 has three 3-byte raw messages, giving 3 / 9; the accountless row
    // has size 40, giving 1 / 40 and sorted first because NULL sorts first.
    EXPECT_EQ(kept_totals(db), (std::vector<std::string>{"null: 1 / 40", "1: 3 / 9"}));
    // h3 keeps a NULL folder; the accountless row has a NULL hash, for which IS NOT 'h3' is true,
    // so it lands in INBOX.
    EXPECT_EQ(kept_folders(db),
              (std::vector<std::string>{"null INBOX: 1", "1 null: 1", "1 INBOX: 2"}));
    // After the upgrade, new inserts must keep the totals current through the same path as a fresh
    // archive.
    add_email(db, a, "h4");
    EXPECT_EQ(kept_totals(db), recounted(db));
    EXPECT_EQ(kept_folders(db), recounted_folders(db));
}

TEST_F(Database, DeletingAnAccountKeepsTheLogShortWhileReadersFollowOneAnother) {
    database::init_db();
    auto db = database::get_db();
    const auto big = add_account(db, "gross@example.org");
    {
        // About 24 MB of messages: every page that their deletion frees is overwritten.
        sql::Transaction tx(db);
        db.execute(
            "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)"
            " INSERT INTO emails (account_id, dedupe_hash, raw_eml)"
            " SELECT ?, 'h' || i, randomblob(20000) FROM n",
            big);
        tx.commit();
    }
    // Truncating the log first means the size checked at the end reflects only the deletion.
    db.query_one("PRAGMA wal_checkpoint(TRUNCATE)");

    std::atomic<bool> stop = false;
    std::thread reader([&] {
        auto reading = database::get_db();
        while (!stop) {
            // Each snapshot is a fresh short transaction that rolls back at scope end, so the
            // reader keeps starting new reads throughout the deletion.
            sql::Transaction snapshot(reading);
            reading.query_one("SELECT COUNT(*) AS n FROM emails");
        }
    });
    // LIMIT is 1 MiB; the log must end below 4 MiB although about 24 MB of mail is deleted, so the
    // log has to be reset between chunks while the reader keeps working.
    constexpr std::uintmax_t LIMIT = 1 << 20;
    database::delete_account(db, big, LIMIT);
    stop = true;
    reader.join();
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM emails"), 0);
    EXPECT_LT(std::filesystem::file_size(config::paths().DB_PATH.string() + "-wal"), 4 * LIMIT);
}

TEST_F(Database, DeletingAnAccountRemovesItsMailInChunksAndLeavesOthers) {
    database::init_db();
    auto db = database::get_db();
    const auto big = add_account(db, "gross@example.org");
    const auto other = add_account(db, "andere@example.org");
    {
        // Many batches of messages, some with attachment rows.
        sql::Transaction tx(db);
        db.execute(
            "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)"
            " INSERT INTO emails (account_id, dedupe_hash, raw_eml) SELECT ?, 'h' || i, 'raw' FROM "
            "n",
            big);
        db.execute("INSERT INTO blobs (sha256, storage_path) VALUES ('s', 'p')");
        db.execute(
            "INSERT INTO attachments (email_id, blob_id) SELECT id, 1 FROM emails WHERE id % 7 = "
            "0");
        add_email(db, other, "h1");
        tx.commit();
    }
    // Called without a limit argument, the deletion must still remove all 2500 messages and their
    // attachments.
    database::delete_account(db, big);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM accounts"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM emails"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM attachments"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) AS n FROM blobs"), 1);  // blobs stay, as always
    EXPECT_EQ(kept_totals(db), recounted(db));
    // The chunks must each be committed, leaving no transaction open on the caller's connection.
    EXPECT_FALSE(db.in_transaction());
}
