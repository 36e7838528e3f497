// The connection test of the setup page: one IMAP login with a plain German verdict.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

namespace bh::connection {

// Time limit for connecting and for each wait for data.
inline constexpr std::chrono::milliseconds TIMEOUT{15000};

// Connects with implicit TLS (certificate and host name verified), logs in and out, and answers
// `ok` and `message` (one German sentence). Every failure becomes a reply; it never throws.
// `timeout` exists for tests.
nlohmann::ordered_json test_imap(std::string_view host, long long port, std::string_view username,
                                 std::string_view password,
                                 std::chrono::milliseconds timeout = TIMEOUT);

// What the connection-test endpoint does with its request object (`host`, `port`, `username`,
// `password`; anything but an object counts as an empty one): reads the fields, writes the
// request and result log records (never the password) and returns test_imap's reply.
nlohmann::ordered_json test_imap_request(const nlohmann::json& request,
                                         std::chrono::milliseconds timeout = TIMEOUT);

}  // namespace bh::connection
