#include "app/services/pst_folders.hpp"

#include <array>

namespace bh::pst_folders {

namespace {

// The top folder of an Outlook data file by the language of the Outlook that wrote it, as real
// files name it (an OST's visible tree lies below its root's IPM_SUBTREE). Outlook writes them
// the same way in every file of one language.
constexpr std::array<std::string_view, 7> TOP_FOLDERS = {
    "Top of Personal Folders",
    "Top of Outlook data file",
    "Oberste Ebene des Persönlichen Ordners",
    "Höchste Ebene der Persönlichen Ordner",
    "Début du fichier de données Outlook",
    "Outlook データ ファイルのトップ",
    "Root - Mailbox / IPM_SUBTREE",
};

}  // namespace

std::string folder_label(std::string_view folder) {
    if (folder == ROOT_FOLDER_PATH) return std::string(TOP_LABEL);
    for (std::string_view top : TOP_FOLDERS) {
        if (!folder.starts_with(top)) continue;
        const std::string_view below = folder.substr(top.size());
        if (below.empty()) return std::string(TOP_LABEL);
        if (below.starts_with(FOLDER_SEPARATOR) && below.size() > FOLDER_SEPARATOR.size()) {
            return std::string(below.substr(FOLDER_SEPARATOR.size()));
        }
    }
    return std::string(folder);
}

}  // namespace bh::pst_folders
