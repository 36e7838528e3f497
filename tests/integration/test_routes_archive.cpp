// Backup copies, moves and restores of a real archive through /api/backup and /api/archive:
// real folders, real SQLite files, a PST import writing while a copy is taken, and the real
// program reading a copy whose original folder is gone.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

#include "app/config.hpp"
#include "app/services/archive_copy.hpp"
#include "app/services/imap_import.hpp"
#include "app/services/jobs.hpp"
#include "platform/digest.hpp"
#include "support/program.hpp"
#include "unit/archive_fixture.hpp"
#include "unit/route_fixture.hpp"

namespace bh {
namespace {

using json = nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::string INSIDE = "Der Zielordner darf nicht im aktuellen Archivordner liegen.";
const std::string CHOOSE_DESTINATION = "Bitte wählen Sie zuerst einen neuen Speicherort aus.";
const std::string ALREADY_IN_USE = "Dieser Ordner wird bereits als Archiv verwendet.";
const std::string MOVED =
    "Der neue Speicherort ist vorbereitet. Bitte starten Sie Orvalo Briefhort einmal neu, damit "
    "er verwendet wird.";
const std::string CHOOSE_COPY = "Bitte wählen Sie zuerst eine gespeicherte Kopie aus.";
const std::string NOT_FOUND = "Der ausgewählte Ordner wurde nicht gefunden.";
const std::string NO_DATABASE = "Im ausgewählten Ordner liegt keine Datei „briefhort.db“.";
const std::string UNREADABLE = "Die Datei „briefhort.db“ konnte nicht gelesen werden.";
const std::string RESTORED =
    "Die gespeicherte Kopie ist vorbereitet. Bitte starten Sie Orvalo Briefhort einmal neu, "
    "damit sie geladen wird.";

const std::string JOB_RUNNING =
    "Während eine Sicherung oder ein Import läuft, kann Orvalo Briefhort nicht neu starten. Bitte "
    "warten Sie das Ende ab oder halten Sie den Vorgang an.";

std::string not_found_at(const stdfs::path& path) {
    return "Der ausgewählte Ordner wurde nicht gefunden: " + path.string();
}
std::string not_a_full_path(const std::string& text) {
    return "„" + text +
           "“ ist kein vollständiger Pfad. Bitte geben Sie den Ordner vollständig an, zum Beispiel "
           "„~/Sicherungen“.";
}
// What a move or restore says while BRIEFHORT_DATA_DIR names the folder in use.
std::string kept_by_environment(const std::string& first_words) {
    return first_words +
           ", wird aber nicht verwendet: Die Umgebungsvariable BRIEFHORT_DATA_DIR legt den "
           "Archivordner fest („" +
           config::paths().DATA_DIR.string() +
           "“). Solange sie gesetzt ist, öffnet Orvalo Briefhort auch nach einem Neustart diesen "
           "Ordner.";
}
json refusal(const std::string& message) {
    return {{"ok", false}, {"message", message}};
}

const config::Paths& paths() {
    return config::paths();
}

stdfs::path pst_file(const std::string& name) {
    return test::shared_dir() / "testdata" / "pst" / name;
}

// What a sound copy holds: a database that passes the integrity check and the file of every
// blob row, which its rows name inside the copy.
void expect_sound_copy(const stdfs::path& copy) {
    sql::Connection db = sql::open_for_inspection(copy / "briefhort.db");
    EXPECT_EQ(db.query_one("PRAGMA integrity_check")->text("integrity_check"), "ok") << copy;
    for (const auto& row : db.query("SELECT sha256, storage_path FROM blobs")) {
        const stdfs::path file =
            copy / "blobs" / row.text("sha256").substr(0, 2) / row.text("sha256");
        EXPECT_EQ(row.text("storage_path"), file.string());
        EXPECT_TRUE(stdfs::is_regular_file(file)) << file;
    }
}

stdfs::perms permissions_of(const stdfs::path& path) {
    return stdfs::status(path).permissions();
}

class ArchiveCopies : public test::RouteTest {
  protected:
    void SetUp() override {
        RouteTest::SetUp();
        account = add_imap_account("anna@example.org", "Privat");
        for (const char* name : {"cpython-msg_07.eml", "enmime-mail-mime-duplicate-param.eml"}) {
            auto db = database::get_db();
            imap_import::ImportStats stats;
            imap_import::_store_single_email(db, account, "INBOX", test::corpus_message(name),
                                             stats);
            ASSERT_EQ(stats.imported, 1);
        }
        stdfs::remove(paths().DATA_DIR_POINTER_FILE);
    }

    json copy_to(const json& dest) { return post_json("/api/backup/copy", {{"dest_dir", dest}}); }
    json move_to(const json& dest) { return post_json("/api/archive/move", {{"dest_dir", dest}}); }
    json restore(const json& dir) {
        return post_json("/api/archive/restore", {{"archive_dir", dir}});
    }
    static std::string pointer() { return test::read_all(paths().DATA_DIR_POINTER_FILE); }

    std::int64_t account = 0;
};

TEST_F(ArchiveCopies, BackupCopyGoesToTheDesktopWithWhatTheArchiveHas) {
    const stdfs::path desktop = paths().HOME / "Desktop";
    stdfs::create_directories(desktop);
    const std::string before = archive_copy::_timestamp(std::chrono::system_clock::now());
    json reply = post_raw_json("/api/backup/copy", "");
    const std::string after = archive_copy::_timestamp(std::chrono::system_clock::now());
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const stdfs::path copy = reply["path"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), desktop);
    const std::string name = copy.filename().string();
    ASSERT_TRUE(std::regex_match(name, std::regex(R"(briefhort_backup_\d{8}_\d{6})"))) << name;
    EXPECT_GE(name.substr(17), before);
    EXPECT_LE(name.substr(17), after);

    expect_sound_copy(copy);
    for (const char* key : {"briefhort.key", "session_secret.key"}) {
        EXPECT_EQ(test::read_all(copy / key), test::read_all(paths().DATA_DIR / key));
        EXPECT_EQ(permissions_of(copy / key), stdfs::perms::owner_read | stdfs::perms::owner_write);
        EXPECT_EQ(stdfs::last_write_time(copy / key),
                  stdfs::last_write_time(paths().DATA_DIR / key));
    }
    // The source has neither: the copy has neither.
    EXPECT_FALSE(stdfs::exists(copy / "logs"));
    EXPECT_FALSE(stdfs::exists(copy / "provider_config.json"));

    // A second copy into "~/…" brings the logs and provider settings; the path keeps the home
    // folder as written, not resolved.
    test::write_file(paths().LOG_DIR / "alt" / "job.log", "log");
    test::write_file(paths().PROVIDER_CONFIG_FILE, "{}");
    stdfs::create_directories(paths().HOME / "Sicherungen");
    reply = copy_to("  ~/Sicherungen  ");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const stdfs::path second = reply["path"].get<std::string>();
    EXPECT_EQ(second.parent_path(), paths().HOME / "Sicherungen");
    EXPECT_EQ(test::read_all(second / "logs" / "alt" / "job.log"), "log");
    EXPECT_TRUE(stdfs::exists(second / "provider_config.json"));
}

TEST_F(ArchiveCopies, RefusalsNameTheProblemAndCopyNothing) {
    test::TempDir dir;
    test::write_file(dir / "eine Datei", "x");
    const stdfs::path missing = dir / "fehlt";
    const std::pair<json, json> copies[] = {
        {missing.string(), refusal(not_found_at(missing))},
        {"~/gibt-es-nicht", refusal(not_found_at(paths().HOME / "gibt-es-nicht"))},
        {paths().DATA_DIR.string(), refusal(INSIDE)},
        {(paths().DATA_DIR / "blobs").string(), refusal(INSIDE)},
        {(dir / "eine Datei").string(),
         refusal("„" + (dir / "eine Datei").string() +
                 "“ ist kein Ordner. Bitte wählen Sie einen Ordner aus.")},
        // Read against the program's working folder, it would land wherever that happens to be.
        {"Sicherungen", refusal(not_a_full_path("Sicherungen"))},
        {"./", refusal(not_a_full_path("./"))},
        {"~Sicherungen", refusal(not_a_full_path("~Sicherungen"))},
    };
    for (const auto& [dest, expected] : copies) EXPECT_EQ(copy_to(dest), expected) << dest;
    // Desktop is the default, and this home folder has none.
    stdfs::remove_all(paths().HOME / "Desktop");
    EXPECT_EQ(post_raw_json("/api/backup/copy", "not json"),
              refusal(not_found_at(paths().HOME / "Desktop")));

    // A missing folder is made for a move only inside an existing one: a chain of missing
    // folders is where a drive is not mounted.
    const std::pair<json, json> moves[] = {
        {"", refusal(CHOOSE_DESTINATION)},
        {nullptr, refusal(CHOOSE_DESTINATION)},
        {(missing / "tiefer").string(), refusal(not_found_at(missing / "tiefer"))},
        {(dir / "eine Datei").string(), refusal(not_found_at(dir / "eine Datei"))},
        {paths().DATA_DIR.string(), refusal(ALREADY_IN_USE)},
        {(paths().DATA_DIR / "blobs").string(), refusal(INSIDE)},
        {(paths().DATA_DIR / "neu").string(), refusal(INSIDE)},
        {"Archiv", refusal(not_a_full_path("Archiv"))},
    };
    for (const auto& [dest, expected] : moves) EXPECT_EQ(move_to(dest), expected) << dest;
    EXPECT_EQ(restore("briefhort_backup_20240131_235959"),
              refusal(not_a_full_path("briefhort_backup_20240131_235959")));
    EXPECT_FALSE(stdfs::exists(paths().DATA_DIR_POINTER_FILE));
    EXPECT_FALSE(stdfs::exists(paths().DATA_DIR / "blobs" / "briefhort.db"));
    EXPECT_FALSE(stdfs::exists(missing));
    EXPECT_FALSE(stdfs::exists(paths().DATA_DIR / "neu"));
}

// The blob store and logs folder may be links to folders elsewhere: a copy into such a folder
// would walk the folder it writes into, over and over, until the disk is full.
TEST_F(ArchiveCopies, DestinationsInsideLinkedFoldersAreRefused) {
    test::TempDir elsewhere;
    for (const char* name : {"blobs", "logs"}) {
        stdfs::create_directories(paths().DATA_DIR / name);
        stdfs::rename(paths().DATA_DIR / name, elsewhere / name);
        stdfs::create_directory_symlink(elsewhere / name, paths().DATA_DIR / name);
        stdfs::create_directories(elsewhere / name / "Sicherungen");
    }
    for (const char* name : {"blobs", "logs"}) {
        const stdfs::path inside = elsewhere / name / "Sicherungen";
        EXPECT_EQ(copy_to(inside.string()), refusal(INSIDE)) << name;
        EXPECT_EQ(move_to(inside.string()), refusal(INSIDE)) << name;
        EXPECT_TRUE(stdfs::is_empty(inside)) << name;
    }
    EXPECT_FALSE(stdfs::exists(paths().DATA_DIR_POINTER_FILE));
    // Beside them, the copy follows the links.
    json reply = copy_to(elsewhere.path().string());
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    expect_sound_copy(reply["path"].get<std::string>());
}

TEST_F(ArchiveCopies, RestoreChecksTheFolderBeforeWritingThePointer) {
    test::TempDir dir;
    stdfs::create_directories(dir / "leer");
    test::write_file(dir / "kein-archiv" / "briefhort.db",
                     "Dies ist keine Datenbank, sondern Text.");
    stdfs::create_directories(dir / "ohne-emails");
    {
        sql::Connection db(dir / "ohne-emails" / "briefhort.db");
        db.exec("CREATE TABLE accounts (id INTEGER PRIMARY KEY)");
    }
    const std::pair<json, json> cases[] = {
        {"", refusal(CHOOSE_COPY)},
        {"   ", refusal(CHOOSE_COPY)},
        {(dir / "fehlt").string(), refusal(NOT_FOUND)},
        {(dir / "leer").string(), refusal(NO_DATABASE)},
        {(dir / "kein-archiv" / "briefhort.db").string(), refusal(NOT_FOUND)},
        {(dir / "kein-archiv").string(), refusal(UNREADABLE)},
        {(dir / "ohne-emails").string(),
         refusal("Die Datenbank sieht nicht wie ein Briefhort-Archiv aus. Fehlende Tabellen: "
                 "emails.")},
    };
    for (const auto& [folder, expected] : cases) EXPECT_EQ(restore(folder), expected) << folder;
    EXPECT_FALSE(stdfs::exists(paths().DATA_DIR_POINTER_FILE));
}

TEST_F(ArchiveCopies, MoveWritesThePointerAndLeavesTheArchiveInUse) {
    test::ScopedEnv pointer_counts("BRIEFHORT_DATA_DIR", nullptr);
    test::TempDir dir;
    stdfs::create_directory_symlink(dir.path(), dir / "verknüpft");
    json reply = move_to((dir / "verknüpft").string());
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["message"], MOVED);
    EXPECT_EQ(reply["restart_needed"], true);
    const stdfs::path moved = reply["path"].get<std::string>();
    EXPECT_EQ(moved.parent_path(), dir / "verknüpft");
    EXPECT_TRUE(
        std::regex_match(moved.filename().string(), std::regex(R"(briefhort_\d{8}_\d{6})")));
    const stdfs::path resolved = dir / moved.filename();
    EXPECT_EQ(pointer(), resolved.string());
    expect_sound_copy(resolved);

    json info = get_json("/api/backup/info");
    EXPECT_EQ(info, (json{{"ok", true},
                          {"data_dir", paths().DATA_DIR.string()},
                          {"custom_data_dir", resolved.string()},
                          {"db_size_bytes", stdfs::file_size(paths().DB_PATH)},
                          {"platform", "linux"}}));
    // The archive in use goes on as before.
    EXPECT_EQ(get_json("/api/maintenance/health")["health"]["ok"], true);
}

TEST_F(ArchiveCopies, RestoreTakesTheResolvedPathAndPointsBlobsAtTheCopy) {
    test::ScopedEnv pointer_counts("BRIEFHORT_DATA_DIR", nullptr);
    // A copy made by hand still names the blob files of the archive in use.
    test::TempDir dir;
    stdfs::copy(paths().DATA_DIR, dir / "Handkopie", stdfs::copy_options::recursive);
    stdfs::create_directory_symlink(dir.path(), paths().HOME / "Kopien");
    json reply = restore("~/Kopien/Handkopie");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["message"], RESTORED);
    EXPECT_EQ(reply["restart_needed"], true);
    EXPECT_EQ(reply["path"], (dir / "Handkopie").string());
    EXPECT_EQ(pointer(), (dir / "Handkopie").string());
    expect_sound_copy(dir / "Handkopie");
    EXPECT_EQ(get_json("/api/backup/info")["custom_data_dir"], (dir / "Handkopie").string());
}

// With BRIEFHORT_DATA_DIR set, the pointer is written for a later start without it, and the
// reply says plainly that the folder in use stays; no restart is offered.
TEST_F(ArchiveCopies, MoveIntoANewFolderAndWhatTheEnvironmentKeeps) {
    test::TempDir dir;
    json reply = move_to((dir / "Neuer Ordner").string());
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["message"], kept_by_environment("Die Kopie ist angelegt"));
    EXPECT_EQ(reply["restart_needed"], false);
    const stdfs::path moved = reply["path"].get<std::string>();
    EXPECT_EQ(moved.parent_path(), dir / "Neuer Ordner");
    expect_sound_copy(moved);
    EXPECT_EQ(pointer(), moved.string());

    reply = restore(moved.string());
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["message"], kept_by_environment("Die gespeicherte Kopie ist vorgemerkt"));
    EXPECT_EQ(reply["restart_needed"], false);
}

// A restart would end a running job: the user ends it first. Without a launcher that can start
// the program anew (as here), nothing restarts either.
TEST_F(ArchiveCopies, RestartWaitsForTheRunningJobAndNeedsTheLauncher) {
    EXPECT_EQ(post_json("/api/restart", json::object()),
              refusal("Orvalo Briefhort kann sich hier nicht selbst neu starten. Bitte beenden Sie "
                      "das Programm und starten Sie es wieder."));
    application->allow_restart();
    {
        auto& job = jobs::job_state();
        std::lock_guard lock(job._import_lock);
        job.import_job.change_to(jobs::State::running);
    }
    EXPECT_EQ(post_json("/api/restart", json::object()), refusal(JOB_RUNNING));
    EXPECT_FALSE(application->restart_requested());
    EXPECT_EQ(get_json("/api/backup/info")["ok"], true);
    reset_job_record();
}

// Root writes through permission bits, so a read-only file system stands in for a folder
// without write permission there.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(const stdfs::path& path) : path_(path) {
        stdfs::create_directories(path);
        if (::geteuid() != 0) {
            stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_exec);
            ready_ = true;
        } else {
            ready_ = ::mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
            mounted_ = ready_;
        }
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount(path_.c_str());
        std::error_code ec;
        stdfs::permissions(path_, stdfs::perms::owner_all, ec);
    }
    bool ready() const { return ready_; }

  private:
    stdfs::path path_;
    bool ready_ = false, mounted_ = false;
};

TEST_F(ArchiveCopies, ReadOnlyDestinationGetsAClearMessage) {
    test::TempDir dir;
    ReadOnlyFolder folder(dir / "schreibgeschützt");
    if (!folder.ready()) GTEST_SKIP() << "no read-only folder can be made here";
    const std::string expected =
        "Im Ordner „" + (dir / "schreibgeschützt").string() +
        "“ kann keine Kopie angelegt werden, weil dort nicht geschrieben werden darf. Bitte "
        "wählen Sie einen anderen Ordner.";
    EXPECT_EQ(copy_to((dir / "schreibgeschützt").string()), refusal(expected));
    EXPECT_EQ(move_to((dir / "schreibgeschützt").string()), refusal(expected));
    EXPECT_FALSE(stdfs::exists(paths().DATA_DIR_POINTER_FILE));
}

// A small ext4 file system of its own on a loop device, whose power can be cut: the file system
// stops at once, and what was not on the disk yet is lost, as a power cut loses it.
class PowerCutDisk {
  public:
    explicit PowerCutDisk(const stdfs::path& dir) : image_(dir / "disk.img"), path_(dir / "disk") {
        if (::geteuid() != 0) return;
        stdfs::create_directories(path_);
        try {
            test::write_file(image_, "");
            stdfs::resize_file(image_, 64 << 20);
            test::run_checked({"mkfs.ext4", "-q", image_.string()});
            mount();
        } catch (const std::exception&) {
            // No loop devices or tools here: the test is skipped.
        }
    }
    ~PowerCutDisk() {
        if (mounted_) ::umount(path_.c_str());
    }
    bool ready() const { return mounted_; }
    const stdfs::path& path() const { return path_; }

    // Shuts the file system down without writing back what waits in memory (ext4's
    // EXT4_GOING_FLAGS_NOLOGFLUSH), and mounts it again as it comes up after the power cut.
    void cut_power() {
        constexpr unsigned long SHUT_DOWN = _IOR('X', 125, std::uint32_t);
        constexpr std::uint32_t WITHOUT_WRITING_BACK = 2;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        std::uint32_t how = WITHOUT_WRITING_BACK;
        EXPECT_EQ(::ioctl(fd, SHUT_DOWN, &how), 0);
        ::close(fd);
        ASSERT_EQ(::umount(path_.c_str()), 0);
        mounted_ = false;
        mount();
    }

  private:
    void mount() {
        test::run_checked({"mount", "-o", "loop", image_.string(), path_.string()});
        mounted_ = true;
    }

    stdfs::path image_, path_;
    bool mounted_ = false;
};

// A copy reported complete is a backup only when a power cut right after it loses nothing: every
// file of it is on the disk before the reply (and, for a move, before the pointer names it).
TEST_F(ArchiveCopies, ACompleteCopySurvivesAPowerCut) {
    test::TempDir dir;
    PowerCutDisk disk(dir.path());
    if (!disk.ready()) GTEST_SKIP() << "no loop-mounted file system can be made here";
    test::write_file(paths().LOG_DIR / "job.log", "Protokoll");
    json reply = copy_to(disk.path().string());
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const stdfs::path copy = reply["path"].get<std::string>();

    disk.cut_power();
    expect_sound_copy(copy);
    sql::Connection db = sql::open_for_inspection(copy / "briefhort.db");
    for (const auto& row : db.query("SELECT sha256 FROM blobs")) {
        const std::string sha256 = row.text("sha256");
        EXPECT_EQ(digest::sha256_hex(test::read_all(copy / "blobs" / sha256.substr(0, 2) / sha256)),
                  sha256);
    }
    for (const char* name : {"briefhort.key", "session_secret.key", "logs/job.log"})
        EXPECT_EQ(test::read_all(copy / name), test::read_all(paths().DATA_DIR / name)) << name;
}

TEST_F(ArchiveCopies, CopiesTakenWhileAnImportWritesAreSound) {
    auto res = client->Post(
        "/api/pst/import", json{{"pst_path", pst_file("aspose-SampleOstFile.ost").string()}}.dump(),
        "application/json");
    ASSERT_TRUE(res && json::parse(res->body)["ok"] == true) << (res ? res->body : "");
    test::TempDir dir;
    int during_import = 0;
    for (int round = 0; round < 50; ++round) {
        const bool running = get_json("/api/sichern/status")["state"] == "running";
        const stdfs::path dest = dir / std::to_string(round);
        stdfs::create_directories(dest);
        json reply = copy_to(dest.string());
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        expect_sound_copy(reply["path"].get<std::string>());
        if (!running) break;
        ++during_import;
    }
    EXPECT_GE(during_import, 1);
    for (int i = 0; i < 600 && get_json("/api/sichern/status")["state"] == "running"; ++i)
        std::this_thread::sleep_for(100ms);
}

// The blob files a copy's rows stand for, by message and position, as the message page serves
// them: (email id, attachment index, sha256).
std::vector<std::tuple<std::int64_t, int, std::string>> attachments_of(const stdfs::path& db_file) {
    std::vector<std::tuple<std::int64_t, int, std::string>> out;
    sql::Connection db = sql::open_for_inspection(db_file);
    std::int64_t email = -1;
    int index = 0;
    for (const auto& row :
         db.query("SELECT a.email_id, b.sha256 FROM attachments a"
                  " JOIN blobs b ON b.id = a.blob_id ORDER BY a.email_id, a.id")) {
        index = row.integer("email_id") == email ? index + 1 : 0;
        email = row.integer("email_id");
        out.emplace_back(email, index, row.text("sha256"));
    }
    return out;
}

// A copy made by the program and one made by hand, both started after the original folder
// was deleted: every attachment is served, nothing is missing, nothing is orphaned, and the
// orphan clean-up deletes nothing.
TEST(CopiedArchive, KeepsEveryAttachmentWhenTheOriginalIsGone) {
    test::TempDir origin, copies, later;
    stdfs::path made_by_program;
    {
        test::Program program(origin);
        int port = program.wait_for_port();
        ASSERT_GT(port, 0) << program.output();
        httplib::Client client("127.0.0.1", port);
        client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
        client.set_read_timeout(120, 0);
        auto started = client.Post(
            "/api/pst/import", json{{"pst_path", pst_file("aspose-Outlook.pst").string()}}.dump(),
            "application/json");
        ASSERT_TRUE(started && json::parse(started->body)["ok"] == true);
        for (int i = 0; i < 1200; ++i) {
            auto status = client.Get("/api/sichern/status");
            if (status && json::parse(status->body)["state"] != "running") break;
            std::this_thread::sleep_for(100ms);
        }
        auto copied =
            client.Post("/api/backup/copy", json{{"dest_dir", copies.path().string()}}.dump(),
                        "application/json");
        ASSERT_TRUE(copied);
        json reply = json::parse(copied->body);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        made_by_program = reply["path"].get<std::string>();
    }
    stdfs::copy(origin / "data", copies / "Handkopie", stdfs::copy_options::recursive);
    stdfs::remove_all(origin / "data");

    for (const stdfs::path& copy : {made_by_program, copies / "Handkopie"}) {
        const auto attachments = attachments_of(copy / "briefhort.db");
        ASSERT_GE(attachments.size(), 20u) << copy;
        test::Program program(later, test::binary_path(), copy);
        int port = program.wait_for_port();
        ASSERT_GT(port, 0) << program.output();
        httplib::Client client("127.0.0.1", port);
        client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});

        json health = json::parse(client.Get("/api/maintenance/health")->body)["health"];
        EXPECT_EQ(health["missing_blob_refs"], 0) << copy;
        EXPECT_EQ(health["orphan_blob_files"], 0) << copy;
        EXPECT_EQ(health["missing_fts_rows"], 0) << copy;
        EXPECT_EQ(health["integrity_ok"], true) << copy;
        for (const auto& [email, index, sha256] : attachments) {
            auto res =
                client.Get("/mail/" + std::to_string(email) + "/anhang/" + std::to_string(index));
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200) << email << "/" << index;
            EXPECT_EQ(digest::sha256_hex(res->body), sha256) << email << "/" << index;
        }
        auto cleanup = client.Post("/api/maintenance/orphan-blobs/cleanup", "", "application/json");
        ASSERT_TRUE(cleanup);
        EXPECT_EQ(json::parse(cleanup->body)["removed_files"], 0);
    }
}

// "Jetzt neu starten" after a move: the program replaces itself with a new run on the same port
// that uses the moved archive, and opens no second browser window.
TEST(Restart, TheProgramComesBackOnTheSamePortWithTheMovedArchive) {
    test::TempDir root, elsewhere;
    test::Program program(root, test::binary_path(), {}, test::Program::DataDirFrom::pointer);
    const int port = program.wait_for_port();
    ASSERT_GT(port, 0) << program.output();
    httplib::Client client("127.0.0.1", port);
    client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
    client.set_read_timeout(60, 0);
    auto post = [&](const std::string& path, const json& body) {
        auto res = client.Post(path.c_str(), body.dump(), "application/json");
        return res ? json::parse(res->body) : json();
    };
    json moved = post("/api/archive/move", {{"dest_dir", (elsewhere / "Archiv").string()}});
    ASSERT_EQ(moved["ok"], true) << moved.dump();
    EXPECT_EQ(moved["restart_needed"], true);
    for (int i = 0; i < 100 && !stdfs::exists(root / "opened"); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(stdfs::remove(root / "opened"));

    ASSERT_EQ(post("/api/restart", json::object()), (json{{"ok", true}}));
    json info;
    for (int i = 0; i < 300 && info["data_dir"] != moved["path"]; ++i) {
        std::this_thread::sleep_for(100ms);
        auto res = client.Get("/api/backup/info");
        info = res && res->status == 200 ? json::parse(res->body) : json();
    }
    EXPECT_EQ(info["data_dir"], moved["path"]) << program.output();
    EXPECT_TRUE(program.running());
    const std::string address = "läuft unter http://127.0.0.1:" + std::to_string(port);
    const std::string output = program.output();
    EXPECT_NE(output.find(address, output.find(address) + 1), std::string::npos) << output;
    std::this_thread::sleep_for(2s);  // the browser would be opened 1.5 s after the start
    EXPECT_FALSE(stdfs::exists(root / "opened"));
}

}  // namespace
}  // namespace bh
