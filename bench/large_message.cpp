/*
 * Builds one complete multipart message as a string with CRLF line ends. A multipart/alternative
 * part holds a plain-text part and an HTML table of repeated rows, and a base64 attachment of the
 * requested size of 'x' bytes follows it. The Message-ID is the caller's text in angle brackets,
 * and every other header is fixed.
 */
#include "large_message.hpp"

#include "platform/codec.hpp"

namespace bh::bench {

std::string large_message(std::size_t attachment_bytes, const std::string& message_id) {
    std::string html =
        "<html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" "
        "href=\"https://example.com/a.css\"><style>td{padding:4px}</style></head><body><table>";
    std::string text;
    // Rows are added until the HTML reaches 200,000 bytes. The check runs before each row, so the
    // body ends up a little over that size, and the text part grows by one line per row.
    for (int i = 0; html.size() < 200'000; ++i) {
        const std::string n = std::to_string(i);
        html += "<tr><td onclick=\"track(" + n + ")\"><a href=\"https://example.com/?id=" + n +
                "\">Angebot Nr. " + n +
                "</a> &ndash; Gr&uuml;&szlig;e und sch&ouml;ne Preise</td><td><img src=\""
                "https://example.com/p" +
                n + ".png\"></td></tr>\r\n";
        text += "Angebot Nr. " + n + " - Grüße und schöne Preise\r\n";
    }
    html += "</table></body></html>";
    // base64 turns every 3 bytes into 4 characters, so 15,000,000 bytes become 20,000,000
    // characters.
    const std::string attachment = codec::base64_encode(std::string(attachment_bytes, 'x'));
    std::string wrapped;
    // Lines of 76 characters, the MIME limit for base64 bodies. 20,000,000 characters give 263,158
    // lines, the last one shorter.
    for (size_t i = 0; i < attachment.size(); i += 76) wrapped += attachment.substr(i, 76) + "\r\n";
    // The outer boundary "m" encloses the inner "a". Each part closes with its own "--a--" or
    // "--m--" line, in that order.
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: Gro\xc3\x9f\r\n"
           "Date: Mon, 2 Dec 2024 10:00:00 +0100\r\nMessage-ID: <" +
           message_id +
           ">\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
           "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
           "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           text + "\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
           "\r\n--a--\r\n--m\r\nContent-Type: application/pdf\r\n"
           "Content-Disposition: attachment; filename=\"gross.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           wrapped + "--m--\r\n";
}

}  // namespace bh::bench
