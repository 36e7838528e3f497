// What the libcurl clients (HTTPS, SMTP) share: one easy handle per transfer, owned by RAII,
// with TLS verified against the system's default trust store (as the IMAP client does, so
// SSL_CERT_FILE and SSL_CERT_DIR apply) and host names checked. No caller can switch that off.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bh::curl {

// A failed transfer: curl's own description, with the detail of its error buffer when there is
// one. Never holds a password.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct EasyFree {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// One transfer's handle with its error buffer. Signals are off (request threads), the peer's
// certificate and host name are verified, and only the protocols in `protocols` (a comma list
// such as "https") may be used, for redirects too.
class Easy {
  public:
    explicit Easy(const char* protocols);

    CURL* get() const { return handle_.get(); }

    template <class T>
    void set(CURLoption option, T value) {
        check(curl_easy_setopt(handle_.get(), option, value));
    }

    // Runs the transfer; throws Error when it fails.
    void perform();

    // Throws Error for a failed setup call.
    void check(CURLcode code) const;

  private:
    std::unique_ptr<CURL, EasyFree> handle_;
    std::unique_ptr<char[]> error_buffer_;
};

// Adds `text` to a string list; throws on exhaustion.
void append(Slist& list, const std::string& text);

}  // namespace bh::curl
