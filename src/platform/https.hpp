// A small HTTPS GET client (libcurl): certificate and host name verified, redirects followed
// only to https addresses, the whole exchange under one time limit, and the body capped.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/curl.hpp"

namespace bh::https {

struct Options {
    // Connecting, TLS, every wait for data and every redirect together.
    std::chrono::milliseconds timeout{3000};
    long max_redirects = 3;
    std::size_t max_body_bytes = 256 * 1024;
    std::string user_agent;  // none when empty
};

struct Response {
    long status = 0;
    std::string body;
};

// Fetches `url` (https only). Any reply with a status is returned, error statuses too; a
// transport failure, a refused redirect, a time-out or a body larger than the cap throws
// curl::Error.
Response get(std::string_view url, const Options& options = {});

}  // namespace bh::https
