// The operating system's own folder and file dialogs, shown by the desktop's dialog program:
// `zenity` on Linux (`kdialog` when zenity is missing in a KDE session), `osascript` on macOS,
// PowerShell on Windows. The dialog runs as a child process on the caller's thread and returns
// when the user has chosen or cancelled; there is no time limit.
//
// Nothing here throws for a dialog that cannot be shown: every outcome is a value.
#pragma once

#include <string>
#include <vector>

namespace bh::dialogs {

// One entry of a file dialog's type list; an empty extension ("pst", without dot) stands for
// every file.
struct FileType {
    std::string name;
    std::string extension;
};

struct Dialog {
    enum class Kind { folder, file };
    Kind kind = Kind::folder;
    std::string title;
    std::vector<FileType> file_types;  // file dialogs only
    std::string start_folder;          // where the dialog opens; empty: the program decides
};

struct Outcome {
    enum class Status {
        chosen,       // text: the chosen path
        cancelled,    // the user closed the dialog without a choice
        no_display,   // no graphical session to show it in
        not_started,  // text: the dialog program that could not be started (not installed)
        failed,       // text: the dialog program's error output, stripped (may be empty)
    };
    Status status;
    std::string text;
};

enum class Tool { zenity, kdialog, osascript, powershell };

// Shows the dialog with this platform's dialog program.
Outcome show(const Dialog& dialog);

// Shows the dialog with the named program, whichever platform this is.
Outcome show_with(Tool tool, const Dialog& dialog);

}  // namespace bh::dialogs
