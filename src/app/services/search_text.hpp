// Text shaping for the search and mail pages: plain text and safe HTML from the stored columns
// of a message (or its raw bytes when those are empty), display subject and date, recipients.
// Pure functions: no state, no database, and no failure on odd input. Absent and empty text
// are the same here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bh::search {

inline constexpr std::string_view NO_SUBJECT = "(Ohne Betreff)";
inline constexpr std::string_view NO_DATE = "Kein Datum verfügbar";

// The document that wraps sanitised message HTML.
inline constexpr std::string_view HTML_WRAPPER_PREFIX =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>body{margin:0;padding:16px;"
    "font:16px/1.6 -apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;background:#fff;"
    "color:#111;}img{max-width:100%;height:auto;}table{max-width:100%;}a{word-break:break-word;}"
    "</style></head><body>";
inline constexpr std::string_view HTML_WRAPPER_SUFFIX = "</body></html>";

// One line of plain text from a stored body; text holding both '<' and '>' is read as HTML.
std::string _clean_body_text(std::string_view value);

// Plain text of HTML: block ends become line breaks, list items "- ", tags and comments go,
// character references are decoded; one or more non-empty lines.
std::string _clean_html_to_text(std::string_view value);

// The message's HTML inside the fixed wrapper document, without comments, scripts, dangerous
// elements, event-handler attributes, javascript:/vbscript: links, srcset attributes and (unless
// allowed) remote images.
std::string _sanitize_email_html(std::string_view value, bool allow_remote_images = false);

// The message text for previews and the plain view: the stored plain body, else the text of the
// stored HTML, else the text found in the raw message. May be empty.
std::string _preferred_body_text(std::string_view body_text, std::string_view body_html,
                                 std::string_view raw_eml = {});

// The sanitised HTML document of the message (stored HTML, else HTML parts of the raw message),
// or "" when the message has no HTML.
std::string _preferred_body_html(std::string_view body_html, std::string_view raw_eml,
                                 bool allow_remote_images = false);

// Text of the raw message's text parts that are not attachments: the plain parts when there
// are any, else the HTML parts as text.
std::string _extract_body_from_raw_eml(std::string_view raw_eml);

// The raw message's non-empty text/html parts (not attachments), joined with a line feed.
std::string _extract_html_from_raw_eml(std::string_view raw_eml);

// The message's HTML with its `cid:` references (in attribute values and CSS url()) resolved: a
// reference to `content_ids[n]` (the Content-IDs of the message's parts by position, "" for a
// part without one) becomes `url_of(n)`; any other stays as written. `embedded` lists the
// positions referred to, each once, in the order of their first mention.
struct ResolvedHtml {
    std::string html;
    std::vector<size_t> embedded;
};
ResolvedHtml resolve_content_ids(std::string_view html, const std::vector<std::string>& content_ids,
                                 const std::function<std::string(size_t)>& url_of);

// --- the message page's text -------------------------------------------------------------------

// Plain text as a mail reader shows it: its own lines (line ends as line feeds, white space at
// their ends removed, no blank lines before or after), NUL characters as spaces. Angle brackets
// are text here, never markup.
std::string plain_text_lines(std::string_view value);

// The message text of the message page, with its lines: the stored plain body (the text of the
// HTML document it is when it begins with markup), else the text of the stored HTML. May be
// empty; then `message_text_from_raw_eml` reads the raw message. The one-line form of
// `_preferred_body_text` stays for previews, snippets and the index.
std::string message_text(std::string_view body_text, std::string_view body_html);

// As `_extract_body_from_raw_eml`, with the plain parts' lines kept.
std::string message_text_from_raw_eml(std::string_view raw_eml);

// The subject stripped, or "(Ohne Betreff)".
std::string _clean_subject(std::string_view value);

// At most `max_len` characters; a clipped text ends in "...".
std::string _clip(std::string_view text, size_t max_len);

// An ISO 8601 date or date and time as "DD.MM.YYYY HH:MM" (no zone conversion); other text
// unchanged; empty gives "Kein Datum verfügbar".
std::string _format_datetime(std::string_view value);

// The stored JSON list of recipients; text that is no JSON array is one recipient.
std::vector<std::string> _parse_recipients(std::string_view raw_value);

// --- German spellings and folded matching ------------------------------------------------------

// The most other spellings one query word expands to.
inline constexpr size_t MAX_SPELLING_VARIANTS = 8;

// The other German spellings of a lower-case word: ß <-> ss, ä <-> ae, ö <-> oe, ü <-> ue, each
// place changed or not, fewest changes first, at most MAX_SPELLING_VARIANTS. "ue" after a, e or q
// (as in "blaue", "neue", "Quelle") is a diphthong or "qu", never an umlaut. Empty when the word
// has no such place.
std::vector<std::string> _spelling_variants(std::string_view word);

// Lower case without diacritics ("Ärger" -> "arger"), as the full-text index compares words;
// "ß" stays.
std::string _fold_for_search(std::string_view text);

// What a query matches inside a text, folded (see _fold_for_search): `prefixes` begin a word,
// `parts` stand inside a longer word (the later part of a compound).
struct MatchForms {
    std::vector<std::string> prefixes;
    std::vector<std::string> parts;
};

// Where a text holds a match: position and length in characters of the original text.
struct FoundForm {
    size_t position = 0;
    size_t length = 0;
};

// The first place in `text` where a word begins with one of the prefixes or holds one of the
// parts after at least two characters of its own.
std::optional<FoundForm> _find_form(std::string_view text, const MatchForms& forms);

// The text as HTML, every match marked with <mark>: a word's beginning that is one of the
// prefixes (the longest), else a part inside the word.
std::string _highlight(std::string_view text, const MatchForms& forms);

}  // namespace bh::search
