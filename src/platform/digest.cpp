/*
 * Wraps OpenSSL for one-shot SHA-256 and SHA-1, HMAC-SHA-256, incremental SHA-256, secure random
 * bytes and constant-time comparison. The one-shot functions produce raw digest bytes, and the hex
 * forms pass these through codec::hex_lower. The one-shot digests, HMAC, the Sha256 constructor
 * and random_bytes throw std::runtime_error when OpenSSL reports a failure.
 */
#include "platform/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "platform/codec.hpp"

namespace bh::digest {

namespace {
std::string evp_digest(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
    // OpenSSL sets len to the digest's size: 32 bytes for SHA-256, 20 for SHA-1.
    return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string sha256(std::string_view bytes) {
    return evp_digest(EVP_sha256(), bytes);
}
std::string sha256_hex(std::string_view bytes) {
    return codec::hex_lower(sha256(bytes));
}
std::string sha1_hex(std::string_view bytes) {
    return codec::hex_lower(evp_digest(EVP_sha1(), bytes));
}

std::string hmac_sha256(std::string_view key, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The key's length is narrowed to int, as HMAC takes it.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out, &len)) {
        throw std::runtime_error("HMAC failed");
    }
    return std::string(reinterpret_cast<char*>(out), len);
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("digest failed");
    }
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The context is initialised only in the constructor, so calls go update any number of times,
    // then hex once.
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    return codec::hex_lower(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string random_bytes(size_t count) {
    std::string out(count, '\0');
    // A count of zero skips RAND_bytes and returns an empty string; otherwise the count is
    // narrowed to int.
    if (count &&
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("no secure random bytes available");
    }
    return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // Different lengths return false at once, so timing reveals only whether the lengths match;
    // CRYPTO_memcmp compares equal-length contents.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace bh::digest
