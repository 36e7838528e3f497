// Where the archive lives and how this installation is set up.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace bh::config {

namespace stdfs = std::filesystem;

inline constexpr std::string_view APP_VERSION = "0.1.0";
inline constexpr std::string_view APP_NAME = "Orvalo Briefhort";

// Every path of the home folder and the data directory, fixed once when the configuration loads.
struct Paths {
    stdfs::path HOME;
    stdfs::path DATA_DIR_POINTER_FILE;
    stdfs::path POLICY_FILE;
    stdfs::path DATA_DIR;
    stdfs::path DB_PATH;
    stdfs::path BLOB_DIR;
    stdfs::path KEY_FILE;
    stdfs::path SESSION_SECRET_FILE;
    stdfs::path LOG_DIR;
    stdfs::path PROVIDER_CONFIG_FILE;
};

// The configuration of this run, loaded at the first call; throws when the pointer file exists
// but cannot be read as UTF-8 text, and then again at every later call.
const Paths& paths();

stdfs::path _default_data_dir(const stdfs::path& home);
stdfs::path _resolve_data_dir(const stdfs::path& home);

// Whether BRIEFHORT_DATA_DIR names the data directory; the pointer file then has no effect.
bool data_dir_from_environment();

// The folder named by the pointer file, or nullopt when there is no pointer.
std::optional<stdfs::path> read_data_dir_pointer();
// Records `path` (made absolute, links and ".." resolved) for the next start; returns it.
stdfs::path save_data_dir_pointer(std::string_view path);

using Policy = nlohmann::ordered_json;

const Policy& DEFAULT_APP_POLICY();
Policy _deep_merge(const Policy& base, const Policy& override);
// Defaults, then the policy file, then the environment; built anew at every call.
Policy load_app_policy();

}  // namespace bh::config
