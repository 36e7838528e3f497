/*
 * Fetches and posts over HTTPS with libcurl, one easy handle per request. get and post_form each
 * build a Sink with the caller's byte cap, then call prepare to set what every request shares.
 * They add their own method options and call finish, which performs the transfer and reads the
 * status code. collect fills the Sink while the transfer runs. address_for_log and form_encoded
 * are text helpers that do no transfer.
 */
#include "platform/https.hpp"

#include <memory>

#include "platform/http.hpp"

namespace bh::https {

namespace {

constexpr std::string_view UNREADABLE_ADDRESS = "<unreadable address>";

struct UrlFree {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct TextFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};

// Holds the body as it arrives; limit is compared against body size plus each new chunk.
struct Sink {
    std::string body;
    std::size_t limit;
};

// Returning less than was offered makes curl abort the transfer (CURLE_WRITE_ERROR).
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    // Example with the default cap of 262144: with 262000 bytes held, a chunk of 200 gives 262200,
    // which exceeds the cap, so nothing is appended and the transfer stops.
    size_t bytes = size * count;
    if (sink.body.size() + bytes > sink.limit) return 0;
    sink.body.append(data, bytes);
    return bytes;
}

// What every request shares: the address, the time limit, the cap and where the body goes.
void prepare(curl::Easy& easy, std::string_view url, const Options& options, Sink& sink) {
    easy.set(CURLOPT_URL, std::string(url).c_str());
    easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // This lets curl refuse a body whose announced size is over the cap; collect still enforces
    // the cap on the bytes that actually arrive.
    easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
    easy.set(CURLOPT_ACCEPT_ENCODING, "");  // any encoding curl can undo
    if (!options.user_agent.empty()) easy.set(CURLOPT_USERAGENT, options.user_agent.c_str());
    easy.set(CURLOPT_WRITEFUNCTION, &collect);
    easy.set(CURLOPT_WRITEDATA, &sink);
}

Response finish(curl::Easy& easy, Sink& sink) {
    // Throws on failure, so a status is read only for a completed exchange; a long matches what
    // CURLINFO_RESPONSE_CODE writes.
    easy.perform();
    Response response;
    easy.check(curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status));
    response.body = std::move(sink.body);
    return response;
}

}  // namespace

std::string address_for_log(std::string_view url) {
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return std::string(UNREADABLE_ADDRESS);
    // Setting a part to nullptr removes it, so "user:password@" is dropped before the URL is
    // rebuilt.
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS})
        curl_url_set(parsed.get(), part, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return std::string(UNREADABLE_ADDRESS);
    const std::unique_ptr<char, TextFree> owned(text);
    // The text is copied into the returned string before owned frees curl's buffer.
    return owned.get();
}

std::string form_encoded(const Form& form) {
    std::string body;
    for (const auto& [name, value] : form) {
        // The '&' goes only between pairs; an empty form gives an empty body.
        if (!body.empty()) body += '&';
        body += http::url_encode(name) + '=' + http::url_encode(value);
    }
    return body;
}

Response get(std::string_view url, const Options& options) {
    curl::Easy easy("https");
    Sink sink{{}, options.max_body_bytes};
    prepare(easy, url, options, sink);
    easy.set(CURLOPT_HTTPGET, 1L);
    easy.set(CURLOPT_FOLLOWLOCATION, 1L);
    easy.set(CURLOPT_MAXREDIRS, options.max_redirects);
    return finish(easy, sink);
}

Response post_form(std::string_view url, const Form& form, const Options& options) {
    curl::Easy easy("https");
    Sink sink{{}, options.max_body_bytes};
    prepare(easy, url, options, sink);
    const std::string body = form_encoded(form);
    easy.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // The body and headers live until this function returns, which is after finish has performed
    // the transfer.
    easy.set(CURLOPT_POSTFIELDS, body.c_str());
    curl::Slist headers;
    curl::append(headers, "Content-Type: application/x-www-form-urlencoded");
    curl::append(headers, "Accept: application/json");
    easy.set(CURLOPT_HTTPHEADER, headers.get());
    return finish(easy, sink);
}

}  // namespace bh::https
