// Folder paths of Outlook data files as the archive stores them and as the pages show them.
// The import keeps a file's folder names as they stand, under the file's top folder, whose name
// depends on the language of the Outlook that wrote the file; the pages leave that top out.
// Pure functions; no failure.
#pragma once

#include <string>
#include <string_view>

namespace bh::pst_folders {

// Between the names of a folder path: "Posteingang / Projekte".
inline constexpr std::string_view FOLDER_SEPARATOR = " / ";
// The path of messages that lie in the file's root itself, outside every named folder.
inline constexpr std::string_view ROOT_FOLDER_PATH = "PST Root";
// How the pages name the top of a file.
inline constexpr std::string_view TOP_LABEL = "Oberste Ebene";

// A stored folder path as the pages show it: without the file's top folder in front; the top
// itself (or the root) is "Oberste Ebene". A path that does not begin with a known top folder
// stays as it is.
std::string folder_label(std::string_view folder);

}  // namespace bh::pst_folders
