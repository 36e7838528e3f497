// libFuzzer target for the mbox splitter: any bytes, fed whole or in small pieces, must give the
// same messages, each with CRLF line ends only, without a crash or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/mbox.hpp"

namespace {

std::vector<bh::mbox::Message> split(std::string_view input, std::size_t piece) {
    std::vector<bh::mbox::Message> out;
    bh::mbox::Splitter splitter(
        [&](bh::mbox::Message&& message) { out.push_back(std::move(message)); }, 4096);
    for (std::size_t i = 0; i < input.size(); i += piece) splitter.feed(input.substr(i, piece));
    splitter.finish();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto whole = split(input, input.size() + 1);
    auto pieces = split(input, 1 + size % 13);
    if (whole.size() != pieces.size()) __builtin_trap();
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (whole[i].bytes != pieces[i].bytes || whole[i].offset != pieces[i].offset ||
            whole[i].too_large != pieces[i].too_large) {
            __builtin_trap();
        }
        std::string_view bytes = whole[i].bytes;
        for (std::size_t at = bytes.find('\n'); at != std::string_view::npos;
             at = bytes.find('\n', at + 1)) {
            if (at == 0 || bytes[at - 1] != '\r') __builtin_trap();
        }
    }
    return 0;
}
