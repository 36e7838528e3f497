// An SMTP client for handing one message to a relay (libcurl): implicit TLS or STARTTLS with
// the certificate and host name verified, EHLO, login, one sender and one recipient.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/curl.hpp"

namespace bh::smtp {

enum class Security {
    implicit_tls,  // TLS from the first byte (smtps)
    starttls,      // plain connection upgraded with STARTTLS; a server without it is a failure
    none,          // no TLS at all: only for a relay that the user explicitly runs so
};

struct Relay {
    std::string host;
    long port = 587;
    std::string username;
    std::string password;  // never logged, never part of an error
    Security security = Security::starttls;
};

struct Limits {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds timeout{60000};  // the whole exchange
};

// Sends `message` (RFC 5322 bytes with CRLF line ends) from `sender` to `recipient` (bare
// addresses). The relay must log the user in: a relay that offers no login gets no message.
// Every failure throws curl::Error with a description that holds no password.
void send(const Relay& relay, std::string_view sender, std::string_view recipient,
          std::string_view message, const Limits& limits = {});

}  // namespace bh::smtp
