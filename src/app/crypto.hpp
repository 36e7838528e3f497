// Encryption of stored mailbox passwords, and of the other secrets kept like them (the sign-in
// tokens of a mail provider), with Fernet tokens, one key per data directory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bh::crypto {

// A token made with another key, changed, or not a token at all.
class InvalidToken : public std::runtime_error {
  public:
    InvalidToken() : std::runtime_error("invalid token") {}
};

// Fernet tokens as published: version 0x80, time, IV, AES-128-CBC ciphertext, HMAC-SHA256.
class Fernet {
  public:
    // `key`: URL-safe Base64 of 32 bytes; throws std::invalid_argument otherwise.
    explicit Fernet(std::string_view key);

    static std::string generate_key();

    std::string encrypt(std::string_view plaintext) const;
    // With a given time and IV, for checking against published vectors.
    std::string encrypt_at(std::string_view plaintext, std::uint64_t unix_time,
                           std::string_view iv) const;
    // Verifies and decrypts; tokens never expire. Throws InvalidToken.
    std::string decrypt(std::string_view token) const;

  private:
    std::string signing_key_;
    std::string encryption_key_;
};

// A cipher with the key of KEY_FILE, created on first use.
Fernet _get_fernet();

std::string encrypt_password(std::string_view plaintext);
// Throws InvalidToken when the token does not belong to this archive's key.
std::string decrypt_password(std::string_view ciphertext);

// Any other secret of an account, with the same key and the same contract.
std::string encrypt_secret(std::string_view plaintext);
std::string decrypt_secret(std::string_view ciphertext);

}  // namespace bh::crypto
