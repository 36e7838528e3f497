#include "platform/sqlite_like.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bh::sql {

namespace {

constexpr size_t NO_MATCH = std::string_view::npos;

unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

struct Character {
    std::uint32_t code;
    size_t length;  // in bytes
};

// The character at `at` as SQLite reads UTF-8: a lead byte takes every continuation byte after
// it; overlong forms, surrogates and U+FFFE/U+FFFF read as U+FFFD; any other byte is a
// character of its own.
Character read_character(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0xC0) return {lead, 1};
    static constexpr unsigned char LEAD_BITS[64] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
        12, 13, 14, 15, 0,  1,  2,  3,  4,  5,  6,  7,  0,  1,  2,  3,  0,  1,  0,  0};
    std::uint32_t code = LEAD_BITS[lead - 0xC0];
    size_t length = 1;
    while (at + length < text.size() &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
        code = (code << 6) + (static_cast<unsigned char>(text[at + length]) & 0x3F);
        ++length;
    }
    if (code < 0x80 || (code & 0xFFFFF800) == 0xD800 || (code & 0xFFFFFFFE) == 0xFFFE) {
        code = 0xFFFD;
    }
    return {code, length};
}

// Where a match of `piece` (a pattern part without "%") that starts at `at` ends, or NO_MATCH.
size_t match_at(std::string_view piece, std::string_view text, size_t at) {
    for (size_t p = 0; p < piece.size();) {
        if (at >= text.size()) return NO_MATCH;
        const Character t = read_character(text, at);
        if (piece[p] == '_') {
            ++p;
        } else {
            const Character c = read_character(piece, p);
            const bool same = c.code == t.code || (c.code < 0x80 && t.code < 0x80 &&
                                                   fold(static_cast<unsigned char>(c.code)) ==
                                                       fold(static_cast<unsigned char>(t.code)));
            if (!same) return NO_MATCH;
            p += c.length;
        }
        at += t.length;
    }
    return at;
}

// The first position at or after `from` of the ASCII byte `target` (lower case for a letter),
// a letter in either case; eight bytes at a time.
size_t find_ascii(std::string_view text, size_t from, unsigned char target) {
    const bool letter = target >= 'a' && target <= 'z';
    const std::uint64_t case_bit = letter ? 0x2020202020202020ULL : 0;
    const std::uint64_t wanted = 0x0101010101010101ULL * target;
    size_t at = from;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        const std::uint64_t x = (word | case_bit) ^ wanted;  // a zero byte where it is found
        if (((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0) break;
    }
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) | (case_bit & 0xFF)) == target) return at;
    }
    return NO_MATCH;
}

// How rare an ASCII byte is in running text, higher is rarer: letters by their frequency in
// German and English, the space as the most frequent, anything else as rare.
int rarity(unsigned char c) {
    static constexpr std::string_view LETTERS_BY_FREQUENCY = "enisratdhulcgmobwfkzpvjyxq";
    if (c == ' ') return -1;
    const size_t rank = LETTERS_BY_FREQUENCY.find(static_cast<char>(fold(c)));
    return rank == std::string_view::npos ? 30 : static_cast<int>(rank);
}

// How a piece is looked for: by its rarest byte among the plain ASCII bytes it begins with,
// at `offset` from the piece's start; without such bytes, character by character.
struct Anchor {
    bool byte_wise = false;
    size_t offset = 0;
    unsigned char byte = 0;
};

Anchor anchor_of(std::string_view piece) {
    Anchor anchor;
    for (size_t i = 0; i < piece.size(); ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        if (c == '_' || c >= 0x80) break;
        if (!anchor.byte_wise || rarity(c) > rarity(anchor.byte)) {
            anchor = {true, i, fold(c)};
        }
    }
    return anchor;
}

// The next position at or after `from` where a match of the piece may start, with the step to
// the position after it. An ASCII byte always is a character of its own, so a piece that begins
// with plain ASCII bytes is looked for by the rarest of them; otherwise the text is walked
// character by character, as SQLite does.
size_t next_start(const Anchor& anchor, std::string_view text, size_t from, size_t* step) {
    if (anchor.byte_wise) {
        *step = 1;
        const size_t at = find_ascii(text, from + anchor.offset, anchor.byte);
        return at == NO_MATCH ? NO_MATCH : at - anchor.offset;
    }
    if (from >= text.size()) return NO_MATCH;
    *step = read_character(text, from).length;
    return from;
}

// Where the leftmost match of `piece` at or after `from` ends, or NO_MATCH.
size_t find_piece(std::string_view piece, std::string_view text, size_t from) {
    const Anchor anchor = anchor_of(piece);
    size_t step = 1;
    for (size_t at = next_start(anchor, text, from, &step); at != NO_MATCH;
         at = next_start(anchor, text, at + step, &step)) {
        if (const size_t end = match_at(piece, text, at); end != NO_MATCH) return end;
    }
    return NO_MATCH;
}

// Whether `piece` matches a stretch of the text that starts at or after `from` and ends at the
// end of the text.
bool matches_at_end(std::string_view piece, std::string_view text, size_t from) {
    const Anchor anchor = anchor_of(piece);
    size_t step = 1;
    for (size_t at = next_start(anchor, text, from, &step); at != NO_MATCH;
         at = next_start(anchor, text, at + step, &step)) {
        if (match_at(piece, text, at) == text.size()) return true;
    }
    return false;
}

std::vector<std::string_view> split_at_percent(std::string_view pattern) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t percent = pattern.find('%', start);
        pieces.push_back(pattern.substr(start, percent - start));
        if (percent == std::string_view::npos) return pieces;
        start = percent + 1;
    }
}

void like_function(sqlite3_context* context, int, sqlite3_value** values) {
    const auto* pattern = sqlite3_value_text(values[0]);
    const int pattern_bytes = sqlite3_value_bytes(values[0]);
    const auto* text = sqlite3_value_text(values[1]);
    const int text_bytes = sqlite3_value_bytes(values[1]);
    if (!pattern || !text) return;  // NULL, as LIKE gives for NULL
    sqlite3_result_int(
        context, like({reinterpret_cast<const char*>(pattern), static_cast<size_t>(pattern_bytes)},
                      {reinterpret_cast<const char*>(text), static_cast<size_t>(text_bytes)}));
}

}  // namespace

bool like(std::string_view pattern, std::string_view text) {
    // SQLite reads both as C strings: they end at a NUL byte.
    pattern = pattern.substr(0, pattern.find('\0'));
    text = text.substr(0, text.find('\0'));
    // The pieces between "%" signs must appear in order; the first at the start and the last at
    // the end unless a "%" frees them. Taking each piece's leftmost match is enough: every
    // piece has a fixed number of characters, and "%" takes whatever lies between.
    const std::vector<std::string_view> pieces = split_at_percent(pattern);
    if (pieces.size() == 1) return match_at(pattern, text, 0) == text.size();

    size_t at = 0;
    if (!pieces.front().empty()) {
        at = match_at(pieces.front(), text, 0);
        if (at == NO_MATCH) return false;
    }
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        if (pieces[i].empty()) continue;
        at = find_piece(pieces[i], text, at);
        if (at == NO_MATCH) return false;
    }
    return pieces.back().empty() || matches_at_end(pieces.back(), text, at);
}

void install_like(Connection& db) {
    const int rc = sqlite3_create_function(db.handle(), "like", 2,
                                           SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                           nullptr, &like_function, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_error(db.handle(), rc);
}

}  // namespace bh::sql
