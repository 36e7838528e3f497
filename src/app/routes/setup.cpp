/*
 * Serves the setup wizard's routes: a start page, a form post that checks a folder named as an
 * existing archive, and a form page and post for adding an IMAP account. `_validate_archive_dir`
 * starts from a report with every key set to a default, records file facts, reads the database
 * through `inspect_archive_database`, and adds warnings only when no error occurred.
 * `use_existing_archive` shows step 1 again with the first error, or saves the folder as the data
 * directory and shows step 3. `save_account` checks the form, encrypts the password unless the
 * account signs in through its provider, inserts the row through `insert_account`, and redirects
 * to the provider's sign-in or to the index. Every route captures `App` by reference, so the App
 * must outlive the server's routes.
 */
#include "app/routes/setup.hpp"

#include <filesystem>
#include <variant>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/crypto.hpp"
#include "app/database.hpp"
#include "app/providers.hpp"
#include "app/routes/account_form.hpp"
#include "app/services/mailbox_session.hpp"
#include "app/services/sign_in.hpp"
#include "platform/fs.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

// The first five texts are errors, and each one ends the check; the three after them are warnings
// that still let `ok` become true.
constexpr std::string_view NO_FOLDER_CHOSEN = "Bitte wählen Sie zuerst einen Archivordner aus.";
constexpr std::string_view FOLDER_NOT_FOUND = "Der ausgewählte Ordner wurde nicht gefunden.";
constexpr std::string_view NO_DATABASE_FILE =
    "Im ausgewählten Ordner liegt keine Datei „briefhort.db“.";
// "{names}" receives the missing table names joined by ", ", for example "accounts, emails" when
// both are absent.
constexpr std::string_view NOT_AN_ARCHIVE =
    "Die Datenbank sieht nicht wie ein Briefhort-Archiv aus. Fehlende Tabellen: {names}.";
constexpr std::string_view DATABASE_UNREADABLE =
    "Die Datei „briefhort.db“ konnte nicht gelesen werden.";
constexpr std::string_view KEY_FILE_MISSING =
    "Die Datei „briefhort.key“ fehlt. Bereits archivierte E-Mails bleiben lesbar, gespeicherte "
    "Kontopasswörter können auf diesem Rechner aber nicht entschlüsselt werden.";
constexpr std::string_view BLOB_DIR_MISSING =
    "Der Ordner „blobs“ fehlt. Anhänge aus neueren Imports könnten dadurch unvollständig sein.";
constexpr std::string_view ARCHIVE_EMPTY =
    "Das ausgewählte Archiv ist noch leer. Nach dem Verbinden müssen Sie zuerst eine Quelle "
    "importieren.";

// "{list}" is filled by `problems_message` from the names collected in `form.problems`, such as
// "Passwort".
constexpr std::string_view FIELDS_MISSING = "Bitte folgende Felder ausfüllen: {list}.";
constexpr std::string_view ACCOUNT_EXISTS = "Dieses E-Mail-Konto wurde bereits hinzugefügt.";
constexpr std::string_view ACCOUNT_NOT_SAVED =
    "Das Konto konnte gerade nicht gespeichert werden. Bitte versuchen Sie es noch einmal.";

// The names that a folder must contain, or may contain, to count as an archive; they are joined to
// the resolved folder.
constexpr std::string_view DB_FILE_NAME = "briefhort.db";
constexpr std::string_view KEY_FILE_NAME = "briefhort.key";
constexpr std::string_view BLOB_DIR_NAME = "blobs";

// Each provider choice is moved into a JSON array, which is the form the step 2 template receives
// in both `step2` and `save_account`.
json provider_choices() {
    json out = json::array();
    for (auto& choice : providers::get_provider_choices()) out.push_back(std::move(choice));
    return out;
}

// Reads the table names and counts of a database file, without the connection settings of the
// archive and without changing its folder; fills the result or names the missing tables.
void inspect_archive_database(const stdfs::path& db_file, json& result) {
    // The connection is opened for inspection only; the queries below merely read.
    sql::Connection db = sql::open_for_inspection(db_file);
    std::vector<std::string> missing;
    // Each table is looked up by name in sqlite_master. A missing table is collected instead of
    // ending the loop, so the message names all of them.
    for (const char* table : {"accounts", "emails"}) {
        if (!db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table)) {
            missing.emplace_back(table);
        }
    }
    if (!missing.empty()) {
        std::string names;
        // The first name gets no separator; each later name is preceded by ", ".
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        result["errors"].push_back(fill_in(NOT_AN_ARCHIVE, "{names}", names));
        // The counts are skipped because COUNT on a missing table would fail. They keep their
        // defaults of 0.
        return;
    }
    // COUNT(*) always yields one row, so the optional row is dereferenced directly.
    result["account_count"] = db.query_one("SELECT COUNT(*) AS n FROM accounts")->integer("n");
    result["email_count"] = db.query_one("SELECT COUNT(*) AS n FROM emails")->integer("n");
}

// Reads the keys that `_validate_archive_dir` filled in. For example, an archive with no key file,
// 0 accounts and 0 emails gets KEY_FILE_MISSING and ARCHIVE_EMPTY, but not BLOB_DIR_MISSING,
// because that warning needs at least one email.
void add_warnings(json& result) {
    if (!result["has_key_file"].get<bool>()) result["warnings"].push_back(KEY_FILE_MISSING);
    if (result["email_count"].get<std::int64_t>() > 0 && !result["has_blob_dir"].get<bool>()) {
        result["warnings"].push_back(BLOB_DIR_MISSING);
    }
    if (result["account_count"].get<std::int64_t>() == 0 &&
        result["email_count"].get<std::int64_t>() == 0) {
        result["warnings"].push_back(ARCHIVE_EMPTY);
    }
}

// The data directory currently in use, shown on steps 1 and 3 so the user can compare it with the
// folder they enter.
std::string current_data_dir() {
    return config::paths().DATA_DIR.string();
}

http::Reply step1(const App& app, http::Request& req) {
    return app.page(req, "setup/step1.html",
                    {{"archive_path", ""}, {"current_data_dir", current_data_dir()}});
}

http::Reply use_existing_archive(const App& app, http::Request& req) {
    // A missing field becomes an empty string and surrounding whitespace is stripped, so a blank
    // entry fails with NO_FOLDER_CHOSEN.
    std::string archive_path(text::strip(req.form_value("archive_path").value_or("")));
    json validation = _validate_archive_dir(archive_path);
    // The page shows `errors[0]`; the report holds at most one error, because every failure
    // returns at once.
    if (!validation["ok"].get<bool>()) {
        return app.page(req, "setup/step1.html",
                        {{"archive_error", validation["errors"][0]},
                         {"archive_path", archive_path},
                         {"archive_validation", validation},
                         {"current_data_dir", current_data_dir()}});
    }
    // The path returned by `save_data_dir_pointer` replaces the checked folder in the report, so
    // step 3 shows what was saved.
    validation["archive_dir"] =
        config::save_data_dir_pointer(validation["archive_dir"].get<std::string>()).string();
    // The pointer counts only without BRIEFHORT_DATA_DIR; the page must not promise otherwise.
    return app.page(req, "setup/step3.html",
                    {{"setup_mode", "existing_archive"},
                     {"archive_validation", validation},
                     {"data_dir_from_environment", config::data_dir_from_environment()},
                     {"current_data_dir", current_data_dir()}});
}

// A fresh form starts with the backup schedule "off", the same default that `insert_account`
// stores.
http::Reply step2(const App& app, http::Request& req) {
    return allow_sign_in_redirects(app.page(req, "setup/step2.html",
                                            {{"provider_choices", provider_choices()},
                                             {"schedule_choice", schedule_choice("off")},
                                             {"sign_in_providers", sign_in_providers()}}));
}

// Inserts the account; its id, or the text of the failure for the page.
std::variant<std::int64_t, std::string_view> insert_account(const AccountForm& form,
                                                            const std::string& password_token) {
    // A constraint error and any other SQLite error, including one at commit, both end in the
    // catch below. The caller then shows the form again and nothing is saved. `tenant_id` is fixed
    // at 1 and `source_type` at 'imap'.
    try {
        sql::Connection db = database::get_db();
        sql::Transaction tx(db);
        db.execute(
            "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, "
            "imap_security, imap_cert_sha256, imap_user, imap_pass_enc, source_type, "
            "backup_schedule, auth_method, oauth_provider) "
            "VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, 'imap', ?, ?, ?)",
            form.email, form.display_name, form.imap_host, form.imap_port, form.imap_security,
            form.imap_cert_sha256, form.imap_user, password_token,
            form.backup_schedule.value_or("off"), form.auth_method, form.oauth_provider);
        // The id is read on the same connection right after the insert, before commit releases the
        // transaction.
        const auto id = db.last_insert_rowid();
        tx.commit();
        return id;
    } catch (const sql::Error& e) {
        // Only a taken address is a duplicate; a full disk or a locked database is not.
        return e.is_constraint() ? ACCOUNT_EXISTS : ACCOUNT_NOT_SAVED;
    }
}

// An account that signs in through its provider is saved without a password, and the browser
// goes on to the provider's sign-in.
http::Reply save_account(const App& app, http::Request& req) {
    // `read_account_form` fills `form.problems` with the names of missing fields; the password is
    // checked here because its rule depends on the sign-in method.
    AccountForm form = read_account_form(req);
    const bool signs_in = form.auth_method == mailbox_session::AUTH_OAUTH2;
    if (!signs_in && form.imap_pass.empty()) form.problems.emplace_back("Passwort");
    // Renders step 2 again with the user's entries and schedule, so nothing typed is lost. The
    // lambda captures `form` by reference, so it sees the problems added above.
    auto form_again = [&](std::string error) {
        return allow_sign_in_redirects(
            app.page(req, "setup/step2.html",
                     {{"error", std::move(error)},
                      {"form_data", form.form_data},
                      {"provider_choices", provider_choices()},
                      {"schedule_choice", schedule_choice(form.backup_schedule.value_or("off"))},
                      {"sign_in_providers", sign_in_providers()}}));
    };
    // Missing fields are reported before the provider is asked. A form with gaps therefore never
    // reaches the sign-in check.
    if (!form.problems.empty()) return form_again(problems_message(FIELDS_MISSING, form.problems));
    if (signs_in) {
        // A non-empty refusal means the provider's sign-in cannot be used now. Its text becomes
        // the page error and no account is stored.
        if (auto refusal = sign_in::unavailable(form.oauth_provider); !refusal.empty())
            return form_again(refusal);
    }

    // Accounts that sign in through a provider get an empty token; only a typed password is
    // encrypted.
    const std::string token = signs_in ? "" : crypto::encrypt_password(form.imap_pass);
    const auto inserted = insert_account(form, token);
    // The failure is a view of one of the constant messages and is copied into the string that the
    // page needs.
    if (const auto* failure = std::get_if<std::string_view>(&inserted))
        return form_again(std::string(*failure));
    // The new row's id goes into the sign-in link, so the provider's answer can be tied to this
    // account.
    if (signs_in)
        return http::Reply::redirect(
            mailbox_session::sign_in_url(form.oauth_provider, std::get<std::int64_t>(inserted)));
    return app.redirect_to("index");
}

}  // namespace

json _validate_archive_dir(std::string_view archive_path) {
    // Every key is present from the start, so both the templates and `add_warnings` can read any
    // of them, even after an early failure.
    json result = {
        {"ok", false},
        {"archive_dir", archive_path},
        {"errors", json::array()},
        {"warnings", json::array()},
        {"account_count", 0},
        {"email_count", 0},
        {"db_size_bytes", 0},
        {"has_key_file", false},
        {"has_blob_dir", false},
    };
    // Appends the message and returns a copy of the report. Each caller returns that copy at once.
    auto fail = [&result](std::string_view message) {
        result["errors"].push_back(message);
        return result;
    };
    if (archive_path.empty()) return fail(NO_FOLDER_CHOSEN);

    std::error_code ec;
    // The entered path is expanded with `config::paths().HOME` as the home folder before it is
    // checked.
    stdfs::path folder = fs::expand_user(archive_path, config::paths().HOME);
    // The error_code overload turns a folder that cannot be examined into "not found" instead of
    // an exception.
    if (!stdfs::is_directory(folder, ec)) return fail(FOLDER_NOT_FOUND);

    // The folder is resolved first, so `archive_dir` and every file check use the real location.
    folder = fs::resolve(folder);
    const stdfs::path db_file = folder / DB_FILE_NAME;
    result["archive_dir"] = folder.string();
    // A database file that is missing or has no readable size reports 0 bytes.
    result["db_size_bytes"] = fs::file_size(db_file).value_or(0);
    // The key file and blob folder facts are recorded before the database check, so a failing
    // report still shows them.
    result["has_key_file"] = stdfs::exists(folder / KEY_FILE_NAME, ec);
    result["has_blob_dir"] = stdfs::is_directory(folder / BLOB_DIR_NAME, ec);

    if (!stdfs::exists(db_file, ec)) return fail(NO_DATABASE_FILE);
    try {
        inspect_archive_database(db_file, result);
    } catch (const sql::Error&) {
        return fail(DATABASE_UNREADABLE);
    }
    // Missing tables end the check here. There are no warnings, and `ok` stays false.
    if (!result["errors"].empty()) return result;

    add_warnings(result);
    result["ok"] = true;
    return result;
}

// The third argument gives each route a name; `app.redirect_to("index")` shows that redirects are
// looked up by such names.
void register_setup(App& app) {
    auto& server = app.server();
    server.route("GET", "/setup/", "setup.step1",
                 [&app](http::Request& req) { return step1(app, req); });
    server.route("POST", "/setup/archiv", "setup.use_existing_archive",
                 [&app](http::Request& req) { return use_existing_archive(app, req); });
    server.route("GET", "/setup/konto", "setup.step2",
                 [&app](http::Request& req) { return step2(app, req); });
    server.route("POST", "/setup/konto", "setup.save_account",
                 [&app](http::Request& req) { return save_account(app, req); });
}

}  // namespace bh::app::routes
