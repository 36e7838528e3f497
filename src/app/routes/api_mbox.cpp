/*
 * Starts an import of mail files from a path the user types. The path is read from the body with
 * requested_path, expanded for "~", and classified. A Maildir becomes a Maildir job; otherwise
 * mbox_import::_source_kind either refuses the path or accepts it as an mbox job. Both kinds check
 * for a running job with a jobs::Start and hand it the import function with its progress callback
 * and cancel event. Replies are JSON with ok and a German message.
 */
#include "app/routes/api_mbox.hpp"

#include "app/app.hpp"
#include "app/routes/api_jobs.hpp"
#include "app/services/jobs.hpp"
#include "app/services/maildir_import.hpp"
#include "app/services/mbox_import.hpp"
#include "app/services/source_type.hpp"
#include "platform/fs.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;
using mbox_import::SourceKind;

// Shown when the body carries no usable "path" text.
constexpr std::string_view NO_PATH_MESSAGE =
    "Bitte geben Sie zuerst eine mbox-Datei, eine .eml-Datei oder einen Ordner an.";
constexpr std::string_view NOT_FOUND_MESSAGE =
    "Unter diesem Pfad wurde nichts gefunden. Bitte prüfen Sie den Pfad.";
constexpr std::string_view NOT_MAIL_MESSAGE =
    "Diese Datei ist weder eine mbox-Datei noch eine .eml-Datei. Bitte wählen Sie eine "
    "mbox-Datei, eine .eml-Datei oder einen Ordner aus.";
constexpr std::string_view BUSY_MESSAGE =
    "Es läuft bereits eine Sicherung oder ein Import. Bitte warten Sie kurz.";
constexpr std::string_view STARTED_MESSAGE = "Der Import wurde gestartet.";
// Log formats that start.run receives for a failed import; each takes the error text.
constexpr const char* FAILED_LOG = "mbox-Import fehlgeschlagen: %s";
constexpr const char* MAILDIR_FAILED_LOG = "Maildir-Import fehlgeschlagen: %s";

json failure(std::string_view message) {
    return {{"ok", false}, {"message", message}};
}

// A Maildir given in the same field: its own source.
json maildir_import_start(const std::string& path) {
    jobs::Start start;
    if (start.job_running()) return failure(BUSY_MESSAGE);
    jobs::Work preparing;
    preparing.source_type = std::string(source_type::name_of(source_type::Kind::maildir));
    preparing.source_path = path;
    // The Maildir job starts in the same preparing phase as an mbox import.
    preparing.phase = jobs::Phase::mbox_preparing;
    start.run(
        std::move(preparing),
        [path](const jobs::ProgressCallback& progress, const Event& cancel) {
            return maildir_import::import_maildir(path, progress, &cancel);
        },
        MAILDIR_FAILED_LOG);
    return {{"ok", true}, {"message", STARTED_MESSAGE}};
}

json mbox_import_start(const http::Request& req) {
    std::string path = requested_path(req, "path");
    if (path.empty()) return failure(NO_PATH_MESSAGE);
    const auto expanded = fs::expand_user(path, fs::home_dir());
    // A Maildir is recognised before the kinds below and never reaches them.
    if (maildir_import::_is_maildir(expanded)) return maildir_import_start(path);
    // Nonexistent paths and non-mail files are refused; folders, mbox files and .eml files all go
    // on to the mbox job.
    switch (mbox_import::_source_kind(expanded)) {
        case SourceKind::missing:
            return failure(NOT_FOUND_MESSAGE);
        case SourceKind::other:
            return failure(NOT_MAIL_MESSAGE);
        case SourceKind::folder:
        case SourceKind::mbox_file:
        case SourceKind::eml_file:
            break;
    }

    // The busy check comes after the path checks, so a wrong path is reported even while another
    // job runs.
    jobs::Start start;
    if (start.job_running()) return failure(BUSY_MESSAGE);
    jobs::Work preparing;
    preparing.source_type = std::string(source_type::name_of(source_type::Kind::mbox));
    // The job records the path as sent, not the expanded one.
    preparing.source_path = path;
    preparing.phase = jobs::Phase::mbox_preparing;
    start.run(
        std::move(preparing),
        [path](const jobs::ProgressCallback& progress, const Event& cancel) {
            return mbox_import::import_mbox_path(path, progress, &cancel);
        },
        FAILED_LOG);
    return {{"ok", true}, {"message", STARTED_MESSAGE}};
}

}  // namespace

// One POST route; the handler answers JSON in every case.
void register_api_mbox(App& app) {
    app.server().route("POST", "/api/import/mbox", "api.mbox_import_start", [](http::Request& req) {
        return http::Reply::json(mbox_import_start(req));
    });
}

}  // namespace bh::app::routes
