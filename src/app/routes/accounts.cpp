#include "app/routes/accounts.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/crypto.hpp"
#include "app/database.hpp"
#include "app/oauth_tokens.hpp"
#include "app/routes/account_form.hpp"
#include "app/services/backup_job.hpp"
#include "app/services/imap_sync_state.hpp"
#include "app/services/mailbox_session.hpp"
#include "app/services/sign_in.hpp"
#include "platform/text.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view PST_NOT_EDITABLE =
    "Lokale PST-Quellen können derzeit nicht bearbeitet werden.";
constexpr std::string_view MAIL_FILES_NOT_EDITABLE =
    "Importierte E-Mail-Dateien können nicht bearbeitet werden.";
constexpr std::string_view ACCOUNT_UPDATED = "Konto erfolgreich aktualisiert.";
constexpr std::string_view CONFIRM_DELETE =
    "Bitte bestätigen Sie, ob die zugehörigen archivierten E-Mails ebenfalls entfernt werden "
    "sollen.";
constexpr std::string_view ACCOUNT_REMOVED = "Konto „{display_name}“ wurde entfernt.";
constexpr std::string_view PST_REMOVED =
    "PST-Datei „{display_name}“ wurde aus dem Archiv entfernt.";
constexpr std::string_view MAIL_FILES_REMOVED =
    "E-Mail-Dateien „{display_name}“ wurden aus dem Archiv entfernt.";
constexpr std::string_view FIELDS_TO_CHECK = "Bitte folgende Felder prüfen: {list}.";
constexpr std::string_view ADDRESS_TAKEN = "Dieses E-Mail-Konto ist bereits vorhanden.";

constexpr std::string_view ACCOUNT_COLUMNS =
    "id, display_name, email, imap_host, imap_port, imap_security, imap_cert_sha256, imap_user, "
    "last_sync, source_type, backup_schedule, auth_method, oauth_provider, "
    "imap_pass_enc != '' AS has_password";

// What a source is called in the messages about it: a mailbox, a PST file, or imported mail
// files (mbox, .eml, folders).
std::string_view not_editable_message(std::string_view source_type) {
    return source_type == "pst" ? PST_NOT_EDITABLE : MAIL_FILES_NOT_EDITABLE;
}

std::string_view removed_message(std::string_view source_type) {
    if (source_type == "imap") return ACCOUNT_REMOVED;
    return source_type == "pst" ? PST_REMOVED : MAIL_FILES_REMOVED;
}

// The account id of the path; nothing when it is too large to be one.
std::optional<std::int64_t> path_account_id(const http::Request& req) {
    return text::parse_whole_number(req.param("account_id"));
}

std::optional<sql::Row> load_account(sql::Connection& db, std::int64_t id) {
    return db.query_one(
        "SELECT " + std::string(ACCOUNT_COLUMNS) + " FROM accounts WHERE id = ? AND tenant_id = 1",
        id);
}

http::Reply accounts_index(const App& app, http::Request& req) {
    json accounts = json::array();
    {
        sql::Connection db = database::get_db();
        for (const auto& row :
             db.query("SELECT " + std::string(ACCOUNT_COLUMNS) + ", " +
                      std::string(database::ACCOUNT_EMAIL_COUNT) +
                      " AS email_count"
                      " FROM accounts WHERE tenant_id = 1"
                      " ORDER BY display_name COLLATE NOCASE, email COLLATE NOCASE")) {
            accounts.push_back(row.to_json());
        }
    }
    return app.page(req, "main/accounts.html", {{"accounts", accounts}});
}

// Whether the form's server, port or user differ from the stored ones: then it may be another
// mailbox altogether.
bool names_another_mailbox(const sql::Row& stored, const AccountForm& form) {
    return stored.text("imap_host") != form.imap_host ||
           stored.integer("imap_port") != form.imap_port ||
           stored.text("imap_user") != form.imap_user;
}

// Writes the edited fields; the stored password token stays unless a new password was entered.
// For another mailbox, what backups remembered of the old one goes, or the new one's messages
// would be taken for archived wherever a folder name and UIDVALIDITY agree. A sign-in belongs to
// one mailbox and one provider: it goes when either changes, and when the account turns to its
// password. Whether the account must now sign in through its provider.
bool update_account(sql::Connection& db, const sql::Row& stored, const AccountForm& form) {
    const std::int64_t id = stored.integer("id");
    const bool signs_in = form.auth_method == mailbox_session::AUTH_OAUTH2;
    sql::Transaction tx(db);
    db.execute(
        "UPDATE accounts SET display_name = ?, email = ?, imap_host = ?, imap_port = ?, "
        "imap_security = ?, imap_cert_sha256 = ?, imap_user = ?, auth_method = ?, "
        "oauth_provider = ? WHERE id = ?",
        form.display_name, form.email, form.imap_host, form.imap_port, form.imap_security,
        form.imap_cert_sha256, form.imap_user, form.auth_method,
        signs_in ? form.oauth_provider : stored.text("oauth_provider"), id);
    if (!signs_in && !form.imap_pass.empty()) {
        db.execute("UPDATE accounts SET imap_pass_enc = ? WHERE id = ?",
                   crypto::encrypt_password(form.imap_pass), id);
    }
    if (form.backup_schedule) {
        db.execute("UPDATE accounts SET backup_schedule = ? WHERE id = ?", *form.backup_schedule,
                   id);
    }
    const bool another_mailbox = names_another_mailbox(stored, form);
    if (another_mailbox) imap_sync_state::forget_account(db, id);
    if (!signs_in || another_mailbox || form.oauth_provider != stored.text("oauth_provider"))
        oauth_tokens::forget(db, id);
    tx.commit();
    return signs_in && !oauth_tokens::read(db, id);
}

http::Reply edit_account(const App& app, http::Request& req) {
    auto id = path_account_id(req);
    if (!id) return http::Reply::not_found();
    sql::Connection db = database::get_db();
    auto account = load_account(db, *id);
    if (!account) return http::Reply::not_found();
    if (account->text("source_type") != "imap") {
        req.flash("error", not_editable_message(account->text("source_type")));
        return app.redirect_to("accounts.accounts_index");
    }
    auto fields = account->to_json();
    mark_security(fields);
    const std::string stored_schedule = account->text("backup_schedule");
    if (req.method == "GET") {
        return allow_sign_in_redirects(
            app.page(req, "main/account_edit.html",
                     {{"account", fields},
                      {"schedule_choice", schedule_choice(stored_schedule)},
                      {"sign_in_providers", sign_in_providers()}}));
    }

    AccountForm form = read_account_form(req);
    const bool signs_in = form.auth_method == mailbox_session::AUTH_OAUTH2;
    // An account that turns from its provider's sign-in to a password needs one.
    if (!signs_in && form.imap_pass.empty() && account->integer("has_password") == 0)
        form.problems.emplace_back("Passwort");
    auto form_again = [&](std::string error) {
        return allow_sign_in_redirects(app.page(
            req, "main/account_edit.html",
            {{"account", fields},
             {"form_data", form.form_data},
             {"error", std::move(error)},
             {"schedule_choice", schedule_choice(form.backup_schedule.value_or(stored_schedule))},
             {"sign_in_providers", sign_in_providers()}}));
    };
    if (!form.problems.empty()) return form_again(problems_message(FIELDS_TO_CHECK, form.problems));
    if (signs_in) {
        if (auto refusal = sign_in::unavailable(form.oauth_provider); !refusal.empty())
            return form_again(refusal);
    }
    bool needs_sign_in = false;
    try {
        needs_sign_in = update_account(db, *account, form);
    } catch (const sql::Error& e) {
        if (!e.is_constraint()) throw;
        return form_again(std::string(ADDRESS_TAKEN));
    }
    if (needs_sign_in)
        return http::Reply::redirect(mailbox_session::sign_in_url(form.oauth_provider, *id));
    req.flash("success", ACCOUNT_UPDATED);
    return app.redirect_to("accounts.accounts_index");
}

http::Reply delete_account(const App& app, http::Request& req) {
    auto id = path_account_id(req);
    if (!id) return http::Reply::not_found();
    sql::Connection db = database::get_db();
    auto account = db.query_one(
        "SELECT id, display_name, source_type FROM accounts WHERE id = ? AND tenant_id = 1", *id);
    if (!account) return http::Reply::not_found();
    if (req.form_value("delete_emails") != "1") {
        req.flash("error", CONFIRM_DELETE);
        return app.redirect_to("accounts.accounts_index");
    }
    database::delete_account(db, *id);
    req.flash("success", fill_in(removed_message(account->text("source_type")), "{display_name}",
                                 account->text("display_name")));
    return app.redirect_to("accounts.accounts_index");
}

// Where "Gesehen" leads back to: the page of ours it was pressed on (the form's `back`, a path
// of this address), else the overview.
http::Reply back_to_page(const App& app, const http::Request& req) {
    const std::string path = req.form_value("back").value_or("");
    // A path as the pages' addresses are written: visible ASCII only (no spaces, line breaks
    // or control bytes), and neither "//elsewhere" nor a backslash, which would leave our address.
    const bool visible_ascii = std::all_of(path.begin(), path.end(),
                                           [](char c) { return c > ' ' && c < 0x7f && c != '\\'; });
    if (visible_ascii && path.starts_with("/") && !path.starts_with("//")) {
        return http::Reply::redirect(path);
    }
    return app.redirect_to("index");
}

// "Gesehen" on the notice of a failed scheduled backup.
http::Reply dismiss_backup_notice(const App& app, http::Request& req) {
    auto id = path_account_id(req);
    if (!id) return http::Reply::not_found();
    backup_job::dismiss_notice(*id);
    return back_to_page(app, req);
}

}  // namespace

void register_accounts(App& app) {
    auto& server = app.server();
    server.route("GET", "/konten", "accounts.accounts_index",
                 [&app](http::Request& req) { return accounts_index(app, req); });
    for (const char* method : {"GET", "POST"}) {
        server.route(method, "/konten/<int:account_id>/bearbeiten", "accounts.edit_account",
                     [&app](http::Request& req) { return edit_account(app, req); });
    }
    server.route("POST", "/konten/<int:account_id>/loeschen", "accounts.delete_account",
                 [&app](http::Request& req) { return delete_account(app, req); });
    server.route("POST", "/konten/<int:account_id>/sicherung-gesehen",
                 "accounts.dismiss_backup_notice",
                 [&app](http::Request& req) { return dismiss_backup_notice(app, req); });
}

}  // namespace bh::app::routes
