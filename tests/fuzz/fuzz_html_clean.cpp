// libFuzzer target for the cleaning of message bodies: HTML to plain text, and the HTML that the
// message page frames. Any bytes must come through without a crash, an exception or a hang, and
// valid UTF-8 must stay valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/search_text.hpp"
#include "platform/strings.hpp"

namespace {
void check(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const bool valid = bh::str::is_valid_utf8(html);

    for (const std::string& text :
         {bh::search::_clean_body_text(html), bh::search::_clean_html_to_text(html)}) {
        if (valid) check(bh::str::is_valid_utf8(text));
    }
    for (bool remote_images : {false, true}) {
        const std::string framed = bh::search::_sanitize_email_html(html, remote_images);
        check(framed.starts_with(bh::search::HTML_WRAPPER_PREFIX) &&
              framed.ends_with(bh::search::HTML_WRAPPER_SUFFIX));
        if (valid) check(bh::str::is_valid_utf8(framed));
    }
    return 0;
}
