#include "app/routes/api_mbox.hpp"

#include <mutex>

#include "app/app.hpp"
#include "app/routes/api_jobs.hpp"
#include "app/services/mbox_import.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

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

// The trimmed `path` of the request; empty when it is missing, null or not text.
std::string requested_path(const http::Request& req) {
    nlohmann::json body = req.json();
    if (!body.is_object()) return {};
    auto found = body.find("path");
    if (found == body.end() || !found->is_string()) return {};
    return std::string(text::strip(found->get<std::string>()));
}

void run_import(const std::string& path) {
    auto& job = job_state();
    auto stats = mbox_import::import_mbox_path(path, job_progress_callback(), &job._cancel_event);
    _finish_job(ingest::to_json(stats));
}

json mbox_import_start(const http::Request& req) {
    std::string path = requested_path(req);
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

    auto& job = job_state();
    {
        std::lock_guard lock(job._import_lock);
        if (job.import_job["state"] == "running") return failure(BUSY_MESSAGE);
        job._cancel_event.clear();
        job.import_job["state"] = "running";
        job.import_job["stats"] = ingest::to_json(ingest::ImportStats{});
        job.import_job["error"] = "";
        job.import_job["current"] =
            json{{"source_type", "mbox"}, {"source_path", path}, {"phase", "mbox_preparing"}};
    }
    _start_job_thread([path] { run_import(path); }, FAILED_LOG);
    return {{"ok", true}, {"message", STARTED_MESSAGE}};
}

}  // namespace

void register_api_mbox(App& app) {
    app.server().route("POST", "/api/import/mbox", "api.mbox_import_start",
                       [](http::Request& req) { return http::Reply::json(mbox_import_start(req)); });
}

}  // namespace bh::app::routes
