/*
 * Maps a file name's last extension, lowercased, to a media type using a table in mime.types form.
 * read_table parses such a file, load_table falls back to the built-in pairs when that yields
 * nothing, and look_up finds the extension. guess_type builds the system table once per process.
 * guess_type_from reads the given file again on every call.
 */
#include "platform/media_types.hpp"

#include <fstream>
#include <sstream>
#include <unordered_map>

#include "platform/strings.hpp"

namespace bh::media_types {

namespace {

using Table = std::unordered_map<std::string, std::string>;

constexpr const char* SYSTEM_TABLE = "/etc/mime.types";

// Used when the system has no table: the types mail attachments most often carry.
constexpr std::pair<std::string_view, std::string_view> BUILT_IN[] = {
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"xml", "application/xml"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"7z", "application/x-7z-compressed"},
    {"json", "application/json"},
    {"eml", "message/rfc822"},
    {"doc", "application/msword"},
    {"dot", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/x-wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
};

Table read_table(const std::filesystem::path& path) {
    Table table;
    // A missing or unreadable file leaves the stream failed, so the loop never runs and the table
    // comes back empty.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto hash = line.find('#');
        // Everything from '#' on is a comment, so a line that is all comment leaves no words and
        // is skipped below.
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type, extension;
        if (!(words >> type)) continue;
        type = str::lower_ascii(type);
        // The first line that names an extension wins, as in the table's own order.
        while (words >> extension) table.emplace(str::lower_ascii(extension), type);
    }
    return table;
}

Table load_table(const std::filesystem::path& path) {
    Table table = read_table(path);
    // The built-in pairs are used only when the file gives no entry at all. A system table that
    // lacks some built-in extension is not topped up with it.
    if (table.empty()) {
        for (const auto& [extension, type] : BUILT_IN) {
            table.emplace(std::string(extension), std::string(type));
        }
    }
    return table;
}

std::optional<std::string> extension_of(std::string_view filename) {
    // "a.tar.GZ" gives "gz" and ".bashrc" gives "bashrc". "name." and "README" give nullopt.
    auto dot = filename.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == filename.size()) return std::nullopt;
    return str::lower_ascii(filename.substr(dot + 1));
}

std::optional<std::string> look_up(const Table& table, std::string_view filename) {
    auto extension = extension_of(filename);
    if (!extension) return std::nullopt;
    auto found = table.find(*extension);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::optional<std::string> guess_type(std::string_view filename) {
    // A function-local static is initialized once, even across threads, so changes to the file
    // after the first call are not seen.
    static const Table table = load_table(SYSTEM_TABLE);
    return look_up(table, filename);
}

std::string type_or_octet_stream(std::string_view filename) {
    return guess_type(filename).value_or(std::string(FALLBACK_TYPE));
}

std::optional<std::string> guess_type_from(const std::filesystem::path& path,
                                           std::string_view filename) {
    // No caching here: the file is read and parsed on each call.
    return look_up(load_table(path), filename);
}

}  // namespace bh::media_types
