// The dialog endpoints and the folder opener with stand-in dialog programs on PATH: what each
// program is asked to show, and how its exit status, output and error output become replies.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/config.hpp"
#include "platform/dialogs.hpp"
#include "unit/route_fixture.hpp"

namespace bh::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The reply every endpoint gives when the dialog is closed without a choice; the zenity, kdialog
// and PST checks all compare against it.
const json CANCELLED = {
    {"ok", false}, {"cancelled", true}, {"message", "Keine Auswahl getroffen."}};

// Small programs in a folder at the front of PATH that stand in for the dialog programs. Each
// records its arguments in "<name>.args" (NUL-separated) before doing what the test asks.
class StandIns {
  public:
    explicit StandIns(bool keep_system_path = true)
        : path_("PATH", keep_system_path ? (dir_.path().string() + ":" + getenv("PATH")).c_str()
                                         : dir_.path().c_str()) {}

    // Writes a shell script that first prints each argument followed by a NUL into <name>.args and
    // then runs body. Adding the same name again overwrites the script, so a test can change a
    // program's behaviour between two requests; mode 0700 makes it executable for its owner.
    void add(const std::string& name, const std::string& body) {
        auto file = dir_ / name;
        write_file(file, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + (dir_ / name).string() +
                             ".args'\n" + body + "\n");
        ::chmod(file.c_str(), 0700);
    }

    // The arguments the program was started with (none of ours starts one without); waits a
    // little for a program started in the background.
    std::vector<std::string> args(const std::string& name) const {
        // Waits up to 200 × 10 ms, two seconds, for a non-empty file, because a program started in
        // the background may not have written it yet when the reply arrives; after that it reads
        // whatever is there.
        auto file = dir_ / (name + ".args");
        auto written = [&file] {
            std::error_code error;
            auto size = fs::file_size(file, error);
            return !error && size > 0;
        };
        for (int i = 0; i < 200 && !written(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> args;
        // Splitting on NUL returns arguments containing blanks or newlines whole, such as
        // kdialog's two-line filter.
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
        return args;
    }
    // Checks only that the script wrote its file, without waiting; used where no start is
    // expected.
    bool ran(const std::string& name) const { return fs::exists(dir_ / (name + ".args")); }

  private:
    TempDir dir_;
    ScopedEnv path_;
};

// A graphical session without KDE, unless a test says otherwise.
class DialogRoutes : public RouteTest {
  protected:
    // Posts an empty JSON object and returns the parsed reply.
    json pick(const std::string& endpoint) { return post_json(endpoint, json::object()); }

    // By default a test runs in an X11 session with Wayland unset, on GNOME without KDE, so zenity
    // is the program asked; tests change single variables with their own ScopedEnv.
    ScopedEnv display_{"DISPLAY", ":98"};
    ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
    ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", "GNOME"};
    ScopedEnv kde_{"KDE_FULL_SESSION", nullptr};
};

// Every dialog opens in the home folder.
std::string home_folder() {
    // zenity gets this folder with a trailing slash, kdialog gets it without.
    return std::string(getenv("HOME"));
}

// An endpoint and the title its dialog must show.
struct FolderEndpoint {
    const char* path;
    const char* prompt;
};
const FolderEndpoint FOLDER_ENDPOINTS[] = {
    {"/api/backup/pick-folder", "Zielordner für Sicherungskopie auswählen"},
    {"/api/setup/pick-archive-folder", "Bestehendes Briefhort-Verzeichnis auswählen"},
    {"/api/archive/pick-folder", "Archivordner auswählen"},
    {"/api/mbox/pick-folder", "Ordner mit E-Mail-Dateien auswählen"},
};

// Each folder endpoint calls zenity with --file-selection, its title, --directory and the home
// folder; the reply path is the output with only the final newline removed.
TEST_F(DialogRoutes, FolderDialogsAskZenityWithTheirPromptAndReplyWithTheChosenPath) {
    StandIns programs;
    // A name with blanks at its end and an umlaut comes back as it is; only the line end goes.
    programs.add("zenity", "printf '/home/anna/Ablage Ü \\n'");
    for (const auto& endpoint : FOLDER_ENDPOINTS) {
        EXPECT_EQ(pick(endpoint.path), (json{{"ok", true}, {"path", "/home/anna/Ablage Ü "}}));
        EXPECT_EQ(
            programs.args("zenity"),
            (std::vector<std::string>{"--file-selection", std::string("--title=") + endpoint.prompt,
                                      "--directory", "--filename=" + home_folder() + "/"}))
            << endpoint.path;
    }
}

// Two ways of making no choice: exit 1 while writing a Gtk warning to the error output, which is
// not read as a failure, and exit 0 with empty output.
TEST_F(DialogRoutes, CancellingAnyDialogGivesTheCancelledReply) {
    struct Case {
        const char* what;
        const char* zenity;
    };
    const Case cases[] = {
        {"cancel button or Escape",
         "echo 'Gtk-Message: GtkDialog mapped without a transient "
         "parent.' >&2; exit 1"},
        {"an empty choice", "exit 0"},
    };
    for (const auto& c : cases) {
        StandIns programs;
        programs.add("zenity", c.zenity);
        for (const auto& endpoint : FOLDER_ENDPOINTS)
            EXPECT_EQ(pick(endpoint.path), CANCELLED) << c.what;
        EXPECT_EQ(pick("/api/pst/pick-file"), CANCELLED) << c.what;
    }
}

// Exit 255 is a failure rather than a cancel: the error output, without its leading blanks and
// line end, becomes the message, and with no error output a general text is sent.
TEST_F(DialogRoutes, ADialogProgramThatFailsGivesItsErrorOutputOrAGeneralText) {
    StandIns programs;
    programs.add("zenity", "printf '  Das Fenster passt nicht.\\n' >&2; exit 255");
    EXPECT_EQ(pick("/api/archive/pick-folder"),
              (json{{"ok", false}, {"message", "Das Fenster passt nicht."}}));

    programs.add("zenity", "exit 255");
    EXPECT_EQ(pick("/api/pst/pick-file"),
              (json{{"ok", false},
                    {"message",
                     "Das Auswahlfenster konnte nicht geöffnet werden. Bitte geben Sie "
                     "den Pfad von Hand ein."}}));
}

// Without DISPLAY or WAYLAND_DISPLAY the reply is a failure with no cancelled key, and zenity is
// never started.
TEST_F(DialogRoutes, WithoutAGraphicalSessionNoDialogProgramIsStarted) {
    StandIns programs;
    programs.add("zenity", "echo /nie");
    ScopedEnv no_display("DISPLAY", nullptr);
    json reply = pick("/api/backup/pick-folder");
    EXPECT_EQ(reply, (json{{"ok", false},
                           {"message",
                            "Das Auswahlfenster kann nicht angezeigt werden, weil auf "
                            "diesem Computer keine grafische Oberfläche läuft. Bitte "
                            "geben Sie den Pfad von Hand ein."}}));
    EXPECT_FALSE(reply.contains("cancelled"));
    // The script writes its .args file before anything else, so the missing file proves it never
    // ran.
    EXPECT_FALSE(programs.ran("zenity"));

    // Wayland alone is a graphical session too.
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(pick("/api/backup/pick-folder"), (json{{"ok", true}, {"path", "/nie"}}));
}

TEST_F(DialogRoutes, WithoutZenityKdialogServesAKdeSessionAndOthersAreTold) {
    StandIns programs(/*keep_system_path=*/false);
    EXPECT_EQ(pick("/api/setup/pick-archive-folder"),
              (json{{"ok", false},
                    {"message",
                     "Das Auswahlfenster kann nicht angezeigt werden, weil das Programm "
                     "„zenity“ fehlt. Bitte geben Sie den Pfad von Hand ein."}}));

    ScopedEnv kde("XDG_CURRENT_DESKTOP", "KDE");
    programs.add("kdialog", "echo /home/anna/KDE-Ablage");
    EXPECT_EQ(pick("/api/setup/pick-archive-folder"),
              (json{{"ok", true}, {"path", "/home/anna/KDE-Ablage"}}));
    EXPECT_EQ(programs.args("kdialog"),
              (std::vector<std::string>{"--title", "Bestehendes Briefhort-Verzeichnis auswählen",
                                        "--getexistingdirectory", home_folder()}));

    // kdialog's exit 1 is read as a cancel too, as with zenity.
    programs.add("kdialog", "exit 1");
    EXPECT_EQ(pick("/api/pst/pick-file"), CANCELLED);
    // kdialog's filter list is one argument: the patterns, a bar and the label per entry, with the
    // entries separated by a newline.
    EXPECT_EQ(
        programs.args("kdialog"),
        (std::vector<std::string>{"--title", "Outlook-PST-Datei auswählen", "--getopenfilename",
                                  home_folder(), "*.pst *.PST|Outlook PST\n*|Alle Dateien"}));
}

// A choice is accepted only with a .pst ending, in lower or upper case; .ost and .pst.bak get an
// explanatory failure. zenity offers the PST filter first and all files second.
TEST_F(DialogRoutes, ThePstDialogOffersPstFilesAndAcceptsOnlyThem) {
    StandIns programs;
    struct Case {
        const char* chosen;
        json reply;
    };
    const json not_a_pst = {{"ok", false},
                            {"message", "Bitte wählen Sie eine Outlook-PST-Datei aus."}};
    const Case cases[] = {
        {"/home/anna/Outlook/Archiv 2019.pst",
         {{"ok", true}, {"path", "/home/anna/Outlook/Archiv 2019.pst"}}},
        {"/home/anna/ALT.PST", {{"ok", true}, {"path", "/home/anna/ALT.PST"}}},
        {"/home/anna/Outlook/Offline.ost", not_a_pst},
        {"/home/anna/Archiv.pst.bak", not_a_pst},
    };
    for (const auto& c : cases) {
        // The path is single-quoted in the script so its blanks reach printf as one argument.
        programs.add("zenity", std::string("printf '%s\\n' '") + c.chosen + "'");
        EXPECT_EQ(pick("/api/pst/pick-file"), c.reply) << c.chosen;
    }
    // Checked once after the loop: every case sends the same arguments, so the last call's file
    // stands for all.
    EXPECT_EQ(programs.args("zenity"),
              (std::vector<std::string>{"--file-selection", "--title=Outlook-PST-Datei auswählen",
                                        "--filename=" + home_folder() + "/",
                                        "--file-filter=Outlook PST | *.pst *.PST",
                                        "--file-filter=Alle Dateien | *"}));
}

// Thunderbird's mbox files have no extension: every file is offered first, and any is taken.
TEST_F(DialogRoutes, TheMailFileDialogOffersEveryFileFirstAndTakesAny) {
    // The all-files filter comes first, then mbox and eml, and the extensionless Thunderbird path
    // is returned as it is.
    StandIns programs;
    programs.add("zenity", "printf '%s\\n' '/home/anna/.thunderbird/p/Mail/Local Folders/Inbox'");
    EXPECT_EQ(pick("/api/mbox/pick-file"),
              (json{{"ok", true}, {"path", "/home/anna/.thunderbird/p/Mail/Local Folders/Inbox"}}));
    EXPECT_EQ(programs.args("zenity"),
              (std::vector<std::string>{
                  "--file-selection", "--title=mbox- oder .eml-Datei auswählen",
                  "--filename=" + home_folder() + "/", "--file-filter=Alle Dateien | *",
                  "--file-filter=mbox | *.mbox *.MBOX", "--file-filter=E-Mail | *.eml *.EML"}));
}

// xdg-open's exit status 4 is ignored and the reply is ok; its only argument is the data
// directory.
TEST_F(DialogRoutes, OpeningTheDataDirectoryStartsTheFileManagerWithoutWaiting) {
    StandIns programs;
    // The file manager's own failure is its business: the reply is sent once it has started.
    programs.add("xdg-open", "exit 4");
    EXPECT_EQ(pick("/api/backup/open-folder"), (json{{"ok", true}}));
    // args waits here because the file manager is started without waiting for it.
    EXPECT_EQ(programs.args("xdg-open"),
              (std::vector<std::string>{config::paths().DATA_DIR.string()}));

    StandIns nothing_installed(/*keep_system_path=*/false);
    EXPECT_EQ(pick("/api/backup/open-folder"),
              (json{{"ok", false},
                    {"message",
                     "Der Archivordner konnte nicht geöffnet werden, weil das Programm "
                     "„xdg-open“ nicht gestartet werden konnte."}}));
}

// The dialog programs of macOS and Windows, run here as stand-ins: their commands and how
// their outcomes are read.
class OtherPlatforms : public ::testing::Test {
  protected:
    // Calls dialogs::show_with directly with a chosen tool instead of going through the routes, so
    // these run whatever the desktop session variables are.
    StandIns programs;
    // The folder dialog has no filters; the PST dialog has two, the empty extension standing for
    // all files. Both start in a Windows-style folder.
    dialogs::Dialog folder{
        dialogs::Dialog::Kind::folder, "Archivordner auswählen", {}, "C:\\Users\\Anna"};
    dialogs::Dialog pst_file{dialogs::Dialog::Kind::file,
                             "Outlook-PST-Datei auswählen",
                             {{"Outlook PST", "pst"}, {"Alle Dateien", ""}},
                             "C:\\Users\\Anna"};
};

using Status = dialogs::Outcome::Status;

// Prints the outcome's text when the status differs, to show what the program reported.
void expect_outcome(const dialogs::Outcome& outcome, Status status, const std::string& text) {
    EXPECT_EQ(outcome.status, status) << outcome.text;
    EXPECT_EQ(outcome.text, text);
}

// osascript's output loses its leading blanks and line end but keeps the trailing slash; the file
// dialog uses choose file with the same prompt and no filter.
TEST_F(OtherPlatforms, OsascriptChoosesWithAnAppleScriptPrompt) {
    programs.add("osascript", "printf '  /Users/anna/Ablage/\\n'");
    expect_outcome(dialogs::show_with(dialogs::Tool::osascript, folder), Status::chosen,
                   "/Users/anna/Ablage/");
    EXPECT_EQ(programs.args("osascript"),
              (std::vector<std::string>{
                  "-e", "POSIX path of (choose folder with prompt \"Archivordner auswählen\")"}));

    expect_outcome(dialogs::show_with(dialogs::Tool::osascript, pst_file), Status::chosen,
                   "/Users/anna/Ablage/");
    // Element 1 is the script that follows -e.
    EXPECT_EQ(programs.args("osascript")[1],
              "POSIX path of (choose file with prompt \"Outlook-PST-Datei auswählen\")");
}

// Error -128 with exit 1 and an empty exit 0 are cancels; another error with exit 1 is a failure
// carrying that text; a program absent from PATH gives not_started with its name as text.
TEST_F(OtherPlatforms, OsascriptCancelledFailedOrMissing) {
    programs.add("osascript", "echo '25:80: execution error: User canceled. (-128)' >&2; exit 1");
    expect_outcome(dialogs::show_with(dialogs::Tool::osascript, folder), Status::cancelled, "");

    programs.add("osascript", "exit 0");
    expect_outcome(dialogs::show_with(dialogs::Tool::osascript, folder), Status::cancelled, "");

    programs.add(
        "osascript",
        "echo 'execution error: Not authorized to send Apple events. (-1743)' >&2; exit 1");
    expect_outcome(dialogs::show_with(dialogs::Tool::osascript, folder), Status::failed,
                   "execution error: Not authorized to send Apple events. (-1743)");

    StandIns nothing_installed(/*keep_system_path=*/false);
    expect_outcome(dialogs::show_with(dialogs::Tool::osascript, folder), Status::not_started,
                   "osascript");
}

// powershell.exe's CR LF line end is removed from the choice, and the script is the fifth of its
// five arguments, after -Command.
TEST_F(OtherPlatforms, PowerShellPrintsOnlyAChoice) {
    // The doubled escapes become single backslashes in the script, so printf prints
    // C:\Users\Anna\Ablage followed by CR LF.
    programs.add("powershell.exe", "printf 'C:\\\\Users\\\\Anna\\\\Ablage\\r\\n'");
    expect_outcome(dialogs::show_with(dialogs::Tool::powershell, folder), Status::chosen,
                   "C:\\Users\\Anna\\Ablage");
    auto args = programs.args("powershell.exe");
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[3], "-Command");
    EXPECT_NE(args[4].find("FolderBrowserDialog -Property @{ Description = 'Archivordner "
                           "auswählen'; SelectedPath = 'C:\\Users\\Anna' }"),
              std::string::npos)
        << args[4];

    // Exit 0 with no output is a cancel; the file dialog's filter lists label and pattern pairs,
    // the empty extension becoming *.*, and the start folder becomes InitialDirectory.
    programs.add("powershell.exe", "exit 0");
    expect_outcome(dialogs::show_with(dialogs::Tool::powershell, pst_file), Status::cancelled, "");
    EXPECT_NE(programs.args("powershell.exe")[4].find(
                  "OpenFileDialog -Property @{ Title = 'Outlook-PST-Datei auswählen'; Filter = "
                  "'Outlook PST|*.pst|Alle Dateien|*.*'; CheckFileExists = $true; "
                  "InitialDirectory = 'C:\\Users\\Anna' }"),
              std::string::npos);
}

}  // namespace
}  // namespace bh::test
