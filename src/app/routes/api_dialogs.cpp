/*
 * Serves POST endpoints that open the operating system's folder or file dialogs and return the
 * chosen path as JSON, plus one that opens the data directory in the file manager. Each endpoint
 * is a plain function wrapped by route_json. The dialog endpoints go through show_dialog, which
 * always starts in the home folder. They then go through dialog_reply, which turns every
 * dialogs::Outcome into the page's reply shape: ok with a path, or ok false with a message.
 * Nothing is kept between requests.
 */
#include "app/routes/api_dialogs.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/routes/account_form.hpp"
#include "platform/dialogs.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/strings.hpp"

namespace bh::app::routes {

namespace {

using json = nlohmann::ordered_json;
using Status = dialogs::Outcome::Status;

constexpr std::string_view BACKUP_TARGET_PROMPT = "Zielordner für Sicherungskopie auswählen";
constexpr std::string_view EXISTING_ARCHIVE_PROMPT = "Bestehendes Briefhort-Verzeichnis auswählen";
constexpr std::string_view ARCHIVE_FOLDER_PROMPT = "Archivordner auswählen";
constexpr std::string_view PST_FILE_TITLE = "Outlook-PST-Datei auswählen";
constexpr std::string_view MAIL_FILE_TITLE = "mbox- oder .eml-Datei auswählen";
constexpr std::string_view MAIL_FOLDER_PROMPT = "Ordner mit E-Mail-Dateien auswählen";

constexpr std::string_view NO_CHOICE_MESSAGE = "Keine Auswahl getroffen.";
constexpr std::string_view NOT_A_PST_MESSAGE = "Bitte wählen Sie eine Outlook-PST-Datei aus.";
constexpr std::string_view NO_DISPLAY_MESSAGE =
    "Das Auswahlfenster kann nicht angezeigt werden, weil auf diesem Computer keine grafische "
    "Oberfläche läuft. Bitte geben Sie den Pfad von Hand ein.";
constexpr std::string_view DIALOG_PROGRAM_MISSING_MESSAGE =
    "Das Auswahlfenster kann nicht angezeigt werden, weil das Programm „{program}“ fehlt. "
    "Bitte geben Sie den Pfad von Hand ein.";
constexpr std::string_view DIALOG_FAILED_MESSAGE =
    "Das Auswahlfenster konnte nicht geöffnet werden. Bitte geben Sie den Pfad von Hand ein.";
constexpr std::string_view OPENER_MISSING_MESSAGE =
    "Der Archivordner konnte nicht geöffnet werden, weil das Programm „{program}“ nicht "
    "gestartet werden konnte.";

// Takes the text by value so that fill_in results and outcome.text are moved into the reply.
json failure(std::string message) {
    return {{"ok", false}, {"message", std::move(message)}};
}

// Only a chosen path gives ok true. A cancel adds cancelled true so the page can tell it from an
// error. For not_started, outcome.text names the program that could not be run.
json dialog_reply(const dialogs::Outcome& outcome) {
    switch (outcome.status) {
        case Status::chosen:
            return {{"ok", true}, {"path", outcome.text}};
        case Status::cancelled:
            return {{"ok", false}, {"cancelled", true}, {"message", NO_CHOICE_MESSAGE}};
        case Status::no_display:
            return failure(std::string(NO_DISPLAY_MESSAGE));
        case Status::not_started:
            return failure(fill_in(DIALOG_PROGRAM_MISSING_MESSAGE, "{program}", outcome.text));
        case Status::failed:
            break;
    }
    // Reached for failed and for any status the switch does not name. The dialog's own error text
    // is shown when it gave one, otherwise the generic message.
    return failure(outcome.text.empty() ? std::string(DIALOG_FAILED_MESSAGE) : outcome.text);
}

// Dialogs open in the home folder: not in the recently used files, where a typed path cannot be
// confirmed, nor in whatever folder the program was started from.
dialogs::Outcome show_dialog(dialogs::Dialog::Kind kind, std::string_view title,
                             std::vector<dialogs::FileType> file_types = {}) {
    return dialogs::show(
        {kind, std::string(title), std::move(file_types), fs::home_dir().string()});
}

json _pick_directory_dialog(std::string_view prompt) {
    return dialog_reply(show_dialog(dialogs::Dialog::Kind::folder, prompt));
}

bool ends_with_pst(const std::string& path) {
    // The match ignores ASCII case, so "Mail.PST" passes. Only the name is checked, not the file's
    // content.
    return str::lower_ascii(path).ends_with(".pst");
}

json pst_pick_file() {
    auto outcome = show_dialog(dialogs::Dialog::Kind::file, PST_FILE_TITLE,
                               {{"Outlook PST", "pst"}, {"Alle Dateien", ""}});
    // A chosen file whose name does not end in .pst is refused here and never reaches the page.
    // Cancel and failure outcomes fall through to dialog_reply unchanged.
    if (outcome.status == Status::chosen && !ends_with_pst(outcome.text))
        return failure(std::string(NOT_A_PST_MESSAGE));
    return dialog_reply(outcome);
}

// Any file may be an mbox file (Thunderbird's have no extension): the import checks its content.
json mbox_pick_file() {
    return dialog_reply(show_dialog(dialogs::Dialog::Kind::file, MAIL_FILE_TITLE,
                                    {{"Alle Dateien", ""}, {"mbox", "mbox"}, {"E-Mail", "eml"}}));
}

// Starts the file manager without waiting: a failure of the file manager itself is its own to
// show.
json backup_open_folder() {
    // The opener's name is kept so that the error message can name the program that failed to
    // start.
    const char* opener = process::desktop_opener();
    try {
        // Only a std::system_error from starting is turned into the missing-program message. Any
        // other exception leaves this handler.
        process::start({opener, config::paths().DATA_DIR.string()});
    } catch (const std::system_error&) {
        return failure(fill_in(OPENER_MISSING_MESSAGE, "{program}", opener));
    }
    return {{"ok", true}};
}

// The handler ignores the request body and replies with answer()'s JSON. Because answer is a plain
// function pointer, only free functions and captureless lambdas fit, as used in
// register_api_dialogs.
void route_json(App& app, std::string_view path, std::string endpoint, json (*answer)()) {
    app.server().route("POST", path, std::move(endpoint),
                       [answer](http::Request&) { return http::Reply::json(answer()); });
}

}  // namespace

// Four of the seven endpoints share _pick_directory_dialog and differ only in the dialog's prompt.
// Every one is a POST, even though none reads the body.
void register_api_dialogs(App& app) {
    route_json(app, "/api/backup/pick-folder", "api.backup_pick_folder",
               [] { return _pick_directory_dialog(BACKUP_TARGET_PROMPT); });
    route_json(app, "/api/setup/pick-archive-folder", "api.setup_pick_archive_folder",
               [] { return _pick_directory_dialog(EXISTING_ARCHIVE_PROMPT); });
    route_json(app, "/api/archive/pick-folder", "api.archive_pick_folder",
               [] { return _pick_directory_dialog(ARCHIVE_FOLDER_PROMPT); });
    route_json(app, "/api/pst/pick-file", "api.pst_pick_file", pst_pick_file);
    route_json(app, "/api/mbox/pick-file", "api.mbox_pick_file", mbox_pick_file);
    route_json(app, "/api/mbox/pick-folder", "api.mbox_pick_folder",
               [] { return _pick_directory_dialog(MAIL_FOLDER_PROMPT); });
    route_json(app, "/api/backup/open-folder", "api.backup_open_folder", backup_open_folder);
}

}  // namespace bh::app::routes
