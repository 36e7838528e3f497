/*
 * Turns a posted mailbox form into an AccountForm, collecting problems instead of failing, and
 * builds the extra data the setup and edit pages render: the backup schedule choices and the
 * sign-in buttons. sign_in_providers and allow_sign_in_redirects both take the available providers
 * from the app policy, so the buttons shown and the origins the page may submit to come from the
 * same list. read_account_form ends by calling mark_security on the fields it hands back, so a
 * page shown again gets the same flag as one built from a stored account.
 */
#include "app/routes/account_form.hpp"

#include <algorithm>
#include <cctype>

#include "app/config.hpp"
#include "app/oauth_providers.hpp"
#include "app/services/backup_schedule.hpp"
#include "app/services/connection.hpp"
#include "app/services/mailbox_session.hpp"
#include "platform/text.hpp"

namespace bh::app::routes {

AccountForm read_account_form(const http::Request& req) {
    // A field that was not posted reads as empty, so the checks below treat absent and blank
    // alike.
    auto field = [&req](std::string_view name) { return req.form_value(name).value_or(""); };
    AccountForm form;
    form.display_name = std::string(text::strip(field("display_name")));
    form.email = std::string(text::strip(field("email")));
    form.imap_host = std::string(text::strip(field("imap_host")));
    form.imap_user = std::string(text::strip(field("imap_user")));
    form.imap_pass = field("imap_pass");
    // Runs after stripping, so a blank user also falls back to the address.
    if (form.imap_user.empty()) form.imap_user = form.email;
    if (text::strip(field("imap_security")) == connection::SECURITY_STARTTLS)
        form.imap_security = connection::SECURITY_STARTTLS;
    form.imap_cert_sha256 =
        connection::normalized_fingerprint(text::strip(field("imap_cert_sha256")));

    // A posted provider is kept only if label_of knows it; otherwise it is taken from imap_host,
    // and an empty result becomes a problem further down. A password account leaves oauth_provider
    // empty.
    if (text::strip(field("auth_method")) == mailbox_session::AUTH_OAUTH2) {
        form.auth_method = mailbox_session::AUTH_OAUTH2;
        const auto chosen = std::string(text::strip(field("oauth_provider")));
        form.oauth_provider = oauth_providers::label_of(chosen).empty()
                                  ? std::string(oauth_providers::provider_of_host(form.imap_host))
                                  : chosen;
    }

    std::string port_text(text::strip(field("imap_port")));
    // A failed parse leaves imap_port at its default of 993 and records the port problem, so
    // imap_port alone does not show the failure; only problems does.
    std::optional<std::int64_t> port =
        port_text.empty() ? 993 : text::parse_whole_number(port_text);
    if (port) form.imap_port = *port;

    if (form.display_name.empty()) form.problems.emplace_back("Name des Kontos");
    if (form.email.empty()) form.problems.emplace_back("E-Mail-Adresse");
    if (form.imap_host.empty()) form.problems.emplace_back("Server-Adresse");
    if (!port) form.problems.emplace_back("gültiger Port");
    if (auto schedule = req.form_value("backup_schedule")) {
        auto parsed = backup_schedule::parse(*schedule);
        // Stored as the text format gives for the parsed schedule, not as it was typed.
        if (parsed)
            form.backup_schedule = backup_schedule::format(*parsed);
        else
            form.problems.emplace_back("gültiger Zeitplan");
    }
    if (form.auth_method == mailbox_session::AUTH_OAUTH2 && form.oauth_provider.empty())
        form.problems.emplace_back("Anbieter der Anmeldung");

    form.form_data = nlohmann::ordered_json::object();
    // A repeated field name keeps its first value. The normalised security, fingerprint and auth
    // method then overwrite what was typed, so a page shown again displays the values that would
    // be saved.
    for (const auto& [name, value] : req.form) {
        if (!form.form_data.contains(name)) form.form_data[name] = value;
    }
    form.form_data["imap_security"] = form.imap_security;
    form.form_data["imap_cert_sha256"] = form.imap_cert_sha256;
    form.form_data["auth_method"] = form.auth_method;
    mark_security(form.form_data);
    return form;
}

nlohmann::ordered_json schedule_choice(std::string_view value) {
    using backup_schedule::Every;
    struct Choice {
        Every every;
        const char* value;  // the page script builds the field's text from it
        const char* label;
    };
    static constexpr Choice EVERY[] = {
        {Every::off, "off", "aus"},
        {Every::hour, "hourly", "stündlich"},
        {Every::day, "daily", "täglich um …"},
        {Every::week, "weekly", "wöchentlich am … um …"},
    };
    // A value that does not parse falls back to a default Schedule.
    auto schedule = backup_schedule::parse(value).value_or(backup_schedule::Schedule{});
    // A new daily or weekly choice starts at a quiet hour.
    if (schedule.every == Every::off || schedule.every == Every::hour) schedule.hour = 2;

    nlohmann::ordered_json every = nlohmann::ordered_json::array();
    for (const auto& choice : EVERY) {
        every.push_back({{"value", choice.value},
                         {"label", choice.label},
                         {"selected", choice.every == schedule.every}});
    }
    nlohmann::ordered_json weekdays = nlohmann::ordered_json::array();
    for (int day = 1; day <= 7; ++day) {
        weekdays.push_back({{"value", day},
                            {"label", backup_schedule::weekday_name(day)},
                            {"selected", day == schedule.weekday}});
    }
    return {{"schedule", backup_schedule::format(schedule)},
            {"every", every},
            {"weekdays", weekdays},
            {"time", backup_schedule::time_of_day(schedule)}};
}

nlohmann::ordered_json sign_in_providers() {
    auto out = nlohmann::ordered_json::array();
    for (const auto& provider : oauth_providers::available_providers(config::load_app_policy())) {
        std::string hosts;
        // Joins every IMAP_HOSTS entry mapped to this provider with single spaces, in IMAP_HOSTS
        // order: two hosts give "a b".
        for (const auto& [host, id] : oauth_providers::IMAP_HOSTS)
            if (id == provider.id) hosts += (hosts.empty() ? "" : " ") + std::string(host);
        out.push_back({{"id", provider.id}, {"label", provider.label}, {"hosts", hosts}});
    }
    return out;
}

namespace {

// "https://host[:port]" of an https address; empty when the address has anything a policy's
// source list could read as more than one origin (spaces, ";", ",", quotes, user names).
std::string origin_of(std::string_view url) {
    constexpr std::string_view SCHEME = "https://";
    if (!url.starts_with(SCHEME)) return {};
    const auto origin = url.substr(0, url.find_first_of("/?#", SCHEME.size()));
    const bool plain = std::all_of(origin.begin(), origin.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view(".-:/[]").find(c) != std::string_view::npos;
    });
    return plain && origin.size() > SCHEME.size() ? std::string(origin) : std::string();
}

}  // namespace

http::Reply allow_sign_in_redirects(http::Reply page) {
    // A provider whose sign-in address yields no origin is left out, so the browser still blocks
    // the redirect to it.
    std::string sources = "form-action 'self'";
    for (const auto& provider : oauth_providers::available_providers(config::load_app_policy())) {
        if (auto origin = origin_of(provider.client.authorize_url); !origin.empty())
            sources += " " + origin;
    }
    // Starts from the server's default policy and replaces only its first "form-action 'self'";
    // when the default has none, the policy is sent unchanged.
    std::string policy = http::ServerOptions{}.content_security_policy;
    constexpr std::string_view FORM_ACTION = "form-action 'self'";
    if (auto at = policy.find(FORM_ACTION); at != std::string::npos)
        policy.replace(at, FORM_ACTION.size(), sources);
    page.header("Content-Security-Policy", std::move(policy));
    return page;
}

void mark_security(nlohmann::ordered_json& fields) {
    // A missing imap_security reads as empty and so gives false.
    fields["imap_security_starttls"] =
        fields.value("imap_security", std::string()) == connection::SECURITY_STARTTLS;
}

std::string problems_message(std::string_view message, const std::vector<std::string>& problems) {
    std::string list;
    // {"E-Mail-Adresse", "gültiger Port"} gives "E-Mail-Adresse, gültiger Port"; with no problems
    // the placeholder is replaced by nothing.
    for (const auto& problem : problems) list += (list.empty() ? "" : ", ") + problem;
    return fill_in(message, "{list}", list);
}

std::string fill_in(std::string_view text, std::string_view placeholder, std::string_view value) {
    std::string out(text);
    // Only the first occurrence is replaced; a text without the placeholder comes back unchanged.
    if (size_t at = out.find(placeholder); at != std::string::npos) {
        out.replace(at, placeholder.size(), value);
    }
    return out;
}

}  // namespace bh::app::routes
