/*
 * Exercises the text helpers of bh::search with tables of inputs and their exact expected outputs.
 * The helpers covered are HTML-to-text cleaning, one-line body cleaning, e-mail HTML sanitizing,
 * text and HTML extraction from raw MIME messages, and the fallback from stored plain text to HTML
 * to the raw message. Further tables cover content-id resolution and the display values for
 * subject, date and recipients. Each table streams its input on failure, sanitized output is
 * compared through wrapped, and two tests feed documents of tens of thousands of lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/services/search_text.hpp"

namespace bh::search {
namespace {

// Builds the exact document the sanitizer returns for a markup: the prefix and suffix constants
// around it, so that even an emptied result is compared as wrapped("").
std::string wrapped(std::string_view markup) {
    return std::string(HTML_WRAPPER_PREFIX) + std::string(markup) +
           std::string(HTML_WRAPPER_SUFFIX);
}

// Both members are C strings, but EXPECT_EQ compares them against the std::string results, so
// contents are compared, not pointers.
struct Case {
    const char* input;
    const char* expected;
};

TEST(CleanHtmlToText, BlocksListsReferencesAndRemovedParts) {
    // Removed parts and comments leave one space ("Zeile<!-- x -->1" gives "Zeile 1"), block and
    // list ends leave a line break, "&copy" decodes without its semicolon, and "&unknown;" stays
    // as written.
    const Case cases[] = {
        {"<p>Hallo&nbsp;Welt</p><ul><li>eins</li><li>zwei</li></ul><br>Ende &amp; aus",
         "Hallo Welt\n- eins\n- zwei\nEnde & aus"},
        {"<div>A</div><div>B<br/>C</div>", "A\nB\nC"},
        // Escaped markup stays visible text: references are decoded after the tags are gone.
        {"&lt;b&gt;fett&lt;/b&gt;", "<b>fett</b>"},
        {"Zeile<!-- x -->1", "Zeile 1"},
        {"<p>Absatz 1</p><p>Absatz 2</p>", "Absatz 1\nAbsatz 2"},
        {"<html><head><title>T</title><style>p{}</style></head><body>Text</body></html>", "Text"},
        {"a<STYLE type=x>b{}</style>c<script>alert(1)</SCRIPT>d", "a c d"},
        {"<h2 class=\"x\">Titel</h2><table><tr><td>1</td><td>2</td></tr></table>Fuß",
         "Titel\n1 2\nFuß"},
        // A tag may span lines; blank lines, NBSP runs and Unicode spaces collapse.
        {"<a\nhref=\"x\">Link</a>\r\n\r\n\u00a0\u3000 zwei\u2003 Worte", "Link\nzwei Worte"},
        {"&auml;rger &copy 2024 &unknown;", "ärger © 2024 &unknown;"},
        {"", ""},
    };
    // The streamed input names the failing row of the table.
    for (const auto& c : cases) EXPECT_EQ(_clean_html_to_text(c.input), c.expected) << c.input;
}

TEST(CleanBodyText, OneLineAndHtmlWhenBothBracketsOccur) {
    // Only when both "<" and ">" occur is the text read as HTML, so "< b and c >" goes as a tag
    // and leaves "if a d". A single bracket stays text, and every line break, including U+2028 and
    // U+0085, joins the result into one line.
    const Case cases[] = {
        {"if a < b and c > d", "if a d"},
        {"<p>Absatz 1</p><p>Absatz 2</p>", "Absatz 1 Absatz 2"},
        {"Zeile 1\r\nZeile 2\r\n", "Zeile 1 Zeile 2"},
        {"  nur > ein Zeichen  ", "nur > ein Zeichen"},
        {"\u2028 Grüße\u0085aus Köln ", "Grüße aus Köln"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_clean_body_text(c.input), c.expected) << c.input;
    }
    // The length 3 keeps the NUL inside the string; the NUL comes out as a space.
    EXPECT_EQ(_clean_body_text(std::string("a\0b", 3)), "a b");
}

TEST(SanitizeEmailHtml, RemovesActiveContentAndKeepsTheRest) {
    // Event attributes and javascript: or vbscript: links go, whatever their case or spacing, and
    // comments go too. Script, iframe, form, object, embed and link elements go with their
    // content. An img with a quoted http or https src goes entirely, while an unquoted src stays.
    // Removal stops at the first end tag, so a nested form leaves "y</form>", and "online = 5"
    // between tags is taken for an attribute.
    const Case cases[] = {
        {"<p onclick=\"alert(1)\">x</p>", "<p>x</p>"},
        {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
        {"<a HREF = ' VBScript:x()'>x</a>", "<a>x</a>"},
        {"a<!-- geheim -->b", "ab"},
        {"a<iframe src=\"x\">inner</iframe>b", "ab"},
        {"a<script>x</script>b<SCRIPT src=y></Script>c", "abc"},
        {"<form action=\"x\"><input></form><object>o</object><embed>e</embed>", ""},
        {"<form><form>x</form>y</form>", "y</form>"},
        {"<LINK rel=x>text</link>after", "after"},
        {"<ſcript>x</SCRIPT>y", "y"},  // Unicode case folding: the long s is an s
        // Void elements without an end tag are left alone; a later end tag ends the block.
        {"<meta http-equiv=\"refresh\" content=\"0\">Text",
         "<meta http-equiv=\"refresh\" content=\"0\">Text"},
        {"<img src=\"cid:1\" srcset=\"a.png 2x\">", "<img src=\"cid:1\">"},
        {"<img srcset='a 1x, b 2x' src=\"data:image/png;base64,AA\">",
         "<img src=\"data:image/png;base64,AA\">"},
        {"<img alt=\"x\" src=\"https://tracker.example/p.gif\" width=1>x", "x"},
        {"<IMG SRC='HTTP://example.com/a.png'>x", "x"},
        {"<img src=https://example.com/a.png>x", "<img src=https://example.com/a.png>x"},
        {"<p onmouseover=x ONLOAD='y' data-x=\"1\">t</p>", "<p data-x=\"1\">t</p>"},
        // The attribute patterns apply to text between tags as well.
        {"<p>Preis online = 5 Euro</p>", "<p>Preis Euro</p>"},
        {"<html><head><style>p{}</style></head><body><p>x</p></body></html>",
         "<html><head><style>p{}</style></head><body><p>x</p></body></html>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_sanitize_email_html(c.input), wrapped(c.expected)) << c.input;
    }
    // An empty input still yields the wrapper document.
    EXPECT_EQ(_sanitize_email_html(""), wrapped(""));
}

TEST(SanitizeEmailHtml, RemoteImagesOnlyWhenAllowedAndSrcsetNever) {
    const std::string html = "<img src=\"https://example.com/a.png\" srcset=\"b.png 2x\">";
    // With the default of false, a remote image drops the whole img element.
    EXPECT_EQ(_sanitize_email_html(html, false), wrapped(""));
    // With true, the remote src stays but srcset is still removed.
    EXPECT_EQ(_sanitize_email_html(html, true), wrapped("<img src=\"https://example.com/a.png\">"));
}

TEST(SanitizeEmailHtml, LargeDocumentWithVoidMetaTagsStaysFast) {
    // Real newsletters: <meta> and <link> without end tags in front of a long body.
    std::string html = "<html><head>";
    // Ten meta tags without end tags, then a link, precede 20000 paragraphs; no time is measured,
    // only that the head and the last line survive.
    for (int i = 0; i < 10; ++i) html += "<meta name=\"m" + std::to_string(i) + "\" content=\"x\">";
    html += "<link rel=\"stylesheet\" href=\"a.css\"></head><body>";
    for (int i = 0; i < 20000; ++i) html += "<p class=\"c\">Zeile " + std::to_string(i) + "</p>\n";
    html += "</body></html>";
    const std::string safe = _sanitize_email_html(html);
    EXPECT_NE(safe.find("<meta name=\"m9\""), std::string::npos);
    EXPECT_NE(safe.find("Zeile 19999"), std::string::npos);
    // The plain-text conversion of the same document must also reach the last paragraph.
    EXPECT_NE(_clean_html_to_text(html).find("Zeile 19999"), std::string::npos);
}

TEST(SanitizeEmailHtml, UnclosedAndHugeElementsOfLargeMessages) {
    std::string lines;
    // About 200000 lines, several megabytes of input.
    for (int i = 0; i < 200000; ++i) lines += "<p>Zeile " + std::to_string(i) + "</p>\n";
    // A style element that is never closed leaves the text alone.
    const std::string unclosed = "<style>p{}" + lines;
    // The first 11 characters show that the style text stays and is followed by the first
    // paragraph.
    EXPECT_EQ(_clean_html_to_text(unclosed).substr(0, 11), "p{} Zeile 0");
    // A script element of several megabytes goes as a whole.
    const std::string huge_script = "a<script>" + lines + "</script>b";
    // The script goes with all its lines; the sanitizer joins its neighbours without a space.
    EXPECT_EQ(_sanitize_email_html(huge_script), wrapped("ab"));
    // In text form the removed element leaves one space between "a" and "b".
    EXPECT_EQ(_clean_html_to_text(huge_script), "a b");
}

// --- raw messages ----------------------------------------------------------------------------

const std::string ALTERNATIVE =
    "From: a@example.com\r\n"
    "Subject: Test\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Gr=C3=BC=C3=9Fe\r\n"
    "aus K=C3=B6ln\r\n"
    "--b1\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n"
    "\r\n"
    "<p>Gr\xfc\xdf"
    "e</p><p>aus K\xf6ln</p>\r\n"
    "--b1--\r\n";

// A single HTML part in base64, with no plain part; the trailing comment gives its decoded markup.
const std::string HTML_ONLY_BASE64 =
    "From: a@example.com\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "PHA+SGFsbG8gPGI+V2VsdDwvYj48L3A+PGRpdj5aZWlsZSAyPC9kaXY+\r\n";  // <p>Hallo
                                                                     // <b>Welt</b></p><div>Zeile
                                                                     // 2</div>

const std::string ATTACHED_TEXT_ONLY =
    "From: a@example.com\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=\"notiz.txt\"\r\n"
    "\r\n"
    "geheim\r\n";

// A plain part, an enclosed message with its own plain and HTML parts, and a base64 PDF
// attachment.
const std::string FORWARDED =
    "From: a@example.com\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Siehe unten.\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: b@example.com\r\n"
    "Subject: Innen\r\n"
    "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Innerer Text\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>Innerer Text</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--outer--\r\n";

// A minimal message of the given type whose body follows the blank line without any transfer
// encoding.
std::string single_part(std::string_view content_type, std::string_view body) {
    return "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: " +
           std::string(content_type) + "\r\n\r\n" + std::string(body);
}

TEST(ExtractFromRawEml, PlainPartsWinOverHtmlParts) {
    // The quoted-printable UTF-8 plain part wins, and its two lines are joined with a space.
    EXPECT_EQ(_extract_body_from_raw_eml(ALTERNATIVE), "Grüße aus Köln");
    // The ISO-8859-1 bytes of the HTML part come out as UTF-8.
    EXPECT_EQ(_extract_html_from_raw_eml(ALTERNATIVE), "<p>Grüße</p><p>aus Köln</p>");
}

TEST(ExtractFromRawEml, HtmlPartsGiveTextWhenThereIsNoPlainPart) {
    // Without a plain part, the text is the cleaned HTML: <p> and <div> become lines and <b>
    // disappears.
    EXPECT_EQ(_extract_body_from_raw_eml(HTML_ONLY_BASE64), "Hallo Welt\nZeile 2");
    EXPECT_EQ(_extract_html_from_raw_eml(HTML_ONLY_BASE64),
              "<p>Hallo <b>Welt</b></p><div>Zeile 2</div>");
}

TEST(ExtractFromRawEml, AttachmentsAreSkippedAndEnclosedMessagesRead) {
    EXPECT_EQ(_extract_body_from_raw_eml(ATTACHED_TEXT_ONLY), "");
    // The plain texts of the outer and the enclosed message are joined by a blank line, and the
    // PDF adds nothing.
    EXPECT_EQ(_extract_body_from_raw_eml(FORWARDED), "Siehe unten.\n\nInnerer Text");
    // The only HTML part sits in the enclosed message, and it is found there.
    EXPECT_EQ(_extract_html_from_raw_eml(FORWARDED), "<p>Innerer Text</p>");
}

TEST(ExtractFromRawEml, CharsetRules) {
    // Without a charset the bytes are US-ASCII: 8-bit bytes become U+FFFD.
    EXPECT_EQ(_extract_body_from_raw_eml(single_part("text/plain", "K\xf6ln")), "K\ufffdln");
    EXPECT_EQ(
        _extract_body_from_raw_eml(single_part("text/plain; charset=windows-1252", "K\xf6ln")),
        "Köln");
    // A charset the decoder does not know contributes no text.
    EXPECT_EQ(_extract_body_from_raw_eml(single_part("text/plain; charset=x-unbekannt", "Text")),
              "");
    // Only plain and HTML text count; other text and non-text parts do not.
    EXPECT_EQ(_extract_body_from_raw_eml(single_part("text/calendar", "BEGIN:VCALENDAR")), "");
    // A non-text part contributes no text either.
    EXPECT_EQ(_extract_body_from_raw_eml(single_part("image/png", "PNG")), "");
    // A missing or malformed Content-Type counts as text/plain.
    EXPECT_EQ(_extract_body_from_raw_eml("From: a@example.com\r\n\r\nHallo\r\n"), "Hallo");
    EXPECT_EQ(_extract_body_from_raw_eml(single_part("kaputt", "Hallo")), "Hallo");
}

TEST(ExtractFromRawEml, EmptyOrBrokenInputGivesNothing) {
    EXPECT_EQ(_extract_body_from_raw_eml(""), "");
    EXPECT_EQ(_extract_html_from_raw_eml(""), "");
    // A NUL and two 0xFF/0xFE bytes are no message; the explicit length keeps the NUL in the
    // string.
    EXPECT_EQ(_extract_html_from_raw_eml(std::string("\0\xff\xfe", 3)), "");
}

TEST(PreferredBody, TextFallsBackFromPlainToHtmlToRaw) {
    // A non-blank stored plain text is used as one line, and the HTML and raw message are ignored.
    EXPECT_EQ(_preferred_body_text("Hallo\r\nWelt", "<p>anders</p>", ALTERNATIVE), "Hallo Welt");
    // Plain text of only spaces counts as missing, so the HTML is cleaned into lines.
    EXPECT_EQ(_preferred_body_text("  ", "<p>eins</p><p>zwei</p>", ALTERNATIVE), "eins\nzwei");
    // With both stored bodies empty, the raw message supplies the one-line text.
    EXPECT_EQ(_preferred_body_text("", "", ALTERNATIVE), "Grüße aus Köln");
    // The two-argument form has no raw message and gives the empty string.
    EXPECT_EQ(_preferred_body_text("", ""), "");
}

TEST(PreferredBody, HtmlFromStoredOrRawElseNoDocument) {
    // Stored HTML is trimmed before being sanitized and wrapped.
    EXPECT_EQ(_preferred_body_html("  <p>x</p>\n", ""), wrapped("<p>x</p>"));
    EXPECT_EQ(_preferred_body_html("", HTML_ONLY_BASE64),
              wrapped("<p>Hallo <b>Welt</b></p><div>Zeile 2</div>"));
    // Without any HTML the result is "" and not wrapped(""), so a caller can tell that there is no
    // document.
    EXPECT_EQ(_preferred_body_html("", single_part("text/plain", "nur Text")), "");
    // Stored HTML of only white space counts as none.
    EXPECT_EQ(_preferred_body_html(" \n", ""), "");
    // The third argument allows remote images, so the http src stays.
    EXPECT_EQ(_preferred_body_html("<img src=\"http://x/y.png\">", "", true),
              wrapped("<img src=\"http://x/y.png\">"));
}

// --- the message page ------------------------------------------------------------------------

TEST(MessageText, KeepsTheLinesOfAPlainTextAndItsAngleBrackets) {
    // Lines, indentation and quote markers stay. The signature line "-- " loses its trailing space
    // like any other line end, a lone \r also breaks a line, and U+2028 and U+0085 become line
    // breaks.
    const Case cases[] = {
        {"if a < b and c > d", "if a < b and c > d"},
        {"Hallo Anna,\r\n\r\n> Wann kommst du?\r\n>> Morgen?\r\nMorgen.\r\n\r\n-- \r\nBernd\r\n",
         "Hallo Anna,\n\n> Wann kommst du?\n>> Morgen?\nMorgen.\n\n--\nBernd"},
        // Indentation stays; blank lines before and after and spaces at line ends go.
        {"\n \n  eingerückt  \r  zweite\t\n\n\n", "  eingerückt\n  zweite"},
        {"<p>kein HTML</p>", "<p>kein HTML</p>"},
        {"\u2028Zeile\u0085Umbruch", "Zeile\nUmbruch"},
        {" \r\n ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_text_lines(c.input), c.expected) << c.input;
    // A NUL becomes a space here too.
    EXPECT_EQ(plain_text_lines(std::string("a\0b", 3)), "a b");
    // The one-line form stays for previews.
    EXPECT_EQ(_preferred_body_text("if a < b and c > d", ""), "if a d");
}

TEST(MessageText, FallsBackFromPlainToHtmlToRaw) {
    // The plain body keeps its lines, and the HTML is ignored.
    EXPECT_EQ(message_text("Zeile 1\r\nZeile 2", "<p>anders</p>"), "Zeile 1\nZeile 2");
    // A blank plain body falls back to the HTML, whose paragraphs become lines.
    EXPECT_EQ(message_text(" \r\n", "<p>eins</p><p>zwei</p>"), "eins\nzwei");
    EXPECT_EQ(message_text("", ""), "");
    // A plain body that is an HTML document is read as one; brackets inside a text are not.
    EXPECT_EQ(message_text(" <HTML><body><p>eins</p>zwei<br>drei</body></html>", ""),
              "eins\nzwei\ndrei");
    EXPECT_EQ(message_text("<!-- x --><p>eins</p>", ""), "eins");
    EXPECT_EQ(message_text("<html xmlns:o=\"urn:x\"><p>eins</p></html>", ""), "eins");
    EXPECT_EQ(message_text("Hallo,\n<p> ist ein Absatz.", ""), "Hallo,\n<p> ist ein Absatz.");
    EXPECT_EQ(message_text("<pre>Code</pre>", ""), "<pre>Code</pre>");
    // Unlike _extract_body_from_raw_eml, this keeps the plain part's line break: "Grüße\naus
    // Köln".
    EXPECT_EQ(message_text_from_raw_eml(ALTERNATIVE), "Grüße\naus Köln");
    EXPECT_EQ(message_text_from_raw_eml(FORWARDED), "Siehe unten.\n\nInnerer Text");
    EXPECT_EQ(message_text_from_raw_eml(HTML_ONLY_BASE64), "Hallo Welt\nZeile 2");
}

TEST(ResolveContentIds, PointsTheMessagesOwnPartsAtTheirAddresses) {
    // Index n is part n, and an empty entry is a part without an id; parts 0 and 2 have none.
    const std::vector<std::string> ids = {"", "bild1@example.org", "", "logo 2@x", "50%@x"};
    // Turns a part index into its address, for example 3 into "/teil/3".
    const auto url = [](size_t n) { return "/teil/" + std::to_string(n); };
    struct Resolved {
        const char* input;
        const char* html;
        std::vector<size_t> embedded;
    };
    // References are found in src and background attributes and in CSS url(), quoted or unquoted,
    // with a scheme of any case. "logo%202@x" decodes to the id "logo 2@x" at index 3, and
    // embedded lists each part once, in order of first mention. "cid:" with nothing after it
    // matches no part, although ids holds empty entries.
    const Resolved cases[] = {
        {"<img src=\"cid:bild1@example.org\">", "<img src=\"/teil/1\">", {1}},
        {"<IMG SRC='CID:bild1@example.org' alt=x>", "<IMG SRC='/teil/1' alt=x>", {1}},
        {"<img src=cid:bild1@example.org>", "<img src=/teil/1>", {1}},
        {"<td background=\"cid:logo%202@x\">", "<td background=\"/teil/3\">", {3}},
        {"<div style=\"background:url( 'cid:bild1@example.org' )\">",
         "<div style=\"background:url( '/teil/1' )\">",
         {1}},
        // An id with a percent sign of its own matches as written too.
        {"<img src=\"cid:50%@x\">", "<img src=\"/teil/4\">", {4}},
        // Each part once, in the order of first mention; unknown ids and text stay.
        {"<img src=\"cid:logo%202@x\"><img src=\"cid:bild1@example.org\"><img "
         "src=\"cid:logo%202@x\">",
         "<img src=\"/teil/3\"><img src=\"/teil/1\"><img src=\"/teil/3\">",
         {3, 1}},
        {"<img src=\"cid:fremd@x\"> Text cid:bild1@example.org",
         "<img src=\"cid:fremd@x\"> Text cid:bild1@example.org",
         {}},
        {"<img src=\"cid:\">", "<img src=\"cid:\">", {}},
    };
    for (const auto& c : cases) {
        const ResolvedHtml resolved = resolve_content_ids(c.input, ids, url);
        EXPECT_EQ(resolved.html, c.html) << c.input;
        EXPECT_EQ(resolved.embedded, c.embedded) << c.input;
    }
}

// --- display values --------------------------------------------------------------------------

TEST(DisplayValues, SubjectAndClip) {
    // A blank or empty subject is replaced by the fixed placeholder text.
    EXPECT_EQ(_clean_subject("   "), "(Ohne Betreff)");
    EXPECT_EQ(_clean_subject(""), "(Ohne Betreff)");
    // The NBSP and the trailing newline are trimmed.
    EXPECT_EQ(_clean_subject("\u00a0Re: Grüße\n "), "Re: Grüße");

    // Longer text keeps n-3 characters and adds "...": 6 characters with n of 5 give "ab" plus the
    // dots.
    EXPECT_EQ(_clip("abcdef", 5), "ab...");
    // "ab cdef" cut for 6 keeps "ab " and drops that trailing space, giving "ab..." and not "ab
    // ...".
    EXPECT_EQ(_clip("ab cdef", 6), "ab...");
    EXPECT_EQ(_clip("abc", 3), "abc");
    EXPECT_EQ(_clip("äöüßäö", 5), "äö...");  // characters, not bytes
    // Exactly n characters are returned unchanged.
    EXPECT_EQ(_clip("äöüßä", 5), "äöüßä");
}

TEST(DisplayValues, FormatDatetime) {
    // Any character at position 10 separates date and time. Seconds, fractions, Z and offsets in
    // range are dropped without converting the time, and a lone hour gets ":00". Impossible dates
    // or times, trailing words and the offset +24:00 return the input unchanged.
    const Case cases[] = {
        {"2024-03-05T07:08:09", "05.03.2024 07:08"},
        {"2024-03-05", "05.03.2024 00:00"},
        {"2024-03-05 07:08", "05.03.2024 07:08"},
        {"2024-03-05x07:08:09.123456", "05.03.2024 07:08"},
        {"2024-03-05T07:08:09Z", "05.03.2024 07:08"},
        {"2024-03-05T23:59:00+02:00", "05.03.2024 23:59"},  // shown as written
        {"2024-03-05T07:08-0500", "05.03.2024 07:08"},
        {"2024-03-05T07", "05.03.2024 07:00"},
        {"2024-02-29T10:00:00", "29.02.2024 10:00"},
        {"0999-01-01", "01.01.0999 00:00"},
        {"gestern", "gestern"},
        {"2023-02-29", "2023-02-29"},
        {"2024-13-01", "2024-13-01"},
        {"2024-03-05T25:00", "2024-03-05T25:00"},
        {"2024-03-05T07:08:09 Uhr", "2024-03-05T07:08:09 Uhr"},
        {"2024-03-05T07:08+24:00", "2024-03-05T07:08+24:00"},
        {"", "Kein Datum verfügbar"},
    };
    for (const auto& c : cases) EXPECT_EQ(_format_datetime(c.input), c.expected) << c.input;
}

TEST(DisplayValues, ParseRecipients) {
    using List = std::vector<std::string>;
    // A JSON array keeps its non-empty strings in order.
    EXPECT_EQ(_parse_recipients(R"(["Anna <anna@example.com>", "", "bob@example.com"])"),
              (List{"Anna <anna@example.com>", "bob@example.com"}));
    // Here null, false, 0, [] and {} are dropped, while 7 becomes "7".
    EXPECT_EQ(_parse_recipients(R"([null, false, 0, [], {}, 7, "x"])"), (List{"7", "x"}));
    // Input that is not an array, whether invalid JSON or an object, comes back as one entry.
    EXPECT_EQ(_parse_recipients("kaputt"), List{"kaputt"});
    EXPECT_EQ(_parse_recipients(R"({"to": "a"})"), List{R"({"to": "a"})"});
    EXPECT_EQ(_parse_recipients("[]"), List{});
    // Empty input gives an empty list, where "kaputt" gave a list of one.
    EXPECT_EQ(_parse_recipients(""), List{});
}

}  // namespace
}  // namespace bh::search
