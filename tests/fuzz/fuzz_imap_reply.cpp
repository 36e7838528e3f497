// libFuzzer target for the IMAP reply reader: framing at every piece size, parsing, the typed
// readers and mailbox-name decoding. The first input byte chooses the piece size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/imap.hpp"

namespace {

using namespace bh::imap;

// Whole responses, or nothing when the framer refuses the input.
std::vector<std::string> frame(std::string_view input, size_t piece) {
    ResponseFramer framer(ReaderLimits{1u << 16, 1u << 20});
    std::vector<std::string> out;
    try {
        for (size_t i = 0; i < input.size(); i += piece) {
            framer.feed(input.substr(i, piece));
            while (auto wire = framer.next()) out.push_back(std::move(*wire));
        }
    } catch (const Error&) {
        return {};
    }
    return out;
}

template <class Read>
void tolerate_protocol_errors(Read read) {
    try {
        read();
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 16 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    // Cutting the stream differently must never change the responses.
    auto framed = frame(input, piece);
    if (framed != frame(input, input.size() + 1)) __builtin_trap();

    Responses responses;
    for (auto& wire : framed)
        tolerate_protocol_errors([&] { responses.push_back(parse_response(std::move(wire))); });

    tolerate_protocol_errors([&] { capabilities_of(responses); });
    tolerate_protocol_errors([&] {
        for (const auto& entry : list_entries_of(responses)) decode_mailbox_name(entry.name);
    });
    tolerate_protocol_errors([&] { mailbox_info_of(responses, StatusResponse{}); });
    tolerate_protocol_errors([&] { search_numbers_of(responses); });
    tolerate_protocol_errors([&] { status_info_of(responses); });
    tolerate_protocol_errors([&] { quotas_of(responses); });
    tolerate_protocol_errors([&] { fetch_responses_of(Responses(responses)); });
    decode_mailbox_name(input);
    return 0;
}
