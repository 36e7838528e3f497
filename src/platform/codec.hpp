// Base64 (standard and URL-safe) and hexadecimal encodings of bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bh::codec {

std::string base64_encode(std::string_view bytes);
// Strict: only the alphabet and trailing padding, length a multiple of four.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string hex_lower(std::string_view bytes);

}  // namespace bh::codec
