// The update notice: the installation's policy names a JSON feed; the version it announces is
// compared with ours, and a newer one becomes a short notice for every page and for the
// update-check endpoint. Nothing is ever downloaded or installed.
//
// No failure of the feed reaches the caller: a fetch that fails, times out, is refused (plain
// http, a certificate that does not verify, a redirect away from https) or returns a malformed
// document gives no notice, and that absence is cached like a result.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"

namespace bh::updates {

// How long a check's result (a notice or none) stands for its feed address.
inline constexpr int _CACHE_TTL_SECONDS = 21600;
// The most a page render waits for the feed: connecting, TLS, redirects and reading together.
inline constexpr std::chrono::milliseconds FETCH_TIMEOUT{3000};
inline constexpr long MAX_REDIRECTS = 3;
inline constexpr std::size_t MAX_FEED_BYTES = 256 * 1024;

using Notice = nlohmann::ordered_json;

// Orders version texts: four whole numbers, then release (1) over pre-release (0), then the
// suffix compared by code. "v1.2-rc1" → {1,2,0,0}, 0, "-rc1".
struct VersionKey {
    // Each number as decimal digits without leading zeros, so that any length compares right.
    std::array<std::string, 4> numbers;
    int release = 1;
    std::string suffix;

    std::strong_ordering operator<=>(const VersionKey& other) const;
    bool operator==(const VersionKey& other) const = default;
};

VersionKey _version_key(std::string_view version);
bool _is_newer(std::string_view version, std::string_view than);

enum class Platform { macos, windows, other };
constexpr Platform current_platform() {
#if defined(__APPLE__)
    return Platform::macos;
#elif defined(_WIN32)
    return Platform::windows;
#else
    return Platform::other;
#endif
}

// The notice a feed document announces for `channel` to an installation of version
// `APP_VERSION` on `platform`, or nullopt.
std::optional<Notice> _build_notice(const nlohmann::json& feed, std::string_view channel,
                                    Platform platform = current_platform());

// The notice for this installation's policy, from the cache when a check of the same feed
// address began less than six hours ago (unless `force`). Waits at most FETCH_TIMEOUT; a
// render that finds a check of its feed already running waits for that one instead of
// starting another.
std::optional<Notice> check_for_update(const config::Policy& policy, bool force = false);

// The page global `update_notice`: check_for_update's notice (not forced), or null when there
// is none. Empty texts become null, since the templates treat only null as missing.
nlohmann::ordered_json update_notice_for_page(const config::Policy& policy);

// `enabled`, `auto_check`, `auto_download`, `feed_url`, `channel`, `current_version`,
// `available_update` (null when there is none or no check was made).
nlohmann::ordered_json get_update_status(const config::Policy& policy, bool force = false);

// The reply of the update-check endpoint: a forced check, or why none was made (`message`,
// `message_key`).
nlohmann::ordered_json update_check_reply(const config::Policy& policy);

}  // namespace bh::updates
