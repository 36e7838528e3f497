/*
 * Builds and checks Fernet tokens and keeps the archive's secrets with them. A token holds the
 * version byte, the time as 8 big-endian bytes, a 16-byte IV and the AES-128-CBC ciphertext, then
 * an HMAC-SHA256 over all of those, and is URL-safe Base64 encoded. The 32-byte key splits into a
 * signing half and an encryption half. Each encrypt_secret or decrypt_secret call builds a new
 * Fernet from the key file through _get_fernet, and the password functions pass straight through
 * to them.
 */
#include "app/crypto.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/config.hpp"
#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/strings.hpp"

namespace bh::crypto {

namespace {

constexpr unsigned char VERSION = 0x80;
constexpr size_t HEADER_SIZE = 1 + 8 + 16;  // version, time, IV
constexpr size_t HMAC_SIZE = 32;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-128-CBC with PKCS#7 padding; nullopt when decryption finds bad padding.
std::optional<std::string> aes_128_cbc(bool encrypt, std::string_view key, std::string_view iv,
                                       std::string_view input) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("cipher unavailable");
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    auto v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
        throw std::runtime_error("cipher unavailable");
    }
    // Padding adds at most one block: a 20-byte input encrypts to 32 bytes, and the buffer holds
    // 36; the resize below trims to what was written.
    std::string out(input.size() + 16, '\0');
    int len = 0, tail = 0;
    auto o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + len, &tail) != 1) {
        // On decryption EVP_CipherFinal_ex fails when the last block's padding is wrong, which
        // becomes nullopt rather than an exception.
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

// Most significant byte first: 0x0102 leaves bytes 0 to 5 zero, byte 6 = 0x01 and byte 7 = 0x02.
std::string big_endian_64(std::uint64_t value) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, value >>= 8)
        out[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
    return out;
}

}  // namespace

Fernet::Fernet(std::string_view key) {
    auto raw = codec::base64url_decode(key);
    if (!raw || raw->size() != 32) {
        throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
    }
    // The first 16 bytes sign, the last 16 encrypt.
    signing_key_ = raw->substr(0, 16);
    encryption_key_ = raw->substr(16);
}

std::string Fernet::generate_key() {
    return codec::base64url_encode(digest::random_bytes(32));
}

std::string Fernet::encrypt(std::string_view plaintext) const {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return encrypt_at(plaintext, static_cast<std::uint64_t>(seconds), digest::random_bytes(16));
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::uint64_t unix_time,
                               std::string_view iv) const {
    std::string token(1, static_cast<char>(VERSION));
    token += big_endian_64(unix_time);
    token += iv;
    token += *aes_128_cbc(true, encryption_key_, iv, plaintext);
    // The MAC covers the version, time, IV and ciphertext already in the token and is appended
    // last.
    token += digest::hmac_sha256(signing_key_, token);
    return codec::base64url_encode(token);
}

std::string Fernet::decrypt(std::string_view token) const {
    auto raw = codec::base64url_decode(token);
    // The shortest token is 25 + 16 + 32 = 73 bytes, one ciphertext block; the part between header
    // and MAC must be whole 16-byte blocks, so 89 bytes passes (32) and 90 fails.
    if (!raw || raw->size() < HEADER_SIZE + 16 + HMAC_SIZE ||
        static_cast<unsigned char>((*raw)[0]) != VERSION ||
        (raw->size() - HEADER_SIZE - HMAC_SIZE) % 16 != 0) {
        throw InvalidToken();
    }
    std::string_view data(*raw);
    std::string_view signed_part = data.substr(0, data.size() - HMAC_SIZE);
    std::string_view mac = data.substr(data.size() - HMAC_SIZE);
    // The MAC is checked before anything is decrypted, and compared in a time that does not depend
    // on where the bytes differ.
    if (!digest::equal_constant_time(digest::hmac_sha256(signing_key_, signed_part), mac)) {
        throw InvalidToken();
    }
    // Bytes 9 to 24, after the version byte and the time; the time itself is never read back.
    std::string_view iv = data.substr(9, 16);
    std::string_view ciphertext = signed_part.substr(HEADER_SIZE);
    auto plaintext = aes_128_cbc(false, encryption_key_, iv, ciphertext);
    if (!plaintext) throw InvalidToken();
    return *plaintext;
}

// Reads the key file anew at every call, creating its folder and the file when missing.
Fernet _get_fernet() {
    const auto& key_file = config::paths().KEY_FILE;
    std::filesystem::create_directories(key_file.parent_path());
    // Two first uses at the same moment agree on the key that was created first. A key file
    // edited by hand often ends with a line break; Base64 has no white space of its own.
    const std::string key = fs::create_once(key_file, Fernet::generate_key(), /*owner_only=*/true);
    return Fernet(str::strip_ascii(key));
}

std::string encrypt_secret(std::string_view plaintext) {
    return _get_fernet().encrypt(plaintext);
}

std::string decrypt_secret(std::string_view ciphertext) {
    return _get_fernet().decrypt(ciphertext);
}

std::string encrypt_password(std::string_view plaintext) {
    return encrypt_secret(plaintext);
}

std::string decrypt_password(std::string_view ciphertext) {
    return decrypt_secret(ciphertext);
}

}  // namespace bh::crypto
