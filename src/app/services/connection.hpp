// The connection test of the setup page: one IMAP login with a plain German verdict.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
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

// The German sentence for a failure of the connection's security (STARTTLS missing or refused,
// a certificate no authority vouches for, a certificate other than the trusted one); nullopt for
// any other failure.
std::optional<std::string> security_problem(const imap::Error& error);

// The certificate as the pages show it: sha256, subject, issuer, not_before, not_after.
nlohmann::ordered_json to_json(const imap::CertificateInfo& certificate);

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
// test_imap's reply.
nlohmann::ordered_json test_imap_request(const nlohmann::json& request,
                                         std::chrono::milliseconds timeout = TIMEOUT);

}  // namespace bh::connection
