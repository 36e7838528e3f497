// The mailbox fields that the setup wizard and the account edit page both post.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace bh::app::routes {

struct AccountForm {
    std::string display_name;
    std::string email;
    std::string imap_host;
    std::int64_t imap_port = 993;
    std::string imap_user;                  // the address when left empty
    std::string imap_pass;                  // as entered, never stripped
    std::string imap_security = "SSL/TLS";  // "SSL/TLS" or "STARTTLS"
    std::string imap_cert_sha256;           // the trusted certificate's fingerprint, or empty
    // When the mailbox is backed up by itself ("off", "hourly", "daily@HH:MM",
    // "weekly@D@HH:MM"); nothing when the form did not send the field.
    std::optional<std::string> backup_schedule;
    std::string auth_method = "password";  // "password" or "oauth2" (the provider's sign-in)
    // Whose sign-in an "oauth2" account uses: "microsoft", "google", or empty when neither the
    // form nor the server says.
    std::string oauth_provider;
    // What is missing or wrong, in the order the pages name it: "Name des Kontos",
    // "E-Mail-Adresse", "Server-Adresse", "gültiger Port", "gültiger Zeitplan".
    std::vector<std::string> problems;
    // The submitted fields (first value of each), handed back to the page.
    nlohmann::ordered_json form_data;
};

// Reads display_name, email, imap_host, imap_port, imap_user, imap_pass, imap_security,
// imap_cert_sha256, auth_method, oauth_provider and backup_schedule. Names, address, server and
// user are stripped; an empty or blank port means 993; a port must be a whole number, without
// range check. A security other than "STARTTLS" is "SSL/TLS"; a fingerprint that is not one is
// dropped. An auth_method other than "oauth2" is "password"; the provider of an "oauth2" account
// is the form's oauth_provider ("microsoft", "google") or the one whose server imap_host is, and
// without either it is a problem ("Anbieter der Anmeldung").
AccountForm read_account_form(const http::Request& req);

// The automatic backup's choices for the form, set to the schedule `value` ("off" when it is
// none): "schedule" (the value), "every" (off, hourly, daily, weekly with their German labels
// and which is chosen), "weekdays" (1–7 with their names) and "time" ("HH:MM").
nlohmann::ordered_json schedule_choice(std::string_view value);

// The sign-ins this installation offers, for the forms' buttons: one record each with "id",
// "label" and "hosts" (its IMAP servers, separated by spaces).
nlohmann::ordered_json sign_in_providers();

// `page` (a form that may lead on to a provider's sign-in) with the page policy's form-action
// widened by the origins of the available providers' sign-in pages: a browser checks every
// redirect that follows a form's submission against it, so without them the way from "Speichern"
// through /oauth/<provider>/start to the provider would be blocked.
http::Reply allow_sign_in_redirects(http::Reply page);

// Adds "imap_security_starttls" (true or false) to an account's fields, for the page's choice.
void mark_security(nlohmann::ordered_json& fields);

// `message` with its "{list}" replaced by the problems joined with ", ".
std::string problems_message(std::string_view message, const std::vector<std::string>& problems);

// `text` with the first `placeholder` ("{name}") replaced by `value`.
std::string fill_in(std::string_view text, std::string_view placeholder, std::string_view value);

}  // namespace bh::app::routes
