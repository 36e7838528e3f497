// Care of a real archive through /api/maintenance/: real messages stored in a real SQLite file
// and blob store, damaged on disk the way users and file managers damage them, then checked,
// repaired and cleaned over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/services/imap_import.hpp"
#include "app/services/maintenance.hpp"
#include "app/services/search_index.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "support/program.hpp"
#include "unit/archive_fixture.hpp"
#include "unit/route_fixture.hpp"

namespace bh {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
namespace stdfs = std::filesystem;

// Real messages with attachments (one of them a nested multipart), and one without.
const char* const MESSAGES[] = {
    "cpython-msg_07.eml",
    "enmime-mail-mime-duplicate-param.eml",
    "enmime-mail-mime-bad-content-type.eml",
    "cpython-msg_02.eml",
};

// A fixture holding an IMAP account and four corpus messages, stored directly through the import's
// storage function, with real blob files on disk.
class ArchiveCare : public test::RouteTest {
  protected:
    void SetUp() override {
        RouteTest::SetUp();
        account = add_imap_account("anna@example.org", "Privat");
        for (const char* name : MESSAGES) store(test::corpus_message(name));
    }

    // Each call stores one message into INBOX. The ASSERT leaves only this helper, but the failure
    // is still recorded, for example when the same raw message is stored twice.
    void store(const std::string& raw) {
        auto db = database::get_db();
        imap_import::ImportStats stats;
        imap_import::_store_single_email(db, account, "INBOX", raw, stats);
        ASSERT_EQ(stats.imported, 1) << imap_import::to_json(stats).dump();
    }
    static std::int64_t count(const std::string& sql) {
        // The query must name its count column n.
        return database::get_db().query_one(sql)->integer("n");
    }
    static const config::Paths& paths() { return config::paths(); }
    // Collects every regular file below the blob directory, including hidden files, nested files
    // and temporary staged files. Directories are skipped. A symlink counts when its target is a
    // regular file.
    static std::vector<stdfs::path> blob_files() {
        std::vector<stdfs::path> files;
        for (const auto& entry : stdfs::recursive_directory_iterator(paths().BLOB_DIR))
            if (entry.is_regular_file()) files.push_back(entry.path());
        return files;
    }

    // Checks the ok flag of the reply and returns the inner health object.
    json health() {
        json reply = get_json("/api/maintenance/health");
        EXPECT_EQ(reply["ok"], true);
        return reply["health"];
    }
    // Posts an empty body as JSON. A missing reply or a status other than 200 is recorded as a
    // failure, and a missing reply yields null JSON.
    json post(const std::string& path) {
        auto res = client->Post(path.c_str(), "", "application/json");
        EXPECT_TRUE(res && res->status == 200) << path;
        return res ? json::parse(res->body) : json();
    }

    std::int64_t account = 0;
};

TEST_F(ArchiveCare, HealthyArchiveReportsNothing) {
    json report = health();
    // ordered_json keeps the order the server sent. Plain nlohmann::json stores keys sorted, which
    // would hide the order.
    auto ordered = nlohmann::ordered_json::parse(client->Get("/api/maintenance/health")->body);
    std::vector<std::string> keys;
    for (const auto& item : ordered["health"].items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("db_exists", "key_exists", "blob_dir_exists", "email_count",
                                  "attachment_count", "blob_count", "missing_blob_refs",
                                  "orphan_blob_files", "missing_fts_rows", "integrity_ok",
                                  "integrity_message", "free_bytes", "warnings", "ok"));
    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["warnings"], json::array());
    EXPECT_EQ(report["integrity_message"], "ok");
    EXPECT_EQ(report["email_count"], 4);
    // At least 3 attachments, not an exact count, since the nested multipart may contribute more
    // than one.
    EXPECT_GE(report["attachment_count"].get<int>(), 3);
    EXPECT_EQ(report["blob_count"], count("SELECT COUNT(*) AS n FROM blobs"));
    EXPECT_GT(report["free_bytes"].get<std::int64_t>(), 0);
}

TEST_F(ArchiveCare, DamagedArchiveIsReportedRepairedAndCleaned) {
    // A deleted blob file, a blob row without a path, hidden and nested stray files, a message
    // missing in the index and a wrong reference count.
    const std::vector<stdfs::path> files = blob_files();
    ASSERT_GE(files.size(), 2u);
    stdfs::remove(files[0]);
    {
        auto db = database::get_db();
        // Blob files are named after their sha256, so this empties the path of files[1]'s row.
        // Together with the deleted files[0], that gives 2 missing references.
        db.execute("UPDATE blobs SET storage_path = '' WHERE sha256 = ?",
                   files[1].filename().string());
        db.execute("DELETE FROM emails_fts WHERE rowid = (SELECT MIN(id) FROM emails)");
        // A count of 7 that no email backs; repair reports it as 1 corrected entry.
        db.execute("UPDATE blobs SET ref_count = 7 WHERE id = (SELECT MAX(id) FROM blobs)");
    }
    // The account still has a stored password, so a missing key is a finding.
    stdfs::remove(paths().KEY_FILE);
    // Two strays: a hidden file at the top level and a nested file whose name contains spaces.
    test::write_file(paths().BLOB_DIR / ".DS_Store", "finder");
    test::write_file(paths().BLOB_DIR / "ab" / "Kopie von Anhang.pdf", "x");

    json report = health();
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["missing_blob_refs"], 2);
    EXPECT_EQ(report["orphan_blob_files"], 2);
    EXPECT_EQ(report["missing_fts_rows"], 1);
    EXPECT_THAT(report["warnings"], ElementsAre("Die Schlüsseldatei briefhort.key fehlt.",
                                                "2 Blob-Verweise zeigen auf fehlende Dateien.",
                                                "2 Dateien im blobs-Ordner sind verwaist.",
                                                "1 E-Mails fehlen im Suchindex."));

    json preview = get_json("/api/maintenance/orphan-blobs");
    // Sample paths are relative, begin with blobs/, and appear in sorted order.
    EXPECT_EQ(preview, (json{{"ok", true},
                             {"count", 2},
                             {"sample", {"blobs/.DS_Store", "blobs/ab/Kopie von Anhang.pdf"}}}));

    // Repair writes both lost files anew from the stored messages, then rebuilds the index.
    json repair = post("/api/maintenance/repair");
    // The fixture has no logs folder, so repair creates it first. The key file is not recreated
    // and no orphan is touched; those are left to the other steps.
    EXPECT_EQ(repair, (json{{"ok", true},
                            {"actions",
                             {"logs-Ordner angelegt",
                              "2 fehlende Anhangdateien aus den gespeicherten E-Mails "
                              "wiederhergestellt",
                              "Suchindex für 4 E-Mails neu aufgebaut",
                              "Blob-Referenzzähler bei 1 Einträgen korrigiert"}}}));
    EXPECT_TRUE(stdfs::exists(files[0]));

    EXPECT_EQ(post("/api/maintenance/orphan-blobs/cleanup"),
              (json{{"ok", true}, {"removed_files", 2}}));
    // Cleanup deletes files only; the now empty "ab" folder remains.
    EXPECT_TRUE(stdfs::is_directory(paths().BLOB_DIR / "ab"));  // folders stay

    // Any content clears the key finding here, since health checks only whether the file is there.
    test::write_file(paths().KEY_FILE, "key");
    report = health();
    EXPECT_EQ(report["ok"], true) << report.dump();
    // After restoring 2 files and removing 2 strays, the file count matches the count before the
    // damage.
    EXPECT_EQ(blob_files().size(), files.size());
}

// The key is made when the first password or sign-in is stored: an archive filled only from
// files has none, and is healthy without it.
TEST_F(ArchiveCare, MissingKeyIsAFindingOnlyWhilePasswordsNeedIt) {
    stdfs::remove(paths().KEY_FILE);
    EXPECT_THAT(health()["warnings"], ElementsAre("Die Schlüsseldatei briefhort.key fehlt."));

    auto db = database::get_db();
    // The password is emptied, but the OAuth refresh token stored next still needs the key, so the
    // warning remains.
    db.execute("UPDATE accounts SET imap_pass_enc = ''");
    db.execute(
        "INSERT INTO account_oauth_tokens (account_id, provider, refresh_token_enc)"
        " VALUES (?, 'google', 'verschlüsselt')",
        account);
    EXPECT_THAT(health()["warnings"], ElementsAre("Die Schlüsseldatei briefhort.key fehlt."));

    // With no encrypted secret left, the missing key is no longer a finding: key_exists is false
    // and ok is true. A repair afterwards leaves the archive healthy.
    db.execute("DELETE FROM account_oauth_tokens");
    json report = health();
    EXPECT_EQ(report["key_exists"], false);
    EXPECT_EQ(report["ok"], true) << report.dump();
    post("/api/maintenance/repair");
    EXPECT_EQ(health()["ok"], true);
}

TEST_F(ArchiveCare, RepairOfHealthyArchiveOnlyRebuildsAndKeepsUnusedBlobs) {
    // With the logs folder already present, the second repair reports only the index rebuild,
    // which every repair performs.
    stdfs::create_directories(paths().LOG_DIR);
    post("/api/maintenance/repair");
    EXPECT_EQ(post("/api/maintenance/repair"),
              (json{{"ok", true}, {"actions", {"Suchindex für 4 E-Mails neu aufgebaut"}}}));

    // A blob whose messages were deleted keeps its row and file, with count 0.
    const std::string content = "Anhang eines gelöschten Kontos";
    const std::string sha256 = digest::sha256_hex(content);
    const stdfs::path file = paths().BLOB_DIR / sha256.substr(0, 2) / sha256;
    test::write_file(file, content);
    auto db = database::get_db();
    // A row claiming 2 references that no email has. Repair sets it to 0 and keeps both the row
    // and the file.
    db.execute(
        "INSERT INTO blobs (sha256, storage_path, size_bytes, ref_count) VALUES (?, ?, ?, 2)",
        sha256, file.string(), static_cast<std::int64_t>(content.size()));
    json repair = post("/api/maintenance/repair");
    EXPECT_EQ(repair["actions"].back(), "Blob-Referenzzähler bei 1 Einträgen korrigiert");
    EXPECT_EQ(db.query_one("SELECT ref_count FROM blobs WHERE sha256 = ?", sha256)
                  ->integer("ref_count", -1),
              0);
    EXPECT_EQ(test::read_all(file), content);
    EXPECT_EQ(health()["ok"], true);
}

TEST_F(ArchiveCare, OrphanPreviewShowsTwentyInPathOrderAndCleanupDeletesAll) {
    for (int i = 0; i < 25; ++i) {
        char name[32];
        // The numbers are zero-padded so that path order matches numeric order: the first 20 are
        // 00 to 19.
        std::snprintf(name, sizeof name, "stray-%02d", i);
        test::write_file(paths().BLOB_DIR / "zz" / name, "x");
    }
    json preview = get_json("/api/maintenance/orphan-blobs");
    EXPECT_EQ(preview["count"], 25);
    ASSERT_EQ(preview["sample"].size(), 20u);
    EXPECT_EQ(preview["sample"][0], "blobs/zz/stray-00");
    EXPECT_EQ(preview["sample"][19], "blobs/zz/stray-19");

    // A link in the blob store goes, the file it points to stays.
    test::TempDir outside;
    test::write_file(outside / "Steuer.pdf", "wichtig");
    stdfs::create_symlink(outside / "Steuer.pdf", paths().BLOB_DIR / "zz" / "link");
    const auto before = blob_files().size();
    // 26 files are removed: the 25 strays plus the link. blob_files counted the link because it
    // follows it to a regular file.
    EXPECT_EQ(post("/api/maintenance/orphan-blobs/cleanup"),
              (json{{"ok", true}, {"removed_files", 26}}));
    EXPECT_EQ(blob_files().size(), before - 26);
    EXPECT_TRUE(stdfs::exists(outside / "Steuer.pdf"));
    EXPECT_EQ(health()["ok"], true);
}

// A backup stages its blob files under temporary names, renames them into place inside the
// commit and commits their rows: neither the staged files nor a file renamed before its row
// commits may be taken for an orphan while it runs.
TEST_F(ArchiveCare, OrphanCleanupLeavesTheFilesOfARunningJobAlone) {
    // A message with a PDF attachment that the fixture does not yet hold, so storing it creates
    // new blob files.
    const std::string raw =
        "From: b@example.org\r\nSubject: Scan\r\nMessage-ID: <scan@example.org>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n"
        "--x\r\nContent-Type: text/plain\r\n\r\nIm Anhang.\r\n"
        "--x\r\nContent-Type: application/pdf; name=scan.pdf\r\n"
        "Content-Disposition: attachment; filename=scan.pdf\r\n\r\n%PDF-1.4 neu\r\n--x--\r\n";
    const std::size_t files_before = blob_files().size();
    auto job = database::get_db();
    // The transaction stays open until commit, so the email, attachment and blob rows written
    // below are invisible to other connections.
    sql::Transaction batch(job);
    imap_import::ImportStats stats;
    imap_import::_store_single_email(job, account, "INBOX", raw, stats);
    ASSERT_EQ(stats.imported, 1);
    // The content of a new blob row, already renamed into place as the commit does.
    const std::string content = "Anhang, dessen Zeile gleich festgeschrieben wird";
    const std::string sha256 = digest::sha256_hex(content);
    const stdfs::path renamed = paths().BLOB_DIR / sha256.substr(0, 2) / sha256;
    job.execute("INSERT INTO blobs (sha256, storage_path, size_bytes) VALUES (?, ?, ?)", sha256,
                renamed.string(), static_cast<std::int64_t>(content.size()));
    std::size_t staged = 0;
    for (const auto& file : blob_files()) staged += fs::is_temporary(file) ? 1 : 0;
    // Staged files carry temporary names. Without any, the test would not cover them.
    ASSERT_GT(staged, 0u) << "the fixture stages no blob file";

    EXPECT_EQ(health()["orphan_blob_files"], 0);
    EXPECT_EQ(get_json("/api/maintenance/orphan-blobs")["count"], 0);
    // The file is renamed into place, as the commit does, after its row was inserted but before
    // that row commits.
    test::write_file(renamed, content);
    auto cleanup = std::async(std::launch::async, [this] {
        httplib::Client other("127.0.0.1", port);
        other.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
        auto res = other.Post("/api/maintenance/orphan-blobs/cleanup", "", "application/json");
        return res ? json::parse(res->body) : json();
    });
    // The pause lets the cleanup request reach the server while the transaction is still open.
    // Whether the cleanup then waits for the commit or runs first, it must remove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    batch.commit();
    EXPECT_EQ(cleanup.get(), (json{{"ok", true}, {"removed_files", 0}}));
    EXPECT_EQ(test::read_all(renamed), content);
    // Two files more than before: the attachment of the new message and the blob whose row was
    // inserted by hand.
    EXPECT_EQ(blob_files().size(), files_before + 2);
    EXPECT_EQ(health()["orphan_blob_files"], 0);
}

// Files that come and go while the orphans are listed (a file manager, another clean-up).
TEST_F(ArchiveCare, OrphanListingBearsFilesVanishingMeanwhile) {
    std::atomic<bool> done{false};
    // The churn thread keeps creating and deleting up to 64 files with non-ASCII names in the blob
    // directory, so files vanish between being listed and being examined.
    std::thread churn([&] {
        for (int i = 0; !done; ++i) {
            const stdfs::path file =
                paths().BLOB_DIR / "zz" / ("flüchtig-" + std::to_string(i % 64));
            test::write_file(file, "x");
            std::error_code ignored;
            stdfs::remove(file, ignored);
        }
    });
    // 300 listings run during the churn. Any exception fails the test and stops the rounds.
    for (int round = 0; round < 300; ++round) {
        try {
            maintenance::_orphan_blob_files();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "round " << round << ": " << e.what();
            break;
        }
    }
    done = true;
    churn.join();
}

TEST_F(ArchiveCare, RebuildLeavesNoWordsOfDeletedMail) {
    store(
        "From: a@example.org\r\nSubject: Kugel\r\nMessage-ID: <kugel@example.org>\r\n\r\n"
        "Die Schneekugel ist da.\r\n");
    auto words = [] {
        auto db = database::get_db();
        // Returns up to 10 indexed words that end in "kugel".
        return search::_words_ending_with(db, "kugel", 10);
    };
    ASSERT_EQ(words(), std::vector<std::string>{"schneekugel"});
    database::get_db().execute("DELETE FROM emails WHERE subject = 'Kugel'");
    // The rebuild indexes only the 4 remaining emails, and "schneekugel" is gone with the deleted
    // one.
    EXPECT_EQ(post("/api/maintenance/reindex"), (json{{"ok", true}, {"indexed_emails", 4}}));
    EXPECT_EQ(words(), std::vector<std::string>{});
}

TEST_F(ArchiveCare, RebuildThatFailsHalfwayKeepsTheOldIndex) {
    // An older row whose attachments were never recorded; storing them fails.
    {
        auto db = database::get_db();
        // has_attachments is 1 but no attachment rows exist, so the rebuild has to store the
        // attachments, and the trigger then aborts those inserts.
        db.execute(
            "INSERT INTO emails (account_id, dedupe_hash, subject, sender, has_attachments, "
            "raw_eml) VALUES (?, 'alt', 'Alt', '', 1, ?)",
            account, sql::Blob{test::corpus_message("cpython-msg_07.eml")});
        db.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON attachments "
            "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    }
    const std::int64_t indexed = count("SELECT COUNT(*) AS n FROM emails_fts");
    ASSERT_EQ(indexed, 4);
    auto res = client->Post("/api/maintenance/reindex", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // A 500 reply with the index row count unchanged shows that the failed rebuild left the old
    // index in place.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM emails_fts"), indexed);

    database::get_db().exec("DROP TRIGGER refuse");
    // With the trigger dropped, the older row is indexed as well: 4 + 1 = 5.
    EXPECT_EQ(post("/api/maintenance/reindex"), (json{{"ok", true}, {"indexed_emails", 5}}));
    EXPECT_EQ(health()["missing_fts_rows"], 0);
}

TEST_F(ArchiveCare, OptimizeAndClearLogs) {
    // On an undamaged archive, the integrity check before and after optimizing both report ok.
    EXPECT_EQ(post("/api/maintenance/optimize"),
              (json{{"ok", true}, {"integrity_before", "ok"}, {"integrity_after", "ok"}}));

    // A missing logs folder is created; files at any depth go, folders stay.
    EXPECT_EQ(post("/api/maintenance/clear-logs"), (json{{"ok", true}, {"removed_files", 0}}));
    EXPECT_TRUE(stdfs::is_directory(paths().LOG_DIR));
    test::write_file(paths().LOG_DIR / "a.log", "a");
    // A hidden log file in a subfolder counts as well: 2 files removed.
    test::write_file(paths().LOG_DIR / "alt" / ".b.log", "b");
    EXPECT_EQ(post("/api/maintenance/clear-logs"), (json{{"ok", true}, {"removed_files", 2}}));
    EXPECT_TRUE(stdfs::is_directory(paths().LOG_DIR / "alt"));
}

TEST_F(ArchiveCare, DiagnosticsDownloadIsPrettyUtf8InOrder) {
    stdfs::remove(paths().KEY_FILE);  // a warning with an umlaut
    auto res = client->Get("/api/maintenance/diagnostics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              "attachment; filename=briefhort_diagnostics.json");
    auto report = nlohmann::ordered_json::parse(res->body);
    // The body equals its own two-space dump, so it is indented that way and its key order
    // survives the round trip through ordered_json.
    EXPECT_EQ(res->body, report.dump(2));
    EXPECT_NE(res->body.find("Die Schlüsseldatei briefhort.key fehlt."), std::string::npos);
    EXPECT_NE(res->body.find("\n  \"health\": {\n    \"db_exists\": true,"), std::string::npos);
    EXPECT_NE(res->body.find("\"warnings\": [\n      \"Die"), std::string::npos);
    std::vector<std::string> keys;
    for (const auto& item : report.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("app_data_dir", "db_path", "blob_dir", "log_dir", "health"));
    EXPECT_EQ(report["db_path"], paths().DB_PATH.string());
}

TEST_F(ArchiveCare, DamagedDatabaseFileIsReportedAsSqliteFindsIt) {
    std::int64_t page = 0, page_size = 0;
    {
        auto db = database::get_db();
        // The root page of an index on emails, with the page size and a checkpoint that truncates
        // the WAL, so the page's current content lies in the main file.
        page = db.query_one(
                     "SELECT rootpage AS n FROM sqlite_schema"
                     " WHERE name = 'idx_emails_date_sent'")
                   ->integer("n");
        page_size = db.query_one("PRAGMA page_size")->integer("page_size");
        db.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    {
        std::fstream file(paths().DB_PATH, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers pages from 1, so page p starts at byte offset (p - 1) * page_size.
        file.seekp((page - 1) * page_size);
        // Overwrites that one page entirely with 0xff bytes.
        file.write(std::string(static_cast<size_t>(page_size), '\xff').data(), page_size);
    }
    // A separate read-only connection produces the finding that the health report must repeat
    // verbatim.
    const std::string finding = sql::Connection(paths().DB_PATH, SQLITE_OPEN_READONLY)
                                    .query_one("PRAGMA integrity_check")
                                    ->text("integrity_check");
    ASSERT_NE(finding, "ok");

    json report = health();
    EXPECT_EQ(report["integrity_ok"], false);
    EXPECT_EQ(report["integrity_message"], finding);
    EXPECT_THAT(report["warnings"], ElementsAre("SQLite integrity_check meldet: " + finding));
}

TEST_F(ArchiveCare, MissingDatabaseIsTheOnlyFinding) {
    stdfs::remove(paths().KEY_FILE);
    // The WAL and shared-memory files go as well, so nothing of the database remains.
    for (const char* suffix : {"", "-wal", "-shm"})
        stdfs::remove(paths().DB_PATH.string() + suffix);
    json report = health();
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["db_exists"], false);
    EXPECT_EQ(report["email_count"], 0);
    EXPECT_EQ(report["integrity_ok"], false);
    EXPECT_EQ(report["integrity_message"], "");
    // The missing key is not reported alongside the missing database; the database is the only
    // warning.
    EXPECT_THAT(report["warnings"], ElementsAre("Die Datenbankdatei briefhort.db fehlt."));
}

}  // namespace
}  // namespace bh
