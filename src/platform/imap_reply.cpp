// The reply reader of the IMAP client: framing, parsing and the typed readers of command data.
#include <strings.h>

#include <algorithm>
#include <charconv>

#include "platform/imap.hpp"
#include "platform/strings.hpp"

namespace bh::imap {

namespace {

// Bounds the recursion of Cursor::value, which goes one level deeper for each nested list; deeper
// data becomes a protocol error instead of unbounded recursion.
constexpr size_t MAX_NESTING = 64;

// Every parse failure goes through here, so each one reaches the caller as Error(protocol) with
// this prefix.
[[noreturn]] void malformed(const std::string& what) {
    throw Error(ErrorKind::protocol, "malformed server response: " + what);
}

// Accepts only a whole run of digits that fits Number: "12" gives 12, while "", "12a", "-1" (for
// unsigned types) and a value too large all give nullopt.
template <class Number>
std::optional<Number> parse_number(std::string_view digits) {
    Number value{};
    if (digits.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && str::lower_ascii(a) == str::lower_ascii(b);
}

// Only a to z change; every other byte, 8-bit ones included, is copied as it is. Example: "ok"
// gives "OK".
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// "{123}" or "{123+}" at the end of a line: the size of the literal that follows.
std::optional<std::string_view> literal_marker(std::string_view line) {
    // Example: "* 1 FETCH (RFC822 {42}" gives "42", and "{42+}" also gives "42". "{}" or "{4x}"
    // gives nullopt, so the line counts as complete.
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // The digits lie between the last "{" and the final "}".
    auto digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return digits;
}

// Reads values off a response's wire text.
class Cursor {
  public:
    // Only views the text, so the string must outlive the cursor. pos_ only ever moves forward.
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    std::string_view rest() const { return text_.substr(std::min(pos_, text_.size())); }

    bool skip(char c) {
        // The at_end test matters for c == '\0': peek returns '\0' at the end, and without the
        // test skip('\0') would step past the end.
        if (peek() != c || at_end()) return false;
        ++pos_;
        return true;
    }
    void skip_spaces() {
        while (!at_end() && text_[pos_] == ' ') ++pos_;
    }
    // Up to the next space (or the end).
    std::string_view word() {
        // Leaves the cursor on the space, not after it; callers skip it themselves.
        auto end = text_.find(' ', pos_);
        if (end == std::string_view::npos) end = text_.size();
        auto w = text_.substr(pos_, end - pos_);
        pos_ = end;
        return w;
    }

    // The first byte chooses the form: "(" a list, a quote a quoted string, "{" a literal, "~{" a
    // literal whose "~" is dropped. Anything else, "~" alone included, is an atom. depth counts
    // the enclosing lists.
    Value value(size_t depth = 0) {
        if (depth > MAX_NESTING) malformed("nesting too deep");
        switch (peek()) {
            case '(':
                return list(depth);
            case '"':
                return quoted();
            case '{':
                return literal();
            case '~':
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '{') {
                    ++pos_;
                    return literal();
                }
                return atom();
            default:
                return atom();
        }
    }

    // The parenthesised data of a FETCH response: item names, which may carry a section
    // ("BODY[HEADER.FIELDS (TO)]<0>"), each followed by its value.
    Value fetch_items() {
        // Data without parentheses is read as an ordinary value, which fetch_responses_of then
        // refuses as not a list.
        if (peek() != '(') return value();
        ++pos_;
        Value v{Value::Kind::list, {}, {}, false};
        skip_spaces();
        while (!skip(')')) {
            if (at_end()) malformed("unterminated list");
            // Even positions are item names and odd ones values. A name that starts with "(", a
            // quote or "{" is read as a value instead, and fetch_responses_of then refuses it as
            // not an atom. Example: "(FLAGS (\Seen) BODY[HEADER.FIELDS (TO)] {5}..." gives FLAGS,
            // a list, the whole section name, then a string.
            const bool name = v.items.size() % 2 == 0;
            v.items.push_back(name && peek() != '(' && peek() != '"' && peek() != '{'
                                  ? atom(/*sections=*/true)
                                  : value(1));
            skip_spaces();
        }
        return v;
    }

    // Values separated by spaces up to the end of the response.
    std::vector<Value> values() {
        // Reads to the end of the text, so the rest of the response becomes one flat vector. A
        // stray ")" at top level reaches atom, which reports it as an unexpected character.
        std::vector<Value> out;
        skip_spaces();
        while (!at_end()) {
            out.push_back(value());
            skip_spaces();
        }
        return out;
    }

  private:
    // Called with pos_ on "(". Each member is read one level deeper, which is how MAX_NESTING
    // limits the depth.
    Value list(size_t depth) {
        ++pos_;  // "("
        Value v{Value::Kind::list, {}, {}, false};
        skip_spaces();
        while (!skip(')')) {
            if (at_end()) malformed("unterminated list");
            v.items.push_back(value(depth + 1));
            skip_spaces();
        }
        return v;
    }

    Value quoted() {
        ++pos_;  // opening quote
        Value v{Value::Kind::string, {}, {}, false};
        for (;;) {
            if (at_end()) malformed("unterminated quoted string");
            char c = text_[pos_++];
            if (c == '"') return v;
            if (c == '\\') {
                if (at_end()) malformed("unterminated quoted string");
                c = text_[pos_++];
            }
            v.text += c;
        }
    }

    // The marker must end its line: ResponseFramer keeps the CRLF after "}", then exactly size
    // bytes follow. Example: "{3}\r\nabc)" gives the string "abc" with literal set and leaves the
    // cursor on ")".
    Value literal() {
        auto close = text_.find('}', pos_);
        if (close == std::string_view::npos) malformed("bad literal marker");
        auto digits = text_.substr(pos_ + 1, close - pos_ - 1);
        if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
        auto size = parse_number<uint64_t>(digits);
        if (!size) malformed("bad literal marker");
        pos_ = close + 1;
        if (text_.substr(pos_, 2) != "\r\n") malformed("literal marker not at a line end");
        pos_ += 2;
        // Compares the size with the bytes remaining rather than adding it to pos_, so a huge
        // announced size cannot wrap around. pos_ is at most the text size here, because the CRLF
        // was just found.
        if (*size > text_.size() - pos_) malformed("literal shorter than announced");
        Value v{Value::Kind::string, std::string(text_.substr(pos_, *size)), {}, true};
        pos_ += *size;
        return v;
    }

    // Runs to a space or parenthesis. A "[" is an ordinary character of an atom ("Archiv[alt",
    // a keyword "kw[x"); only a FETCH item name has a "[...]" section, which may hold spaces
    // and parentheses (BODY[HEADER.FIELDS (TO)]) and is part of the name.
    Value atom(bool sections = false) {
        // Stops at a space, a parenthesis or a line end. With sections, a "[" jumps to the next
        // "]", so "BODY[HEADER.FIELDS (TO)]<0>" stays one atom. An empty atom, for example at ")"
        // or at the end, is malformed. "NIL" in any case becomes nil and keeps its text.
        size_t start = pos_;
        while (!at_end()) {
            char c = text_[pos_];
            if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n') break;
            if (c == '[' && sections) {
                auto close = text_.find(']', pos_);
                if (close == std::string_view::npos) malformed("unterminated section");
                pos_ = close + 1;
                continue;
            }
            ++pos_;
        }
        if (pos_ == start) malformed("unexpected character");
        auto text = text_.substr(start, pos_ - start);
        auto kind = equals_ignoring_case(text, "NIL") ? Value::Kind::nil : Value::Kind::atom;
        return Value{kind, std::string(text), {}, false};
    }

    std::string_view text_;
    size_t pos_ = 0;
};

std::optional<Status> status_word(std::string_view word) {
    // Case is ignored: "ok", "Ok" and "OK" all give Status::ok. Any other word is not a status.
    auto w = upper_ascii(word);
    if (w == "OK") return Status::ok;
    if (w == "NO") return Status::no;
    if (w == "BAD") return Status::bad;
    if (w == "PREAUTH") return Status::preauth;
    if (w == "BYE") return Status::bye;
    return std::nullopt;
}

// The text after a status word: "[CODE args] human text".
StatusResponse status_response(Status status, std::string_view text) {
    // text keeps the whole rest, code included. Example: "[UIDVALIDITY 42] valid" gives code
    // "UIDVALIDITY" and code_args "42", and "[ALERT] text" gives code "ALERT" with no args. A "["
    // without a "]" leaves the code empty.
    StatusResponse s{status, {}, {}, std::string(text)};
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close != std::string_view::npos) {
            auto inner = text.substr(1, close - 1);
            auto space = inner.find(' ');
            s.code = upper_ascii(inner.substr(0, space));
            if (space != std::string_view::npos) s.code_args = std::string(inner.substr(space + 1));
        }
    }
    return s;
}

// Atoms, strings and NIL all count as text; the text of NIL is "NIL" as sent.
bool is_text(const Value& v) {
    return v.kind != Value::Kind::list;
}

// Each value must be an atom of digits that fits 32 bits. A quoted "5", NIL or a list fails the
// whole response.
std::vector<uint32_t> numbers_in(const std::vector<Value>& values) {
    std::vector<uint32_t> out;
    out.reserve(values.size());
    for (const auto& v : values) {
        auto n = v.kind == Value::Kind::atom ? parse_number<uint32_t>(v.text) : std::nullopt;
        if (!n) malformed("expected a number");
        out.push_back(*n);
    }
    return out;
}

}  // namespace

// ---- Framing --------------------------------------------------------------------------------

void ResponseFramer::feed(std::string_view bytes) {
    // Works in two modes. While literal_left_ is non-zero, bytes are copied without looking at
    // them, CR and LF included. Otherwise bytes are copied up to and including the next LF, and a
    // completed line goes to end_line.
    while (!bytes.empty()) {
        if (literal_left_ > 0) {
            auto take = static_cast<size_t>(std::min<uint64_t>(literal_left_, bytes.size()));
            current_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            literal_left_ -= take;
            // After a literal, the rest of the response starts a new line here, so the line limit
            // and the marker search only see text after the literal.
            if (literal_left_ == 0) line_start_ = current_.size();
            continue;
        }
        auto lf = bytes.find('\n');
        auto take = lf == std::string_view::npos ? bytes.size() : lf + 1;
        // The check counts the line so far plus this piece before appending, so a line without an
        // LF is caught even when it arrives in many small pieces. The +2 allows its CRLF on top of
        // max_line.
        if (current_.size() - line_start_ + take > limits_.max_line + 2)
            throw Error(ErrorKind::protocol, "server response line too long");
        current_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (lf != std::string_view::npos) end_line();
    }
}

void ResponseFramer::end_line() {
    // The last byte is always the LF, since feed calls this only after appending through one. A CR
    // is removed only when it lies inside the current line, so a CR that is the last byte of a
    // preceding literal stays part of the literal.
    current_.pop_back();  // "\n"
    if (current_.size() > line_start_ && current_.back() == '\r') current_.pop_back();
    auto line = std::string_view(current_).substr(line_start_);
    if (auto digits = literal_marker(line)) {
        auto size = parse_number<uint64_t>(*digits);
        if (!size || *size > limits_.max_literal)
            throw Error(ErrorKind::protocol, "server literal too large");
        // The CRLF goes back in because Cursor::literal requires it right after the marker. A
        // marker of "{0}" leaves nothing to wait for, and the next bytes continue the same
        // response as a new line.
        current_ += "\r\n";
        // The whole literal at once: growing by doubling would hold a large message twice.
        current_.reserve(current_.size() + *size + 2);
        literal_left_ = *size;
        line_start_ = current_.size();
        return;
    }
    // current_ is moved out and cleared, leaving an empty buffer for the next response.
    ready_.push_back(std::move(current_));
    current_.clear();
    line_start_ = 0;
}

std::optional<std::string> ResponseFramer::next() {
    // Responses come out in the order their last lines ended.
    if (ready_.empty()) return std::nullopt;
    auto out = std::move(ready_.front());
    ready_.pop_front();
    return out;
}

// ---- Parsing --------------------------------------------------------------------------------

Response parse_response(std::string wire) {
    Response r;
    Cursor c(wire);
    // Any response whose first byte is "+" is a continuation request. Its text is not parsed;
    // callers take it from wire.
    if (c.skip('+')) {
        r.kind = Response::Kind::continuation;
        c.skip(' ');
    } else {
        auto tag = c.word();
        if (tag.empty()) malformed("missing tag");
        if (!c.skip(' ')) malformed("nothing after the tag");
        if (tag == "*") {
            auto word = c.word();
            // "* 12 EXISTS" gives number 12 and name "EXISTS"; "* OK ..." has no number and the
            // name "OK".
            if (auto number = parse_number<uint32_t>(word)) {
                r.number = number;
                if (!c.skip(' ')) malformed("nothing after the message number");
                word = c.word();
            }
            if (word.empty()) malformed("missing response name");
            r.name = upper_ascii(word);
            // Only a response without a number can be a status. After a number, the word is a data
            // name.
            auto status = r.number ? std::nullopt : status_word(word);
            if (status) {
                c.skip(' ');
                r.status = status_response(*status, c.rest());
            } else if (r.number && r.name == "FETCH") {
                c.skip_spaces();
                if (!c.at_end()) r.data.push_back(c.fetch_items());
                auto rest = c.values();
                r.data.insert(r.data.end(), rest.begin(), rest.end());
            } else {
                r.data = c.values();
            }
        } else {
            r.kind = Response::Kind::tagged;
            r.tag = std::string(tag);
            auto word = c.word();
            auto status = status_word(word);
            // A tagged response ends a command, so only OK, NO and BAD are accepted; PREAUTH and
            // BYE may come only untagged.
            if (!status || *status == Status::preauth || *status == Status::bye)
                malformed("tagged response without OK, NO or BAD");
            r.name = upper_ascii(word);
            c.skip(' ');
            r.status = status_response(*status, c.rest());
        }
    }
    // Moved last because the cursor views wire; moving it earlier would leave the cursor reading a
    // moved-from string.
    r.wire = std::move(wire);
    return r;
}

// ---- Typed readers --------------------------------------------------------------------------

bool ListEntry::has_flag(std::string_view flag) const {
    // Example: has_flag("\\noselect") matches "\\Noselect".
    return std::any_of(flags.begin(), flags.end(),
                       [&](const std::string& f) { return equals_ignoring_case(f, flag); });
}

const Value* FetchResponse::find(std::string_view name) const {
    // A linear search where the first match wins.
    for (const auto& [item, value] : items)
        if (equals_ignoring_case(item, name)) return &value;
    return nullptr;
}

// Collects the values of every CAPABILITY data response in arrival order, keeping duplicates and
// skipping lists. Capabilities inside a [CAPABILITY ...] response code are not read here.
std::vector<std::string> capabilities_of(const Responses& responses) {
    std::vector<std::string> out;
    for (const auto& r : responses) {
        if (r.name != "CAPABILITY") continue;
        for (const auto& v : r.data)
            if (is_text(v)) out.push_back(v.text);
    }
    return out;
}

bool offers(const std::vector<std::string>& capabilities, std::string_view name) {
    return std::any_of(capabilities.begin(), capabilities.end(), [&](const std::string& c) {
        // Lengths must match and case is ignored: "auth=xoauth2" matches "AUTH=XOAUTH2", but
        // "AUTH=XOAUTH" does not.
        return c.size() == name.size() && strncasecmp(c.data(), name.data(), name.size()) == 0;
    });
}

std::vector<ListEntry> list_entries_of(const Responses& responses) {
    std::vector<ListEntry> out;
    for (const auto& r : responses) {
        if (r.name != "LIST" || r.number) continue;
        const auto& d = r.data;
        // Needs at least the flag list, the delimiter and one value for the name.
        if (d.size() < 3 || d[0].kind != Value::Kind::list || !is_text(d[1]))
            malformed("LIST needs flags, delimiter and name");
        ListEntry e;
        for (const auto& flag : d[0].items) {
            if (!is_text(flag)) malformed("LIST flag is not an atom");
            e.flags.push_back(flag.text);
        }
        if (d[1].kind != Value::Kind::nil) e.delimiter = d[1].text;
        // Some servers leave a name with blanks unquoted; its words are then separate atoms.
        for (size_t i = 2; i < d.size(); ++i) {
            if (!is_text(d[i])) malformed("LIST name is not a string");
            // Example: the values (\HasNoChildren), "/", My, Folder give the name "My Folder".
            if (i > 2) e.name += ' ';
            e.name += d[i].text;
            e.name_literal = e.name_literal || d[i].literal;
        }
        // Kept only when no part of the name came as a literal, since such a line holds a marker
        // and raw bytes. The min keeps a wire shorter than two bytes from throwing.
        if (!e.name_literal) e.line = r.wire.substr(std::min<size_t>(2, r.wire.size()));
        out.push_back(std::move(e));
    }
    return out;
}

MailboxInfo mailbox_info_of(const Responses& responses, const StatusResponse& done) {
    MailboxInfo info;
    // A later EXISTS or UIDVALIDITY replaces an earlier one. A UIDVALIDITY whose argument is not a
    // number sets nullopt. The code is read from any status response, untagged OK included.
    for (const auto& r : responses) {
        if (r.name == "EXISTS" && r.number) info.exists = *r.number;
        if (r.status && r.status->code == "UIDVALIDITY")
            info.uidvalidity = parse_number<uint32_t>(r.status->code_args);
    }
    // Read from the tagged completion only, e.g. "A2 OK [READ-ONLY] done".
    info.read_only = done.code == "READ-ONLY";
    return info;
}

std::vector<uint32_t> search_numbers_of(const Responses& responses) {
    std::vector<uint32_t> out;
    // The numbers of all SEARCH responses are joined in arrival order. An empty "* SEARCH" adds
    // nothing.
    for (const auto& r : responses) {
        if (r.name != "SEARCH") continue;
        auto numbers = numbers_in(r.data);
        out.insert(out.end(), numbers.begin(), numbers.end());
    }
    return out;
}

// Takes the responses as an rvalue so that each value, possibly a large message literal, is moved
// instead of copied.
std::vector<FetchResponse> fetch_responses_of(Responses&& responses) {
    std::vector<FetchResponse> out;
    for (auto& r : responses) {
        if (r.name != "FETCH" || !r.number) continue;
        if (r.data.size() != 1 || r.data[0].kind != Value::Kind::list)
            malformed("FETCH data is not one list");
        auto& items = r.data[0].items;
        if (items.size() % 2 != 0) malformed("FETCH item without value");
        FetchResponse f{*r.number, {}};
        for (size_t i = 0; i < items.size(); i += 2) {
            if (items[i].kind != Value::Kind::atom) malformed("FETCH item name is not an atom");
            // Example: "* 4 FETCH (FLAGS (\Seen) RFC822 {3}...)" gives seq 4 with the items
            // ("FLAGS", a list) and ("RFC822", a string).
            f.items.emplace_back(upper_ascii(items[i].text), std::move(items[i + 1]));
        }
        out.push_back(std::move(f));
    }
    return out;
}

StatusInfo status_info_of(const Responses& responses) {
    StatusInfo info;
    // With several STATUS responses, the mailbox is the last one's and the items merge, later
    // values replacing earlier ones of the same name. Example: "* STATUS INBOX (MESSAGES 3 UNSEEN
    // 1)" gives mailbox "INBOX", MESSAGES 3 and UNSEEN 1.
    for (const auto& r : responses) {
        if (r.name != "STATUS") continue;
        if (r.data.size() != 2 || !is_text(r.data[0]) || r.data[1].kind != Value::Kind::list ||
            r.data[1].items.size() % 2 != 0)
            malformed("STATUS needs a mailbox and a list of pairs");
        info.mailbox = r.data[0].text;
        const auto& items = r.data[1].items;
        for (size_t i = 0; i < items.size(); i += 2) {
            // The number is parsed before the name is checked. A list value has empty text, so it
            // gives nullopt and fails the same way.
            auto n = parse_number<uint64_t>(items[i + 1].text);
            if (!is_text(items[i]) || !n) malformed("STATUS item is not a number");
            info.items[upper_ascii(items[i].text)] = *n;
        }
    }
    return info;
}

std::vector<Quota> quotas_of(const Responses& responses) {
    std::vector<Quota> out;
    // Each QUOTA response gives one Quota, its list read as triples of name, usage and limit.
    // Example: "* QUOTA r (STORAGE 10 512)" gives root "r" with STORAGE usage 10 and limit 512.
    for (const auto& r : responses) {
        if (r.name != "QUOTA") continue;
        if (r.data.size() != 2 || !is_text(r.data[0]) || r.data[1].kind != Value::Kind::list ||
            r.data[1].items.size() % 3 != 0)
            malformed("QUOTA needs a root and a list of triples");
        Quota q{r.data[0].text, {}};
        const auto& items = r.data[1].items;
        for (size_t i = 0; i < items.size(); i += 3) {
            auto usage = parse_number<uint64_t>(items[i + 1].text);
            auto limit = parse_number<uint64_t>(items[i + 2].text);
            if (!is_text(items[i]) || !usage || !limit) malformed("QUOTA resource is not numeric");
            q.resources.push_back({upper_ascii(items[i].text), *usage, *limit});
        }
        out.push_back(std::move(q));
    }
    return out;
}

// ---- Helpers --------------------------------------------------------------------------------

namespace {

// The base64 alphabet with "," in place of "/". Any other byte, "/" and "=" included, gives -1,
// which makes decode_shifted refuse the run.
int modified_base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

// The base64 run between "&" and "-": UTF-16 big-endian code units.
bool decode_shifted(std::string_view run, std::string& out) {
    // Each digit adds 6 bits, and each time 16 are gathered one UTF-16 unit comes out. Example:
    // one unit takes 3 digits, 18 bits, leaving 2 padding bits.
    std::vector<char16_t> units;
    uint32_t bits = 0;
    int bit_count = 0;
    for (char c : run) {
        int digit = modified_base64_digit(c);
        if (digit < 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(digit);
        bit_count += 6;
        if (bit_count >= 16) {
            bit_count -= 16;
            units.push_back(static_cast<char16_t>((bits >> bit_count) & 0xFFFF));
        }
    }
    // Left-over bits are padding and must be zero.
    if (bit_count >= 6 || (bits & ((1u << bit_count) - 1)) != 0 || units.empty()) return false;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        // A high surrogate must be followed by a low one, and the pair becomes one code point
        // above 0xFFFF. A lone low surrogate is refused.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
        // Appends to out, which the caller shares across all runs of the name.
        str::append_utf8(out, u);
    }
    return true;
}

}  // namespace

// Printable ASCII is copied as it is, and "&" opens a run that ends at the next "-". Example:
// "a&-b" gives "a&b". Any byte outside 0x20 to 0x7E gives nullopt, so a name that already holds
// raw UTF-8 bytes is refused.
std::optional<std::string> decode_mailbox_name(std::string_view name) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        char c = name[i];
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        auto end = name.find('-', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == i + 1) {
            out += '&';
        } else if (!decode_shifted(name.substr(i + 1, end - i - 1), out)) {
            return std::nullopt;
        }
        i = end + 1;
    }
    return out;
}

std::string escape_quoted(std::string_view text) {
    return str::backslash_escaped(text);
}

// Order and duplicates are kept: {3,1,2} gives "3,1,2". An empty span gives an empty string.
std::string sequence_set(std::span<const uint32_t> numbers) {
    std::string out;
    for (auto n : numbers) {
        if (!out.empty()) out += ',';
        out += std::to_string(n);
    }
    return out;
}

std::string sequence_ranges(std::span<const uint32_t> numbers) {
    std::string out;
    // A run grows while each next number is exactly one more, so only ascending runs merge.
    // Example: {1,2,3,5,7,8} gives "1:3,5,7:8", while {3,2,1} gives "3,2,1".
    for (size_t i = 0; i < numbers.size();) {
        size_t end = i;
        // The UINT32_MAX test keeps numbers[end] + 1 from wrapping to 0, which would join
        // 4294967295 and 0 into one run.
        while (end + 1 < numbers.size() && numbers[end] != UINT32_MAX &&
               numbers[end + 1] == numbers[end] + 1)
            ++end;
        if (!out.empty()) out += ',';
        out += std::to_string(numbers[i]);
        if (end > i) out += ':' + std::to_string(numbers[end]);
        i = end + 1;
    }
    return out;
}

}  // namespace bh::imap
