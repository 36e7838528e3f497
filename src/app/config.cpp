/*
 * Works out where the program keeps its files and which policy settings apply. paths() builds
 * every path once, on first call, from a data directory chosen in this order: the
 * BRIEFHORT_DATA_DIR variable, then the folder named in a pointer file in the home directory, then
 * a platform default. load_app_policy starts from the built-in defaults, deep-merges a JSON policy
 * file from the home directory, then lets environment variables override the edition, managed mode
 * and update settings.
 */
#include "app/config.hpp"

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/fs.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::config {

namespace {

// Unset and whitespace-only variables both come back empty, so callers treat them alike as not
// set.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(text::strip(value)) : std::string();
}

// The pointer file's folder, or nullopt; throws when the file cannot be read as UTF-8.
std::optional<stdfs::path> read_pointer_file(const stdfs::path& pointer_file,
                                             const stdfs::path& home) {
    std::error_code ec;
    // With the error_code overload, a check that fails counts as no pointer file instead of
    // throwing.
    if (!stdfs::exists(pointer_file, ec)) return std::nullopt;
    std::string content = fs::read_file(pointer_file);
    if (!str::is_valid_utf8(content)) {
        throw std::runtime_error("Die Zeigerdatei " + pointer_file.string() +
                                 " ist kein gültiger UTF-8-Text.");
    }
    std::string_view stripped = text::strip(content);
    // A blank pointer file counts as no pointer, so the platform default applies.
    if (stripped.empty()) return std::nullopt;
    return fs::expand_user(stripped, home);
}

Paths load_paths() {
    Paths p;
    p.HOME = fs::home_dir();
    p.DATA_DIR_POINTER_FILE = p.HOME / ".briefhort-data-dir";
    p.POLICY_FILE = p.HOME / ".briefhort-policy.json";
    p.DATA_DIR = _resolve_data_dir(p.HOME);
    p.DB_PATH = p.DATA_DIR / "briefhort.db";
    p.BLOB_DIR = p.DATA_DIR / "blobs";
    p.KEY_FILE = p.DATA_DIR / "briefhort.key";
    p.SESSION_SECRET_FILE = p.DATA_DIR / "session_secret.key";
    p.LOG_DIR = p.DATA_DIR / "logs";
    p.PROVIDER_CONFIG_FILE = p.DATA_DIR / "provider_config.json";
    return p;
}

// Words are compared after lower_ascii, so "Yes" matches; an empty word or any other word leaves
// the setting as it was.
const std::set<std::string> TRUE_WORDS = {"1", "on", "yes", "true"};
const std::set<std::string> FALSE_WORDS = {"0", "no", "off", "false"};

// Sets updates[key] when `word` is one of the yes or no words.
void apply_update_switch(Policy& policy, const char* key, const std::string& word) {
    if (TRUE_WORDS.count(word)) policy["updates"][key] = true;
    if (FALSE_WORDS.count(word)) policy["updates"][key] = false;
}

void apply_update_text(Policy& policy, const char* key, const std::string& value) {
    if (!value.empty()) policy["updates"][key] = value;
}

}  // namespace

const Paths& paths() {
    // The paths are cached for the whole process, so a changed variable or pointer file takes
    // effect only in a new process.
    static const Paths loaded = load_paths();
    return loaded;
}

stdfs::path _default_data_dir(const stdfs::path& home) {
#if defined(_WIN32)
    const char* appdata = std::getenv("APPDATA");
    return (appdata ? stdfs::path(appdata) : home) / "BriefHort";
#elif defined(__APPLE__)
    return home / "Library" / "Application Support" / "BriefHort";
#else
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty XDG_DATA_HOME is treated as unset.
    stdfs::path base = (xdg && *xdg) ? stdfs::path(xdg) : home / ".local" / "share";
    return base / "briefhort";
#endif
}

bool data_dir_from_environment() {
    return !env("BRIEFHORT_DATA_DIR").empty();
}

stdfs::path _resolve_data_dir(const stdfs::path& home) {
    if (std::string from_env = env("BRIEFHORT_DATA_DIR"); !from_env.empty()) {
        return fs::expand_user(from_env, home);
    }
    if (auto pointed = read_pointer_file(home / ".briefhort-data-dir", home)) return *pointed;
    return _default_data_dir(home);
}

std::optional<stdfs::path> read_data_dir_pointer() {
    return read_pointer_file(paths().DATA_DIR_POINTER_FILE, paths().HOME);
}

stdfs::path save_data_dir_pointer(std::string_view path) {
    // Only the pointer file changes; paths().DATA_DIR keeps its cached value until the program
    // starts anew.
    stdfs::path resolved = fs::resolve(fs::expand_user(path, paths().HOME));
    fs::write_file_atomic(paths().DATA_DIR_POINTER_FILE, resolved.string());
    return resolved;
}

const Policy& DEFAULT_APP_POLICY() {
    static const Policy defaults = {
        {"edition", "free"},
        {"managed_mode", false},
        {"updates",
         {{"enabled", true},
          {"auto_check", true},
          {"auto_download", false},
          {"feed_url", ""},
          {"channel", "stable"}}},
    };
    return defaults;
}

// Nested objects merge key by key; anything else replaces. For example, base
// {"updates":{"enabled":true,"channel":"stable"}} with override {"updates":{"channel":"beta"}}
// gives {"updates":{"enabled":true,"channel":"beta"}}, while override {"updates":5} replaces the
// whole mapping.
Policy _deep_merge(const Policy& base, const Policy& override) {
    Policy result = base;
    for (const auto& [key, value] : override.items()) {
        if (value.is_object() && result.contains(key) && result[key].is_object()) {
            result[key] = _deep_merge(result[key], value);
        } else {
            result[key] = value;
        }
    }
    return result;
}

Policy load_app_policy() {
    Policy policy = DEFAULT_APP_POLICY();
    try {
        std::error_code ec;
        if (stdfs::exists(paths().POLICY_FILE, ec)) {
            std::string text = fs::read_file(paths().POLICY_FILE);
            if (str::is_valid_utf8(text)) {
                // Without exceptions, invalid JSON parses to a discarded value that is not an
                // object, so the file is skipped.
                Policy from_file = Policy::parse(text, nullptr, /*allow_exceptions=*/false);
                if (from_file.is_object()) policy = _deep_merge(policy, from_file);
            }
        }
    } catch (const std::exception&) {
        // An unreadable policy file leaves the defaults in force.
    }
    // The update settings are read as a mapping; a file that replaces them with anything else
    // is ignored for them.
    if (!policy["updates"].is_object()) policy["updates"] = DEFAULT_APP_POLICY()["updates"];

    if (std::string edition = str::lower_ascii(env("BRIEFHORT_EDITION")); !edition.empty()) {
        policy["edition"] = edition;
    }
    // The environment can only switch managed mode on; it cannot override a true from the policy
    // file.
    if (TRUE_WORDS.count(str::lower_ascii(env("BRIEFHORT_MANAGED_MODE")))) {
        policy["managed_mode"] = true;
    }
    apply_update_switch(policy, "enabled", str::lower_ascii(env("BRIEFHORT_UPDATES_ENABLED")));
    apply_update_switch(policy, "auto_check",
                        str::lower_ascii(env("BRIEFHORT_UPDATES_AUTO_CHECK")));
    // The feed URL keeps its case as given, while the channel is lower-cased; empty values leave
    // both untouched.
    apply_update_text(policy, "feed_url", env("BRIEFHORT_UPDATES_FEED_URL"));
    apply_update_text(policy, "channel", str::lower_ascii(env("BRIEFHORT_UPDATES_CHANNEL")));
    return policy;
}

}  // namespace bh::config
