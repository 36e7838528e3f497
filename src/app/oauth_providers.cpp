/*
 * Assembles the OAuth client settings for each known mail provider and maps IMAP hosts and ids to
 * providers and labels. find_provider starts from the compiled-in settings of built_in, overlays
 * the members of the policy's oauth.<id> object through apply_policy, and then drops the provider
 * unless usable accepts the result. available_providers runs find_provider over PROVIDER_IDS, so
 * the given policy is applied afresh on every call.
 */
#include "app/oauth_providers.hpp"

#include "platform/strings.hpp"

// This build's registrations and the providers' endpoints, set by the build (CMake cache
// variables of the same names).
#if !defined(BH_OAUTH_MICROSOFT_CLIENT_ID) || !defined(BH_OAUTH_MICROSOFT_AUTHORIZE_URL) || \
    !defined(BH_OAUTH_MICROSOFT_TOKEN_URL) || !defined(BH_OAUTH_MICROSOFT_SCOPES) ||        \
    !defined(BH_OAUTH_GOOGLE_CLIENT_ID) || !defined(BH_OAUTH_GOOGLE_CLIENT_SECRET) ||       \
    !defined(BH_OAUTH_GOOGLE_AUTHORIZE_URL) || !defined(BH_OAUTH_GOOGLE_TOKEN_URL) ||       \
    !defined(BH_OAUTH_GOOGLE_SCOPES)
#error "the BH_OAUTH_* settings must be defined by the build"
#endif

namespace bh::oauth_providers {

namespace {

using json = config::Policy;

// Splits on single spaces and drops empty words: "a  b " gives "a" and "b". Tabs and other white
// space stay inside words.
std::vector<std::string> split_spaces(std::string_view text) {
    std::vector<std::string> words;
    while (!text.empty()) {
        const size_t end = std::min(text.find(' '), text.size());
        if (end > 0) words.emplace_back(text.substr(0, end));
        // Skips the space as well; when no space is left, end is the size and the min keeps the
        // removal within the text.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return words;
}

// Any id other than MICROSOFT gets Google's settings; find_provider passes only the two known ids.
Provider built_in(std::string_view id) {
    Provider p;
    p.id = std::string(id);
    if (id == MICROSOFT) {
        p.label = std::string(label_of(MICROSOFT));
        p.client = {BH_OAUTH_MICROSOFT_CLIENT_ID,
                    "",
                    BH_OAUTH_MICROSOFT_AUTHORIZE_URL,
                    BH_OAUTH_MICROSOFT_TOKEN_URL,
                    split_spaces(BH_OAUTH_MICROSOFT_SCOPES),
                    {}};
    } else {
        p.label = std::string(label_of(GOOGLE));
        // Google hands an installed program a refresh token only when asked for offline use,
        // and a second time only after the consent page.
        p.client = {BH_OAUTH_GOOGLE_CLIENT_ID,
                    BH_OAUTH_GOOGLE_CLIENT_SECRET,
                    BH_OAUTH_GOOGLE_AUTHORIZE_URL,
                    BH_OAUTH_GOOGLE_TOKEN_URL,
                    split_spaces(BH_OAUTH_GOOGLE_SCOPES),
                    {{"access_type", "offline"}, {"prompt", "consent"}}};
    }
    return p;
}

// Replaces `target` with the text member `name`; false when the member is not a text.
bool take_text(const json& settings, const char* name, std::string& target) {
    auto it = settings.find(name);
    // An absent member leaves the build's value as it is.
    if (it == settings.end()) return true;
    if (!it->is_string()) return false;
    target = it->get<std::string>();
    return true;
}

bool take_scopes(const json& settings, std::vector<std::string>& scopes) {
    auto it = settings.find("scopes");
    if (it == settings.end()) return true;
    // One text replaces the scopes with its words; a list's texts are split too and joined, so ["a
    // b", "c"] gives a, b, c. An empty list leaves no scope, which usable then refuses.
    if (it->is_string()) {
        scopes = split_spaces(it->get<std::string>());
        return true;
    }
    if (!it->is_array()) return false;
    scopes.clear();
    for (const auto& scope : *it) {
        if (!scope.is_string()) return false;
        auto words = split_spaces(scope.get<std::string>());
        scopes.insert(scopes.end(), words.begin(), words.end());
    }
    return true;
}

bool apply_policy(const json& settings, oauth2::Client& client) {
    // Runs before the members are taken, so a client_secret given in the same object still lands
    // after the clear; a client_id of the wrong type clears it too, but take_text then fails.
    if (settings.contains("client_id")) client.client_secret.clear();
    return take_text(settings, "client_id", client.client_id) &&
           take_text(settings, "client_secret", client.client_secret) &&
           take_text(settings, "authorize_url", client.authorize_url) &&
           take_text(settings, "token_url", client.token_url) &&
           take_scopes(settings, client.scopes);
}

bool https_address(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() && str::lower_ascii(url.substr(0, scheme.size())) == scheme &&
           url.find_first_of(" \t\r\n") == std::string::npos;
}

bool usable(const oauth2::Client& client) {
    return !client.client_id.empty() && https_address(client.authorize_url) &&
           https_address(client.token_url) && !client.scopes.empty();
}

}  // namespace

std::optional<Provider> find_provider(const config::Policy& policy, std::string_view id) {
    if (id != MICROSOFT && id != GOOGLE) return std::nullopt;
    Provider provider = built_in(id);
    if (const auto oauth = policy.find("oauth"); oauth != policy.end()) {
        // An oauth member that is not an object makes every provider unavailable; an absent
        // oauth.<id> keeps the build's settings.
        if (!oauth->is_object()) return std::nullopt;
        const auto settings = oauth->find(std::string(id));
        if (settings != oauth->end() &&
            (!settings->is_object() || !apply_policy(*settings, provider.client)))
            return std::nullopt;
    }
    if (!usable(provider.client)) return std::nullopt;
    return provider;
}

std::string_view provider_of_host(std::string_view imap_host) {
    // " IMAP.Gmail.com " becomes "imap.gmail.com" and maps to GOOGLE; the view returned points
    // into IMAP_HOSTS.
    const auto host = str::lower_ascii(str::strip_ascii(imap_host));
    for (const auto& [name, id] : IMAP_HOSTS)
        if (host == name) return id;
    return {};
}

std::string_view label_of(std::string_view id) {
    if (id == MICROSOFT) return "Microsoft";
    if (id == GOOGLE) return "Google";
    return {};
}

std::string with_label(std::string_view text, std::string_view id) {
    std::string out(text);
    const auto label = label_of(id);
    constexpr std::string_view placeholder = "{provider}";
    // Only the first placeholder is replaced.
    if (const auto at = out.find(placeholder); at != std::string::npos)
        out.replace(at, placeholder.size(), label.empty() ? "dem Anbieter" : label);
    return out;
}

std::vector<Provider> available_providers(const config::Policy& policy) {
    std::vector<Provider> out;
    for (auto id : PROVIDER_IDS)
        if (auto provider = find_provider(policy, id)) out.push_back(std::move(*provider));
    return out;
}

}  // namespace bh::oauth_providers
