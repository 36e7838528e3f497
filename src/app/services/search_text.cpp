#include "app/services/search_text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "platform/charset.hpp"
#include "platform/http.hpp"
#include "platform/mime.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::search {

namespace {

using text::Regex;

const Regex _TAG_RE(R"(<[^>]+>)");
const Regex _SPACE_RE(R"(\s+)");

// Removes or replaces the elements that a pattern of the form `<(name|...)\b.*?>.*?</\1>`
// matches: from a start tag to the next end tag of the same name. Tried at every start tag, such
// a pattern scans to the end of the text for each element that is never closed (<meta> and
// <link> never are) and backtracks over every later '>', which makes large messages quadratic.
// So it is tried only at the start tags that an end tag of the same name follows after the
// tag's first '>', which are exactly the places where it can match.
class ElementPattern {
  public:
    ElementPattern(std::string pattern, const std::string& names)
        : element_(std::move(pattern)),
          start_tag_("(?i)<(" + names + ")\\b"),
          end_tag_("(?i)</(" + names + ")>") {}

    std::string replace(std::string_view html, std::string_view replacement) const {
        struct Span {
            size_t start;
            size_t end;
        };
        std::unordered_map<std::string, Span> last_end_tag;
        for (const auto& end : end_tag_.find_all(html)) {
            last_end_tag[folded_name(end.group(1))] = {end.start(), end.end()};
        }
        if (last_end_tag.empty()) return std::string(html);
        std::string out;
        size_t copied = 0;
        for (const auto& start : start_tag_.find_all(html)) {
            if (start.start() < copied) continue;
            const auto end = last_end_tag.find(folded_name(start.group(1)));
            const size_t tag_close = html.find('>', start.end());
            if (end == last_end_tag.end() || tag_close == std::string_view::npos ||
                end->second.start < tag_close) {
                continue;
            }
            // When the engine gives up on a hostile text, everything up to the last end tag of
            // the name goes: more than the element, never less.
            Span element{start.start(), end->second.end};
            try {
                const auto found = element_.match_at(html, start.start());
                if (!found) continue;
                element = {found->start(), found->end()};
            } catch (const text::RegexError&) {
            }
            out.append(html.substr(copied, element.start - copied)).append(replacement);
            copied = element.end;
        }
        return out.append(html.substr(copied));
    }

  private:
    // Tag names compare as the pattern's case folding does: ASCII letters, and the long s and
    // the Kelvin sign, which fold to "s" and "k".
    static std::string folded_name(std::string_view name) {
        std::string folded;
        for (size_t pos = 0; pos < name.size();) {
            char32_t cp = text::next_code_point(name, pos);
            if (cp == 0x17F) cp = 's';
            if (cp == 0x212A) cp = 'k';
            if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
            str::append_utf8(folded, cp);
        }
        return folded;
    }

    Regex element_;
    Regex start_tag_;
    Regex end_tag_;
};

const ElementPattern _STYLE_RE(R"((?is)<style\b.*?>.*?</style>)", "style");
const ElementPattern _SCRIPT_RE(R"((?is)<script\b.*?>.*?</script>)", "script");
const ElementPattern _HEAD_RE(R"((?is)<head\b.*?>.*?</head>)", "head");
const Regex _COMMENT_RE(R"((?is)<!--.*?-->)");
const ElementPattern _DANGEROUS_BLOCK_RE(
    R"((?is)<(script|iframe|object|embed|form|base|meta|link)\b.*?>.*?</\1>)",
    "script|iframe|object|embed|form|base|meta|link");
const Regex _ON_ATTR_RE(R"((?is)\s+on[a-z0-9_-]+\s*=\s*(".*?"|'.*?'|[^\s>]+))");
const Regex _JS_URL_RE(R"((?is)\s+(href|src)\s*=\s*(['"])\s*(javascript:|vbscript:).*?\2)");

const Regex LINE_BREAK_TAG_RE(R"((?is)<(br|/p|/div|/li|/tr|/table|/h[1-6])\b[^>]*>)");
const Regex LIST_ITEM_RE(R"((?is)<li\b[^>]*>)");
const Regex SRCSET_RE(R"((?is)\s+srcset\s*=\s*(".*?"|\'.*?\'|[^\s>]+))");
const Regex REMOTE_IMAGE_RE(R"((?is)<img\b([^>]*?)\s+src\s*=\s*("|\')https?://.*?\2([^>]*)>)");

std::string without_no_break_spaces(std::string_view text) {
    static constexpr std::string_view NO_BREAK_SPACE = "\u00a0";
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t pos; (pos = text.find(NO_BREAK_SPACE, copied)) != std::string_view::npos;) {
        out.append(text.substr(copied, pos - copied)) += ' ';
        copied = pos + NO_BREAK_SPACE.size();
    }
    return out.append(text.substr(copied));
}

// --- raw message ---------------------------------------------------------------------------

struct TextPart {
    std::string media_type;  // "text/plain" or "text/html"
    std::string text;
};

// The part's content as text: from its charset, US-ASCII when it names none. A charset the
// decoder does not know gives no text at all.
std::optional<std::string> part_text(mime::Part part) {
    if (!part.is_leaf()) return std::nullopt;
    const auto charset = part.content_type_param("charset");
    if (charset && !charset::is_known(*charset)) return std::nullopt;
    const std::string bytes = part.decoded_content();
    return charset::to_utf8(bytes, charset ? *charset : "us-ascii");
}

// The plain and HTML parts of the message that are not attachments, in tree order (enclosed
// messages included).
std::vector<TextPart> readable_text_parts(std::string_view raw_eml) {
    std::vector<TextPart> parts;
    if (raw_eml.empty()) return parts;
    const auto message = mime::Message::parse(raw_eml);
    if (!message || !message->body()) return parts;
    for (mime::Part part : mime::walk(message->body())) {
        if (part.is_container() || part.disposition_type() == "attachment") continue;
        std::string type = part.media_type();
        if (type != "text/plain" && type != "text/html") continue;
        if (auto content = part_text(part)) parts.push_back({std::move(type), std::move(*content)});
    }
    return parts;
}

// The text of the raw message's plain parts, each shaped by `plain_text`, or else of its HTML
// parts; the pieces separated by a blank line.
std::string text_of_raw_eml(std::string_view raw_eml, std::string (*plain_text)(std::string_view)) {
    std::vector<std::string> plain;
    std::vector<std::string> html;
    for (const TextPart& part : readable_text_parts(raw_eml)) {
        const bool is_plain = part.media_type == "text/plain";
        std::string text = is_plain ? plain_text(part.text) : _clean_html_to_text(part.text);
        if (!text.empty()) (is_plain ? plain : html).push_back(std::move(text));
    }
    const auto& chosen = plain.empty() ? html : plain;
    return std::string(text::strip(str::join(chosen, "\n\n")));
}

// --- dates ---------------------------------------------------------------------------------

// A reader for the ISO 8601 forms that stored and hand-written dates take.
class IsoReader {
  public:
    explicit IsoReader(std::string_view s) : s_(s) {}

    bool at_end() const { return pos_ == s_.size(); }
    bool take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) return ++pos_, true;
        return false;
    }
    bool take_any(std::string_view chars) {
        if (pos_ < s_.size() && chars.find(s_[pos_]) != std::string_view::npos) return ++pos_, true;
        return false;
    }
    std::optional<int> number(size_t digits) {
        if (pos_ + digits > s_.size()) return std::nullopt;
        int value = 0;
        for (size_t i = 0; i < digits; ++i) {
            const char c = s_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += digits;
        return value;
    }
    bool skip_digits() {
        const size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        return pos_ > start;
    }
    void skip_character() { text::next_code_point(s_, pos_); }

  private:
    std::string_view s_;
    size_t pos_ = 0;
};

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// HH[:MM[:SS[.fraction]]]; the hour alone is a time too.
bool read_time(IsoReader& in, int& hour, int& minute) {
    const auto h = in.number(2);
    if (!h || *h > 23) return false;
    hour = *h;
    minute = 0;
    if (!in.take(':')) return true;
    const auto m = in.number(2);
    if (!m || *m > 59) return false;
    minute = *m;
    if (!in.take(':')) return true;
    const auto s = in.number(2);
    if (!s || *s > 59) return false;
    return !in.take_any(".,") || in.skip_digits();
}

// "Z", or a sign with HH, HHMM or HH:MM[:SS[.fraction]] below 24 hours.
bool read_zone(IsoReader& in) {
    if (in.take('Z')) return true;
    if (!in.take_any("+-")) return false;
    const auto h = in.number(2);
    if (!h || *h > 23) return false;
    const bool colon = in.take(':');
    if (in.at_end() && !colon) return true;
    const auto m = in.number(2);
    if (!m || *m > 59) return false;
    if (colon && in.take(':')) {
        const auto s = in.number(2);
        if (!s || *s > 59) return false;
        if (in.take('.') && !in.skip_digits()) return false;
    }
    return true;
}

struct DisplayDate {
    int year, month, day, hour, minute;
};

std::optional<DisplayDate> parse_iso_datetime(std::string_view value) {
    IsoReader in(value);
    DisplayDate d{};
    const auto year = in.number(4);
    if (!year || *year < 1 || !in.take('-')) return std::nullopt;
    const auto month = in.number(2);
    if (!month || *month < 1 || *month > 12 || !in.take('-')) return std::nullopt;
    const auto day = in.number(2);
    if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    d.year = *year, d.month = *month, d.day = *day;
    if (in.at_end()) return d;
    in.skip_character();  // any one character separates date and time
    if (!read_time(in, d.hour, d.minute)) return std::nullopt;
    if (!in.at_end() && !read_zone(in)) return std::nullopt;
    if (!in.at_end()) return std::nullopt;
    return d;
}

// Values of the recipients list that count as no recipient: null, false, zero, empty.
bool is_empty_value(const nlohmann::json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0.0;
    return value.empty() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// --- German spellings and folded matching -----------------------------------------------------

// A run of letters and digits, as the query's words are cut.
const Regex WORD_RE(R"([^\W_]+)");

// A place in a word with another German spelling: `length` bytes from `offset` are written
// `other` in the other spelling.
struct SpellingPlace {
    size_t offset;
    size_t length;
    std::string_view other;
};

struct SpellingPair {
    std::string_view one;
    std::string_view other;
};
constexpr std::array<SpellingPair, 8> SPELLING_PAIRS = {{
    {"ß", "ss"},
    {"ä", "ae"},
    {"ö", "oe"},
    {"ü", "ue"},
    {"ss", "ß"},
    {"ae", "ä"},
    {"oe", "ö"},
    {"ue", "ü"},
}};

// Places beyond these are left as written: 2^12 spellings are plenty to choose the few from.
constexpr size_t MAX_SPELLING_PLACES = 12;

std::vector<SpellingPlace> spelling_places(std::string_view word) {
    std::vector<SpellingPlace> places;
    for (size_t pos = 0; pos < word.size() && places.size() < MAX_SPELLING_PLACES;) {
        const auto pair = std::find_if(SPELLING_PAIRS.begin(), SPELLING_PAIRS.end(), [&](auto p) {
            return word.substr(pos, p.one.size()) == p.one;
        });
        const bool diphthong =
            pair != SPELLING_PAIRS.end() && pair->one == "ue" && pos > 0 &&
            std::string_view("aeq").find(word[pos - 1]) != std::string_view::npos;
        if (pair == SPELLING_PAIRS.end() || diphthong) {
            text::next_code_point(word, pos);
            continue;
        }
        places.push_back({pos, pair->one.size(), pair->other});
        pos += pair->one.size();
    }
    return places;
}

std::string respelled(std::string_view word, const std::vector<SpellingPlace>& places,
                      unsigned mask) {
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < places.size(); ++i) {
        if (!(mask & (1u << i))) continue;
        out.append(word.substr(copied, places[i].offset - copied)).append(places[i].other);
        copied = places[i].offset + places[i].length;
    }
    return out.append(word.substr(copied));
}

// A text folded code point by code point, with the end (in bytes of the original) of the code
// point each folded byte came from.
struct FoldedText {
    std::string text;
    std::vector<size_t> source_end;
};

void append_folded(FoldedText& folded, char32_t cp, size_t source_end) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    icu::UnicodeString decomposed;
    std::vector<char32_t> kept{cp};
    if (U_SUCCESS(status) && nfd->getDecomposition(static_cast<UChar32>(cp), decomposed)) {
        kept.clear();
        for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
            const UChar32 part = decomposed.char32At(i);
            if (u_charType(part) != U_NON_SPACING_MARK) kept.push_back(static_cast<char32_t>(part));
        }
    }
    for (char32_t c : kept) {
        str::append_utf8(folded.text, c);
        folded.source_end.resize(folded.text.size(), source_end);
    }
}

FoldedText fold(std::string_view text) {
    FoldedText folded;
    for (size_t pos = 0; pos < text.size();) {
        const char32_t cp = text::next_code_point(text, pos);
        append_folded(folded, cp, pos);
    }
    return folded;
}

// A match inside one word, in bytes of the original text.
struct WordMatch {
    size_t start;
    size_t end;
};

// The longest prefix of the word among `forms.prefixes`, else the first part inside it.
std::optional<WordMatch> match_in_word(std::string_view text, size_t word_start, size_t word_end,
                                       const MatchForms& forms) {
    const FoldedText word = fold(text.substr(word_start, word_end - word_start));
    size_t longest = 0;
    for (const std::string& prefix : forms.prefixes) {
        if (prefix.size() > longest && word.text.compare(0, prefix.size(), prefix) == 0) {
            longest = prefix.size();
        }
    }
    if (longest > 0) return WordMatch{word_start, word_start + word.source_end[longest - 1]};

    std::optional<WordMatch> first;
    // A part must leave at least two characters of the word before it.
    const size_t own_start = text::byte_offset(word.text, 2);
    for (const std::string& part : forms.parts) {
        if (part.empty()) continue;
        const size_t at = word.text.find(part, own_start);
        if (at == std::string::npos || at >= word.text.size()) continue;
        const size_t start = word_start + (at == 0 ? 0 : word.source_end[at - 1]);
        const size_t end = word_start + word.source_end[at + part.size() - 1];
        if (!first || start < first->start) first = WordMatch{start, end};
    }
    return first;
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// --- plain text ----------------------------------------------------------------------------------

std::string _clean_body_text(std::string_view value) {
    if (value.empty()) return "";
    std::string text(value);
    std::replace(text.begin(), text.end(), '\0', ' ');
    text = std::string(text::strip(text));
    const bool looks_like_html =
        text.find('<') != std::string::npos && text.find('>') != std::string::npos;
    if (looks_like_html) text = _clean_html_to_text(text);
    return std::string(text::strip(_SPACE_RE.replace(text, " ")));
}

std::string _clean_html_to_text(std::string_view value) {
    if (value.empty()) return "";
    std::string text = _COMMENT_RE.replace(value, " ");
    for (const ElementPattern* element : {&_HEAD_RE, &_STYLE_RE, &_SCRIPT_RE}) {
        text = element->replace(text, " ");
    }
    text = LINE_BREAK_TAG_RE.replace(text, "\n");
    text = LIST_ITEM_RE.replace(text, "\n- ");
    text = _TAG_RE.replace(text, " ");
    text = without_no_break_spaces(text::decode_html_entities(text));
    std::vector<std::string> lines;
    for (std::string_view line : text::split_lines(text)) {
        std::string collapsed(text::strip(text::collapse_space(line)));
        if (!collapsed.empty()) lines.push_back(std::move(collapsed));
    }
    return std::string(text::strip(str::join(lines, "\n")));
}

// --- HTML
// ------------------------------------------------------------------------------------------

std::string _sanitize_email_html(std::string_view value, bool allow_remote_images) {
    std::string markup = _COMMENT_RE.replace(value, "");
    markup = _SCRIPT_RE.replace(markup, "");
    markup = _DANGEROUS_BLOCK_RE.replace(markup, "");
    for (const Regex* attribute : {&_ON_ATTR_RE, &_JS_URL_RE, &SRCSET_RE}) {
        markup = attribute->replace(markup, "");
    }
    if (!allow_remote_images) markup = REMOTE_IMAGE_RE.replace(markup, "");
    std::string document;
    document.reserve(HTML_WRAPPER_PREFIX.size() + markup.size() + HTML_WRAPPER_SUFFIX.size());
    document.append(HTML_WRAPPER_PREFIX).append(markup).append(HTML_WRAPPER_SUFFIX);
    return document;
}

// A `cid:` address where HTML names a picture or other resource: an attribute value, quoted or
// not, or a CSS url(). Group 2 is the address without the scheme.
const Regex CONTENT_ID_REFERENCE_RE(R"((?i)(=\s*["']?|url\(\s*["']?)cid:([^"'\s>)]+))");

ResolvedHtml resolve_content_ids(std::string_view html, const std::vector<std::string>& content_ids,
                                 const std::function<std::string(size_t)>& url_of) {
    ResolvedHtml resolved;
    resolved.html = CONTENT_ID_REFERENCE_RE.replace(html, [&](const text::Match& match) {
        // The address is URL-encoded (RFC 2392); an id that holds a '%' itself matches as written.
        const std::string_view address = match.group(2);
        const std::string decoded = http::url_decode(address, /*plus_is_space=*/false);
        const auto named = std::find_if(
            content_ids.begin(), content_ids.end(),
            [&](const auto& id) { return !id.empty() && (id == decoded || id == address); });
        if (named == content_ids.end()) return std::string(match.group(0));
        const auto position = static_cast<size_t>(named - content_ids.begin());
        if (std::find(resolved.embedded.begin(), resolved.embedded.end(), position) ==
            resolved.embedded.end()) {
            resolved.embedded.push_back(position);
        }
        return std::string(match.group(1)) + url_of(position);
    });
    return resolved;
}

// --- preferred bodies
// ------------------------------------------------------------------------------

std::string _preferred_body_text(std::string_view body_text, std::string_view body_html,
                                 std::string_view raw_eml) {
    if (std::string text = _clean_body_text(body_text); !text.empty()) return text;
    if (std::string text = _clean_html_to_text(body_html); !text.empty()) return text;
    return _extract_body_from_raw_eml(raw_eml);
}

std::string _preferred_body_html(std::string_view body_html, std::string_view raw_eml,
                                 bool allow_remote_images) {
    std::string html(text::strip(body_html));
    if (html.empty()) html = _extract_html_from_raw_eml(raw_eml);
    if (html.empty()) return "";
    return _sanitize_email_html(html, allow_remote_images);
}

std::string _extract_body_from_raw_eml(std::string_view raw_eml) {
    return text_of_raw_eml(raw_eml, _clean_body_text);
}

std::string _extract_html_from_raw_eml(std::string_view raw_eml) {
    std::vector<std::string> html;
    for (TextPart& part : readable_text_parts(raw_eml)) {
        if (part.media_type == "text/html" && !text::strip(part.text).empty()) {
            html.push_back(std::move(part.text));
        }
    }
    return std::string(text::strip(str::join(html, "\n")));
}

// --- the message page's text
// ------------------------------------------------------------------------------

namespace {

// A plain body that is an HTML document all the same begins with markup (some mailers send such
// bodies, and a PST message without a plain body keeps its HTML as text). Plain text that merely
// holds angle brackets ("a < b", "> quoted") does not.
const Regex HTML_DOCUMENT_START_RE(
    R"((?i)^\s*<(!--|(!doctype|html|head|body|meta|style|div|p|table|span|font|br)\b))");

// A plain body as the message page shows it: its lines, or the text of the HTML it really is.
std::string reading_text(std::string_view plain) {
    if (HTML_DOCUMENT_START_RE.contains_match(plain)) return _clean_html_to_text(plain);
    return plain_text_lines(plain);
}

}  // namespace

std::string plain_text_lines(std::string_view value) {
    std::string text(value);
    std::replace(text.begin(), text.end(), '\0', ' ');
    std::vector<std::string_view> lines;
    for (std::string_view line : text::split_lines(text)) lines.push_back(text::rstrip(line));
    const auto blank = [](std::string_view line) { return line.empty(); };
    const auto first = std::find_if_not(lines.begin(), lines.end(), blank);
    const auto last = std::find_if_not(lines.rbegin(), lines.rend(), blank).base();
    if (first >= last) return "";
    return str::join(std::vector<std::string>(first, last), "\n");
}

std::string message_text(std::string_view body_text, std::string_view body_html) {
    if (std::string text = reading_text(body_text); !text.empty()) return text;
    return _clean_html_to_text(body_html);
}

std::string message_text_from_raw_eml(std::string_view raw_eml) {
    return text_of_raw_eml(raw_eml, reading_text);
}

// --- display values
// --------------------------------------------------------------------------------

std::string _clean_subject(std::string_view value) {
    const std::string_view subject = text::strip(value);
    return std::string(subject.empty() ? NO_SUBJECT : subject);
}

std::string _clip(std::string_view value, size_t max_len) {
    if (text::length(value) <= max_len) return std::string(value);
    const size_t keep = max_len >= 3 ? max_len - 3 : 0;
    return std::string(text::rstrip(text::slice(value, 0, keep))) + "...";
}

std::string _format_datetime(std::string_view value) {
    if (value.empty()) return std::string(NO_DATE);
    const auto date = parse_iso_datetime(value);
    if (!date) return std::string(value);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d %02d:%02d", date->day, date->month,
                  date->year, date->hour, date->minute);
    return buffer;
}

std::vector<std::string> _parse_recipients(std::string_view raw_value) {
    if (raw_value.empty()) return {};
    const auto parsed = nlohmann::json::parse(raw_value, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return {std::string(raw_value)};
    std::vector<std::string> recipients;
    for (const auto& item : parsed) {
        if (is_empty_value(item)) continue;
        recipients.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    }
    return recipients;
}

// --- German spellings and folded matching -------------------------------------------------------

std::vector<std::string> _spelling_variants(std::string_view word) {
    const std::vector<SpellingPlace> places = spelling_places(word);
    std::vector<std::string> variants;
    const unsigned all = 1u << places.size();
    for (int changes = 1; changes <= static_cast<int>(places.size()); ++changes) {
        for (unsigned mask = 1; mask < all; ++mask) {
            if (__builtin_popcount(mask) != changes) continue;
            if (variants.size() == MAX_SPELLING_VARIANTS) return variants;
            variants.push_back(respelled(word, places, mask));
        }
    }
    return variants;
}

std::string _fold_for_search(std::string_view text) {
    return fold(text).text;
}

std::optional<FoundForm> _find_form(std::string_view text, const MatchForms& forms) {
    for (const text::Match& word : WORD_RE.find_all(text)) {
        if (const auto match = match_in_word(text, word.start(), word.end(), forms)) {
            return FoundForm{text::length(text.substr(0, match->start)),
                             text::length(text.substr(match->start, match->end - match->start))};
        }
    }
    return std::nullopt;
}

std::string _highlight(std::string_view text, const MatchForms& forms) {
    std::string out;
    size_t copied = 0;
    for (const text::Match& word : WORD_RE.find_all(text)) {
        const auto match = match_in_word(text, word.start(), word.end(), forms);
        if (!match) continue;
        out += escape_html(text.substr(copied, match->start - copied));
        out += "<mark>" + escape_html(text.substr(match->start, match->end - match->start)) +
               "</mark>";
        copied = match->end;
    }
    return out + escape_html(text.substr(copied));
}

}  // namespace bh::search
