// Unicode text held in UTF-8 strings: code-point positions, white space and line boundaries,
// regular expressions (PCRE2) and HTML character references.
//
// White space follows one definition everywhere, in the helpers and in `\s` of a pattern: tab,
// line feed, vertical tab, form feed, carriage return, U+001C..U+001F, U+0085 and every
// character of the Unicode space-separator category, plus U+2028 and U+2029.
//
// Text that is not valid UTF-8 never makes a helper fail: each stray byte counts as one
// character that is neither white space nor a line boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace bh::text {

// --- code points -------------------------------------------------------------------------------

// The code point that starts at byte `pos`, advancing `pos` past it; a byte that does not begin
// a well-formed sequence is returned as U+FFFD and skipped alone.
char32_t next_code_point(std::string_view s, size_t& pos);

// Number of characters.
size_t length(std::string_view s);
// Byte offset of the character at position `index` (the text's size when past the end).
size_t byte_offset(std::string_view s, size_t index);
// The characters from position `start` up to (not including) `end`, both clamped to the text.
std::string_view slice(std::string_view s, size_t start, size_t end);

// --- white space and lines ---------------------------------------------------------------------

bool is_space(char32_t cp);
bool is_line_boundary(char32_t cp);

std::string_view strip(std::string_view s);
std::string_view rstrip(std::string_view s);
// A decimal whole number with optional sign and white space around it, as users and page
// scripts write one; nothing for anything else or a value beyond 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view s);
// Replaces every run of white space with one space; the ends are kept (strip separately).
std::string collapse_space(std::string_view s);
// Splits at line boundaries (CR LF counts as one); a boundary at the very end gives no empty
// last line.
std::vector<std::string_view> split_lines(std::string_view s);

// --- regular expressions -----------------------------------------------------------------------

class RegexError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One match: byte offsets into the subject it was found in (which must outlive it).
class Match {
  public:
    static constexpr size_t npos = std::string_view::npos;

    Match(std::string_view subject, std::vector<std::pair<size_t, size_t>> groups)
        : subject_(subject), groups_(std::move(groups)) {}

    size_t start(size_t group = 0) const { return groups_.at(group).first; }
    size_t end(size_t group = 0) const { return groups_.at(group).second; }
    bool matched(size_t group) const { return groups_.at(group).first != npos; }
    // The text of `group`, empty when it took no part in the match.
    std::string_view group(size_t group = 0) const;
    size_t group_count() const { return groups_.size(); }

  private:
    std::string_view subject_;
    std::vector<std::pair<size_t, size_t>> groups_;
};

// A Perl-compatible pattern over Unicode text: UTF and Unicode properties on (`\w`, `\b` and
// case folding are Unicode-aware), inline flags such as `(?is)`, lazy quantifiers and
// back-references. `\s` and `\S` mean the white space defined above. Invalid UTF-8 in a subject
// is tolerated: a bad byte is matched by no pattern item. The pattern is compiled (with JIT) on
// first use, once, thread-safely, so patterns can be module constants; a pattern that does not
// compile throws std::logic_error. A match that exceeds the engine's resource limits throws
// RegexError.
class Regex {
  public:
    explicit Regex(std::string pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    const std::string& pattern() const { return pattern_; }

    // The first match at or after byte `offset`.
    std::optional<Match> search(std::string_view subject, size_t offset = 0) const;
    // A match that starts exactly at byte `offset`.
    std::optional<Match> match_at(std::string_view subject, size_t offset) const;
    bool contains_match(std::string_view subject) const { return search(subject).has_value(); }
    // Every match, left to right, not overlapping (an empty match right after another match
    // counts, as in Perl and Python).
    std::vector<Match> find_all(std::string_view subject) const;
    // Replaces every match with `replacement` taken literally.
    std::string replace(std::string_view subject, std::string_view replacement) const;
    std::string replace(std::string_view subject,
                        const std::function<std::string(const Match&)>& replacement) const;
    // The pieces between the matches.
    std::vector<std::string_view> split(std::string_view subject) const;

  private:
    struct CodeFree {
        void operator()(pcre2_real_code_8* code) const;
    };
    class Matcher;

    const pcre2_real_code_8* code() const;
    std::optional<Match> first_match(std::string_view subject, size_t offset,
                                     uint32_t options) const;
    void for_each_match(std::string_view subject,
                        const std::function<void(const Match&)>& visit) const;

    std::string pattern_;
    mutable std::once_flag compiled_;
    mutable std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
};

// --- HTML character references -----------------------------------------------------------------

// Decodes named, decimal and hexadecimal character references as the HTML standard does in
// text content: the longest known name wins, the legacy names also without a semicolon, numeric
// references to nothing, surrogates or beyond U+10FFFF give U+FFFD, and those in 0x80..0x9F take
// their windows-1252 meaning. Anything that is not a reference stays as written.
std::string decode_html_entities(std::string_view s);

// Loads the named-reference table (data/html_entities.json, shipped beside the program) if that
// has not happened yet; throws std::runtime_error when it is missing or unreadable. Callers may
// use it at start-up to fail early; decoding loads it on first use anyway.
void load_html_entities();

}  // namespace bh::text
