#include "platform/https.hpp"

namespace bh::https {

namespace {

struct Sink {
    std::string body;
    std::size_t limit;
};

// Returning less than was offered makes curl abort the transfer (CURLE_WRITE_ERROR).
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    size_t bytes = size * count;
    if (sink.body.size() + bytes > sink.limit) return 0;
    sink.body.append(data, bytes);
    return bytes;
}

}  // namespace

Response get(std::string_view url, const Options& options) {
    curl::Easy easy("https");
    Sink sink{{}, options.max_body_bytes};
    easy.set(CURLOPT_URL, std::string(url).c_str());
    easy.set(CURLOPT_HTTPGET, 1L);
    easy.set(CURLOPT_FOLLOWLOCATION, 1L);
    easy.set(CURLOPT_MAXREDIRS, options.max_redirects);
    easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
    easy.set(CURLOPT_ACCEPT_ENCODING, "");  // any encoding curl can undo
    if (!options.user_agent.empty()) easy.set(CURLOPT_USERAGENT, options.user_agent.c_str());
    easy.set(CURLOPT_WRITEFUNCTION, &collect);
    easy.set(CURLOPT_WRITEDATA, &sink);
    easy.perform();
    Response response;
    easy.check(curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status));
    response.body = std::move(sink.body);
    return response;
}

}  // namespace bh::https
