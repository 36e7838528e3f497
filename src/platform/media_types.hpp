// File-name extensions to media types: the system's table (/etc/mime.types, as Debian's
// media-types package ships it) read once at first use, with a built-in table of the common
// types for systems without one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bh::media_types {

inline constexpr std::string_view FALLBACK_TYPE = "application/octet-stream";

// The media type of a file name's last extension (without regard to case), or nullopt when
// the name has none or the table does not know it.
std::optional<std::string> guess_type(std::string_view filename);

// guess_type, or "application/octet-stream".
std::string type_or_octet_stream(std::string_view filename);

// guess_type with the table read from `path` (mime.types form: "type ext ext …", "#"
// comments), or the built-in table when `path` holds none.
std::optional<std::string> guess_type_from(const std::filesystem::path& path,
                                           std::string_view filename);

}  // namespace bh::media_types
