// SQLite's LIKE, matched faster. The rules stay SQLite's: "%" stands for any run of characters,
// "_" for one character, ASCII letters match without regard to case, every other character
// only itself. Where SQLite reads the text character by character for every pattern
// character, this one looks for the pattern's pieces byte-wise in the UTF-8 text, which makes
// a "%word%" scan over many large texts several times faster.
#pragma once

#include <string_view>

#include "platform/sqlite.hpp"

namespace bh::sql {

// Whether `text` matches `pattern` as `text LIKE pattern` in SQLite (no ESCAPE clause).
bool like(std::string_view pattern, std::string_view text);

// Makes the connection's LIKE operator (the two-argument like function) use `like`.
void install_like(Connection& db);

}  // namespace bh::sql
