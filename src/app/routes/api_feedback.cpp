/*
 * Handles the feedback form. POST /api/feedback checks the subject, the message and an optional
 * reply address, then composes a plain-text mail and sends it through an SMTP relay. Relay
 * settings come from FEEDBACK_* environment variables, read anew on each call, with the build-time
 * address as the last fallback for recipient and sender. feedback_submit maps outcomes to HTTP
 * statuses: 400 for form errors, 503 when not configured, and 500 for any other failure while
 * reading settings, composing or sending. feedback_for_page tells the page whether sending is
 * configured and which recipient address to show.
 */
#include "app/routes/api_feedback.hpp"

#include <cstdlib>
#include <set>

#include "app/app.hpp"
#include "platform/charset.hpp"
#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/mime_build.hpp"
#include "platform/smtp.hpp"
#include "platform/text.hpp"

// Set by the build (CMake cache variable BH_FEEDBACK_ADDRESS).
#ifndef BH_FEEDBACK_ADDRESS
#error "BH_FEEDBACK_ADDRESS must be defined by the build"
#endif

namespace bh::app::routes {

namespace {

const log::Logger logger("api");

constexpr std::string_view BUILTIN_FEEDBACK_ADDRESS = BH_FEEDBACK_ADDRESS;

constexpr std::string_view NEED_SUBJECT = "Please enter a subject.";
constexpr std::string_view NEED_MESSAGE = "Please enter a message.";
constexpr std::string_view NEED_VALID_EMAIL = "Please enter a valid email address.";
constexpr std::string_view NOT_CONFIGURED = "Feedback is not configured on this server yet.";
constexpr std::string_view SEND_FAILED = "The feedback service is available, but sending failed.";

// Unset and empty variables count as absent.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
std::string env_stripped(const char* name) {
    return std::string(text::strip(env(name)));
}

long read_port(const std::string& text) {
    auto port = text::parse_whole_number(text);
    // The upper bound fits in a 32-bit long, so the cast below cannot overflow. A failure throws,
    // and feedback_submit answers it with a 500.
    if (!port || *port < 0 || *port > 999999999) {
        throw std::invalid_argument("FEEDBACK_SMTP_PORT is not a whole number");
    }
    return static_cast<long>(*port);
}

// Every "-", "/" and "_" removed: "SSL/TLS" → "ssltls", "start_tls" → "starttls".
smtp::Security security_of(const std::string& word) {
    std::string normalised;
    for (char c : word) {
        if (c != '-' && c != '/' && c != '_') normalised += c;
    }
    // Matching is exact after normalisation. config_without_port has already lowercased the
    // setting, so "SSL/TLS" in the environment matches "ssltls".
    static const std::set<std::string, std::less<>> IMPLICIT = {"ssl", "tls", "smtps", "ssltls"};
    static const std::set<std::string, std::less<>> STARTTLS = {"starttls", "tlsstart"};
    static const std::set<std::string, std::less<>> CLEAR = {"none", "plain"};
    if (IMPLICIT.count(normalised)) return smtp::Security::implicit_tls;
    if (STARTTLS.count(normalised)) return smtp::Security::starttls;
    if (CLEAR.count(normalised)) return smtp::Security::none;
    // A typo must never send the password without TLS.
    throw std::invalid_argument("unknown FEEDBACK_SMTP_SECURITY value \"" + word + "\"");
}

// The one mailbox an address setting names ("a@b.example" or "Name <a@b.example>").
mime::Mailbox mailbox_of(const std::string& text, const char* what) {
    auto list = mime::parse_address_list({text});
    if (!list || list->size() != 1 || list->front().address.empty()) {
        throw std::invalid_argument(std::string("unreadable ") + what + " address");
    }
    return list->front();
}

std::string feedback_body(std::string_view name, std::string_view email, std::string_view message) {
    // With name "Ann", no email and message "Hi", the body is "Name: Ann\n\nHi". With neither name
    // nor email, the body is the message alone, with no blank line.
    std::string body;
    if (!name.empty()) body += "Name: " + std::string(name) + "\n";
    if (!email.empty()) body += "Email: " + std::string(email) + "\n";
    if (!body.empty()) body += "\n";
    return body + std::string(message);
}

bool plausible_email(std::string_view email) {
    auto at = email.rfind('@');
    return at != std::string_view::npos && email.substr(at + 1).find('.') != std::string_view::npos;
}

nlohmann::ordered_json failure(std::string_view message) {
    return {{"ok", false}, {"message", message}};
}

}  // namespace

// Carries the same text that the 503 reply shows.
FeedbackNotConfigured::FeedbackNotConfigured() : std::runtime_error(std::string(NOT_CONFIGURED)) {}

namespace {

// Every setting but the port, which alone can be unreadable.
FeedbackConfig config_without_port() {
    FeedbackConfig config;
    config.host = env_stripped("FEEDBACK_SMTP_HOST");
    config.username = env_stripped("FEEDBACK_SMTP_USERNAME");
    // Unlike the other settings, the password is not stripped, so spaces at its ends are kept.
    config.password = env("FEEDBACK_SMTP_PASSWORD");
    if (std::string security = charset::to_lower(env_stripped("FEEDBACK_SMTP_SECURITY"));
        !security.empty()) {
        config.security = security;
    }
    config.to_addr = env_stripped("FEEDBACK_TO");
    // Recipient falls back to the build address. Sender falls back to FEEDBACK_FROM, then the SMTP
    // user name, then the build address.
    if (config.to_addr.empty()) config.to_addr = BUILTIN_FEEDBACK_ADDRESS;
    config.from_addr = env_stripped("FEEDBACK_FROM");
    if (config.from_addr.empty()) config.from_addr = config.username;
    if (config.from_addr.empty()) config.from_addr = BUILTIN_FEEDBACK_ADDRESS;
    return config;
}

}  // namespace

FeedbackConfig _feedback_config() {
    FeedbackConfig config = config_without_port();
    // An unset or empty port keeps FeedbackConfig's default. An unreadable one throws
    // std::invalid_argument.
    if (std::string port = env("FEEDBACK_SMTP_PORT"); !port.empty()) config.port = read_port(port);
    return config;
}

nlohmann::ordered_json feedback_for_page() {
    // Skipping the port means a bad FEEDBACK_SMTP_PORT cannot make this call throw. The fault
    // shows only when sending.
    const FeedbackConfig config = config_without_port();
    std::string address;
    try {
        address = mailbox_of(config.to_addr, "feedback recipient").address;
    } catch (const std::invalid_argument&) {
        // An unreadable recipient is offered to nobody; sending names the fault.
    }
    return {{"configured", config.configured()}, {"address", address}};
}

void _send_feedback_email(std::string_view name, std::string_view email, std::string_view subject,
                          std::string_view message) {
    FeedbackConfig config = _feedback_config();
    // Without this, the caller could not tell a missing relay from a send failure. The dedicated
    // exception lets it answer 503 instead of 500.
    if (!config.configured()) throw FeedbackNotConfigured();

    mime::TextMessage mail;
    mail.subject = subject;
    mail.from = mailbox_of(config.from_addr, "sender");
    mail.to = mailbox_of(config.to_addr, "recipient");
    // The user's address becomes Reply-To, so answering the mail reaches them rather than the
    // sending account.
    if (!email.empty()) mail.reply_to = mailbox_of(std::string(email), "reply");
    mail.text = feedback_body(name, email, message);
    std::string bytes = mime::compose_text_message(mail);

    // security_of runs only here, so an unknown security word fails the request with a 500 before
    // smtp::send is reached.
    smtp::Relay relay{config.host, config.port, config.username, config.password,
                      security_of(config.security)};
    smtp::send(relay, mail.from.address, mail.to.address, bytes);
}

std::pair<int, nlohmann::ordered_json> feedback_submit(const nlohmann::json& request) {
    // Each field is a stripped string, so a subject of only spaces counts as empty. A body that is
    // not a JSON object gives four empty fields and a 400 for the subject.
    std::string name = json_text::member(request, "name");
    std::string email = json_text::member(request, "email");
    std::string subject = json_text::member(request, "subject");
    std::string message = json_text::member(request, "message");
    if (subject.empty()) return {400, failure(NEED_SUBJECT)};
    if (message.empty()) return {400, failure(NEED_MESSAGE)};
    // The reply address is optional; only a non-empty one is checked.
    if (!email.empty() && !plausible_email(email)) return {400, failure(NEED_VALID_EMAIL)};
    try {
        _send_feedback_email(name, email, subject, message);
    } catch (const FeedbackNotConfigured& e) {
        logger.warning("Feedback mail not configured: %s", std::string(e.what()));
        return {503, failure(NOT_CONFIGURED)};
    } catch (const std::exception& e) {
        logger.error("Feedback mail could not be sent: %s", std::string(e.what()));
        return {500, failure(SEND_FAILED)};
    }
    return {200, {{"ok", true}}};
}

void register_api_feedback(App& app) {
    // A body that is not JSON counts as an empty object.
    app.server().route("POST", "/api/feedback", "api.feedback_submit", [](http::Request& req) {
        auto [status, reply] = feedback_submit(req.json());
        // The status from feedback_submit is passed through, so form errors reach the page as 400
        // together with their message.
        return http::Reply::json(reply, status);
    });
}

}  // namespace bh::app::routes
