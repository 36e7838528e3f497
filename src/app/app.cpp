#include "app/app.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/config.hpp"
#include "app/database.hpp"
#include "app/routes/accounts.hpp"
#include "app/routes/api.hpp"
#include "app/routes/api_feedback.hpp"
#include "app/routes/archive_page.hpp"
#include "app/routes/oauth.hpp"
#include "app/routes/search.hpp"
#include "app/routes/setup.hpp"
#include "app/services/backup_job.hpp"
#include "app/services/ingest.hpp"
#include "app/services/search_index.hpp"
#include "app/services/source_type.hpp"
#include "app/services/updates.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/resources.hpp"
#include "platform/text.hpp"

namespace bh::app {

std::string _format_bytes(std::optional<std::int64_t> value) {
    static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    std::int64_t whole = value.value_or(0);
    double size = static_cast<double>(whole);
    size_t unit = 0;
    while (size >= 1024 && unit + 1 < std::size(UNITS)) {
        size /= 1024;
        ++unit;
    }
    char out[64];
    if (unit == 0) {
        std::snprintf(out, sizeof out, "%" PRId64 " B", whole);
    } else {
        // printf rounds half to even on the binary value, as the sizes shown are meant to.
        std::snprintf(out, sizeof out, size >= 100 ? "%.0f %s" : "%.1f %s", size, UNITS[unit]);
    }
    // A German page writes a decimal comma: "1,5 KB".
    std::replace(std::begin(out), std::end(out), '.', ',');
    return out;
}

std::string _load_or_create_secret_key() {
    const auto& file = config::paths().SESSION_SECRET_FILE;
    std::filesystem::create_directories(config::paths().DATA_DIR);
    return fs::create_once(file, digest::random_bytes(32), /*owner_only=*/true);
}

App::App(templates::Engine templates, http::ServerOptions options)
    : templates_(std::move(templates)), server_(std::move(options)) {}

bool App::request_restart() {
    if (!restart_allowed_) return false;
    restart_requested_ = true;
    server_.stop();
    return true;
}

namespace {

// The failed scheduled backups the user has not seen yet; none when the archive cannot be read
// right now (the page itself says what is wrong).
nlohmann::ordered_json backup_notices() {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    try {
        sql::Connection db = database::get_db();
        for (const auto& notice : backup_job::pending_notices(db)) {
            out.push_back({{"account_id", notice.account_id},
                           {"display_name", notice.display_name},
                           {"error", notice.error}});
        }
    } catch (const std::exception&) {
    }
    return out;
}

}  // namespace

nlohmann::ordered_json App::inject_globals() const {
    config::Policy policy = config::load_app_policy();
    nlohmann::ordered_json notice = updates::update_notice_for_page(policy);
    return {
        {"app_version", config::APP_VERSION},      {"app_name", config::APP_NAME},
        {"app_policy", std::move(policy)},         {"update_notice", std::move(notice)},
        {"feedback", routes::feedback_for_page()}, {"backup_notices", backup_notices()},
    };
}

namespace {

// The policy's edition as the pages name it: the default one in German words, any other as the
// installation calls it.
constexpr std::string_view DEFAULT_EDITION = "free";
constexpr std::string_view DEFAULT_EDITION_NAME = "kostenlose Ausgabe";

std::string edition_name(const std::string& edition) {
    return edition == DEFAULT_EDITION ? std::string(DEFAULT_EDITION_NAME) : edition;
}

}  // namespace

std::string App::render(http::Request& req, std::string_view name,
                        nlohmann::ordered_json context) const {
    nlohmann::ordered_json data = inject_globals();
    nlohmann::ordered_json flashes = nlohmann::ordered_json::array();
    for (auto& [category, message] : req.session.take_flashes()) {
        flashes.push_back({{"category", category}, {"message", message}});
    }
    data["flashes"] = flashes;
    data["current_path"] = req.target;  // where a form of the page frame leads back to
    for (auto& [key, value] : context.items()) data[key] = value;
    const templates::Filters filters = {
        {"format_bytes",
         [](const std::string& text) {
             char* end = nullptr;
             long long n = std::strtoll(text.c_str(), &end, 10);
             return _format_bytes(end == text.c_str() ? std::nullopt
                                                      : std::optional<std::int64_t>(n));
         }},
        {"edition_name", edition_name},
    };
    return templates_.render(name, data, filters);
}

namespace {

// Each account's totals are kept in step with its messages (email_totals), so the page reads
// one row per account however large the archive is.
constexpr std::string_view OVERVIEW_COLUMNS = R"(
    SELECT a.id, a.display_name, a.email, a.imap_host, a.last_sync, a.source_type,
           a.backup_schedule, COALESCE(t.email_count, 0) AS email_count,
           COALESCE(t.archive_bytes, 0) AS archive_bytes
      FROM accounts a LEFT JOIN email_totals t ON t.account_id = a.id
     WHERE a.tenant_id = 1 AND a.source_type IN (?, ?))";

// "/?importieren=1": the overview also for an empty archive.
constexpr std::string_view IMPORT_FILES_PARAMETER = "importieren";

nlohmann::ordered_json rows_to_json(const std::vector<sql::Row>& rows) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : rows) out.push_back(row.to_json());
    return out;
}

http::Reply index(const App& app, http::Request& req) {
    nlohmann::ordered_json accounts, pst_sources, mbox_sources;
    std::int64_t email_count = 0;
    {
        sql::Connection db = database::get_db();
        // The rows of one or two source types, in the order given.
        auto sources = [&db](std::string_view order, source_type::Kind type,
                             source_type::Kind also) {
            return rows_to_json(
                db.query(std::string(OVERVIEW_COLUMNS) + " ORDER BY " + std::string(order),
                         source_type::name_of(type), source_type::name_of(also)));
        };
        using source_type::Kind;
        constexpr std::string_view BY_NAME = "a.display_name COLLATE NOCASE";
        accounts = sources("a.id", Kind::imap, Kind::imap);
        pst_sources = sources(BY_NAME, Kind::pst, Kind::pst);
        // Mail files and Maildirs are imported through the same field.
        mbox_sources = sources(BY_NAME, Kind::mbox, Kind::maildir);
        const auto now = backup_schedule::Clock::now();
        for (auto& account : accounts) {
            account["backup"] =
                backup_job::overview(backup_job::load_state(db, account["id"].get<std::int64_t>()),
                                     account["backup_schedule"].get<std::string>(), now);
        }
        email_count = db.query_one("SELECT COALESCE(SUM(email_count), 0) AS n FROM email_totals")
                          ->integer("n");
    }
    // An empty archive leads to the wizard, unless the wizard sent the user here to import files:
    // mail files and PST files are imported from this page.
    const bool importing_files = req.arg(IMPORT_FILES_PARAMETER).value_or("") == "1";
    if (accounts.empty() && pst_sources.empty() && mbox_sources.empty() && !importing_files) {
        return app.redirect_to("setup.step1");
    }
    auto db_size = fs::file_size(config::paths().DB_PATH).value_or(0);
    return app.page(req, "main/index.html",
                    {{"accounts", accounts},
                     {"pst_sources", pst_sources},
                     {"mbox_sources", mbox_sources},
                     {"email_count", email_count},
                     {"db_size_bytes", db_size}});
}

}  // namespace

std::unique_ptr<App> create_app() {
    http::ServerOptions options;
    options.static_dir = resources::dir("static").string();
    templates::Engine templates(resources::dir("templates"));
    text::load_html_entities();
    options.session_key = _load_or_create_secret_key();
    options.explain_failure = ingest::storage_failure_message;
    std::filesystem::create_directories(config::paths().DATA_DIR);
    database::init_db();
    search::prepare_search_index();

    auto app = std::make_unique<App>(std::move(templates), std::move(options));
    routes::register_setup(*app);
    routes::register_api(*app);
    routes::register_accounts(*app);
    routes::register_search(*app);
    routes::register_archive_page(*app);
    routes::register_oauth(*app);

    App& self = *app;
    app->server().route("GET", "/", "index",
                        [&self](http::Request& req) { return index(self, req); });
    return app;
}

}  // namespace bh::app
