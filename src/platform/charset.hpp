// Character sets and Unicode case (ICU): bytes in a named charset to UTF-8, full lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace bh::charset {

// Decodes `bytes` written in `charset` to UTF-8. Bytes that do not decode become U+FFFD. An
// empty name means UTF-8. A name ICU does not know is read as UTF-8 when the bytes are valid
// UTF-8 and as Windows-1252 otherwise (the usual meaning of unlabelled 8-bit mail text).
std::string to_utf8(std::string_view bytes, std::string_view charset);

// Whether ICU has a converter for `charset` (any of its aliases, case-insensitive).
bool is_known(std::string_view charset);

// Whether `charset` shifts between states with escape sequences (ISO-2022-*, UTF-7, HZ): such
// text cannot be cut into pieces that are decoded as one.
bool is_stateful(std::string_view charset);

// Unlabelled 8-bit text: UTF-8 when the bytes are valid UTF-8, else Windows-1252.
std::string utf8_or_windows1252(std::string_view bytes);

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_or_replacement(std::string_view bytes);

// Full Unicode lower-case mapping in the root locale (İ becomes i̇, final Σ becomes ς).
std::string to_lower(std::string_view utf8);

}  // namespace bh::charset
