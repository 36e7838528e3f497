// Server settings of well-known mail providers: named presets, the mail domains that lead to
// them, the domains built into this build, the short list the setup page offers, and a user file
// in the data directory that adds further domains. Nothing here asks the network.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bh::providers {

// One provider's settings, fields in the order provider_name, imap_host, imap_port,
// imap_security, then the optional smtp_host, smtp_port, smtp_security, setup_warning, and
// `sign_in` ("microsoft", "google") where the provider's mailboxes sign in through the browser
// and this installation offers that. The presets of Gmail and Microsoft's mailboxes hint at what
// works: the sign-in where it is offered, else an app password (Gmail) or nothing (Microsoft).
using Preset = nlohmann::ordered_json;

// Builds a preset: the four IMAP fields always; smtp_host, smtp_security and setup_warning only
// when non-empty; smtp_port whenever given.
Preset _imap_preset(std::string_view provider_name, std::string_view imap_host, int imap_port = 993,
                    std::string_view imap_security = "SSL/TLS", std::string_view smtp_host = "",
                    std::optional<int> smtp_port = std::nullopt,
                    std::string_view smtp_security = "", std::string_view setup_warning = "");

// The nine named presets by id, in their fixed order.
const std::vector<std::pair<std::string, Preset>>& NAMED_PROVIDER_PRESETS();
// Mail domain → id of its named preset.
const std::map<std::string, std::string>& PROVIDER_PRESETS();
// The mail domains of this build's organisation, each with its own IONOS record; they win over
// every other source.
const std::map<std::string, Preset>& DOMAIN_OVERRIDES();
// The offered choices: (id, label) in display order.
const std::vector<std::pair<std::string, std::string>>& PROVIDER_CHOICES();

// Settings for a mail domain (lower-cased and stripped): built-in domains, then provider
// domains, then the user file provider_config.json, read afresh each time. A missing or broken
// user file counts as empty.
std::optional<nlohmann::ordered_json> lookup_domain(std::string_view domain);

// A named preset by id (lower-cased and stripped).
std::optional<Preset> lookup_provider(std::string_view preset_id);

// The choices as fresh records: id, label, then every field of the preset.
std::vector<nlohmann::ordered_json> get_provider_choices();

// The reply of the domain-lookup endpoint for its request object: `found` false, or `found`
// true followed by the record's fields. The domain is the text after the first "@" up to the
// next one.
nlohmann::ordered_json domain_lookup_reply(const nlohmann::json& request);

}  // namespace bh::providers
