// The mail providers whose mailboxes sign in through the browser (OAuth 2.0): this build's
// registration with each (client id, and a client secret where the provider issues one to
// installed programs), its endpoints and the scopes for IMAP, from the build's settings
// (BH_OAUTH_* in cmake/layers.cmake), each replaceable by the installation's policy file.
//
// Errors: none. A provider whose settings cannot work (no client id, an endpoint that is not an
// https address, no scope, a policy member `oauth`, `oauth.<id>` or one of its settings of the
// wrong type) is simply not available, so that no page offers a sign-in that cannot succeed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "platform/oauth2.hpp"

namespace bh::oauth_providers {

inline constexpr std::string_view MICROSOFT = "microsoft";
inline constexpr std::string_view GOOGLE = "google";

// The providers this program knows, in the order the pages offer them.
inline constexpr std::string_view PROVIDER_IDS[] = {MICROSOFT, GOOGLE};

struct Provider {
    std::string id;     // "microsoft", "google"
    std::string label;  // "Microsoft", "Google"
    oauth2::Client client;
};

// The provider `id` as this installation has it: the build's settings, each replaced by the
// member of the same name in the policy's `oauth.<id>` object: `client_id`, `client_secret`,
// `authorize_url`, `token_url` (texts) and `scopes` (a list of texts, or one text of scopes
// separated by spaces). A policy that names another client id brings its own secret or none:
// the build's secret belongs to the build's client id. nullopt for an unknown id and for
// settings that cannot work.
std::optional<Provider> find_provider(const config::Policy& policy, std::string_view id);

// The providers of find_provider that are available, in PROVIDER_IDS order.
std::vector<Provider> available_providers(const config::Policy& policy);

// The IMAP servers of the providers, lower case: outlook.office365.com and its older names,
// imap.gmail.com and imap.googlemail.com.
struct ProviderHost {
    std::string_view host;
    std::string_view provider;
};
inline constexpr ProviderHost IMAP_HOSTS[] = {
    {"outlook.office365.com", MICROSOFT}, {"imap-mail.outlook.com", MICROSOFT},
    {"outlook.office.com", MICROSOFT},    {"imap.outlook.com", MICROSOFT},
    {"imap.gmail.com", GOOGLE},           {"imap.googlemail.com", GOOGLE},
};

// The provider whose IMAP server `imap_host` is (any case, see IMAP_HOSTS); empty for any other
// host. Whether a sign-in with it is available is find_provider's question.
std::string_view provider_of_host(std::string_view imap_host);

// "Microsoft", "Google"; empty for an unknown id.
std::string_view label_of(std::string_view id);

// `text` with its "{provider}" replaced by the provider's label ("dem Anbieter" for an unknown
// id), for the German sentences about a sign-in.
std::string with_label(std::string_view text, std::string_view id);

}  // namespace bh::oauth_providers
