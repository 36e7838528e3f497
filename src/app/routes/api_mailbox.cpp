/*
 * Serves the mailbox views of the pages: quota, the cleanup folder list and emptying one folder on
 * the server. Each handler picks an account, from the query for the two GETs or from the JSON body
 * for the POST. It then logs in through mailbox_session::account_login and calls the matching
 * imap_import function. A connection::LoginFailure becomes the German message plus the failure's
 * own text and, where one exists, a sign_in_url. Any other exception is logged and replaced by a
 * plain message, so its details never reach the page.
 */
#include "app/routes/api_mailbox.hpp"

#include <algorithm>
#include <exception>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/routes/account_form.hpp"
#include "app/routes/api_jobs.hpp"
#include "app/services/connection.hpp"
#include "app/services/jobs.hpp"
#include "app/services/mailbox_session.hpp"
#include "app/services/mailbox_tools.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;

// One logger for the API warnings below; the formats take the exception text as their single
// argument.
const log::Logger logger("api");

constexpr std::string_view NO_ACCOUNT_MESSAGE = "Es ist noch kein passendes Konto eingerichtet.";
constexpr std::string_view QUOTA_UNREACHABLE_MESSAGE =
    "Die Postfachgröße konnte gerade nicht abgefragt werden.";
constexpr std::string_view QUOTA_FAILED_MESSAGE =
    "Die Postfachgröße konnte gerade nicht gelesen werden.";
constexpr std::string_view FOLDERS_UNREACHABLE_MESSAGE =
    "Die Ordner konnten gerade nicht geladen werden.";
constexpr std::string_view CLEANUP_INFO_FAILED_MESSAGE =
    "Die Aufräum-Hilfe konnte gerade nicht geladen werden.";
constexpr std::string_view NO_FOLDER_MESSAGE = "Es wurde noch kein Ordner ausgewählt.";
constexpr std::string_view EMPTY_FAILED_MESSAGE = "Der Ordner konnte gerade nicht geleert werden.";
constexpr const char* QUOTA_FAILED_LOG = "Quota-Fehler: %s";
constexpr const char* CLEANUP_INFO_FAILED_LOG = "Cleanup-Info-Fehler: %s";
constexpr const char* EMPTY_FAILED_LOG = "Cleanup-Empty-Fehler: %s";

// {"ok": false, "message": …}, the same shape the other route files use.
json failure(std::string_view message) {
    return {{"ok", false}, {"message", message}};
}

// What could not be done, then why the mailbox could not be reached: "Die Ordner konnten gerade
// nicht geladen werden. Die Verbindung wurde abgelehnt. Bitte prüfen Sie …".
json failure(std::string_view message, const connection::LoginFailure& why) {
    // The two sentences are joined by one space.
    auto reply = failure(std::string(message) + " " + why.what());
    // The sign-in link is added only when sign_in_url_of yields one, so the page can offer a new
    // sign-in straight away.
    if (auto url = mailbox_session::sign_in_url_of(why); !url.empty()) reply["sign_in_url"] = url;
    return reply;
}

// The query's account_id when it is digits only (white space around it aside); otherwise none,
// which selects the first account.
std::optional<sql::Row> account_of_query(const http::Request& req) {
    // A missing account_id reads as empty text.
    const auto text = std::string(text::strip(req.arg("account_id").value_or("")));
    // Only digits select an account by id. "12" picks account 12, while "", "-3" or "abc" fall
    // back to the first account rather than being refused.
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return _load_account_for_api(std::nullopt);
    auto id = text::parse_whole_number(text);
    // Digits too large to parse give no account, and so NO_ACCOUNT_MESSAGE.
    if (!id) return std::nullopt;  // beyond any id
    return _load_account_for_api(id);
}

// The reply first names the account and the archive database's size (0 when that size cannot be
// read), then adds the quota fields.
json mailbox_quota(const http::Request& req) {
    auto account = account_of_query(req);
    if (!account) return failure(NO_ACCOUNT_MESSAGE);
    try {
        const auto quota = imap_import::get_mailbox_quota(mailbox_session::account_login(*account));
        json reply = {{"ok", true},
                      {"account_id", account->integer("id")},
                      {"account_label", account->text("display_name")},
                      {"account_email", account->text("email")},
                      {"db_size_bytes", fs::file_size(config::paths().DB_PATH).value_or(0)}};
        const auto fields = imap_import::to_json(quota);
        // Quota fields come after the account fields, so a quota key with the same name replaces
        // the earlier value.
        for (const auto& [key, value] : fields.items()) reply[key] = value;
        return reply;
    } catch (const connection::LoginFailure& why) {
        return failure(QUOTA_UNREACHABLE_MESSAGE, why);
    } catch (const std::exception& e) {
        logger.warning(QUOTA_FAILED_LOG, std::string(e.what()));
        return failure(QUOTA_FAILED_MESSAGE);
    }
}

// Lists the server's cleanup folders, one JSON object per entry in the order get_cleanup_info
// returns them.
json cleanup_info(const http::Request& req) {
    auto account = account_of_query(req);
    if (!account) return failure(NO_ACCOUNT_MESSAGE);
    try {
        const auto entries =
            imap_import::get_cleanup_info(mailbox_session::account_login(*account));
        json folders = json::array();
        for (const auto& entry : entries) folders.push_back(imap_import::to_json(entry));
        return {{"ok", true},
                {"account_id", account->integer("id")},
                {"account_label", account->text("display_name")},
                {"folders", std::move(folders)}};
    } catch (const connection::LoginFailure& why) {
        return failure(FOLDERS_UNREACHABLE_MESSAGE, why);
    } catch (const std::exception& e) {
        logger.warning(CLEANUP_INFO_FAILED_LOG, std::string(e.what()));
        return failure(CLEANUP_INFO_FAILED_MESSAGE);
    }
}

// Emptying is a POST. Unlike the GETs, it reads account_id through requested_account, so an
// unreadable id is refused instead of falling back to the first account.
json cleanup_empty(const http::Request& req) {
    nlohmann::json body = req.json();
    if (!body.is_object()) body = nlohmann::json::object();
    // A folder that is not text counts as none.
    const auto folder_value = body.value("folder", nlohmann::json());
    const std::string folder =
        folder_value.is_string() ? std::string(text::strip(folder_value.get<std::string>())) : "";
    // The folder is checked before any account lookup or connection, so a missing folder never
    // logs in.
    if (folder.empty()) return failure(NO_FOLDER_MESSAGE);

    const auto account_id = body.value("account_id", nlohmann::json());
    auto [account, refusal] = requested_account(account_id);
    if (!account) return failure(refusal);
    try {
        // deleted is whatever empty_folder reports, passed through to the page.
        auto deleted = imap_import::empty_folder(mailbox_session::account_login(*account), folder);
        return {{"ok", true}, {"deleted", deleted}};
    } catch (const connection::LoginFailure& why) {
        // A failed emptying is logged together with its causes, and the page still gets the reason
        // and any sign-in link.
        logger.warning(EMPTY_FAILED_LOG, std::string(why.what()) + jobs::causes_of(why));
        return failure(EMPTY_FAILED_MESSAGE, why);
    } catch (const std::exception& e) {
        logger.warning(EMPTY_FAILED_LOG, std::string(e.what()));
        return failure(EMPTY_FAILED_MESSAGE);
    }
}

}  // namespace

// Each handler returns JSON with "ok" rather than an HTTP error status.
void register_api_mailbox(App& app) {
    auto& server = app.server();
    server.route("GET", "/api/sichern/quota", "api.sichern_quota",
                 [](http::Request& req) { return http::Reply::json(mailbox_quota(req)); });
    server.route("GET", "/api/cleanup/info", "api.cleanup_info",
                 [](http::Request& req) { return http::Reply::json(cleanup_info(req)); });
    server.route("POST", "/api/cleanup/empty", "api.cleanup_empty",
                 [](http::Request& req) { return http::Reply::json(cleanup_empty(req)); });
}

}  // namespace bh::app::routes
