#include "app/services/maintenance.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>

#include "app/config.hpp"
#include "app/database.hpp"
#include "app/services/indexing.hpp"
#include "app/services/search_index.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/sqlite.hpp"
#include "platform/sqlite_vfs.hpp"
#include "platform/strings.hpp"

namespace bh::maintenance {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view DB_MISSING_WARNING = "Die Datenbankdatei briefhort.db fehlt.";
constexpr std::string_view KEY_MISSING_WARNING = "Die Schlüsseldatei briefhort.key fehlt.";
constexpr std::string_view BLOB_DIR_MISSING_WARNING =
    "Der blobs-Ordner fehlt, obwohl Anhänge erfasst sind.";
constexpr std::string_view INTEGRITY_WARNING = "SQLite integrity_check meldet: {}";
constexpr std::string_view MISSING_REFS_WARNING = "{} Blob-Verweise zeigen auf fehlende Dateien.";
constexpr std::string_view ORPHANS_WARNING = "{} Dateien im blobs-Ordner sind verwaist.";
constexpr std::string_view MISSING_FTS_WARNING = "{} E-Mails fehlen im Suchindex.";

constexpr std::string_view BLOB_DIR_CREATED_ACTION = "blobs-Ordner angelegt";
constexpr std::string_view LOG_DIR_CREATED_ACTION = "logs-Ordner angelegt";
constexpr std::string_view BLOBS_RESTORED_ACTION =
    "{} fehlende Anhangdateien aus den gespeicherten E-Mails wiederhergestellt";
constexpr std::string_view INDEX_REBUILT_ACTION = "Suchindex für {} E-Mails neu aufgebaut";
constexpr std::string_view REF_COUNTS_ACTION = "Blob-Referenzzähler bei {} Einträgen korrigiert";

constexpr auto BUSY_TIMEOUT = std::chrono::milliseconds(5000);

// `text` with its "{}" replaced by `value`.
std::string filled(std::string_view text, std::string_view value) {
    std::string out(text);
    out.replace(out.find("{}"), 2, value);
    return out;
}
std::string filled(std::string_view text, std::int64_t value) {
    return filled(text, std::to_string(value));
}

const config::Paths& paths() {
    return config::paths();
}

bool path_exists(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::exists(path, ec);
}
bool is_folder(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_directory(path, ec);
}

std::int64_t free_bytes(const stdfs::path& folder) {
    std::error_code ec;
    auto space = stdfs::space(folder, ec);
    return ec ? 0 : static_cast<std::int64_t>(space.available);
}

std::int64_t count(sql::Connection& db, std::string_view sql) {
    return db.query_one(sql)->integer("n");
}

// A connection that reads the database file through one memory mapping of its whole length:
// the integrity check reads every page, and a page read from the mapping is not copied.
sql::Connection open_for_whole_file_reads() {
    sql::Connection db = database::get_db(sql::whole_file_mapping_vfs());
    sql::map_whole_file(db);
    return db;
}

// The first row of the integrity check: "ok" for a sound file.
std::string integrity_message(sql::Connection& db) {
    auto row = db.query_one("PRAGMA integrity_check");
    return row ? row->text(row->columns().front()) : "";
}

// The same with the file read ahead by a second thread, inside one read transaction whose
// snapshot fixes the pages that the reading thread may touch.
std::string integrity_message_read_ahead(sql::Connection& db) {
    sql::Transaction snapshot(db);
    db.query_one("SELECT 1 FROM sqlite_schema LIMIT 1");
    sql::ReadAhead read_ahead(db);
    return integrity_message(db);
}

// Rows whose file is gone: no path recorded, or nothing left where it leads nor under the
// row's hash in the current blob store. A path of white space only is counted by neither test.
std::int64_t missing_blob_refs(sql::Connection& db) {
    std::int64_t missing = count(
        db, "SELECT COUNT(*) AS n FROM blobs WHERE storage_path IS NULL OR storage_path = ''");
    sql::Statement rows = db.prepare("SELECT storage_path, sha256 FROM blobs");
    while (rows.step()) {
        sql::Row row = rows.row();
        std::string path(str::strip_ascii(row.text("storage_path")));
        if (path.empty()) continue;
        if (!path_exists(indexing::_blob_file(path, row.text("sha256")))) ++missing;
    }
    return missing;
}

struct BlobFile {
    stdfs::path entry;     // where the walk found it, below the blob store
    stdfs::path resolved;  // the file itself, links resolved
};

// The content hashes that `blobs` rows stand for.
std::unordered_set<std::string> known_hashes() {
    std::unordered_set<std::string> hashes;
    sql::Connection db = database::get_db();
    sql::Statement rows = db.prepare("SELECT sha256 FROM blobs WHERE sha256 IS NOT NULL");
    while (rows.step()) hashes.insert(rows.row().text("sha256"));
    return hashes;
}

// The orphaned files below the blob store, sorted by resolved path. A file named by a row's
// hash is known wherever its row's path leads; the recorded paths are read only when some
// file is not named so, since a large archive has few of those. A job's blob files wait under
// temporary names until their rows commit: they are no orphans, and neither is a file that is
// gone by the time its path is resolved.
std::vector<BlobFile> orphan_files() {
    if (!is_folder(paths().BLOB_DIR)) return {};
    const std::unordered_set<std::string> hashes = known_hashes();
    std::vector<BlobFile> unnamed;
    for (const auto& entry : stdfs::recursive_directory_iterator(paths().BLOB_DIR)) {
        if (!entry.is_regular_file() || fs::is_temporary(entry.path())) continue;
        if (hashes.count(entry.path().filename().string())) continue;
        std::error_code gone;
        stdfs::path resolved = stdfs::canonical(entry.path(), gone);
        if (!gone) unnamed.push_back({entry.path(), std::move(resolved)});
    }
    if (!unnamed.empty()) {
        const std::unordered_set<std::string> known = _known_blob_paths();
        std::erase_if(unnamed,
                      [&](const BlobFile& file) { return known.count(file.resolved.string()); });
    }
    std::sort(unnamed.begin(), unnamed.end(),
              [](const BlobFile& a, const BlobFile& b) { return a.resolved < b.resolved; });
    return unnamed;
}

// Rows of `emails` in id order, with the raw message only where attachments must be stored:
// flagged as having some but without attachment rows. Every other message is indexed from its
// stored fields, so the rebuild parses no more than it must.
struct RebuildRow {
    std::int64_t id;
    bool needs_attachments;
};

std::vector<RebuildRow> rows_to_index(sql::Connection& db) {
    std::vector<RebuildRow> rows;
    sql::Statement select = db.prepare(
        "SELECT e.id, e.has_attachments = 1 AND NOT EXISTS"
        " (SELECT 1 FROM attachments a WHERE a.email_id = e.id) AS needs_attachments"
        " FROM emails e ORDER BY e.id");
    while (select.step()) {
        sql::Row row = select.row();
        rows.push_back({row.integer("id"), row.integer("needs_attachments") != 0});
    }
    return rows;
}

std::optional<std::string> raw_message(sql::Connection& db, std::int64_t email_id) {
    auto row = db.query_one("SELECT raw_eml FROM emails WHERE id = ?", email_id);
    return row ? row->optional_text("raw_eml") : std::nullopt;
}

// Sets `ref_count` of every blob to the number of attachment rows that point to it; returns
// how many rows changed.
std::int64_t recount_blob_references() {
    sql::Connection db = database::get_db();
    sql::Transaction transaction(db, "BEGIN IMMEDIATE");
    int changed = db.execute(
        "UPDATE blobs"
        " SET ref_count = (SELECT COUNT(*) FROM attachments a WHERE a.blob_id = blobs.id)"
        " WHERE COALESCE(ref_count, 0) <>"
        " (SELECT COUNT(*) FROM attachments a WHERE a.blob_id = blobs.id)");
    transaction.commit();
    return changed;
}

struct LostBlob {
    std::int64_t id;
    std::string sha256;
    std::int64_t email_id;  // a message whose attachment it is
};

// Blobs whose file is gone (as the health check counts them) and that a message still holds.
std::vector<LostBlob> lost_blobs(sql::Connection& db) {
    std::vector<LostBlob> lost;
    sql::Statement rows = db.prepare(
        "SELECT b.id, b.sha256, b.storage_path,"
        " (SELECT a.email_id FROM attachments a WHERE a.blob_id = b.id LIMIT 1) AS email_id"
        " FROM blobs b WHERE b.sha256 IS NOT NULL");
    while (rows.step()) {
        sql::Row row = rows.row();
        if (row.is_null("email_id")) continue;
        std::string path = row.text("storage_path");
        if (!str::strip_ascii(path).empty() &&
            path_exists(indexing::_blob_file(path, row.text("sha256"))))
            continue;
        lost.push_back({row.integer("id"), row.text("sha256"), row.integer("email_id")});
    }
    return lost;
}

// Writes each lost blob file anew from the raw message that holds its content, into the
// current blob store, and records that path; returns how many came back.
std::int64_t restore_lost_blob_files() {
    sql::Connection db = database::get_db();
    std::int64_t restored = 0;
    for (const LostBlob& blob : lost_blobs(db)) {
        for (const auto& part :
             indexing::extract_attachment_parts(raw_message(db, blob.email_id))) {
            if (digest::sha256_hex(part.data) != blob.sha256) continue;
            const stdfs::path file = indexing::_blob_storage_path(blob.sha256);
            stdfs::create_directories(file.parent_path());
            fs::write_file_atomic(file, part.data);
            db.execute("UPDATE blobs SET storage_path = ? WHERE id = ?", file.string(), blob.id);
            ++restored;
            break;
        }
    }
    return restored;
}

bool create_folder(const stdfs::path& folder) {
    if (path_exists(folder)) return false;
    stdfs::create_directories(folder);
    return true;
}

// What the health report counts besides the integrity check.
struct ArchiveCounts {
    std::int64_t emails = 0;
    std::int64_t attachments = 0;
    std::int64_t blobs = 0;
    std::int64_t missing_blob_refs = 0;
    std::int64_t missing_fts_rows = 0;
    std::int64_t orphan_blob_files = 0;
    std::int64_t accounts_with_secrets = 0;
};

// On a connection of its own, so that it can run beside the integrity check.
ArchiveCounts count_archive(bool blob_dir_exists) {
    ArchiveCounts counts;
    {
        sql::Connection db = database::get_db();
        counts.emails = count(db, "SELECT COUNT(*) AS n FROM emails");
        counts.attachments = count(db, "SELECT COUNT(*) AS n FROM attachments");
        counts.blobs = count(db, "SELECT COUNT(*) AS n FROM blobs");
        counts.missing_blob_refs = missing_blob_refs(db);
        counts.accounts_with_secrets =
            count(db,
                  "SELECT COUNT(*) AS n FROM accounts a WHERE a.tenant_id = 1 AND"
                  " (a.imap_pass_enc <> '' OR EXISTS (SELECT 1 FROM account_oauth_tokens t"
                  " WHERE t.account_id = a.id))");
        // The full-text index keeps one row per indexed message in its row-size table.
        counts.missing_fts_rows =
            count(db,
                  "SELECT COUNT(*) AS n FROM emails e"
                  " WHERE NOT EXISTS (SELECT 1 FROM emails_fts_docsize d WHERE d.id = e.id)");
    }
    if (blob_dir_exists)
        counts.orphan_blob_files = static_cast<std::int64_t>(orphan_files().size());
    return counts;
}

}  // namespace

json check_archive_health() {
    json report = {
        {"db_exists", path_exists(paths().DB_PATH)},
        {"key_exists", path_exists(paths().KEY_FILE)},
        {"blob_dir_exists", is_folder(paths().BLOB_DIR)},
        {"email_count", 0},
        {"attachment_count", 0},
        {"blob_count", 0},
        {"missing_blob_refs", 0},
        {"orphan_blob_files", 0},
        {"missing_fts_rows", 0},
        {"integrity_ok", false},
        {"integrity_message", ""},
        {"free_bytes", free_bytes(paths().DATA_DIR)},
        {"warnings", json::array()},
        {"ok", false},
    };
    json& warnings = report["warnings"];
    std::int64_t accounts_with_secrets = 0;
    if (!report["db_exists"].get<bool>()) {
        warnings.push_back(DB_MISSING_WARNING);
        return report;
    }
    {
        sql::Connection db = open_for_whole_file_reads();
        search::_ensure_fts_table(db);
        // The integrity check is most of the time; the rest is counted meanwhile.
        auto counted =
            std::async(std::launch::async, count_archive, report["blob_dir_exists"].get<bool>());
        std::string integrity = integrity_message_read_ahead(db);
        report["integrity_ok"] = integrity == "ok";
        report["integrity_message"] = integrity;
        const ArchiveCounts counts = counted.get();
        report["email_count"] = counts.emails;
        report["attachment_count"] = counts.attachments;
        report["blob_count"] = counts.blobs;
        report["missing_blob_refs"] = counts.missing_blob_refs;
        report["missing_fts_rows"] = counts.missing_fts_rows;
        report["orphan_blob_files"] = counts.orphan_blob_files;
        accounts_with_secrets = counts.accounts_with_secrets;
    }

    // The key is made when the first password or sign-in is stored: an archive filled only from
    // files has none and needs none.
    if (!report["key_exists"].get<bool>() && accounts_with_secrets > 0)
        warnings.push_back(KEY_MISSING_WARNING);
    if (!report["blob_dir_exists"].get<bool>() &&
        report["attachment_count"].get<std::int64_t>() > 0)
        warnings.push_back(BLOB_DIR_MISSING_WARNING);
    if (!report["integrity_ok"].get<bool>())
        warnings.push_back(
            filled(INTEGRITY_WARNING, report["integrity_message"].get<std::string>()));
    const std::pair<const char*, std::string_view> counted[] = {
        {"missing_blob_refs", MISSING_REFS_WARNING},
        {"orphan_blob_files", ORPHANS_WARNING},
        {"missing_fts_rows", MISSING_FTS_WARNING},
    };
    for (const auto& [key, text] : counted) {
        std::int64_t n = report[key].get<std::int64_t>();
        if (n > 0) warnings.push_back(filled(text, n));
    }
    report["ok"] = warnings.empty();
    return report;
}

json rebuild_search_index() {
    sql::Connection db = database::get_db();
    search::_ensure_fts_table(db);
    // One write transaction from the first deletion to the last row: a rebuild that fails keeps
    // the old index whole.
    sql::Transaction transaction(db, "BEGIN IMMEDIATE");
    search::_empty_search_index(db);
    const std::vector<RebuildRow> rows = rows_to_index(db);
    indexing::IndexWriter writer(db);
    for (const RebuildRow& row : rows) {
        if (row.needs_attachments) writer.sync_attachments(row.id, raw_message(db, row.id));
        writer.update_search_index(row.id);
    }
    search::_mark_index_prepared(db);
    transaction.commit();
    return {{"ok", true}, {"indexed_emails", static_cast<std::int64_t>(rows.size())}};
}

json optimize_archive() {
    sql::Connection db(paths().DB_PATH, SQLITE_OPEN_READWRITE);
    // VACUUM needs the write lock: wait for a running job's batch as every other writer does.
    db.set_busy_timeout(BUSY_TIMEOUT);
    std::string before = integrity_message(db);
    db.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
    db.exec("VACUUM");
    db.exec("ANALYZE");
    std::string after = integrity_message(db);
    return {{"ok", after == "ok"}, {"integrity_before", before}, {"integrity_after", after}};
}

json repair_archive() {
    json actions = json::array();
    stdfs::create_directories(paths().DATA_DIR);
    if (create_folder(paths().BLOB_DIR)) actions.push_back(BLOB_DIR_CREATED_ACTION);
    if (create_folder(paths().LOG_DIR)) actions.push_back(LOG_DIR_CREATED_ACTION);
    if (std::int64_t restored = restore_lost_blob_files(); restored > 0)
        actions.push_back(filled(BLOBS_RESTORED_ACTION, restored));
    json rebuilt = rebuild_search_index();
    actions.push_back(filled(INDEX_REBUILT_ACTION, rebuilt["indexed_emails"].get<std::int64_t>()));
    if (std::int64_t corrected = recount_blob_references(); corrected > 0)
        actions.push_back(filled(REF_COUNTS_ACTION, corrected));
    return {{"ok", true}, {"actions", std::move(actions)}};
}

json clear_logs() {
    stdfs::create_directories(paths().LOG_DIR);
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(paths().LOG_DIR)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::int64_t removed = 0;
    for (const auto& file : files) removed += stdfs::remove(file) ? 1 : 0;
    return {{"ok", true}, {"removed_files", removed}};
}

json preview_orphan_blob_files(std::int64_t limit) {
    const std::vector<stdfs::path> orphans = _orphan_blob_files();
    const stdfs::path data_dir = fs::resolve(paths().DATA_DIR);
    json sample = json::array();
    for (const auto& orphan : orphans) {
        if (static_cast<std::int64_t>(sample.size()) >= limit) break;
        sample.push_back(orphan.lexically_relative(data_dir).make_preferred().string());
    }
    return {{"ok", true},
            {"count", static_cast<std::int64_t>(orphans.size())},
            {"sample", std::move(sample)}};
}

json cleanup_orphan_blob_files() {
    const std::vector<BlobFile> orphans = orphan_files();
    // A job renames its blob files into place inside the commit of their rows, holding the write
    // lock. With the lock held here, a file whose row committed after the orphans were listed
    // is known by its hash now, and no file can be between its rename and its row's commit.
    sql::Connection db = database::get_db();
    sql::Transaction write_lock(db, "BEGIN IMMEDIATE");
    std::int64_t removed = 0;
    for (const BlobFile& orphan : orphans) {
        if (db.query_one("SELECT 1 AS known FROM blobs WHERE sha256 = ?",
                         orphan.entry.filename().string()))
            continue;
        // The entry in the blob store goes, never what a link there points to.
        if (stdfs::remove(orphan.entry)) ++removed;
    }
    return {{"ok", true}, {"removed_files", removed}};
}

json build_diagnostics_report() {
    return {
        {"app_data_dir", paths().DATA_DIR.string()}, {"db_path", paths().DB_PATH.string()},
        {"blob_dir", paths().BLOB_DIR.string()},     {"log_dir", paths().LOG_DIR.string()},
        {"health", check_archive_health()},
    };
}

std::unordered_set<std::string> _known_blob_paths() {
    std::unordered_set<std::string> known;
    sql::Connection db = database::get_db();
    sql::Statement rows = db.prepare("SELECT storage_path FROM blobs");
    while (rows.step()) {
        std::string path = rows.row().text("storage_path");
        if (!str::strip_ascii(path).empty()) known.insert(fs::resolve(path).string());
    }
    return known;
}

std::vector<stdfs::path> _orphan_blob_files() {
    std::vector<stdfs::path> orphans;
    for (BlobFile& file : orphan_files()) orphans.push_back(std::move(file.resolved));
    return orphans;
}

}  // namespace bh::maintenance
