/*
 * Starts a PST import from a path the user picked. The path is read from the body, expanded for
 * "~", and must look like an Outlook data file and exist. Only then is the busy check made with a
 * jobs::Start, which runs pst_import::import_pst_file in the background with progress and cancel.
 * Replies are JSON with ok and a German message.
 */
#include "app/routes/api_pst.hpp"

#include <filesystem>

#include "app/app.hpp"
#include "app/routes/api_jobs.hpp"
#include "app/services/jobs.hpp"
#include "app/services/pst_import.hpp"
#include "app/services/source_type.hpp"
#include "platform/fs.hpp"
#include "platform/strings.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view NO_FILE_MESSAGE = "Bitte wählen Sie zuerst eine PST-Datei aus.";
constexpr std::string_view NOT_A_PST_MESSAGE = "Bitte wählen Sie eine Outlook-PST-Datei aus.";
constexpr std::string_view NOT_FOUND_MESSAGE =
    "Die ausgewählte PST-Datei wurde nicht gefunden. Bitte wählen Sie sie noch einmal aus.";
constexpr std::string_view BUSY_MESSAGE =
    "Es läuft bereits eine Sicherung oder ein Import. Bitte warten Sie kurz.";
constexpr std::string_view STARTED_MESSAGE = "Der PST-Import wurde gestartet.";
constexpr const char* FAILED_LOG = "PST-Import fehlgeschlagen: %s";

json failure(std::string_view message) {
    return {{"ok", false}, {"message", message}};
}

json pst_import_start(const http::Request& req) {
    std::string pst_path = requested_path(req, "pst_path");
    // No "pst_path" text, or only white space, means nothing was chosen.
    if (pst_path.empty()) return failure(NO_FILE_MESSAGE);
    auto path = fs::expand_user(pst_path, fs::home_dir());
    // The file type is checked before existence, so a missing file that is not a PST gets the
    // "choose a PST" message.
    if (!pst_import::_is_outlook_data_file(path)) return failure(NOT_A_PST_MESSAGE);
    std::error_code error;
    // The error_code overload means a path that cannot be examined reads as not found instead of
    // throwing.
    if (!std::filesystem::exists(path, error)) return failure(NOT_FOUND_MESSAGE);

    jobs::Start start;
    // The busy check comes only after the file checks.
    if (start.job_running()) return failure(BUSY_MESSAGE);
    jobs::Work preparing;
    preparing.source_type = std::string(source_type::name_of(source_type::Kind::pst));
    // The job records and imports the path as sent; only the checks above used the expanded form.
    preparing.source_path = pst_path;
    preparing.phase = jobs::Phase::pst_preparing;
    start.run(
        std::move(preparing),
        [pst_path](const jobs::ProgressCallback& progress, const Event& cancel) {
            return pst_import::import_pst_file(pst_path, progress, &cancel);
        },
        FAILED_LOG);
    return {{"ok", true}, {"message", STARTED_MESSAGE}};
}

}  // namespace

// One POST route answering JSON.
void register_api_pst(App& app) {
    app.server().route("POST", "/api/pst/import", "api.pst_import_start",
                       [](http::Request& req) { return http::Reply::json(pst_import_start(req)); });
}

}  // namespace bh::app::routes
