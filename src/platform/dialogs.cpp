/*
 * Shows a folder or file dialog by running a desktop dialog program as a child process. For each
 * Tool, a command builder turns the Dialog into an argument vector, and an outcome reader maps the
 * program's exit code, output and error text to an Outcome. show_with takes this pair from a table
 * indexed by the Tool. show picks the tool by platform; on other systems it first checks for a
 * display, then falls back from zenity to kdialog in a KDE session when zenity could not be
 * started.
 */
#include "platform/dialogs.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/process.hpp"
#include "platform/strings.hpp"

namespace bh::dialogs {

namespace {

using Kind = Dialog::Kind;
using Status = Outcome::Status;
using Command = std::vector<std::string>;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A path as the program printed it: without the line end it adds (blanks belong to the name).
std::string printed_path(std::string_view out) {
    // At most one "\n" and then one "\r" are removed: "a b \r\n" gives "a b ".
    if (out.ends_with('\n')) out.remove_suffix(1);
    if (out.ends_with('\r')) out.remove_suffix(1);
    return std::string(out);
}

Outcome chosen_or_cancelled(std::string path) {
    // A successful exit that printed nothing counts as a cancel.
    if (path.empty()) return {Status::cancelled, {}};
    return {Status::chosen, std::move(path)};
}

Outcome failure(const process::Result& result) {
    return {Status::failed, std::string(str::strip_ascii(result.err))};
}

// GTK and Qt compare file patterns case by case; "*.pst *.PST" finds both spellings.
std::string glob_patterns(const FileType& type) {
    if (type.extension.empty()) return "*";
    // The extension "Pst" gives "*.pst *.PST"; an empty extension gives "*", which matches every
    // file.
    return "*." + str::lower_ascii(type.extension) + " *." + str::upper_ascii(type.extension);
}

// --- zenity (GTK) ---------------------------------------------------------------------------

Command zenity_command(const Dialog& dialog) {
    Command argv = {"zenity", "--file-selection", "--title=" + dialog.title};
    if (dialog.kind == Kind::folder) argv.push_back("--directory");
    // A trailing separator makes zenity open the folder instead of proposing it as the choice.
    if (!dialog.start_folder.empty()) argv.push_back("--filename=" + dialog.start_folder + "/");
    for (const auto& type : dialog.file_types)
        argv.push_back("--file-filter=" + type.name + " | " + glob_patterns(type));
    return argv;
}

Outcome zenity_outcome(const process::Result& result) {
    if (result.exit_code == 0) return chosen_or_cancelled(printed_path(result.out));
    // zenity ends with 1 when cancelled, and also when GTK cannot reach the display.
    if (contains(result.err, "cannot open display")) return {Status::no_display, {}};
    if (result.exit_code == 1) return {Status::cancelled, {}};
    return failure(result);
}

// --- kdialog (KDE) --------------------------------------------------------------------------

Command kdialog_command(const Dialog& dialog) {
    // A start argument is always passed; "." is the child's current folder.
    std::string start = dialog.start_folder.empty() ? "." : dialog.start_folder;
    if (dialog.kind == Kind::folder)
        return {"kdialog", "--title", dialog.title, "--getexistingdirectory", start};
    std::vector<std::string> filters;
    for (const auto& type : dialog.file_types)
        filters.push_back(glob_patterns(type) + "|" + type.name);
    Command argv = {"kdialog", "--title", dialog.title, "--getopenfilename", start};
    argv.push_back(str::join(filters, "\n"));
    return argv;
}

Outcome kdialog_outcome(const process::Result& result) {
    if (result.exit_code == 0) return chosen_or_cancelled(printed_path(result.out));
    // Unlike zenity, exit code 1 is taken as a cancel before the error text is looked at.
    if (result.exit_code == 1) return {Status::cancelled, {}};
    if (contains(result.err, "could not connect to display")) return {Status::no_display, {}};
    return failure(result);
}

// --- osascript (macOS) ----------------------------------------------------------------------

// The macOS file choice has no type filter (the caller checks the chosen name), and the dialog
// opens where the user last chose.
Command osascript_command(const Dialog& dialog) {
    std::string choose = dialog.kind == Kind::folder ? "choose folder" : "choose file";
    return {"osascript", "-e",
            "POSIX path of (" + choose + " with prompt \"" + str::backslash_escaped(dialog.title) +
                "\")"};
}

Outcome osascript_outcome(const process::Result& result) {
    // The whole output is stripped of surrounding blanks here, not just the line end.
    if (result.exit_code == 0)
        return chosen_or_cancelled(std::string(str::strip_ascii(result.out)));
    // A cancel is recognised only by this text in the error output; any other failing exit is
    // reported as failed.
    if (contains(result.err, "User canceled")) return {Status::cancelled, {}};
    return failure(result);
}

// --- PowerShell with Windows Forms (Windows) --------------------------------------------------

std::string powershell_string(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        // PowerShell doubles a single quote inside single quotes: it's becomes 'it''s'.
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

std::string windows_filter(const std::vector<FileType>& types) {
    std::vector<std::string> pieces;
    for (const auto& type : types) {
        pieces.push_back(type.name);
        // Names and patterns alternate: {"PST files", "pst"} gives "PST files|*.pst", and an empty
        // extension gives "*.*".
        pieces.push_back(type.extension.empty() ? "*.*" : "*." + type.extension);
    }
    return str::join(pieces, "|");
}

// The properties of the Windows Forms dialog, as a PowerShell hash table.
std::string powershell_properties(const Dialog& dialog) {
    std::vector<std::string> properties;
    bool folder = dialog.kind == Kind::folder;
    properties.push_back((folder ? "Description = " : "Title = ") +
                         powershell_string(dialog.title));
    if (!folder) {
        properties.push_back("Filter = " + powershell_string(windows_filter(dialog.file_types)));
        // Only file dialogs get a filter and the existence check.
        properties.push_back("CheckFileExists = $true");
    }
    if (!dialog.start_folder.empty()) {
        // Folder dialogs take SelectedPath, file dialogs InitialDirectory.
        properties.push_back((folder ? "SelectedPath = " : "InitialDirectory = ") +
                             powershell_string(dialog.start_folder));
    }
    return "@{ " + str::join(properties, "; ") + " }";
}

// A top-most owner window keeps the dialog above the browser; only the choice is printed.
Command powershell_command(const Dialog& dialog) {
    std::string create = std::string("$dialog = New-Object System.Windows.Forms.") +
                         (dialog.kind == Kind::folder ? "FolderBrowserDialog" : "OpenFileDialog") +
                         " -Property " + powershell_properties(dialog);
    std::string choice = dialog.kind == Kind::folder ? "$dialog.SelectedPath" : "$dialog.FileName";
    std::string print_choice =
        "if ($dialog.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) { "
        "[Console]::Out.Write(" +
        choice + ") }";
    std::string script =
        str::join({"Add-Type -AssemblyName System.Windows.Forms",
                   "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8",
                   "$owner = New-Object System.Windows.Forms.Form -Property @{ TopMost = $true }",
                   create, print_choice, "$owner.Dispose()"},
                  "; ");
    // Windows Forms dialogs need a single-threaded apartment, hence -STA.
    return {"powershell.exe", "-NoProfile", "-NonInteractive", "-STA", "-Command", script};
}

Outcome powershell_outcome(const process::Result& result) {
    // A cancel prints nothing and exits with 0, which chosen_or_cancelled reads as cancelled; any
    // other exit code is a failure.
    if (result.exit_code == 0) return chosen_or_cancelled(printed_path(result.out));
    return failure(result);
}

// ---------------------------------------------------------------------------------------------

struct DialogProgram {
    Command (*command)(const Dialog&);
    Outcome (*outcome)(const process::Result&);
};

const DialogProgram& dialog_program(Tool tool) {
    static const DialogProgram programs[] = {
        {zenity_command, zenity_outcome},
        {kdialog_command, kdialog_outcome},
        {osascript_command, osascript_outcome},
        {powershell_command, powershell_outcome},
    };
    // Indexed by the enum's value, so the table's order must follow Tool's declaration order.
    return programs[static_cast<int>(tool)];
}

// Marked unused because only the non-Apple, non-Windows branch of show calls this and
// in_kde_session.
[[maybe_unused]] bool environment_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

[[maybe_unused]] bool in_kde_session() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const char* full_session = std::getenv("KDE_FULL_SESSION");
    // A KDE session: XDG_CURRENT_DESKTOP contains "KDE", or KDE_FULL_SESSION is exactly "true".
    return (desktop != nullptr && contains(desktop, "KDE")) ||
           (full_session != nullptr && std::string_view(full_session) == "true");
}

}  // namespace

Outcome show_with(Tool tool, const Dialog& dialog) {
    const DialogProgram& program = dialog_program(tool);
    Command argv = program.command(dialog);
    process::Result result;
    try {
        result = process::run(argv);
    } catch (const std::system_error&) {
        // Only a std::system_error from starting the program counts as not_started; the text is
        // the program's name.
        return {Status::not_started, argv.front()};
    }
    return program.outcome(result);
}

Outcome show(const Dialog& dialog) {
#if defined(__APPLE__)
    return show_with(Tool::osascript, dialog);
#elif defined(_WIN32)
    return show_with(Tool::powershell, dialog);
#else
    // When DISPLAY and WAYLAND_DISPLAY are both unset or empty, no program is tried.
    if (!environment_set("DISPLAY") && !environment_set("WAYLAND_DISPLAY"))
        return {Status::no_display, {}};
    Outcome outcome = show_with(Tool::zenity, dialog);
    // kdialog is tried only when zenity could not be started, not when it failed or was cancelled.
    if (outcome.status == Status::not_started && in_kde_session())
        return show_with(Tool::kdialog, dialog);
    return outcome;
#endif
}

}  // namespace bh::dialogs
