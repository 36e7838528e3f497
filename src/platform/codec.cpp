/*
 * Encodes bytes as standard or URL-safe Base64 and as lower-case hex, and decodes Base64 strictly,
 * with OpenSSL's block routines doing the Base64 work. The URL-safe forms only swap '-' and '_'
 * for '+' and '/' around the standard functions, so their padding is the same as standard
 * Base64's.
 */
#include "platform/codec.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace bh::codec {

namespace {
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes, padding included: 5 bytes give
    // 4*((5+2)/3) = 8 characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    // At most two trailing '=' are counted; they are left out of the alphabet check and taken off
    // the decoded length.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    if (!std::all_of(text.begin(), text.end() - static_cast<long>(padding), is_base64_char)) {
        return std::nullopt;
    }
    // EVP_DecodeBlock writes three bytes for every four characters, padding included, so the
    // resize below takes the padding off: "QQ==" gives 3 bytes, minus 2 leaves 1.
    std::string out(3 * text.size() / 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string out = base64_encode(bytes);
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        // Characters of the standard alphabet are refused, so text that mixes both alphabets does
        // not decode.
        if (c == '+' || c == '/') return std::nullopt;
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    return base64_decode(standard);
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // High nibble first: the byte 0xA5 gives "a5".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

}  // namespace bh::codec
