/*
 * Unicode-aware helpers over UTF-8 text held in string_views. They decode code points, count and
 * slice by code point, handle white space and lines, run PCRE2 regular expressions and decode HTML
 * character references. Every length, strip, collapse and split function walks the text through
 * next_code_point, which reads each invalid byte as one U+FFFD. The single SPACE_RANGES table
 * feeds both is_space and the `\s` rewritten into patterns, so helpers and patterns agree on white
 * space. A Regex compiles on first use under call_once, and each search builds its own Matcher
 * with its own match data. Entity decoding reads a JSON table from the resources once, on first
 * use or through load_html_entities.
 */
#include "platform/text.hpp"

// pcre2.h requires the code unit width to be defined before it is included; 8 selects the UTF-8
// variants of the pcre2_* functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/fs.hpp"
#include "platform/resources.hpp"
#include "platform/strings.hpp"

namespace bh::text {

namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Inclusive at both ends.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// White space: the C0 spaces, the information separators, NEL, the space separators (Zs) and
// the line and paragraph separators.
constexpr std::array<CodePointRange, 10> SPACE_RANGES = {{
    {0x09, 0x0D},
    {0x1C, 0x20},
    {0x85, 0x85},
    {0xA0, 0xA0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
}};

// Continuation bytes have the form 10xxxxxx.
bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

// --- code points -------------------------------------------------------------------------------

char32_t next_code_point(std::string_view s, size_t& pos) {
    // Requires pos < s.size(); this function does not check it, and every caller loops only while
    // that holds.
    const auto lead = static_cast<unsigned char>(s[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t len;
    char32_t cp;
    // Leads 0xC0 and 0xC1 fall to the else branch, because they can only begin overlong two-byte
    // forms; that is why the overlong test below covers only three and four bytes. Leads above
    // 0xF4 fall there too, because their values would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, cp = lead & 0x07;
    } else {
        // On any invalid sequence only the lead byte is consumed, so decoding resumes at the very
        // next byte.
        ++pos;
        return REPLACEMENT_CHARACTER;
    }
    if (pos + len > s.size()) {
        ++pos;
        return REPLACEMENT_CHARACTER;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[pos + k]);
        // For "\xE2\x28\xA1", the second byte is not a continuation, so the result is U+FFFD at
        // pos 0, then '(' and then U+FFFD for the lone 0xA1.
        if (!is_continuation(c)) {
            ++pos;
            return REPLACEMENT_CHARACTER;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // For example, E0 80 80 decodes to 0 with len 3, so it is rejected as overlong.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++pos;
        return REPLACEMENT_CHARACTER;
    }
    pos += len;
    return cp;
}

// Each invalid byte counts as one code point, so length("a\xFF") is 2.
size_t length(std::string_view s) {
    size_t count = 0;
    for (size_t pos = 0; pos < s.size(); ++count) next_code_point(s, pos);
    return count;
}

// An index past the end clamps to s.size().
size_t byte_offset(std::string_view s, size_t index) {
    size_t pos = 0;
    for (size_t i = 0; i < index && pos < s.size(); ++i) next_code_point(s, pos);
    return pos;
}

// start and end are code-point indices, and end is exclusive. slice("héllo", 1, 3) takes byte 1
// onward ("éllo"), then its first 3 bytes: "él". A start past the end yields an empty view.
std::string_view slice(std::string_view s, size_t start, size_t end) {
    if (end <= start) return {};
    const size_t from = byte_offset(s, start);
    const std::string_view rest = s.substr(from);
    return rest.substr(0, byte_offset(rest, end - start));
}

// --- white space and lines ---------------------------------------------------------------------

bool is_space(char32_t cp) {
    // ASCII fast path; it covers the same values as the first two table ranges.
    if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
    return std::any_of(SPACE_RANGES.begin(), SPACE_RANGES.end(),
                       [cp](const CodePointRange& r) { return cp >= r.first && cp <= r.last; });
}

// Tab, U+001F, space and the no-break spaces are white space but not line boundaries.
bool is_line_boundary(char32_t cp) {
    switch (cp) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// A single pass: begin ends up at the first non-space code point and end just after the last one.
// Empty or all-space input gives an empty view. Invalid bytes decode to U+FFFD, which is not
// space, so they are kept.
std::string_view strip(std::string_view s) {
    size_t begin = s.size();
    size_t end = 0;
    for (size_t pos = 0; pos < s.size();) {
        const size_t here = pos;
        if (!is_space(next_code_point(s, pos))) {
            begin = std::min(begin, here);
            end = pos;
        }
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::optional<std::int64_t> parse_whole_number(std::string_view s) {
    return str::whole_number(strip(s));
}

// end marks the byte just after the last non-space code point, so all-space input yields an empty
// prefix.
std::string_view rstrip(std::string_view s) {
    size_t end = 0;
    for (size_t pos = 0; pos < s.size();) {
        if (!is_space(next_code_point(s, pos))) end = pos;
    }
    return s.substr(0, end);
}

std::string collapse_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t word_start = 0;  // start of the text not yet copied
    bool in_space = false;
    for (size_t pos = 0; pos < s.size();) {
        const size_t here = pos;
        const bool space = is_space(next_code_point(s, pos));
        // The space is emitted when a run starts, together with the word before it; a second space
        // in the run does nothing.
        if (space && !in_space) out.append(s.substr(word_start, here - word_start)) += ' ';
        if (!space && in_space) word_start = here;
        in_space = space;
    }
    if (!in_space) out.append(s.substr(word_start));
    return out;
}

// "a\nb\n" gives {"a", "b"} and "\n" gives {""}. Text after the last boundary forms a line only if
// it is not empty.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t line_start = 0;
    for (size_t pos = 0; pos < s.size();) {
        const size_t here = pos;
        const char32_t cp = next_code_point(s, pos);
        if (!is_line_boundary(cp)) continue;
        lines.push_back(s.substr(line_start, here - line_start));
        // The LF of a CR LF pair is skipped, so the pair ends one line instead of producing an
        // extra empty one.
        if (cp == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
        line_start = pos;
    }
    if (line_start < s.size()) lines.push_back(s.substr(line_start));
    return lines;
}

// --- regular expressions -----------------------------------------------------------------------

namespace {

// The members of the white-space class, for use inside a character class.
std::string space_class_members() {
    std::string members;
    char buffer[32];
    for (const auto& r : SPACE_RANGES) {
        std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned>(r.first));
        members += buffer;
        if (r.last != r.first) {
            std::snprintf(buffer, sizeof buffer, "-\\x{%x}", static_cast<unsigned>(r.last));
            members += buffer;
        }
    }
    return members;
}

// Rewrites `\s` and `\S` into explicit classes so that white space means the same in patterns
// as in the helpers above (PCRE2's own `\s` leaves out U+001C..U+001F and U+0085).
std::string with_own_space_classes(std::string_view pattern) {
    // A function-local static, so it is built once and its initialisation is thread-safe.
    static const std::string members = space_class_members();
    std::string out;
    // Inside [...], `\s` must expand to the bare members, and `\S` has no form there.
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char escaped = pattern[++i];
            if (escaped == 's') {
                out += in_class ? members : "[" + members + "]";
            } else if (escaped == 'S') {
                // A negated set cannot be placed inside another class, so the pattern is refused.
                if (in_class) throw std::logic_error("\\S inside a character class");
                out += "[^" + members + "]";
            } else if (escaped == 'Q') {
                const size_t quote_end = pattern.find("\\E", i + 1);
                const size_t stop =
                    quote_end == std::string_view::npos ? pattern.size() : quote_end + 2;
                out.append(pattern.substr(i - 1, stop - (i - 1)));
                i = stop - 1;
            } else {
                out += c;
                out += escaped;
            }
        } else if (!in_class && c == '[') {
            in_class = true;
            out += c;
            // A ']' right after the opening bracket (or its '^') is a member, not the end.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        } else if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            const size_t posix_end = pattern.find(":]", i + 2);
            const size_t stop = posix_end == std::string_view::npos ? i + 1 : posix_end + 2;
            out.append(pattern.substr(i, stop - i));
            i = stop - 1;
        } else {
            if (in_class && c == ']') in_class = false;
            out += c;
        }
    }
    return out;
}

// Skips continuation bytes, so the retry after an empty match never starts inside a multi-byte
// character.
size_t next_character_start(std::string_view s, size_t pos) {
    ++pos;
    while (pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos;
}

}  // namespace

void Regex::CodeFree::operator()(pcre2_real_code_8* code) const {
    pcre2_code_free(code);
}

// Match data for one pass over a subject, and a large JIT stack once a match needs one.
class Regex::Matcher {
  public:
    // The match data is sized from the pattern's group count. The context exists so that a JIT
    // stack can be assigned to it.
    explicit Matcher(const pcre2_code* code)
        : code_(code),
          data_(pcre2_match_data_create_from_pattern(code, nullptr)),
          context_(pcre2_match_context_create(nullptr)) {
        if (!data_ || !context_) throw std::bad_alloc();
    }

    // True on a match; false when there is none; throws when the engine gives up.
    bool match(std::string_view subject, size_t offset, uint32_t options) {
        int rc = run(subject, offset, options);
        // Nearly every match fits PCRE2's own 32 kB stack; mapping the large one for each
        // pass would cost more than most matches, so it is made only when asked for.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !jit_stack_ && assign_large_stack())
            rc = run(subject, offset, options);
        // Any negative code other than NOMATCH, including a stack limit that the large stack did
        // not cure, becomes a RegexError with PCRE2's message.
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(rc, message, sizeof message);
            throw RegexError(reinterpret_cast<const char*>(message));
        }
        return true;
    }

    Match current(std::string_view subject) const {
        // The pair count comes from the pattern, and pair 0 is the whole match. An unset group,
        // such as one in an alternative that was not taken, gets npos, which group() returns as an
        // empty view.
        const uint32_t pairs = pcre2_get_ovector_count(data_.get());
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_.get());
        std::vector<std::pair<size_t, size_t>> groups(pairs);
        for (uint32_t g = 0; g < pairs; ++g) {
            const bool unset = ovector[2 * g] == PCRE2_UNSET;
            groups[g] = unset ? std::pair{Match::npos, Match::npos}
                              : std::pair{ovector[2 * g], ovector[2 * g + 1]};
        }
        return Match(subject, std::move(groups));
    }

  private:
    static constexpr size_t JIT_STACK_MAX = 64 * 1024 * 1024;

    int run(std::string_view subject, size_t offset, uint32_t options) {
        return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                           offset, options, data_.get(), context_.get());
    }

    bool assign_large_stack() {
        // The stack starts at 32 kB and may grow to JIT_STACK_MAX. It is created at most once per
        // Matcher, because match() retries only while jit_stack_ is empty.
        jit_stack_.reset(pcre2_jit_stack_create(32 * 1024, JIT_STACK_MAX, nullptr));
        if (!jit_stack_) return false;
        pcre2_jit_stack_assign(context_.get(), nullptr, jit_stack_.get());
        return true;
    }

    struct DataFree {
        void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
    };
    struct ContextFree {
        void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
    };
    struct StackFree {
        void operator()(pcre2_jit_stack* p) const { pcre2_jit_stack_free(p); }
    };

    const pcre2_code* code_;
    std::unique_ptr<pcre2_match_data, DataFree> data_;
    std::unique_ptr<pcre2_match_context, ContextFree> context_;
    std::unique_ptr<pcre2_jit_stack, StackFree> jit_stack_;
};

// at() throws out_of_range for a group number past the pattern's groups.
std::string_view Match::group(size_t group) const {
    const auto& [start, end] = groups_.at(group);
    if (start == npos) return {};
    return subject_.substr(start, end - start);
}

Regex::Regex(std::string pattern) : pattern_(std::move(pattern)) {}
Regex::~Regex() = default;

const pcre2_code* Regex::code() const {
    // If compiling throws, call_once leaves the flag unset, so a later call tries again and throws
    // again.
    std::call_once(compiled_, [this] {
        const std::string translated = with_own_space_classes(pattern_);
        int error = 0;
        PCRE2_SIZE error_offset = 0;
        pcre2_code* code = pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
            PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &error_offset, nullptr);
        if (!code) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            throw std::logic_error("regular expression " + pattern_ + ": " +
                                   reinterpret_cast<const char*>(message));
        }
        // Without JIT support the interpreter runs the same pattern.
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        code_.reset(code);
    });
    return code_.get();
}

std::optional<Match> Regex::search(std::string_view subject, size_t offset) const {
    return first_match(subject, offset, 0);
}

std::optional<Match> Regex::match_at(std::string_view subject, size_t offset) const {
    return first_match(subject, offset, PCRE2_ANCHORED);
}

std::optional<Match> Regex::first_match(std::string_view subject, size_t offset,
                                        uint32_t options) const {
    // An offset past the end gives no match instead of a PCRE2 error.
    if (offset > subject.size()) return std::nullopt;
    Matcher matcher(code());
    if (!matcher.match(subject, offset, options)) return std::nullopt;
    return matcher.current(subject);
}

// Each search resumes at the end of the previous match. After an empty match, the same offset is
// tried again, anchored and non-empty; if that fails, the search moves one character on. For "x*"
// on "ab" this visits empty matches at 0, 1 and 2, then stops at the end.
void Regex::for_each_match(std::string_view subject,
                           const std::function<void(const Match&)>& visit) const {
    Matcher matcher(code());
    size_t offset = 0;
    uint32_t options = 0;
    while (offset <= subject.size()) {
        if (!matcher.match(subject, offset, options)) {
            // After an empty match no non-empty one starts here either: move one character on.
            if (options == 0 || offset >= subject.size()) break;
            offset = next_character_start(subject, offset);
            options = 0;
            continue;
        }
        const Match match = matcher.current(subject);
        visit(match);
        // An empty match is followed by a try for a non-empty one at the same place.
        options = match.start() == match.end() ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
        offset = match.end();
    }
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> matches;
    for_each_match(subject, [&](const Match& m) { matches.push_back(m); });
    return matches;
}

// Text between matches is copied unchanged, and the replacement is called once per match, in
// order.
std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&)>& replacement) const {
    std::string out;
    out.reserve(subject.size());
    size_t copied = 0;
    for_each_match(subject, [&](const Match& m) {
        out.append(subject.substr(copied, m.start() - copied));
        out += replacement(m);
        copied = m.end();
    });
    out.append(subject.substr(copied));
    return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
    // The replacement is inserted literally; no group references are substituted.
    return replace(subject, [replacement](const Match&) { return std::string(replacement); });
}

// n matches give n+1 pieces, and empty ones are kept: "a,,b" split on "," gives {"a", "", "b"},
// and a subject without a match gives itself as the only piece.
std::vector<std::string_view> Regex::split(std::string_view subject) const {
    std::vector<std::string_view> pieces;
    size_t piece_start = 0;
    for_each_match(subject, [&](const Match& m) {
        pieces.push_back(subject.substr(piece_start, m.start() - piece_start));
        piece_start = m.end();
    });
    pieces.push_back(subject.substr(piece_start));
    return pieces;
}

// --- HTML character references -----------------------------------------------------------------

namespace {

struct EntityTable {
    // Keys include the semicolon when the table has one.
    std::unordered_map<std::string, std::string> by_name;  // "amp;" and legacy "amp"
    size_t longest_name = 0;                               // without the semicolon
};

// Loaded once through a thread-safe static initialiser; an unreadable file, invalid JSON or an
// empty table throws, and the next call tries again.
const EntityTable& entity_table() {
    static const EntityTable table = [] {
        const auto path = resources::dir("data") / "html_entities.json";
        EntityTable t;
        const auto json = nlohmann::json::parse(fs::read_file(path));
        for (const auto& [name, characters] : json.items()) {
            t.by_name.emplace(name, characters.get<std::string>());
            // The length without the semicolon bounds how many name characters
            // decode_named_reference scans.
            t.longest_name = std::max(t.longest_name, name.size() - (name.back() == ';'));
        }
        if (t.by_name.empty()) throw std::runtime_error("empty table " + path.string());
        return t;
    }();
    return table;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What a numeric reference stands for, after the standard's replacements.
char32_t numeric_reference_value(char32_t number) {
    // 0x80..0x9F are read as windows-1252 (0 where that has no character: kept as is).
    static constexpr std::array<char32_t, 32> WINDOWS_1252 = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    // Zero, surrogates and values past U+10FFFF become U+FFFD.
    if (number == 0 || number > 0x10FFFF || (number >= 0xD800 && number <= 0xDFFF)) {
        return REPLACEMENT_CHARACTER;
    }
    // &#150; is 0x96, so it reads table entry 0x16; a 0 entry leaves the number as it is.
    if (number >= 0x80 && number <= 0x9F && WINDOWS_1252[number - 0x80] != 0) {
        return WINDOWS_1252[number - 0x80];
    }
    return number;
}

// A numeric reference at s[pos] == '&', s[pos+1] == '#': appends its character and returns the
// position after it, or returns `pos` when the text is no reference.
size_t decode_numeric_reference(std::string_view s, size_t pos, std::string& out) {
    // Skips "&#".
    size_t i = pos + 2;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const size_t digits_start = i;
    char32_t number = 0;
    for (; i < s.size(); ++i) {
        const int digit = hex ? hex_value(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
        if (digit < 0) break;
        // Saturate: anything past U+10FFFF means the same.
        number = std::min<char32_t>(number * (hex ? 16 : 10) + digit, 0x110000);
    }
    // "&#" or "&#x" without digits is no reference, so the caller writes the '&' literally.
    if (i == digits_start) return pos;
    // The semicolon is optional for numeric references.
    if (i < s.size() && s[i] == ';') ++i;
    str::append_utf8(out, numeric_reference_value(number));
    return i;
}

// A named reference at s[pos] == '&': appends its characters and returns the position after it,
// or returns `pos` when no known name follows.
size_t decode_named_reference(std::string_view s, size_t pos, std::string& out) {
    const EntityTable& table = entity_table();
    // The scan stops after at most longest_name + 1 alphanumerics, which bounds both lookups
    // below.
    size_t run = 0;
    while (pos + 1 + run < s.size() && run <= table.longest_name &&
           is_ascii_alnum(s[pos + 1 + run]))
        ++run;
    const std::string_view name = s.substr(pos + 1, run);
    // An exact name followed by ';' is tried first.
    if (pos + 1 + run < s.size() && s[pos + 1 + run] == ';') {
        if (auto it = table.by_name.find(std::string(name) + ";"); it != table.by_name.end()) {
            out += it->second;
            return pos + 2 + run;
        }
    }
    // Only the legacy names are stored without a semicolon.
    for (size_t len = std::min(run, table.longest_name); len >= 2; --len) {
        if (auto it = table.by_name.find(std::string(name.substr(0, len)));
            it != table.by_name.end()) {
            out += it->second;
            return pos + 1 + len;
        }
    }
    return pos;
}

}  // namespace

// Calling this at start makes a missing or malformed table fail early instead of at the first
// decode.
void load_html_entities() {
    entity_table();
}

// Text without a reference is copied unchanged. An unrecognised reference keeps its '&', and
// scanning resumes just after it, so "a & b" and "&#;" come out as they went in.
std::string decode_html_entities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t amp = s.find('&', pos);
        if (amp == std::string_view::npos) break;
        out.append(s.substr(pos, amp - pos));
        const bool numeric = amp + 1 < s.size() && s[amp + 1] == '#';
        const size_t after =
            numeric ? decode_numeric_reference(s, amp, out) : decode_named_reference(s, amp, out);
        if (after == amp) {
            out += '&';
            pos = amp + 1;
        } else {
            pos = after;
        }
    }
    out.append(s.substr(pos));
    return out;
}

}  // namespace bh::text
