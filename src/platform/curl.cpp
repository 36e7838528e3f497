/*
 * Initialises libcurl once per process and wraps one easy handle per transfer. The constructor
 * fixes the protocols, peer and host verification, TLS 1.2 as the lowest version and OpenSSL's
 * default trust paths before any caller sets an option. Setup calls and the transfer both report
 * failures through check, which appends the text curl left in the handle's error buffer.
 */
#include "platform/curl.hpp"

#include <openssl/ssl.h>

#include <cstring>
#include <mutex>

namespace bh::curl {

namespace {

void global_init() {
    static std::once_flag once;
    // When the initialisation throws, call_once does not count the call as done, so a later Easy
    // tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw Error("libcurl could not be initialised");
        }
    });
}

// The trust store is OpenSSL's default one, as for our IMAP client, in place of the bundle curl
// was built with.
CURLcode add_default_verify_paths(CURL*, void* ssl_ctx, void*) {
    return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1
               ? CURLE_OK
               : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

Easy::Easy(const char* protocols) {
    global_init();
    handle_.reset(curl_easy_init());
    if (!handle_) throw Error("libcurl could not create a transfer");
    error_buffer_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
    error_buffer_[0] = '\0';
    set(CURLOPT_ERRORBUFFER, error_buffer_.get());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &add_default_verify_paths);
}

void Easy::check(CURLcode code) const {
    if (code == CURLE_OK) return;
    std::string message = curl_easy_strerror(code);
    if (error_buffer_ && error_buffer_[0] != '\0')
        message += std::string(": ") + error_buffer_.get();
    throw Error(message);
}

void Easy::perform() {
    // Cleared so that text left by an earlier call does not get attached to this transfer's
    // failure.
    error_buffer_[0] = '\0';
    check(curl_easy_perform(handle_.get()));
}

void append(Slist& list, const std::string& text) {
    curl_slist* grown = curl_slist_append(list.get(), text.c_str());
    if (!grown) throw Error("libcurl could not build a list");
    // The old pointer is released, not freed: `grown` heads the same list, so freeing the old head
    // would free the list it now holds.
    list.release();
    list.reset(grown);
}

}  // namespace bh::curl
