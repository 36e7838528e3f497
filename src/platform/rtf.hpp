// The readable content of an RTF document: the HTML that it encapsulates (RTF written by mail
// programs from HTML, "\fromhtml1"), or else its text. Formatting, pictures, embedded objects
// and field instructions are left out.
#pragma once

#include <string>
#include <string_view>

namespace bh::rtf {

struct Content {
    std::string text;  // UTF-8: HTML source when `html`, else plain text with "\n" line ends
    bool html = false;
};

Content read(std::string_view document);

}  // namespace bh::rtf
