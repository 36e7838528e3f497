/*
 * Tests the setup routes: `_validate_archive_dir` inspects a chosen folder and reports, as JSON,
 * whether it holds a usable archive, its counts and sizes, and warnings in a fixed order; the
 * wizard routes take that folder path, the account form and its fields. ArchiveFolder builds a
 * temporary folder piece by piece, so each test assembles exactly the archive it needs: no
 * database, a broken one, missing tables, no key file or no blobs folder. The SetupWizard fixture
 * reads the pointer file that records a chosen folder and counts account rows in the running
 * program's database. It removes that pointer file after every test, so one test's choice never
 * shows up in the next.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/config.hpp"
#include "app/routes/setup.hpp"
#include "platform/fs.hpp"
#include "platform/strings.hpp"
#include "unit/route_fixture.hpp"

using namespace bh;
namespace stdfs = std::filesystem;

namespace {

// A folder laid out like an archive, built piece by piece.
struct ArchiveFolder {
    // Each ArchiveFolder has its own temporary folder, so one test can build several differing
    // archives side by side.
    test::TempDir dir;

    // Only a path. The no_db case in AnUnusableFolderShowsStepOneAgainWithTheReason relies on the
    // file not existing until schema() or a write creates it.
    stdfs::path db() const { return dir / "briefhort.db"; }
    // Uses a temporary connection that lives only until the end of this statement, so no
    // connection from the test holds the file when the code under test opens it.
    void schema(const std::string& sql) const { sql::Connection(db()).exec(sql); }
    // Only the two table names the validator checks for, with just the columns the counts need.
    // ReadsALiveArchiveWithoutChangingTheFolder covers the program's full schema.
    void full_schema() const {
        schema(
            "CREATE TABLE accounts (id INTEGER PRIMARY KEY, email TEXT);"
            "CREATE TABLE emails (id INTEGER PRIMARY KEY, account_id INTEGER);");
    }
    // Needs full_schema() first. Adds one account and two emails, which is where the expected
    // account_count 1 and email_count 2 come from.
    void add_mail() const {
        schema(
            "INSERT INTO accounts (email) VALUES ('a@example.org');"
            "INSERT INTO emails (account_id) VALUES (1); INSERT INTO emails (account_id) VALUES "
            "(1);");
    }
    // Only the presence of the key file and of the blobs folder is checked (has_key_file,
    // has_blob_dir), so the key's contents are arbitrary and the folder stays empty.
    void key_and_blobs() const {
        test::write_file(dir / "briefhort.key", "schluessel");
        stdfs::create_directory(dir / "blobs");
    }
    // Sorted, so two listings compare equal whatever order the directory iteration yields.
    // Comparing a listing before and after validation proves no -wal, -shm or other file was
    // created or removed.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The warnings are compared as whole strings, so these texts must match the route's own exactly,
// including the typographic quotes.
const std::string KEY_WARNING =
    "Die Datei „briefhort.key“ fehlt. Bereits archivierte E-Mails bleiben lesbar, gespeicherte "
    "Kontopasswörter können auf diesem Rechner aber nicht entschlüsselt werden.";
const std::string BLOBS_WARNING =
    "Der Ordner „blobs“ fehlt. Anhänge aus neueren Imports könnten dadurch unvollständig sein.";
// Expected for an archive whose tables exist but hold no rows; it appears alone when the key file
// and blobs folder are present.
const std::string EMPTY_WARNING =
    "Das ausgewählte Archiv ist noch leer. Nach dem Verbinden müssen Sie zuerst eine Quelle "
    "importieren.";

}  // namespace

// Three folders, each checked for its warnings. Mail without a key or blobs gives the key warning,
// then the blobs warning. Tables without rows give only the empty warning. A complete archive
// gives none. ok stays true in all three, so warnings never make a folder unusable.
TEST(ValidateArchiveDir, UsableArchivesWithTheirWarningsInOrder) {
    ArchiveFolder archive;
    archive.full_schema();
    archive.add_mail();
    auto result = app::routes::_validate_archive_dir(archive.dir.path().string());
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["errors"], nlohmann::ordered_json::array());
    EXPECT_EQ(result["warnings"], nlohmann::ordered_json({KEY_WARNING, BLOBS_WARNING}));
    EXPECT_EQ(result["account_count"], 1);
    EXPECT_EQ(result["email_count"], 2);
    // db_size_bytes is the size on disk of briefhort.db alone, read after the writes above.
    EXPECT_EQ(result["db_size_bytes"], stdfs::file_size(archive.db()));
    EXPECT_EQ(result["has_key_file"], false);
    EXPECT_EQ(result["has_blob_dir"], false);

    ArchiveFolder empty;
    empty.full_schema();
    empty.key_and_blobs();
    result = app::routes::_validate_archive_dir(empty.dir.path().string());
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["warnings"], nlohmann::ordered_json({EMPTY_WARNING}));
    EXPECT_EQ(result["has_key_file"], true);
    EXPECT_EQ(result["has_blob_dir"], true);

    ArchiveFolder complete;
    complete.full_schema();
    complete.add_mail();
    complete.key_and_blobs();
    EXPECT_EQ(app::routes::_validate_archive_dir(complete.dir.path().string())["warnings"],
              nlohmann::ordered_json::array());
}

// Uses the real migrations in WAL mode, as the program's own archive is. The folder listing must
// be identical afterwards, so validation must not leave a -wal or -shm file behind.
TEST(ValidateArchiveDir, ReadsALiveArchiveWithoutChangingTheFolder) {
    // The program's own archive: write-ahead logging, foreign keys, every table.
    ArchiveFolder archive;
    {
        sql::Connection db(archive.db());
        // SQLite stores WAL mode in the database file itself, so the validator meets a WAL
        // database even though this connection closes before it runs.
        db.exec("PRAGMA journal_mode = WAL;");
        // Brings in foreign keys and every table, so the validator sees more than the two tables
        // it requires.
        database::_run_migrations(db, database::MIGRATIONS_DIR());
    }
    archive.key_and_blobs();
    const auto before = archive.listing();
    auto result = app::routes::_validate_archive_dir(archive.dir.path().string());
    // Dumping the result on failure shows the errors that made the folder unusable.
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(archive.listing(), before);
}

TEST(ValidateArchiveDir, CountsTheCommitsLeftInAWriteAheadLog) {
    // The program was ended during a backup: its last commits are still in the -wal file.
    ArchiveFolder archive;
    {
        sql::Connection db(archive.db());
        db.exec("PRAGMA journal_mode = WAL;");
        // Stops SQLite from checkpointing the log into the database and deleting it when this last
        // connection closes, so the later inserts stay only in the -wal file.
        sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // The first email is checkpointed into briefhort.db by TRUNCATE. wal_autocheckpoint = 0
        // then keeps the next two in the log. One row on disk plus two in the log is why
        // email_count must be 3.
        db.exec(
            "CREATE TABLE accounts (id INTEGER PRIMARY KEY, email TEXT);"
            "CREATE TABLE emails (id INTEGER PRIMARY KEY, account_id INTEGER);"
            "INSERT INTO accounts (email) VALUES ('a@example.org');"
            "INSERT INTO emails (account_id) VALUES (1);"
            "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0;"
            "INSERT INTO emails (account_id) VALUES (1); INSERT INTO emails (account_id) VALUES "
            "(1);");
    }
    archive.key_and_blobs();
    const stdfs::path wal = archive.db().string() + "-wal";
    const stdfs::path shm = archive.db().string() + "-shm";
    // Guards the setup: with an empty log, the count of 3 would not show that the log was read.
    ASSERT_GT(stdfs::file_size(wal), 0u);
    // With the log's index file left behind as well, and with the log alone.
    test::write_file(shm, "");
    // The order matters: the -shm file exists only for the first pass, because the second pass
    // deletes it before validating.
    for (const bool with_index : {true, false}) {
        if (!with_index) stdfs::remove(shm);
        const auto listing = archive.listing();
        // Byte copies of the database and the log, taken before validation, show afterwards that
        // neither was checkpointed nor rewritten.
        const std::string db_bytes = fs::read_file(archive.db()), wal_bytes = fs::read_file(wal);
        auto result = app::routes::_validate_archive_dir(archive.dir.path().string());
        EXPECT_EQ(result["ok"], true) << result.dump();
        EXPECT_EQ(result["email_count"], 3) << with_index;
        EXPECT_EQ(result["warnings"], nlohmann::ordered_json::array()) << with_index;
        EXPECT_EQ(archive.listing(), listing) << with_index;
        // Had the validator checkpointed the log, briefhort.db would have gained the two rows and
        // its bytes would differ.
        EXPECT_EQ(fs::read_file(archive.db()), db_bytes) << "checkpointed, " << with_index;
        EXPECT_EQ(fs::read_file(wal), wal_bytes) << with_index;
    }
}

// A path given with "~" through a symbolic link must be expanded and resolved, and archive_dir
// must report the real target.
TEST(ValidateArchiveDir, ExpandsTheHomeFolderAndResolvesLinks) {
    const auto home = config::paths().HOME;
    stdfs::create_directories(home / "Archive" / "echt");
    ArchiveFolder archive;  // only its schema is copied into the home folder
    archive.full_schema();
    // overwrite_existing, together with the remove below, lets a rerun pass when a failed earlier
    // run left these files in the home folder.
    stdfs::copy_file(archive.db(), home / "Archive" / "echt" / "briefhort.db",
                     stdfs::copy_options::overwrite_existing);
    // create_directory_symlink fails if the link already exists. std::filesystem::remove only
    // returns false when there is nothing to remove.
    stdfs::remove(home / "Archive" / "verweis");
    stdfs::create_directory_symlink(home / "Archive" / "echt", home / "Archive" / "verweis");

    auto result = app::routes::_validate_archive_dir("~/Archive/verweis");
    EXPECT_EQ(result["ok"], true);
    // The link's target, resolved, and not the typed "~/Archive/verweis" or the link itself.
    EXPECT_EQ(result["archive_dir"], fs::resolve(home / "Archive" / "echt").string());
    // Cleans up the home folder, which is shared with other tests.
    stdfs::remove_all(home / "Archive");
}

class SetupWizard : public test::RouteTest {
  protected:
    // Empty when no folder has been recorded. Otherwise it holds the file's whole contents, which
    // the tests compare with a resolved path exactly, with no trimming.
    std::optional<std::string> pointer() {
        auto file = config::paths().DATA_DIR_POINTER_FILE;
        if (!stdfs::exists(file)) return std::nullopt;
        return fs::read_file(file);
    }
    // Counts rows in the running program's own database, not in any archive folder a test builds.
    std::int64_t account_rows() {
        return database::get_db().query_one("SELECT COUNT(*) AS n FROM accounts")->integer("n");
    }
    // Removing the pointer file before the base teardown keeps a folder chosen in one test out of
    // the next. Removing a missing file is not an error.
    void TearDown() override {
        stdfs::remove(config::paths().DATA_DIR_POINTER_FILE);
        RouteTest::TearDown();
    }
};

TEST_F(SetupWizard, StepOneShowsTheDataDirectoryAndLeadsToTheAccountForm) {
    auto res = client->Get("/setup/");
    ASSERT_EQ(res->status, 200);
    // Step one names the data folder that is currently in use.
    EXPECT_TRUE(test::page_has(res->body, config::paths().DATA_DIR.string()));
    EXPECT_TRUE(test::page_has(res->body, "href=\"/setup/konto\""));
    EXPECT_FALSE(test::page_has(res->body, "data-archive-error"));
    EXPECT_FALSE(test::page_has(res->body, "<script>"));  // page scripts come from /static
}

// Every entry is sent with spaces around it. The route must strip them before checking, and the
// form must echo the stripped text (str::strip_ascii). Empty and blank entries ask for a folder. A
// missing path and a regular file both count as not found. A folder without briefhort.db, and one
// whose file cannot be read, each get their own message. Missing tables are listed in the order
// accounts, emails.
TEST_F(SetupWizard, AnUnusableFolderShowsStepOneAgainWithTheReason) {
    test::TempDir scratch;
    test::write_file(scratch / "datei.txt", "kein Ordner");
    ArchiveFolder no_db, broken_db, no_tables, only_accounts;
    // 4096 bytes of 'x' is no SQLite file, so the database cannot be read.
    test::write_file(broken_db.db(), std::string(4096, 'x'));
    no_tables.schema("CREATE TABLE andere (x);");
    only_accounts.schema("CREATE TABLE accounts (id INTEGER PRIMARY KEY);");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Bitte wählen Sie zuerst einen Archivordner aus."},
        {"   ", "Bitte wählen Sie zuerst einen Archivordner aus."},
        {(scratch / "fehlt").string(), "Der ausgewählte Ordner wurde nicht gefunden."},
        {(scratch / "datei.txt").string(), "Der ausgewählte Ordner wurde nicht gefunden."},
        {no_db.dir.path().string(), "Im ausgewählten Ordner liegt keine Datei „briefhort.db“."},
        {broken_db.dir.path().string(), "Die Datei „briefhort.db“ konnte nicht gelesen werden."},
        {no_tables.dir.path().string(),
         "Die Datenbank sieht nicht wie ein Briefhort-Archiv aus. Fehlende Tabellen: accounts, "
         "emails."},
        {only_accounts.dir.path().string(),
         "Die Datenbank sieht nicht wie ein Briefhort-Archiv aus. Fehlende Tabellen: emails."},
    };
    for (const auto& [entry, message] : cases) {
        auto res = post_form("/setup/archiv", {{"archive_path", "  " + entry + " "}});
        ASSERT_EQ(res->status, 200) << entry;
        EXPECT_TRUE(test::page_has(res->body, "data-archive-error>" + message + "<")) << entry;
        EXPECT_TRUE(
            test::page_has(res->body, "value=\"" + std::string(str::strip_ascii(entry)) + "\""))
            << entry;
        EXPECT_TRUE(test::page_has(res->body, config::paths().DATA_DIR.string())) << entry;
        // A folder that failed validation never writes the pointer file.
        EXPECT_FALSE(pointer()) << entry;
    }
    // A missing field is treated like an empty one.
    auto missing_field = post_form("/setup/archiv", {});
    EXPECT_TRUE(
        test::page_has(missing_field->body, "Bitte wählen Sie zuerst einen Archivordner aus."));
}

// A usable folder is recorded in the pointer file as its resolved path. The page then switches to
// existing_archive mode and shows the counts and warnings from validation.
TEST_F(SetupWizard, AUsableFolderIsRecordedForTheNextStart) {
    ArchiveFolder archive;
    archive.full_schema();
    archive.add_mail();
    auto res = post_form("/setup/archiv", {{"archive_path", archive.dir.path().string()}});
    ASSERT_EQ(res->status, 200);
    ASSERT_TRUE(pointer());
    EXPECT_EQ(*pointer(), fs::resolve(archive.dir.path()).string());
    EXPECT_TRUE(test::page_has(res->body, "data-setup-mode=\"existing_archive\""));
    EXPECT_TRUE(test::page_has(res->body, "data-archive-dir>" + *pointer() + "<"));
    EXPECT_TRUE(test::page_has(res->body, "data-email-count>2<"));
    EXPECT_TRUE(test::page_has(res->body, KEY_WARNING));
    EXPECT_TRUE(test::page_has(res->body, BLOBS_WARNING));
    // The running program keeps its archive.
    EXPECT_NE(config::paths().DATA_DIR, fs::resolve(archive.dir.path()));
}

TEST_F(SetupWizard, StepThreeSaysPlainlyWhenTheEnvironmentKeepsTheArchiveInUse) {
    ArchiveFolder archive;
    archive.full_schema();
    // The same form is sent twice: first with the environment variable removed, then with it set
    // as the tests normally run.
    const httplib::Params form = {{"archive_path", archive.dir.path().string()}};
    {
        // Unsets the variable only inside this block; the comment further down shows it is set
        // again afterwards.
        test::ScopedEnv unset("BRIEFHORT_DATA_DIR", nullptr);
        auto res = post_form("/setup/archiv", form);
        EXPECT_TRUE(test::page_has(res->body, "ab dem nächsten Start"));
        EXPECT_FALSE(test::page_has(res->body, "data-environment-override"));
    }
    // The tests run with BRIEFHORT_DATA_DIR set, as an installation may.
    auto res = post_form("/setup/archiv", form);
    // The pointer file is written even when the environment variable overrides it. Only the page's
    // wording changes.
    EXPECT_EQ(*pointer(), fs::resolve(archive.dir.path()).string());
    EXPECT_FALSE(test::page_has(res->body, "ab dem nächsten Start"));
    EXPECT_TRUE(test::page_has(res->body, "data-environment-override"));
    // The page names the folder that stays in use, in typographic quotes.
    EXPECT_TRUE(test::page_has(res->body, "„" + config::paths().DATA_DIR.string() + "“"));
    EXPECT_TRUE(
        test::page_has(res->body, "Entfernen Sie die Umgebungsvariable BRIEFHORT_DATA_DIR"));
}

TEST_F(SetupWizard, AccountFormOffersTheProviderChoices) {
    auto res = client->Get("/setup/konto");
    ASSERT_EQ(res->status, 200);
    for (const char* label :
         {"IONOS", "GMX", "Gmail / Googlemail", "Apple Mail / iCloud", "Proton Mail (Bridge)",
          "Hotmail / Outlook", "Exchange / Microsoft 365"}) {
        // Checks each label as a complete option text, so a label that merely contains another
        // cannot pass.
        EXPECT_TRUE(test::page_has(res->body, std::string(">") + label + "</option>")) << label;
    }
    // The Gmail choice carries its server as a preset.
    EXPECT_TRUE(test::page_has(res->body, "data-preset-host=\"imap.gmail.com\""));
    EXPECT_FALSE(test::page_has(res->body, "data-form-error"));
}

TEST_F(SetupWizard, MissingOrWrongFieldsShowTheFormAgainWithTheEntries) {
    // All required fields filled and a blank imap_user, which the cases below show is optional.
    const httplib::Params complete = {{"display_name", "Privat"},
                                      {"email", "anna@example.org"},
                                      {"imap_host", "imap.example.org"},
                                      {"imap_port", "993"},
                                      {"imap_user", ""},
                                      {"imap_pass", "geheim"}};
    // httplib::Params is a multimap, so emplace alone would add a second value for the field; the
    // erase removes the old one first.
    auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
        httplib::Params fields = complete;
        for (auto& [name, value] : changes) {
            fields.erase(name);
            fields.emplace(name, value);
        }
        return fields;
    };
    // Empty and whitespace-only fields count as missing and are listed in the fixed order name,
    // address, server, password. A non-numeric port and a decimal port both give the port message.
    // A blank user name never appears in the list.
    const std::vector<std::pair<httplib::Params, std::string>> cases = {
        {{}, "Name des Kontos, E-Mail-Adresse, Server-Adresse, Passwort"},
        {with({{"display_name", "  "}, {"imap_host", " "}}), "Name des Kontos, Server-Adresse"},
        {with({{"imap_port", "abc"}}), "gültiger Port"},
        {with({{"imap_port", "99.5"}}), "gültiger Port"},
        {with({{"email", ""}, {"imap_pass", ""}}), "E-Mail-Adresse, Passwort"},
    };
    for (const auto& [fields, list] : cases) {
        auto res = post_form("/setup/konto", fields);
        ASSERT_EQ(res->status, 200) << list;
        EXPECT_TRUE(test::page_has(res->body, "Bitte folgende Felder ausfüllen: " + list + "."))
            << list;
        // The form comes back with its provider choices, not a bare error.
        EXPECT_TRUE(test::page_has(res->body, "Gmail / Googlemail")) << list;
    }
    auto res =
        post_form("/setup/konto", with({{"imap_port", "abc"}, {"display_name", "Büro \"A\""}}));
    EXPECT_TRUE(test::page_has(res->body, "value=\"anna@example.org\""));
    EXPECT_TRUE(test::page_has(res->body, "value=\"Büro &quot;A&quot;\""));
    EXPECT_TRUE(test::page_has(res->body, "value=\"abc\""));
    EXPECT_FALSE(test::page_has(res->body, "geheim"));  // the password is not sent back
    // Every rejected form leaves the accounts table empty.
    EXPECT_EQ(account_rows(), 0);
}

TEST_F(SetupWizard, SavingStoresTheAccountAndLeadsToTheOverview) {
    // Each field except the password is stripped. A blank port becomes 993. A blank user name
    // becomes the email address. The password is kept exactly as typed, even when it is only
    // spaces.
    auto res = post_form("/setup/konto", {{"display_name", " Privat "},
                                          {"email", " anna@example.org "},
                                          {"imap_host", " imap.example.org "},
                                          {"imap_port", ""},
                                          {"imap_user", "  "},
                                          {"imap_pass", "  "}});
    ASSERT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    auto row = database::get_db().query_one("SELECT * FROM accounts");
    ASSERT_TRUE(row);
    // Accounts made by the wizard belong to tenant 1 and are IMAP sources that have never synced.
    EXPECT_EQ(row->integer("tenant_id"), 1);
    EXPECT_EQ(row->text("display_name"), "Privat");
    EXPECT_EQ(row->text("email"), "anna@example.org");
    EXPECT_EQ(row->text("imap_host"), "imap.example.org");
    EXPECT_EQ(row->integer("imap_port"), 993);
    EXPECT_EQ(row->text("imap_user"), "anna@example.org");
    EXPECT_EQ(row->text("source_type"), "imap");
    EXPECT_TRUE(row->is_null("last_sync"));
    EXPECT_EQ(crypto::decrypt_password(row->text("imap_pass_enc")), "  ");  // taken as entered

    // A port with spaces around it is stripped and parsed (1143). An explicit user name is kept
    // instead of the address.
    post_form("/setup/konto", {{"display_name", "Proton"},
                               {"email", "b@proton.me"},
                               {"imap_host", "127.0.0.1"},
                               {"imap_port", " 1143 "},
                               {"imap_user", "bridge-user"},
                               {"imap_pass", "x"}});
    auto proton =
        database::get_db().query_one("SELECT * FROM accounts WHERE email = 'b@proton.me'");
    EXPECT_EQ(proton->integer("imap_port"), 1143);
    EXPECT_EQ(proton->text("imap_user"), "bridge-user");
}

TEST_F(SetupWizard, EntriesLoseUnicodeWhiteSpaceAroundThemToo) {
    // Pasted from a web page or a PDF: no-break, em and ideographic spaces.
    const std::string NBSP = "\u00a0", EM_SPACE = "\u2003", IDEOGRAPHIC_SPACE = "\u3000";
    // The same stripping covers Unicode white space. A user name made only of a no-break space
    // counts as blank, so it falls back to the email address. The password keeps its leading
    // no-break space.
    auto res = post_form("/setup/konto", {{"display_name", NBSP + "Privat" + EM_SPACE},
                                          {"email", "anna@example.org" + NBSP},
                                          {"imap_host", IDEOGRAPHIC_SPACE + "imap.example.org"},
                                          {"imap_port", NBSP + "993" + NBSP},
                                          {"imap_user", NBSP},
                                          {"imap_pass", NBSP + "pw"}});
    ASSERT_EQ(res->status, 302);
    auto row = database::get_db().query_one("SELECT * FROM accounts");
    EXPECT_EQ(row->text("display_name"), "Privat");
    EXPECT_EQ(row->text("email"), "anna@example.org");
    EXPECT_EQ(row->text("imap_host"), "imap.example.org");
    EXPECT_EQ(row->integer("imap_port"), 993);
    EXPECT_EQ(row->text("imap_user"), "anna@example.org");
    EXPECT_EQ(crypto::decrypt_password(row->text("imap_pass_enc")), NBSP + "pw");

    // The same address typed plainly is the same account.
    auto again = post_form("/setup/konto", {{"display_name", "Noch mal"},
                                            {"email", "anna@example.org"},
                                            {"imap_host", "imap.example.org"},
                                            {"imap_pass", "pw"}});
    EXPECT_TRUE(test::page_has(again->body, "Dieses E-Mail-Konto wurde bereits hinzugefügt."));
}

TEST_F(SetupWizard, ATakenAddressOrAFailedInsertGetsItsOwnMessage) {
    const httplib::Params fields = {{"display_name", "Privat"},
                                    {"email", "anna@example.org"},
                                    {"imap_host", "imap.example.org"},
                                    {"imap_pass", "geheim"}};
    ASSERT_EQ(post_form("/setup/konto", fields)->status, 302);
    // The second identical form is answered with 200 and the duplicate message, and no row is
    // added.
    auto again = post_form("/setup/konto", fields);
    EXPECT_EQ(again->status, 200);
    EXPECT_TRUE(test::page_has(again->body, "Dieses E-Mail-Konto wurde bereits hinzugefügt."));
    EXPECT_EQ(account_rows(), 1);

    // A failure that is not a taken address, such as a broken database, is not a duplicate.
    database::get_db().exec(
        "CREATE TRIGGER kaputt BEFORE INSERT ON accounts BEGIN SELECT * FROM fehlt; END;");
    // The trigger created above reads from a table that does not exist, so every insert into
    // accounts fails. That failure must be reported as a save error, not as a taken address, and
    // the form must keep its entries.
    auto broken = post_form("/setup/konto", {{"display_name", "Büro"},
                                             {"email", "buero@example.org"},
                                             {"imap_host", "imap.example.org"},
                                             {"imap_pass", "x"}});
    EXPECT_EQ(broken->status, 200);
    EXPECT_TRUE(test::page_has(broken->body,
                               "Das Konto konnte gerade nicht gespeichert werden. "
                               "Bitte versuchen Sie es noch einmal."));
    EXPECT_TRUE(test::page_has(broken->body, "value=\"buero@example.org\""));
    EXPECT_EQ(account_rows(), 1);
}
