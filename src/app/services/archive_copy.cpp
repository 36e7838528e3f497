#include "app/services/archive_copy.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <future>
#include <string_view>
#include <system_error>

#include "app/config.hpp"
#include "app/services/indexing.hpp"
#include "platform/fs.hpp"
#include "platform/sqlite.hpp"
#include "platform/sqlite_vfs.hpp"

namespace bh::archive_copy {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view NOT_WRITABLE_MESSAGE =
    "Im Ordner „{path}“ kann keine Kopie angelegt werden, weil dort nicht geschrieben werden "
    "darf. Bitte wählen Sie einen anderen Ordner.";
constexpr std::string_view NOT_A_FOLDER_MESSAGE =
    "„{path}“ ist kein Ordner. Bitte wählen Sie einen Ordner aus.";
constexpr std::string_view NO_SPACE_MESSAGE =
    "Auf dem Ziellaufwerk ist nicht genug Platz frei. Die Kopie in „{path}“ ist unvollständig.";
constexpr std::string_view FAILED_MESSAGE =
    "Die Kopie in „{path}“ konnte nicht vollständig angelegt werden ({reason}).";

constexpr const char* DB_FILE = "briefhort.db";
constexpr const char* SINGLE_FILES[] = {"briefhort.key", "session_secret.key",
                                        "provider_config.json"};
constexpr const char* FOLDERS[] = {"blobs", "logs"};
constexpr auto BUSY_TIMEOUT = std::chrono::milliseconds(5000);

std::string fill(std::string_view text, std::string_view placeholder, std::string_view value) {
    std::string out(text);
    if (auto at = out.find(placeholder); at != std::string::npos)
        out.replace(at, placeholder.size(), value);
    return out;
}

enum class Trouble { not_writable, not_a_folder, no_space, other };

Trouble trouble_of(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return Trouble::not_writable;
        case ENOTDIR:
        case EEXIST:
            return Trouble::not_a_folder;
        case ENOSPC:
        case EDQUOT:
            return Trouble::no_space;
        default:
            return Trouble::other;
    }
}

Trouble trouble_of(const sql::Error& error) {
    switch (error.code() & 0xff) {
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
            return Trouble::not_writable;
        case SQLITE_FULL:
            return Trouble::no_space;
        default:
            return Trouble::other;
    }
}

// The user's words for a failed copy into `dest_dir`, whose parent is the folder they chose.
CopyError copy_failure(Trouble trouble, const stdfs::path& dest_dir, std::string_view reason) {
    switch (trouble) {
        case Trouble::not_writable:
            return CopyError(fill(NOT_WRITABLE_MESSAGE, "{path}", dest_dir.parent_path().string()));
        case Trouble::not_a_folder:
            return CopyError(fill(NOT_A_FOLDER_MESSAGE, "{path}", dest_dir.parent_path().string()));
        case Trouble::no_space:
            return CopyError(fill(NO_SPACE_MESSAGE, "{path}", dest_dir.string()));
        case Trouble::other:
            break;
    }
    return CopyError(fill(fill(FAILED_MESSAGE, "{path}", dest_dir.string()), "{reason}", reason));
}

bool is_inside(const stdfs::path& inner, const stdfs::path& outer) {
    auto [outer_end, inner_at] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

// Whether the copy would walk the folder it writes into: `dest` lies in the archive `source`
// or in what its blob store or logs folder lead to (either may be a link to another place).
bool lies_in_copied_folders(const stdfs::path& dest, const stdfs::path& source) {
    if (is_inside(dest, source)) return true;
    return std::any_of(std::begin(FOLDERS), std::end(FOLDERS), [&](const char* name) {
        std::error_code ec;
        return stdfs::is_directory(source / name, ec) &&
               is_inside(dest, fs::resolve(source / name));
    });
}

// Copies one file with its permission bits and modification time; a link is followed. The
// copy waits under a temporary name until it is complete, so a key file is never readable by
// others nor half there under its name.
void copy_file_whole(const stdfs::path& from, const stdfs::path& to) {
    stdfs::path part = to;
    part += ".briefhort-kopie";
    stdfs::copy_file(from, part, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(part, stdfs::status(from).permissions());
    stdfs::last_write_time(part, stdfs::last_write_time(from));
    stdfs::rename(part, to);
}

// Merges the tree `from` into `to`: folders are created, files replaced, links followed. A
// file that is gone by the time it is copied is left out: a running job renames its staged
// blob files into place, and the copy's database knows none of them yet.
void merge_tree(const stdfs::path& from, const stdfs::path& to) {
    stdfs::create_directories(to);
    for (const auto& entry : stdfs::recursive_directory_iterator(
             from, stdfs::directory_options::follow_directory_symlink)) {
        const stdfs::path target = to / entry.path().lexically_relative(from);
        if (entry.is_directory()) {
            stdfs::create_directories(target);
        } else if (entry.is_regular_file()) {
            try {
                copy_file_whole(entry.path(), target);
            } catch (const stdfs::filesystem_error& error) {
                if (error.code() != std::errc::no_such_file_or_directory ||
                    stdfs::exists(entry.path()))
                    throw;
            }
        }
    }
}

// A plain connection to the archive database that holds a read transaction: the state that the
// online backup copies, fixed before the blob store is walked.
struct DatabaseSnapshot {
    explicit DatabaseSnapshot(const stdfs::path& file) : db(open_source(file)), reading(db) {
        db.query_one("SELECT count(*) AS n FROM sqlite_schema");
    }

    static sql::Connection open_source(const stdfs::path& file) {
        sql::Connection db(file, SQLITE_OPEN_READWRITE, sql::whole_file_mapping_vfs());
        db.set_busy_timeout(BUSY_TIMEOUT);
        sql::map_whole_file(db);
        return db;
    }

    sql::Connection db;
    sql::Transaction reading;
};

// SQLite's online backup of the snapshot into a new file, all pages in one step. Nothing reads
// the copy before it is complete and a failed copy is reported as such, so it is written without
// a journal and without a sync per commit, its pages gathered into large writes, and the finished
// file is synced once.
void backup_database(DatabaseSnapshot& snapshot, const stdfs::path& to) {
    {
        sql::Connection dest(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             sql::gathered_writes_vfs());
        dest.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
        sqlite3_backup* backup =
            sqlite3_backup_init(dest.handle(), "main", snapshot.db.handle(), "main");
        if (!backup) sql::throw_error(dest.handle(), sqlite3_errcode(dest.handle()));
        int rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) sql::throw_error(dest.handle(), rc);
    }
    fs::sync_files({to});
}

// The key files and the folders, each file with its permission bits and modification time.
void copy_files(const stdfs::path& source, const stdfs::path& dest) {
    for (const char* name : SINGLE_FILES) {
        if (stdfs::exists(source / name)) copy_file_whole(source / name, dest / name);
    }
    for (const char* name : FOLDERS) {
        if (stdfs::is_directory(source / name)) merge_tree(source / name, dest / name);
    }
}

stdfs::path store_file(const stdfs::path& blob_dir, const std::string& sha256) {
    return blob_dir / sha256.substr(0, 2) / sha256;
}

// Brings into the copy's blob store the files that its rows name but that lie elsewhere (an
// archive that was itself copied from another folder): from wherever the archive in use reads
// them.
void copy_blobs_kept_elsewhere(const stdfs::path& db_file, const stdfs::path& blob_dir) {
    sql::Connection db(db_file, SQLITE_OPEN_READWRITE);
    sql::Statement rows =
        db.prepare("SELECT sha256, storage_path FROM blobs WHERE length(sha256) >= 2");
    std::error_code ec;
    while (rows.step()) {
        sql::Row row = rows.row();
        const std::string sha256 = row.text("sha256");
        const stdfs::path target = store_file(blob_dir, sha256);
        if (stdfs::exists(target, ec)) continue;
        const stdfs::path source = indexing::_blob_file(row.text("storage_path"), sha256);
        if (!stdfs::is_regular_file(source, ec)) continue;
        stdfs::create_directories(target.parent_path());
        copy_file_whole(source, target);
    }
}

}  // namespace

std::string _timestamp(std::chrono::system_clock::time_point when) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

std::int64_t _point_blobs_to_store(const stdfs::path& db_file, const stdfs::path& blob_dir) {
    sql::Connection db(db_file, SQLITE_OPEN_READWRITE);
    db.set_busy_timeout(BUSY_TIMEOUT);
    sql::Transaction transaction(db, "BEGIN IMMEDIATE");
    // Only the rows whose file is missing are remembered; all others change in one statement.
    db.exec("CREATE TEMP TABLE IF NOT EXISTS unmoved_blobs (id INTEGER PRIMARY KEY)");
    {
        sql::Statement rows = db.prepare("SELECT id, sha256 FROM blobs WHERE length(sha256) >= 2");
        sql::Statement remember = db.prepare("INSERT INTO temp.unmoved_blobs (id) VALUES (?)");
        std::error_code ec;
        while (rows.step()) {
            sql::Row row = rows.row();
            if (stdfs::exists(store_file(blob_dir, row.text("sha256")), ec)) continue;
            remember.reset();
            remember.bind(1, row.integer("id"));
            remember.step();
        }
    }
    const std::string separator(1, stdfs::path::preferred_separator);
    const int changed = db.execute(
        "UPDATE blobs SET storage_path = ?1 || substr(sha256, 1, 2) || ?2 || sha256"
        " WHERE length(sha256) >= 2 AND id NOT IN (SELECT id FROM temp.unmoved_blobs)"
        " AND storage_path IS NOT ?1 || substr(sha256, 1, 2) || ?2 || sha256",
        (blob_dir / "").string(), separator);
    db.exec("DROP TABLE temp.unmoved_blobs");
    transaction.commit();
    return changed;
}

void _copy_archive_contents(const stdfs::path& src_dir, const stdfs::path& dest_dir) {
    const stdfs::path source = fs::resolve(src_dir);
    const stdfs::path dest = fs::resolve(dest_dir);
    if (lies_in_copied_folders(dest, source)) throw CopyError(std::string(INSIDE_ARCHIVE_MESSAGE));
    try {
        stdfs::create_directories(dest);
        fs::FolderSync on_disk(dest);
        // The database is copied beside the files. Its snapshot comes first: a job writes a blob
        // file before it commits the row, so every row of the copy finds its file.
        DatabaseSnapshot snapshot(config::paths().DB_PATH);
        auto database_copy =
            std::async(std::launch::async, [&] { backup_database(snapshot, dest / DB_FILE); });
        copy_files(source, dest);
        database_copy.get();
        copy_blobs_kept_elsewhere(dest / DB_FILE, dest / "blobs");
        _point_blobs_to_store(dest / DB_FILE, dest / "blobs");
        // A copy reported complete (or pointed to for the next start) must survive a power cut.
        on_disk.wait();
    } catch (const sql::Error& error) {
        throw copy_failure(trouble_of(error), dest_dir, error.what());
    } catch (const std::system_error& error) {
        throw copy_failure(trouble_of(error.code().value()), dest_dir, error.code().message());
    }
}

}  // namespace bh::archive_copy
