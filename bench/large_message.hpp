// A large message for the page benchmarks: a newsletter-like HTML body of about 200 kB with
// remote images, links and handlers, its plain alternative, and one PDF attachment of the given
// size.
#pragma once

#include <cstddef>
#include <string>

namespace bh::bench {

std::string large_message(std::size_t attachment_bytes, const std::string& message_id);

}  // namespace bh::bench
