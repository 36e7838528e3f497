/*
 * Wraps GMime to read mail messages. Message::parse builds a GMime message from raw bytes,
 * retrying once past stray leading continuation lines, and keeps those bytes so that
 * enclosed_message_bytes can cut an embedded message out of them as written. Part views one node
 * of the MIME tree, and walk lists a tree in document order. parse_address_list splits and checks
 * address fields before GMime parses each element. decode_header turns RFC 2047 encoded words into
 * UTF-8. init must run before GMime is used; parse and parse_address_list call it themselves.
 */
#include "platform/mime.hpp"

#include <gmime/gmime.h>

#include <mutex>

#include "platform/charset.hpp"
#include "platform/gobject_ref.hpp"
#include "platform/mail_date.hpp"
#include "platform/strings.hpp"
#include "platform/text.hpp"

namespace bh::mime {

void init() {
    static std::once_flag once;
    // call_once runs g_mime_init a single time, even when several threads arrive together.
    std::call_once(once, [] { g_mime_init(); });
}

namespace {

std::string_view view(const char* text) {
    return text ? std::string_view(text) : std::string_view();
}

std::string bytes_of(GMimeStream* memory_stream) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory_stream));
    if (!array || array->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// White space in header text: ASCII white space and the information separators 0x1C-0x1F.
bool is_header_space(char c) {
    return str::is_ascii_space(c) || (c >= '\x1c' && c <= '\x1f');
}

}  // namespace

// --- Message ---------------------------------------------------------------------------------

namespace {

Ref<GMimeMessage> construct_message(std::string_view bytes) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return Ref<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// Past the lines at the start that begin with white space: continuation lines without a header
// to continue, which make GMime give up on the whole header block.
size_t past_leading_continuations(std::string_view bytes) {
    size_t at = 0;
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t')) {
        // Example: " a\n\tb\nSubject: x" returns 6, the offset of "Subject". When the indented
        // lines run to the end without a further line, the whole length is returned and parse
        // gives up.
        size_t newline = bytes.find('\n', at);
        if (newline == std::string_view::npos) return bytes.size();
        at = newline + 1;
    }
    return at;
}

}  // namespace

std::optional<Message> Message::parse(std::string_view bytes) {
    init();
    if (auto message = construct_message(bytes)) return Message(bytes, message.release());
    size_t start = past_leading_continuations(bytes);
    // A start of 0 means nothing was skipped, so a retry would see the same input. The shortened
    // bytes are what the Message is built from, so GMime's header offsets refer to them.
    if (start == 0 || start >= bytes.size()) return std::nullopt;
    bytes.remove_prefix(start);
    if (auto message = construct_message(bytes)) return Message(bytes, message.release());
    return std::nullopt;
}

void Message::Release::operator()(GMimeMessage* message) const noexcept {
    if (message) g_object_unref(message);
}

GMimeObject* Message::header_block() const {
    return GMIME_OBJECT(message_.get());
}

std::optional<std::string> Message::header(const char* name) const {
    // The message object itself carries the top-level headers, so Part's header reading serves
    // Message too.
    return Part(header_block()).raw_header(name);
}

std::string Message::decoded_header(const char* name) const {
    auto value = header(name);
    return value ? decode_header(*value, Joining::space) : std::string();
}

std::optional<std::string> Message::date() const {
    auto value = header("Date");
    if (!value || value->empty()) return std::nullopt;
    return mail_date::to_utc_text(*value);
}

std::optional<std::vector<Mailbox>> Message::recipients() const {
    auto to = header("To"), cc = header("Cc");
    // To and Cc are parsed as one list, and a missing field counts as empty. "a@x" with no Cc
    // becomes "a@x, ", whose empty trailing element is skipped. One malformed field makes the
    // whole result nullopt.
    return parse_address_list({to.value_or(""), cc.value_or("")});
}

Part Message::body() const {
    return Part(g_mime_message_get_mime_part(message_.get()));
}

// --- Headers and content types ---------------------------------------------------------------

std::optional<std::string> Part::raw_header(const char* name) const {
    GMimeHeader* header =
        g_mime_header_list_get_header(g_mime_object_get_header_list(object_), name);
    if (!header) return std::nullopt;
    // The raw value keeps its folding and is not decoded. Only the blanks after the colon and the
    // trailing CR/LF are removed.
    std::string_view value = view(g_mime_header_get_raw_value(header));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    return std::string(value);
}

std::string_view bare_id(std::string_view id) {
    id = str::strip_ascii(id);
    // " <a@b> " gives "a@b", and a lone "<" stays. The result views the argument, so the argument
    // must outlive it.
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    return id;
}

std::string Part::content_id() const {
    // The temporary from value_or lives to the end of this expression, so the view from bare_id is
    // copied before the temporary goes away.
    return std::string(bare_id(raw_header("Content-ID").value_or("")));
}

namespace {

// "type/subtype" before any parameters, with something on both sides of exactly one slash.
bool names_type_and_subtype(std::string_view value) {
    // "text/plain; charset=x" passes. "text", "a/b/c" and " /plain" fail.
    std::string_view head = str::strip_ascii(value.substr(0, value.find(';')));
    size_t slash = head.find('/');
    if (slash == std::string_view::npos || head.find('/', slash + 1) != std::string_view::npos)
        return false;
    return !str::strip_ascii(head.substr(0, slash)).empty() &&
           !str::strip_ascii(head.substr(slash + 1)).empty();
}

}  // namespace

std::string Part::media_type() const {
    auto declared = raw_header("Content-Type");
    // A declared but malformed Content-Type reads as text/plain, whatever GMime made of it. An
    // absent header falls through to GMime's content type.
    if (declared && !names_type_and_subtype(*declared)) return "text/plain";
    GMimeContentType* type = g_mime_object_get_content_type(object_);
    if (!type) return "text/plain";
    std::string major = str::lower_ascii(view(g_mime_content_type_get_media_type(type)));
    std::string minor = str::lower_ascii(view(g_mime_content_type_get_media_subtype(type)));
    if (major.empty() || minor.empty()) return "text/plain";
    return major + "/" + minor;
}

bool Part::is_leaf() const {
    return GMIME_IS_PART(object_);
}

bool Part::is_multipart() const {
    return GMIME_IS_MULTIPART(object_);
}

bool Part::is_enclosed_message() const {
    return GMIME_IS_MESSAGE_PART(object_);
}

std::optional<std::string> Part::content_type_param(const char* name) const {
    const char* value = g_mime_object_get_content_type_parameter(object_, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> Part::disposition_param(const char* name) const {
    const char* value = g_mime_object_get_content_disposition_parameter(object_, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string Part::disposition_type() const {
    return str::lower_ascii(str::strip_ascii(view(g_mime_object_get_disposition(object_))));
}

// --- The part tree ---------------------------------------------------------------------------

std::vector<Part> Part::children() const {
    std::vector<Part> out;
    // A multipart gives its parts in order. A message part gives one child, the enclosed message's
    // top part, or none when that part is missing. Anything else has no children.
    if (GMIME_IS_MULTIPART(object_)) {
        auto* multipart = GMIME_MULTIPART(object_);
        int count = g_mime_multipart_get_count(multipart);
        out.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            out.push_back(Part(g_mime_multipart_get_part(multipart, i)));
    } else if (GMIME_IS_MESSAGE_PART(object_)) {
        GMimeMessage* enclosed = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object_));
        if (enclosed && g_mime_message_get_mime_part(enclosed)) {
            out.push_back(Part(g_mime_message_get_mime_part(enclosed)));
        }
    }
    return out;
}

std::vector<Part> walk(Part root) {
    std::vector<Part> order;
    std::vector<Part> pending;
    if (root) pending.push_back(root);
    while (!pending.empty()) {
        Part part = pending.back();
        pending.pop_back();
        order.push_back(part);
        auto below = part.children();
        // Children go on the stack reversed so the first child is popped first. A root with
        // children A and B, where A has A1, comes out root, A, A1, B: pre-order without recursion.
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
    return order;
}

std::string Part::decoded_content() const {
    // Only leaf parts have content. A missing wrapper or a failed write gives an empty string, the
    // same as an empty body.
    if (!GMIME_IS_PART(object_)) return {};
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object_));
    if (!content) return {};
    Ref<GMimeStream> out(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) return {};
    return bytes_of(out.get());
}

namespace {

constexpr size_t npos = std::string_view::npos;

// The offset just past the blank line that ends the header block starting at `from`.
size_t end_of_header_block(std::string_view source, size_t from) {
    size_t line = from;
    while (line < source.size()) {
        size_t newline = source.find('\n', line);
        if (newline == npos) return npos;
        std::string_view text = source.substr(line, newline - line);
        // A blank line is LF or CRLF. Example: "A: 1\r\n\r\nbody" scanned from 0 returns 8, the
        // offset of "body". Without a blank line the result is npos.
        if (text.empty() || text == "\r") return newline + 1;
        line = newline + 1;
    }
    return npos;
}

// Where the next line "--boundary" (closing or not) begins at or after `from`, with the line
// break before it, which belongs to the boundary; the end of `source` when there is none.
size_t start_of_boundary(std::string_view source, size_t from, std::string_view boundary) {
    std::string marker = "--" + std::string(boundary);
    for (size_t at = source.find(marker, from); at != npos; at = source.find(marker, at + 1)) {
        // The marker counts only at a line start and only when followed by the end, '-' or white
        // space. So boundary "b" does not match "--bc".
        bool at_line_start = at == from || (at > 0 && source[at - 1] == '\n');
        size_t after = at + marker.size();
        bool whole =
            after >= source.size() || source[after] == '-' || str::is_ascii_space(source[after]);
        if (!at_line_start || !whole) continue;
        size_t end = at;
        // The LF or CRLF before the marker is excluded but never reaches back past from, so a
        // marker right at from gives from.
        if (end > from && source[end - 1] == '\n') --end;
        if (end > from && source[end - 1] == '\r') --end;
        return end;
    }
    return source.size();
}

// Where the object's header block begins in `source`; nullopt unless the first header's name
// stands at the offset GMime recorded (offsets shift when GMime skips a leading mbox line).
std::optional<size_t> header_block_offset(std::string_view source, GMimeObject* object) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (g_mime_header_list_get_count(list) == 0) return std::nullopt;
    GMimeHeader* first = g_mime_header_list_get_header_at(list, 0);
    gint64 offset = g_mime_header_get_offset(first);
    std::string_view name = view(g_mime_header_get_raw_name(first));
    if (offset < 0 || static_cast<size_t>(offset) >= source.size() || name.empty()) {
        return std::nullopt;
    }
    auto at = static_cast<size_t>(offset);
    // Names are compared without regard to case. A mismatch means the recorded offset does not
    // point at this header in source.
    if (str::lower_ascii(source.substr(at, name.size())) != str::lower_ascii(name))
        return std::nullopt;
    return at;
}

std::string rendered(GMimeObject* object) {
    Ref<GMimeStream> out(g_mime_stream_mem_new());
    // GMime's own serialization of the object, used when the original bytes cannot be located.
    g_mime_object_write_to_stream(object, nullptr, out.get());
    return bytes_of(out.get());
}

}  // namespace

std::string Message::enclosed_message_bytes(Part part, Part parent) const {
    if (!GMIME_IS_MESSAGE_PART(part.object_)) return {};
    GMimeMessage* enclosed = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part.object_));
    std::string_view bytes = bytes_;
    auto part_start = header_block_offset(bytes, part.object_);
    const char* boundary = GMIME_IS_MULTIPART(parent.object_)
                               ? g_mime_multipart_get_boundary(GMIME_MULTIPART(parent.object_))
                               : nullptr;
    // The original bytes are cut out only under three conditions: the part's header offset checks
    // out, the parent is a multipart with a non-empty boundary, and a blank line ends the part's
    // headers. They then run from after that blank line to the line break before the next boundary
    // line. Otherwise GMime's rendering is returned, or an empty string when no message is
    // enclosed.
    if (part_start && boundary && *boundary) {
        size_t body = end_of_header_block(bytes, *part_start);
        if (body != npos && body <= bytes.size()) {
            size_t end = start_of_boundary(bytes, body, boundary);
            return std::string(bytes.substr(body, end - body));
        }
    }
    return enclosed ? rendered(GMIME_OBJECT(enclosed)) : std::string();
}

// --- Address lists ---------------------------------------------------------------------------

namespace {

// Parentheses outside quoted strings must pair up; a backslash escapes the next character.
bool parentheses_balance(std::string_view text) {
    int open = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash skips the next character, inside quotes or out. Example: "a (b (c)) d"
        // balances, and "x) (" fails at the ')' that would make the count negative.
        if (c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '(') {
            ++open;
        } else if (!quoted && c == ')') {
            if (--open < 0) return false;
        }
    }
    return open == 0;
}

// Splits at the commas that separate list elements: not inside quotes, comments, angle
// brackets or a group ("name: a, b;").
std::vector<std::string_view> list_elements(std::string_view text) {
    std::vector<std::string_view> elements;
    size_t start = 0;
    int comment = 0;
    bool quoted = false, angle = false, group = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            // Inside a quote or a comment only the closing character matters, so commas, colons
            // and brackets there never split. A group runs from a ':' outside angle brackets to
            // the next ';'.
            ++i;
        } else if (quoted) {
            quoted = c != '"';
        } else if (comment > 0) {
            comment += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            angle = false;
        } else if (c == ':' && !angle) {
            group = true;
        } else if (c == ';' && group) {
            group = false;
        } else if (c == ',' && !angle && !group) {
            // Example: "a@x, G: b@y, c@z;, <d@w>" splits into "a@x", " G: b@y, c@z;" and " <d@w>".
            // Empty text gives one empty element.
            elements.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    elements.push_back(text.substr(std::min(start, text.size())));
    return elements;
}

void append_mailboxes(InternetAddressList* list, std::vector<Mailbox>& out) {
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        // Groups are flattened into their members recursively, so only mailboxes reach the result.
        // A missing display name becomes an empty string.
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            append_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)),
                             out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            out.push_back({std::string(view(internet_address_get_name(address))),
                           std::string(view(internet_address_mailbox_get_addr(
                               INTERNET_ADDRESS_MAILBOX(address))))});
        }
    }
}

}  // namespace

std::optional<std::vector<Mailbox>> parse_address_list(
    const std::vector<std::string_view>& fields) {
    init();
    std::string text;
    for (std::string_view field : fields) {
        // One field with unbalanced parentheses fails the whole list before GMime sees anything.
        if (!parentheses_balance(field)) return std::nullopt;
        if (!text.empty()) text += ", ";
        text += field;
    }
    std::vector<Mailbox> mailboxes;
    for (std::string_view element : list_elements(text)) {
        element = str::strip_ascii(element);
        // An empty element or the null address "<>" names nobody.
        if (element.empty() || element == "<>") continue;
        std::string owned(element);
        Ref<InternetAddressList> parsed(internet_address_list_parse(nullptr, owned.c_str()));
        // Each element must parse to exactly one address, with a group counting as one. Text that
        // GMime reads as zero or several addresses therefore fails the whole list.
        if (!parsed || internet_address_list_length(parsed.get()) != 1) return std::nullopt;
        append_mailboxes(parsed.get(), mailboxes);
    }
    return mailboxes;
}

// --- RFC 2047 encoded words ------------------------------------------------------------------

namespace {

struct EncodedWord {
    // begin is the offset of "=?" and end the offset just past "?=". charset and text view into
    // the line that was searched.
    size_t begin = 0;
    size_t end = 0;
    std::string_view charset;
    char encoding = 'q';
    std::string_view text;
};

// The first "=?charset?Q|B?text?=" at or after `from` (the charset holds no "?", the text is
// the shortest stretch up to "?=").
std::optional<EncodedWord> find_encoded_word(std::string_view line, size_t from) {
    for (size_t start = line.find("=?", from); start != npos; start = line.find("=?", start + 1)) {
        size_t mark = line.find('?', start + 2);
        // Without a '?' after "=?", or with too few bytes after it for an encoding letter and a
        // '?', no later word can complete either, so the search ends.
        if (mark == npos || mark + 2 >= line.size()) return std::nullopt;
        // OR-ing 0x20 lowercases an ASCII letter, so Q and B are accepted too. Example:
        // "=?utf-8?Q?a_b?=" gives charset "utf-8", encoding 'q' and text "a_b".
        char encoding = static_cast<char>(line[mark + 1] | 0x20);
        if ((encoding != 'q' && encoding != 'b') || line[mark + 2] != '?') continue;
        size_t close = line.find("?=", mark + 3);
        if (close == npos) continue;
        return EncodedWord{start, close + 2, line.substr(start + 2, mark - start - 2), encoding,
                           line.substr(mark + 3, close - mark - 3)};
    }
    return std::nullopt;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string decode_q(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Forgiving base64: characters outside the alphabet are skipped, decoding stops at padding,
// and a trailing incomplete group gives the bytes it holds.
std::string decode_b(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=')
            break;
        else
            continue;
        // Each character adds six bits, and a byte comes out once eight are pending. Four
        // characters give three bytes; two give one byte, and the four bits left over are dropped.
        // Only the low bits of the unsigned accumulator are ever read.
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

struct Word {
    std::string bytes;
    std::optional<std::string> charset;  // none for a plain stretch
};

// Consecutive words of one charset; `bytes` holds each word's bytes.
struct Piece {
    std::vector<std::string> bytes;
    std::optional<std::string> charset;
};

// Header text split into lines at CR, LF, CRLF, VT, FF and 0x1C-0x1E; a trailing break gives
// no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= '\x1c' && c <= '\x1e')) {
            lines.push_back(text.substr(start, i - start));
            // CRLF is a single break. Example: "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives
            // "a", "" and "b".
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool all_space(std::string_view text) {
    for (char c : text) {
        if (!is_header_space(c)) return false;
    }
    return true;
}

bool holds_encoded_word(const std::vector<std::string_view>& lines) {
    for (std::string_view line : lines) {
        if (find_encoded_word(line, 0)) return true;
    }
    return false;
}

std::vector<Word> split_words(const std::vector<std::string_view>& lines) {
    std::vector<Word> words;
    for (std::string_view line : lines) {
        size_t pos = 0;
        bool first = true;
        while (true) {
            auto word = find_encoded_word(line, pos);
            std::string_view plain = line.substr(pos, word ? word->begin - pos : npos);
            if (first) {
                while (!plain.empty() && is_header_space(plain.front())) plain.remove_prefix(1);
                first = false;
            }
            if (!plain.empty()) words.push_back({std::string(plain), std::nullopt});
            if (!word) break;
            std::string charset = str::lower_ascii(word->charset);
            words.push_back({word->encoding == 'q' ? decode_q(word->text) : decode_b(word->text),
                             std::move(charset)});
            pos = word->end;
        }
    }
    // White space between two encoded words is no text of its own.
    std::vector<Word> kept;
    for (size_t i = 0; i < words.size(); ++i) {
        bool between_words = i > 0 && i + 1 < words.size() && words[i - 1].charset &&
                             words[i + 1].charset && !words[i].charset && all_space(words[i].bytes);
        if (!between_words) kept.push_back(std::move(words[i]));
    }
    return kept;
}

// Plain stretches join with a space; encoded words join as bytes, so that a character split
// between two words comes out whole, except in stateful charsets, where every word stands on
// its own and ends in the initial state.
std::string decode_piece(const Piece& piece) {
    // Neighbouring plain words in one piece come from the end of one line and the start of the
    // next, so joining them with a space unfolds the header.
    if (!piece.charset) return charset::utf8_or_windows1252(str::join(piece.bytes, " "));
    // An RFC 2231 language suffix ("utf-8*de") is no part of the charset name.
    std::string_view name = *piece.charset;
    // "utf-8*de" becomes "utf-8", and a name without '*' is kept whole.
    name = name.substr(0, name.find('*'));
    if (!charset::is_stateful(name)) return charset::to_utf8(str::join(piece.bytes, ""), name);
    std::string text;
    for (const auto& word : piece.bytes) text += charset::to_utf8(word, name);
    return text;
}

}  // namespace

std::string decode_header(std::string_view value, Joining joining) {
    // Empty input gives empty output without any splitting. Otherwise the pieces are joined with a
    // space or with nothing, as joining asks, and the result is passed through text::strip.
    if (value.empty()) return {};
    const auto pieces = decode_header_pieces(value);
    return std::string(text::strip(str::join(pieces, joining == Joining::space ? " " : "")));
}

std::vector<std::string> decode_header_pieces(std::string_view value) {
    auto lines = split_lines(value);
    // Without any encoded word, the whole value, line breaks included, becomes one piece run
    // through charset::utf8_or_windows1252.
    if (!holds_encoded_word(lines)) return {charset::utf8_or_windows1252(value)};
    std::vector<Piece> pieces;
    for (Word& word : split_words(lines)) {
        // A new piece starts whenever the charset changes, and plain text counts as its own kind.
        // Example: "Re: =?utf-8?q?a?= =?utf-8?q?b?= x" groups into ["Re: "], then ["a", "b"] under
        // utf-8, then [" x"].
        if (pieces.empty() || pieces.back().charset != word.charset) {
            pieces.push_back({{}, std::move(word.charset)});
        }
        pieces.back().bytes.push_back(std::move(word.bytes));
    }
    std::vector<std::string> texts;
    texts.reserve(pieces.size());
    for (const Piece& piece : pieces) texts.push_back(decode_piece(piece));
    return texts;
}

}  // namespace bh::mime
