// Digests, message authentication and secure random bytes (OpenSSL).
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace bh::digest {

// Raw 32-byte digests.
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view bytes);

// 64 lower-case hex digits, and 40 for SHA-1.
std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
  public:
    Sha256();
    void update(std::string_view bytes);
    std::string hex();  // finishes the digest

  private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// Bytes from the system's secure random source; throws when it fails.
std::string random_bytes(size_t count);

// Compares in time independent of where the inputs differ.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace bh::digest
