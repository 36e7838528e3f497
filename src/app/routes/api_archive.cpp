#include "app/routes/api_archive.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/routes/account_form.hpp"
#include "app/routes/setup.hpp"
#include "app/services/archive_copy.hpp"
#include "app/services/jobs.hpp"
#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

const log::Logger logger("api");

constexpr std::string_view FOLDER_NOT_FOUND_MESSAGE =
    "Der ausgewählte Ordner wurde nicht gefunden: {path}";
constexpr std::string_view CHOOSE_DESTINATION_MESSAGE =
    "Bitte wählen Sie zuerst einen neuen Speicherort aus.";
constexpr std::string_view ALREADY_IN_USE_MESSAGE =
    "Dieser Ordner wird bereits als Archiv verwendet.";
constexpr std::string_view MOVED_MESSAGE =
    "Der neue Speicherort ist vorbereitet. Bitte starten Sie Orvalo Briefhort einmal neu, damit "
    "er verwendet wird.";
constexpr std::string_view CHOOSE_COPY_MESSAGE =
    "Bitte wählen Sie zuerst eine gespeicherte Kopie aus.";
constexpr std::string_view RESTORED_MESSAGE =
    "Die gespeicherte Kopie ist vorbereitet. Bitte starten Sie Orvalo Briefhort einmal neu, "
    "damit sie geladen wird.";
constexpr std::string_view MOVED_BUT_ENVIRONMENT_MESSAGE =
    "Die Kopie ist angelegt, wird aber nicht verwendet: Die Umgebungsvariable BRIEFHORT_DATA_DIR "
    "legt den Archivordner fest („{data_dir}“). Solange sie gesetzt ist, öffnet Orvalo Briefhort "
    "auch nach einem Neustart diesen Ordner.";
constexpr std::string_view RESTORED_BUT_ENVIRONMENT_MESSAGE =
    "Die gespeicherte Kopie ist vorgemerkt, wird aber nicht verwendet: Die Umgebungsvariable "
    "BRIEFHORT_DATA_DIR legt den Archivordner fest („{data_dir}“). Solange sie gesetzt ist, "
    "öffnet Orvalo Briefhort auch nach einem Neustart diesen Ordner.";
constexpr std::string_view RELATIVE_PATH_MESSAGE =
    "„{path}“ ist kein vollständiger Pfad. Bitte geben Sie den Ordner vollständig an, zum "
    "Beispiel „~/Sicherungen“.";
constexpr std::string_view CANNOT_RESTART_MESSAGE =
    "Orvalo Briefhort kann sich hier nicht selbst neu starten. Bitte beenden Sie das Programm und "
    "starten Sie es wieder.";
constexpr std::string_view JOB_RUNNING_MESSAGE =
    "Während eine Sicherung oder ein Import läuft, kann Orvalo Briefhort nicht neu starten. "
    "Bitte warten Sie das Ende ab oder halten Sie den Vorgang an.";

constexpr std::string_view BACKUP_FOLDER_PREFIX = "briefhort_backup_";
constexpr std::string_view MOVED_FOLDER_PREFIX = "briefhort_";

json failure(std::string_view message) {
    return {{"ok", false}, {"message", message}};
}

const config::Paths& paths() {
    return config::paths();
}

std::string_view platform_name() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

// A member of the request's JSON object, stripped; a body that is no JSON object reads as {}.
std::string body_member(const http::Request& req, std::string_view key) {
    return json_text::member(req.json(), key);
}

stdfs::path user_path(std::string_view text) {
    return fs::expand_user(text, paths().HOME);
}

// A folder the user typed, with "~" expanded; nullopt for a relative path, which would be read
// against the folder the program happened to be started in.
std::optional<stdfs::path> absolute_user_path(std::string_view text) {
    stdfs::path path = user_path(text);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

json not_a_full_path(std::string_view text) {
    return failure(fill_in(RELATIVE_PATH_MESSAGE, "{path}", text));
}

json folder_not_found(const stdfs::path& path) {
    return failure(fill_in(FOLDER_NOT_FOUND_MESSAGE, "{path}", path.string()));
}

// Whether a move may go to `dest`: an existing folder, or a missing one whose parent folder
// exists (the copy creates it). A chain of missing folders is not made: where a drive is not
// mounted, it would land on the system disk and be hidden once the drive is back.
bool usable_move_destination(const stdfs::path& dest) {
    std::error_code ec;
    if (stdfs::is_directory(dest, ec)) return true;
    const stdfs::path folder = dest.has_filename() ? dest : dest.parent_path();
    return !stdfs::exists(folder, ec) && stdfs::is_directory(folder.parent_path(), ec);
}

// The reply to a move or restore whose folder the pointer now names. BRIEFHORT_DATA_DIR
// overrides the pointer: then the user learns that the folder in use stays, and no restart is
// offered, since it would change nothing.
json pointer_written(const stdfs::path& path, std::string_view message,
                     std::string_view environment_message) {
    const bool environment = config::data_dir_from_environment();
    return {{"ok", true},
            {"path", path.string()},
            {"message", environment
                            ? fill_in(environment_message, "{data_dir}", paths().DATA_DIR.string())
                            : std::string(message)},
            {"restart_needed", !environment}};
}

// The copy folder's name, stamped with the local time at which the request began.
std::string stamped(std::string_view prefix) {
    return std::string(prefix) + archive_copy::_timestamp(std::chrono::system_clock::now());
}

json backup_info() {
    auto pointer = config::read_data_dir_pointer();
    return {{"ok", true},
            {"data_dir", paths().DATA_DIR.string()},
            {"custom_data_dir", pointer ? pointer->string() : ""},
            {"db_size_bytes", fs::file_size(paths().DB_PATH).value_or(0)},
            {"platform", platform_name()}};
}

json backup_copy(const http::Request& req) {
    const std::string folder_name = stamped(BACKUP_FOLDER_PREFIX);
    const std::string dest_text = body_member(req, "dest_dir");
    const auto typed = absolute_user_path(dest_text);
    if (!dest_text.empty() && !typed) return not_a_full_path(dest_text);
    const stdfs::path dest = dest_text.empty() ? paths().HOME / "Desktop" : *typed;
    std::error_code ec;
    if (!stdfs::exists(dest, ec)) return folder_not_found(dest);
    const stdfs::path copy = dest / folder_name;
    try {
        archive_copy::_copy_archive_contents(paths().DATA_DIR, copy);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    return {{"ok", true}, {"path", copy.string()}};
}

json archive_move(const http::Request& req) {
    const std::string folder_name = stamped(MOVED_FOLDER_PREFIX);
    const std::string dest_text = body_member(req, "dest_dir");
    if (dest_text.empty()) return failure(CHOOSE_DESTINATION_MESSAGE);
    const auto dest = absolute_user_path(dest_text);
    if (!dest) return not_a_full_path(dest_text);
    if (!usable_move_destination(*dest)) return folder_not_found(*dest);
    const stdfs::path data_dir = fs::resolve(paths().DATA_DIR);
    if (fs::resolve(*dest) == data_dir) return failure(ALREADY_IN_USE_MESSAGE);
    const stdfs::path moved = *dest / folder_name;
    try {
        archive_copy::_copy_archive_contents(data_dir, moved);
        config::save_data_dir_pointer(moved.string());
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    return pointer_written(moved, MOVED_MESSAGE, MOVED_BUT_ENVIRONMENT_MESSAGE);
}

// A copy made by hand (a file manager, another backup tool) still names the blob files of the
// folder it was made from; its rows are pointed at its own blob store where the files are.
// Reading falls back to that store anyway, so a copy that cannot be written stays usable.
void point_blobs_of_restored_copy(const stdfs::path& folder) {
    try {
        archive_copy::_point_blobs_to_store(folder / "briefhort.db", folder / "blobs");
    } catch (const std::exception& e) {
        logger.warning("Blob-Pfade der Kopie %s nicht angepasst: %s", folder.string(),
                       std::string(e.what()));
    }
}

json archive_restore(const http::Request& req) {
    const std::string archive_text = body_member(req, "archive_dir");
    if (archive_text.empty()) return failure(CHOOSE_COPY_MESSAGE);
    if (!absolute_user_path(archive_text)) return not_a_full_path(archive_text);
    json validation = _archive_validation(archive_text);
    if (!validation["ok"].get<bool>()) return failure(validation["errors"][0].get<std::string>());
    // A failure to write the pointer is not answered here: it ends the request with a 500.
    const stdfs::path written =
        config::save_data_dir_pointer(validation["archive_dir"].get<std::string>());
    point_blobs_of_restored_copy(written);
    return pointer_written(written, RESTORED_MESSAGE, RESTORED_BUT_ENVIRONMENT_MESSAGE);
}

// A running job would die with the process: the user ends it first.
json restart(App& app) {
    if (jobs::snapshot().state == jobs::State::running) return failure(JOB_RUNNING_MESSAGE);
    if (!app.request_restart()) return failure(CANNOT_RESTART_MESSAGE);
    return {{"ok", true}};
}

}  // namespace

json _archive_validation(std::string_view archive_dir_raw) {
    const json checked = _validate_archive_dir(archive_dir_raw);
    const bool ok = checked["ok"].get<bool>();
    return {{"ok", ok},
            {"archive_dir",
             ok ? checked["archive_dir"].get<std::string>() : user_path(archive_dir_raw).string()},
            {"errors", checked["errors"]}};
}

void register_api_archive(App& app) {
    auto& server = app.server();
    server.route("GET", "/api/backup/info", "api.backup_info",
                 [](http::Request&) { return http::Reply::json(backup_info()); });
    server.route("POST", "/api/backup/copy", "api.backup_copy",
                 [](http::Request& req) { return http::Reply::json(backup_copy(req)); });
    server.route("POST", "/api/archive/move", "api.archive_move",
                 [](http::Request& req) { return http::Reply::json(archive_move(req)); });
    server.route("POST", "/api/archive/restore", "api.archive_restore",
                 [](http::Request& req) { return http::Reply::json(archive_restore(req)); });
    server.route("POST", "/api/restart", "api.restart",
                 [&app](http::Request&) { return http::Reply::json(restart(app)); });
}

}  // namespace bh::app::routes
