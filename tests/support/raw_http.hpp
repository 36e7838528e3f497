// HTTP exchanges byte for byte, for requests that no client library would send (no length, a
// chunked body that goes on, a length beyond the limit).
#pragma once

#include <chrono>
#include <string>

namespace bh::test {

// Sends `request` as it is on a fresh connection to 127.0.0.1:`port` and reads one whole reply
// (head and Content-Length bytes), or what came until the server closed the connection or
// `timeout` passed; "" when nothing came back.
std::string raw_exchange(int port, const std::string& request, std::chrono::seconds timeout);

// The status code of a raw reply; 0 when it has no status line.
int status_of(const std::string& raw_reply);

// The body of a raw reply: what follows the head.
std::string body_of(const std::string& raw_reply);

}  // namespace bh::test
