// The connection test of the setup page: one IMAP login with a plain German verdict. The
// verdicts serve every other session with a mailbox too (backups, the mailbox tools), so that a
// failure to connect reads the same wherever it happens.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/imap.hpp"

namespace bh::connection {

// Time limit for connecting and for each wait for data.
inline constexpr std::chrono::milliseconds TIMEOUT{15000};

// An account's connection security as stored and shown: TLS from the first byte, or STARTTLS.
inline constexpr std::string_view SECURITY_SSL_TLS = "SSL/TLS";
inline constexpr std::string_view SECURITY_STARTTLS = "STARTTLS";

// The stored security ("STARTTLS", anything else is SSL/TLS) and pinned certificate fingerprint
// of an account as the IMAP client's policy.
imap::TlsPolicy tls_policy(std::string_view security, std::string_view pinned_sha256);

// A fingerprint as the client compares it (upper-case hex pairs joined by ":"), from what a user
// or a page sent, with or without colons, any case; empty when it is not a SHA-256 fingerprint.
std::string normalized_fingerprint(std::string_view text);

// Why connecting to a mailbox or logging in failed, as the connection test says it: the
// server's refusal (a wrong password, a notice of its own, too many attempts), a name that does
// not resolve, a refused connection, no answer in time, a TLS failure, a problem of the
// connection's security (STARTTLS, an untrusted or changed certificate) or of the network; "not
// connected" for any other failure. One German sentence, never a password. A password that the
// server of a provider with browser sign-in (`imap_host`, see oauth_providers::provider_of_host)
// refuses is explained as such: Microsoft takes no password at all, Google only app passwords.
std::string failure_verdict(const std::exception& error, std::string_view imap_host = "");

// A failure to connect to a mailbox or to log in: what() is its failure_verdict, and the failure
// behind it is nested.
class LoginFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The certificate as the pages show it: sha256, subject, issuer, not_before, not_after.
nlohmann::ordered_json to_json(const imap::CertificateInfo& certificate);

// Opens a session with `open` and logs out again: `ok` and `message` (one German sentence); a
// certificate the user may decide to trust, or one that changed, comes along as `certificate`,
// and a sign-in that must be renewed in the browser as `sign_in_url`. Never throws.
nlohmann::ordered_json test_session(
    const std::function<imap::Client(std::chrono::milliseconds)>& open,
    std::chrono::milliseconds timeout = TIMEOUT);

// Connects as `tls` says (implicit TLS or STARTTLS; the certificate verified with its host name,
// or exactly the pinned one), logs in and out, and answers `ok` and `message` (one German
// sentence); a certificate the user may decide to trust, or one that changed, comes along as
// `certificate`. Every failure becomes a reply; it never throws. `timeout` exists for tests.
nlohmann::ordered_json test_imap(std::string_view host, long long port, std::string_view username,
                                 std::string_view password, const imap::TlsPolicy& tls = {},
                                 std::chrono::milliseconds timeout = TIMEOUT);

// What the connection-test endpoint does with its request object (`host`, `port`, `username`,
// `password`, `security`, `certificate_sha256`; anything but an object counts as an empty one):
// reads the fields, writes the request and result log records (never the password) and returns
// test_imap's reply. A request whose `account_id` names an account that signs in through its
// provider (and that brings no password) tests that account's stored sign-in instead.
nlohmann::ordered_json test_imap_request(const nlohmann::json& request,
                                         std::chrono::milliseconds timeout = TIMEOUT);

}  // namespace bh::connection
