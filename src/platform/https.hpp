// A small HTTPS client (libcurl) for GET and form POST: certificate and host name verified, the
// whole exchange under one time limit, and the body capped. GET follows redirects, only to https
// addresses; a POST follows none, so that what it carries goes to the address named and nowhere
// else.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/curl.hpp"

namespace bh::https {

struct Options {
    // Connecting, TLS, every wait for data and every redirect together.
    std::chrono::milliseconds timeout{3000};
    long max_redirects = 3;  // GET only
    std::size_t max_body_bytes = 256 * 1024;
    std::string user_agent;  // none when empty
};

struct Response {
    long status = 0;
    std::string body;
};

// Name/value pairs of a form or query, in order.
using Form = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x%20y": the pairs percent-encoded as a query or form body.
std::string form_encoded(const Form& form);

// The address as a log record may show it: without the user name, password and login options
// that a "user:password@" part carries; "<unreadable address>" when it cannot be parsed.
std::string address_for_log(std::string_view url);

// Fetches `url` (https only). Any reply with a status is returned, error statuses too; a
// transport failure, a refused redirect, a time-out or a body larger than the cap throws
// curl::Error.
Response get(std::string_view url, const Options& options = {});

// Posts `form` to `url` (https only) as application/x-www-form-urlencoded, asking for JSON. Any
// reply with a status is returned, a redirect too; failures throw as for get. The form never
// appears in an error text.
Response post_form(std::string_view url, const Form& form, const Options& options = {});

}  // namespace bh::https
