// Charset decoding, Unicode case, and the message reader on its own.
#include <gtest/gtest.h>

#include "platform/charset.hpp"
#include "platform/mime.hpp"
#include "platform/text.hpp"

namespace bh {
namespace {

// The UTF-8 bytes of U+FFFD.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

TEST(Charset, DecodesNamedCharsetsAndReplacesBadBytes) {
    struct Case {
        std::string bytes;
        const char* charset;
        std::string expected;
    };
    // Charset names match in any case, by alias ("latin1") and with surrounding spaces (" UTF8 ").
    // An empty name means UTF-8. A sequence cut off at the end becomes one U+FFFD. A name shaped
    // like a path is treated like any other unknown name.
    const Case cases[] = {
        {"Gr\xfc\xdf"
         "e",
         "ISO-8859-1", "Grüße"},
        {"Gr\xfc\xdf"
         "e",
         "latin1", "Grüße"},
        {"\x80 \x9f", "windows-1252", "€ Ÿ"},
        {"\xf0\xd2\xc9\xd7\xc5\xd4", "KOI8-R", "Привет"},
        {"\x93\xfa\x96\x7b", "shift_jis", "日本"},
        {"\xb0\xa1", "ks_c_5601-1987", "가"},
        {"\x1b$B%F%9%H\x1b(B", "iso-2022-jp", "テスト"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         "", "Grüße"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         " UTF8 ", "Grüße"},
        // Bad bytes become U+FFFD, also in single-byte charsets and ASCII.
        {"a\xff"
         "b",
         "utf-8", "a" + REPLACEMENT + "b"},
        {"a\xc3", "utf-8", "a" + REPLACEMENT},
        {"a\x80", "us-ascii", "a" + REPLACEMENT},
        // Unknown charsets: UTF-8 when valid, else Windows-1252.
        {"caf\xc3\xa9", "x-unknown", "café"},
        {"caf\xe9", "x-unknown", "café"},
        {"caf\xe9", "../../etc/passwd", "café"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(charset::to_utf8(c.bytes, c.charset), c.expected) << c.charset;
    }
    // `is_known` tells whether a name is recognised, not whether decoding falls back.
    EXPECT_TRUE(charset::is_known("ISO-8859-15"));
    EXPECT_FALSE(charset::is_known("x-unknown"));
}

// Lowercasing is full, not byte-wise: "İ" becomes "i" followed by a combining dot, so the result
// has more code points than the input.
TEST(Charset, FullLowerCasing) {
    EXPECT_EQ(charset::to_lower("GRÜSSE Aus BERLIN"), "grüsse aus berlin");
    EXPECT_EQ(charset::to_lower("İstanbul"), "i̇stanbul");
    EXPECT_EQ(charset::to_lower("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(charset::to_lower("ẞ"), "ß");
}

// Unicode white space outside ASCII is stripped along with spaces and tabs; a string of spaces
// only becomes empty.
TEST(Charset, StripsUnicodeWhiteSpace) {
    EXPECT_EQ(text::strip("\xC2\xA0 Text\t\xE3\x80\x80"), "Text");
    EXPECT_EQ(text::strip("  "), "");
}

// Names match in any case, and the first of two Subject headers wins. White space after the colon
// is dropped, while the folding CR-LF and tab stay. An empty header gives "", and a missing one
// gives nullopt.
TEST(Mime, RawHeadersKeepTheirFolding) {
    const std::string raw =
        "Subject: \t first\r\n\tline two\r\nsubject: second\r\nX-Empty:\r\n\r\nbody";
    auto message = mime::Message::parse(raw);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->header("SUBJECT"), "first\r\n\tline two");
    EXPECT_EQ(message->header("X-Empty"), "");
    EXPECT_EQ(message->header("Date"), std::nullopt);
}

// The media type is lowercased, with its parameters and comments dropped. A type without a slash
// or without a subtype falls back to text/plain, as does a missing header.
TEST(Mime, MediaTypesFallBackToPlainText) {
    auto type_of = [](const std::string& header) {
        auto message = mime::Message::parse("Subject: x\r\n" + header + "\r\nbody");
        return message->body().media_type();
    };
    EXPECT_EQ(type_of(""), "text/plain");
    EXPECT_EQ(type_of("Content-Type: TEXT/HTML; charset=x\r\n"), "text/html");
    EXPECT_EQ(type_of("Content-Type: text/html (comment)\r\n"), "text/html");
    EXPECT_EQ(type_of("Content-Type: garbage\r\n"), "text/plain");
    EXPECT_EQ(type_of("Content-Type: text/\r\n"), "text/plain");
}

// Each level opens boundary bN inside bN-1, and the innermost part holds "innen". Only more than
// 100 parts are required, because the parser caps the depth. The first part is the root body, so
// parents come before children.
TEST(Mime, WalkIsDepthFirstAndNeedsNoStack) {
    // Thousands of nested multiparts: GMime caps the depth, the walk must not recurse.
    std::string raw = "Subject: tief\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
    const int depth = 3000;
    for (int i = 1; i < depth; ++i) {
        raw += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
               std::to_string(i) + "\r\n\r\n";
    }
    raw += "--b" + std::to_string(depth - 1) + "\r\n\r\ninnen\r\n";
    auto message = mime::Message::parse(raw);
    ASSERT_TRUE(message);
    auto parts = mime::walk(message->body());
    EXPECT_GT(parts.size(), 100u);
    EXPECT_EQ(parts.front(), message->body());
}

// Each call parses a message whose only header is the given transfer encoding.
TEST(Mime, DecodesTransferEncodings) {
    auto content = [](const std::string& encoding, const std::string& body) {
        auto message =
            mime::Message::parse("Content-Transfer-Encoding: " + encoding + "\r\n\r\n" + body);
        return message->body().decoded_content();
    };
    // Base64 is decoded across line breaks. In quoted-printable the soft break "=\r\n" joins the
    // two halves.
    EXPECT_EQ(content("base64", "R3L8\r\n3w==\r\n"), "Gr\xfc\xdf");
    EXPECT_EQ(content("quoted-printable", "Gr=FC=\r\n=DFe"),
              "Gr\xfc\xdf"
              "e");
    EXPECT_EQ(content("x-uuencode", "begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n"), "abc");
    EXPECT_EQ(content("8bit",
                      "Gr\xfc\xdf"
                      "e"),
              "Gr\xfc\xdf"
              "e");
    // An unknown encoding returns the body undecoded.
    EXPECT_EQ(content("x-unknown", "=FC"), "=FC");
}

// A line that starts with white space before any header is skipped. Empty input gives no message.
TEST(Mime, ALeadingBrokenHeaderLineIsPassedOver) {
    auto message = mime::Message::parse(" From: broken\r\nSubject: Rest\r\n\r\nText");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->header("Subject"), "Rest");
    EXPECT_FALSE(mime::Message::parse(""));
}

}  // namespace
}  // namespace bh
