// The two VFS for whole-file work must read and write exactly what the default one does: a
// mapped connection sees pages that other connections add or take away after the mapping was
// made, and gathered writes neither lose a page nor hide a failed write.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite.hpp"
#include "platform/sqlite_vfs.hpp"
#include "support/test_env.hpp"

using namespace bh;
using bh::test::TempDir;

namespace {

namespace stdfs = std::filesystem;

// Rows with payloads of several pages each, so that most of the file is overflow pages.
void add_rows(sql::Connection& db, int count) {
    db.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, payload BLOB)");
    sql::Transaction tx(db);
    for (int i = 0; i < count; ++i) db.execute("INSERT INTO t (payload) VALUES (randomblob(9000))");
    tx.commit();
}

std::vector<std::string> rows_of(sql::Connection& db) {
    std::vector<std::string> rows;
    for (const auto& row : db.query("SELECT id, hex(payload) AS p FROM t ORDER BY id"))
        rows.push_back(std::to_string(row.integer("id")) + ":" + row.text("p"));
    return rows;
}

std::string integrity(sql::Connection& db) {
    return db.query_one("PRAGMA integrity_check")->text("integrity_check");
}

sql::Connection open_mapped(const stdfs::path& file) {
    sql::Connection db(file, SQLITE_OPEN_READWRITE, sql::whole_file_mapping_vfs());
    sql::map_whole_file(db);
    return db;
}

bool mapped_into_process(const stdfs::path& file) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(stdfs::canonical(file).string()) != std::string::npos) return true;
    }
    return false;
}

// Backs `from` up into a new `to` as a copy of the archive does; true when it completed.
bool backup_gathered(sql::Connection& from, const stdfs::path& to) {
    sql::Connection dest(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                         sql::gathered_writes_vfs());
    dest.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
    sqlite3_backup* backup = sqlite3_backup_init(dest.handle(), "main", from.handle(), "main");
    int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    return rc == SQLITE_DONE;
}

}  // namespace

TEST(WholeFileMapping, ReadsWhatTheFileHoldsAsOtherConnectionsGrowAndShrinkIt) {
    TempDir dir;
    const stdfs::path file = dir.path() / "a.db";
    sql::Connection writer(file);
    writer.exec("PRAGMA journal_mode=WAL");
    add_rows(writer, 200);

    sql::Connection mapped = open_mapped(file);
    EXPECT_EQ(integrity(mapped), "ok");
    EXPECT_EQ(rows_of(mapped), rows_of(writer));
#ifdef __linux__
    {
        sql::Transaction reading(mapped);
        mapped.query_one("SELECT count(*) AS n FROM t");
        EXPECT_TRUE(mapped_into_process(file)) << "the file is read without a mapping";
    }
#endif

    // Pages past the mapping once the log is written back into the file.
    add_rows(writer, 300);
    writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(rows_of(mapped), rows_of(writer));

    // A file that shrinks below the mapping.
    writer.exec("DELETE FROM t WHERE id > 20");
    writer.exec("VACUUM");
    writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(integrity(mapped), "ok");
    EXPECT_EQ(rows_of(mapped), rows_of(writer));
}

TEST(WholeFileMapping, ReadAheadKeepsToTheSnapshotWhileAnotherConnectionShrinksTheFile) {
    TempDir dir;
    const stdfs::path file = dir.path() / "a.db";
    sql::Connection writer(file);
    writer.exec("PRAGMA journal_mode=WAL");
    add_rows(writer, 2000);
    const std::vector<std::string> before = rows_of(writer);

    sql::Connection mapped = open_mapped(file);
    {
        sql::Transaction reading(mapped);
        mapped.query_one("SELECT 1 FROM sqlite_schema LIMIT 1");
        sql::ReadAhead ahead(mapped);
        // The checkpoint cannot cut the file short while the snapshot is being read.
        writer.exec("DELETE FROM t WHERE id > 10");
        writer.exec("VACUUM");
        writer.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
        EXPECT_EQ(integrity(mapped), "ok");
        EXPECT_EQ(rows_of(mapped), before);
    }
    writer.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
    sql::Transaction reading(mapped);
    mapped.query_one("SELECT 1 FROM sqlite_schema LIMIT 1");
    sql::ReadAhead ahead(mapped);
    EXPECT_EQ(integrity(mapped), "ok");
    EXPECT_EQ(rows_of(mapped), rows_of(writer));
}

// A VACUUM committed to the log leaves the file longer than the snapshots that follow it, until
// a checkpoint of another connection cuts it to the new length: the read-ahead must keep to the
// snapshot, and to the file as it shrinks, or touching a page past the file's end kills the
// process.
TEST(WholeFileMapping, ReadAheadSurvivesACheckpointThatCutsTheFileShort) {
    TempDir dir;
    const stdfs::path file = dir.path() / "a.db";
    sql::Connection writer(file);
    writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
    add_rows(writer, 2000);
    writer.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
    writer.exec("DELETE FROM t WHERE id > 10");
    writer.exec("VACUUM");
    const auto long_file = stdfs::file_size(file);
    const std::vector<std::string> rows = rows_of(writer);

    struct Case {
        const char* name;
        std::function<void()> cut;
    };
    const Case cases[] = {
        {"a checkpoint cuts the file to the snapshot's length",
         [&] { writer.query_one("PRAGMA wal_checkpoint(PASSIVE)"); }},
        {"the file is cut below the snapshot", [&] { stdfs::resize_file(file, 4096); }},
    };
    for (const Case& c : cases) {
        sql::Connection mapped = open_mapped(file);
        sql::Transaction reading(mapped);
        mapped.query_one("SELECT 1 FROM sqlite_schema LIMIT 1");
        std::promise<void> cut;
        sql::testing::BetweenReadAheadPasses pause([&] {
            c.cut();
            cut.set_value();
        });
        sql::ReadAhead ahead(mapped);
        ASSERT_EQ(cut.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << c.name;
        EXPECT_LT(stdfs::file_size(file), long_file) << c.name;
        // Time for the touching pass to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (&c == &cases[0]) {
            EXPECT_EQ(rows_of(mapped), rows);
        }
    }
}

TEST(GatheredWrites, OnlineBackupIsACopyOfEveryPage) {
    TempDir dir;
    sql::Connection source(dir.path() / "source.db");
    source.exec("PRAGMA journal_mode=WAL");
    add_rows(source, 300);
    source.exec("CREATE INDEX t_payload ON t (payload)");

    auto expect_copy_of_source = [&] {
        sql::Connection copy(dir.path() / "copy.db");
        EXPECT_EQ(integrity(copy), "ok");
        EXPECT_EQ(rows_of(copy), rows_of(source));
    };
    ASSERT_TRUE(backup_gathered(source, dir.path() / "copy.db"));
    expect_copy_of_source();

    // Into a file of that name that holds an older, larger copy.
    source.exec("DELETE FROM t WHERE id % 2 = 0");
    ASSERT_TRUE(backup_gathered(source, dir.path() / "copy.db"));
    expect_copy_of_source();
}

TEST(GatheredWrites, AWriteThatFailsFailsTheBackup) {
    TempDir dir;
    sql::Connection source(dir.path() / "source.db");
    add_rows(source, 200);  // about 2 MB

    // Files of this process may not grow past 512 KiB: writes beyond fail with EFBIG.
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 512 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    const bool completed = backup_gathered(source, dir.path() / "copy.db");
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(completed);
}
