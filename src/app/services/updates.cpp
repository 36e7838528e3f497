/*
 * Decides whether the feed named in the policy announces a version newer than APP_VERSION, and
 * turns it into a notice. read_settings supplies the switches. check_for_update looks in a
 * process-wide cache keyed by feed address and otherwise fetches through fetch_notice, which hands
 * the parsed document to _build_notice; _version_key and VersionKey order the versions. One mutex
 * guards both the cached results and the checks in flight, so concurrent unforced renders of one
 * feed share a single fetch. The three public helpers at the end shape the result for pages,
 * status queries and the check endpoint.
 */
#include "app/services/updates.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "platform/charset.hpp"
#include "platform/https.hpp"
#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::updates {

namespace {

const log::Logger logger("updates");

using json = nlohmann::json;

constexpr std::string_view DEFAULT_CHANNEL = "stable";
constexpr std::string_view DEFAULT_SUMMARY = "Es gibt eine neuere Version von Orvalo Briefhort.";
constexpr std::string_view MESSAGE_DISABLED =
    "Die Update-Pruefung ist in dieser Installation ausgeschaltet.";
constexpr std::string_view MESSAGE_NOT_CONFIGURED =
    "Fuer diese Installation ist noch kein Update-Feed hinterlegt.";

// A policy switch: absent takes the default; otherwise JSON's usual truth (null, false, 0 and
// empty values are false), since the policy file's types are not checked.
bool switch_value(const config::Policy& updates, std::string_view key, bool fallback) {
    auto it = updates.find(key);
    if (it == updates.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
    return false;
}

// Switches default to enabled and auto_check on, auto_download off.
struct Settings {
    bool enabled;
    bool auto_check;
    bool auto_download;
    std::string feed_url;
    std::string channel;  // as configured, or "stable"
};

Settings read_settings(const config::Policy& policy) {
    // A static empty object gives the reference something lasting to bind to when the policy has
    // no usable updates object; every switch then takes its default and feed_url is empty.
    static const config::Policy none = config::Policy::object();
    const config::Policy& updates =
        policy.is_object() && policy.contains("updates") && policy["updates"].is_object()
            ? policy["updates"]
            : none;
    std::string channel = json_text::member(updates, "channel");
    return {switch_value(updates, "enabled", true), switch_value(updates, "auto_check", true),
            switch_value(updates, "auto_download", false), json_text::member(updates, "feed_url"),
            channel.empty() ? std::string(DEFAULT_CHANNEL) : channel};
}

// Channels compare stripped and lowercased, with empty meaning "stable": " Beta " gives "beta". A
// feed without a channel therefore matches only a configured stable channel.
std::string channel_key(std::string_view channel) {
    std::string lowered = charset::to_lower(text::strip(channel));
    return lowered.empty() ? std::string(DEFAULT_CHANNEL) : lowered;
}

// True only for a non-empty run of 0-9, so a version piece with signs, spaces or letters counts as
// 0.
bool is_ascii_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tries the full key before its short alias; Linux and other systems have no alias. Empty when
// there is no downloads object or no entry, and _build_notice then uses the top-level url.
std::string platform_download(const json& feed, Platform platform) {
    auto it = feed.find("downloads");
    if (it == feed.end() || !it->is_object()) return {};
    auto first_of = [&](std::string_view key, std::string_view alias) {
        std::string url = json_text::member(*it, key);
        return url.empty() && !alias.empty() ? json_text::member(*it, alias) : url;
    };
    switch (platform) {
        case Platform::macos:
            return first_of("macos", "mac");
        case Platform::windows:
            return first_of("windows", "win");
        case Platform::other:
            return first_of("linux", "");
    }
    return {};
}

std::optional<Notice> fetch_notice(const std::string& url, std::string_view channel) {
    try {
        https::Options options;
        options.timeout = FETCH_TIMEOUT;
        options.max_redirects = MAX_REDIRECTS;
        options.max_body_bytes = MAX_FEED_BYTES;
        options.user_agent = std::string(config::APP_NAME) + "/" + std::string(config::APP_VERSION);
        // Spaces in the program name become hyphens, because a User-Agent product token cannot
        // contain spaces.
        std::replace(options.user_agent.begin(), options.user_agent.end(), ' ', '-');
        https::Response response = https::get(url, options);
        if (response.status < 200 || response.status > 299) {
            logger.info("Update feed %s answered with status %ld", https::address_for_log(url),
                        response.status);
            return std::nullopt;
        }
        // Invalid UTF-8 and unparsable bodies give no notice without a log line; parsing without
        // exceptions marks failure as a discarded value.
        if (!str::is_valid_utf8(response.body)) return std::nullopt;
        json feed = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
        if (feed.is_discarded()) return std::nullopt;
        // The platform is the one this program was compiled for, via the default argument.
        return _build_notice(feed, channel);
    } catch (const std::exception& e) {
        logger.info("Update feed %s could not be read: %s", https::address_for_log(url),
                    std::string(e.what()));
        return std::nullopt;
    }
}

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A check in progress; renders that need the same feed meanwhile wait for its result.
struct RunningCheck {
    std::promise<std::optional<Notice>> promise;
    // The shared future exists from construction, so waiters can copy it under the cache lock
    // before the promise is fulfilled.
    std::shared_future<std::optional<Notice>> result = promise.get_future().share();
};

struct CacheEntry {
    double checked_at;
    std::optional<Notice> result;
};

// The update cache, by stripped feed address, and the checks now running.
struct UpdateCache {
    std::mutex lock;
    std::map<std::string, CacheEntry, std::less<>> entries;
    // At most one entry per address; a forced check overwrites the entry of a check already
    // running.
    std::map<std::string, std::shared_ptr<RunningCheck>, std::less<>> running;
};

// A function-local static, built on first use in a thread-safe way and shared by every check in
// the process.
UpdateCache& _UPDATE_CACHE() {
    static UpdateCache cache;
    return cache;
}

}  // namespace

std::strong_ordering VersionKey::operator<=>(const VersionKey& other) const {
    // Without leading zeros, the longer digit string is the larger number, and equal lengths
    // compare as text: "10" beats "9" on length, "12" beats "11" on text.
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (auto c = numbers[i].size() <=> other.numbers[i].size(); c != 0) return c;
        if (auto c = numbers[i].compare(other.numbers[i]) <=> 0; c != 0) return c;
    }
    // release is 1 without a suffix and 0 with one, so 1.2 ranks above 1.2-rc1. Suffixes then
    // compare byte by byte, so "-rc2" ranks above "-rc10".
    if (auto c = release <=> other.release; c != 0) return c;
    return suffix.compare(other.suffix) <=> 0;  // char_traits<char> compares bytes unsigned
}

VersionKey _version_key(std::string_view version) {
    // Drops one leading v and splits at the first hyphen. "v1.02.x.3.9-RC1" gives numbers
    // {1,2,0,3}: x is not digits, and the fifth piece lies past the four slots. The suffix is
    // "-rc1".
    std::string text = charset::to_lower(text::strip(version));
    if (!text.empty() && text.front() == 'v') text.erase(0, 1);
    size_t dash = text.find('-');
    std::string_view main = std::string_view(text).substr(0, dash);

    VersionKey key;
    key.numbers.fill("0");
    size_t index = 0;
    for (size_t start = 0; index < key.numbers.size(); ++index) {
        size_t dot = main.find('.', start);
        // On the last piece dot is npos and substr takes the rest; an empty piece, as in "1..2",
        // stays 0.
        std::string_view piece = main.substr(start, dot - start);
        if (is_ascii_digits(piece)) {
            size_t first = piece.find_first_not_of('0');
            // An all-zero piece such as "000" keeps a single "0", so the length comparison still
            // holds.
            key.numbers[index] =
                first == std::string_view::npos ? "0" : std::string(piece.substr(first));
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (dash != std::string::npos) {
        key.suffix = text.substr(dash);
        // Any hyphen makes a pre-release, even "1.0-" with nothing after it.
        key.release = 0;
    }
    return key;
}

bool _is_newer(std::string_view version, std::string_view than) {
    // Strictly greater: "v1.2" and "1.2.0" give equal keys and are not newer.
    return _version_key(version) > _version_key(than);
}

std::optional<Notice> _build_notice(const json& feed, std::string_view channel, Platform platform) {
    if (!feed.is_object()) return std::nullopt;
    std::string feed_channel = channel_key(json_text::member(feed, "channel"));
    if (feed_channel != channel_key(channel)) return std::nullopt;
    std::string version = json_text::member(feed, "version");
    // No notice for a missing version or one not above APP_VERSION, so the current or an older
    // version is never announced.
    if (version.empty() || !_is_newer(version, config::APP_VERSION)) return std::nullopt;

    std::string url = platform_download(feed, platform);
    if (url.empty()) url = json_text::member(feed, "url");
    std::string title = json_text::member(feed, "title");
    std::string summary = json_text::member(feed, "summary");
    // ordered_json keeps the keys in this order; the notice reports the feed's normalized channel.
    return Notice{
        {"version", version},
        {"url", url},
        {"notes_url", json_text::member(feed, "notes_url")},
        {"title", title.empty() ? "Version " + version + " verfügbar" : title},
        {"summary", summary.empty() ? std::string(DEFAULT_SUMMARY) : summary},
        {"channel", feed_channel},
    };
}

std::optional<Notice> check_for_update(const config::Policy& policy, bool force) {
    Settings settings = read_settings(policy);
    // No check at all when disabled, without a feed address, or when automatic checks are off and
    // the check is not forced.
    if (!settings.enabled || (!force && !settings.auto_check) || settings.feed_url.empty()) {
        return std::nullopt;
    }
    const std::string& url = settings.feed_url;
    const double started = wall_clock_seconds();
    UpdateCache& cache = _UPDATE_CACHE();

    std::shared_ptr<RunningCheck> mine;
    std::shared_future<std::optional<Notice>> other;
    {
        std::lock_guard lock(cache.lock);
        // Forcing skips both the cached result and any check in flight, so it always starts its
        // own fetch.
        if (!force) {
            auto entry = cache.entries.find(url);
            if (entry != cache.entries.end() &&
                started - entry->second.checked_at < _CACHE_TTL_SECONDS) {
                return entry->second.result;
            }
            auto running = cache.running.find(url);
            if (running != cache.running.end()) other = running->second->result;
        }
        // Registering under the lock means that of two unforced renders arriving together, only
        // the first fetches.
        if (!other.valid()) cache.running[url] = mine = std::make_shared<RunningCheck>();
    }
    // Another request is fetching this feed: its result, within the same time limit.
    if (other.valid()) return other.get();

    // The fetch runs outside the lock, so cache hits and waiters are not held up for its duration.
    std::optional<Notice> result = fetch_notice(url, settings.channel);
    {
        std::lock_guard lock(cache.lock);
        // Stamped with the start time, so the lifetime counts from when the fetch began.
        cache.entries[url] = {started, result};
        auto running = cache.running.find(url);
        // Erased only if still ours: a forced check may have replaced the entry meanwhile, and its
        // waiters still need it.
        if (running != cache.running.end() && running->second == mine) cache.running.erase(running);
    }
    // Fulfilled after the lock is released; every waiter holding the shared future gets this same
    // result.
    mine->promise.set_value(result);
    return result;
}

nlohmann::ordered_json update_notice_for_page(const config::Policy& policy) {
    auto notice = check_for_update(policy);
    if (!notice) return nullptr;
    for (auto& [key, value] : notice->items()) {
        if (value == "") value = nullptr;
    }
    return std::move(*notice);
}

nlohmann::ordered_json get_update_status(const config::Policy& policy, bool force) {
    Settings settings = read_settings(policy);
    nlohmann::ordered_json status = {
        {"enabled", settings.enabled},
        {"auto_check", settings.auto_check},
        {"auto_download", settings.auto_download},
        {"feed_url", settings.feed_url},
        {"channel", settings.channel},
        {"current_version", config::APP_VERSION},
        {"available_update", nullptr},
    };
    // Unforced, check_for_update also obeys auto_check, so available_update stays null when
    // automatic checks are off.
    if (settings.enabled && !settings.feed_url.empty()) {
        if (auto notice = check_for_update(policy, force)) status["available_update"] = *notice;
    }
    return status;
}

nlohmann::ordered_json update_check_reply(const config::Policy& policy) {
    nlohmann::ordered_json status = get_update_status(policy, /*force=*/true);
    // A disabled check is reported before a missing feed address.
    if (!status["enabled"].get<bool>()) {
        return {{"ok", false}, {"message", MESSAGE_DISABLED}, {"message_key", "updates.disabled"}};
    }
    if (status["feed_url"].get_ref<const std::string&>().empty()) {
        return {{"ok", false},
                {"message", MESSAGE_NOT_CONFIGURED},
                {"message_key", "updates.not_configured"}};
    }
    // A failed fetch and an up-to-date installation both answer ok with a null update.
    return {{"ok", true},
            {"current_version", status["current_version"]},
            {"update", status["available_update"]}};
}

}  // namespace bh::updates
