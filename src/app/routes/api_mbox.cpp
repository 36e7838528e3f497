#include "app/routes/api_mbox.hpp"

#include "app/app.hpp"
#include "app/routes/api_jobs.hpp"
#include "app/services/jobs.hpp"
#include "app/services/mbox_import.hpp"
#include "platform/fs.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;
using mbox_import::SourceKind;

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
constexpr const char* FAILED_LOG = "mbox-Import fehlgeschlagen: %s";

json failure(std::string_view message) {
    return {{"ok", false}, {"message", message}};
}

json mbox_import_start(const http::Request& req) {
    std::string path = requested_path(req, "path");
    if (path.empty()) return failure(NO_PATH_MESSAGE);
    switch (mbox_import::_source_kind(fs::expand_user(path, fs::home_dir()))) {
        case SourceKind::missing:
            return failure(NOT_FOUND_MESSAGE);
        case SourceKind::other:
            return failure(NOT_MAIL_MESSAGE);
        case SourceKind::folder:
        case SourceKind::mbox_file:
        case SourceKind::eml_file:
            break;
    }

    jobs::Start start;
    if (start.job_running()) return failure(BUSY_MESSAGE);
    jobs::Work preparing;
    preparing.source_type = "mbox";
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

void register_api_mbox(App& app) {
    app.server().route("POST", "/api/import/mbox", "api.mbox_import_start", [](http::Request& req) {
        return http::Reply::json(mbox_import_start(req));
    });
}

}  // namespace bh::app::routes
