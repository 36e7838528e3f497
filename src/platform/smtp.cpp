#include "platform/smtp.hpp"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace bh::smtp {

namespace {

bool is_host_char(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c >= 0x80;
}
bool is_ipv6_char(unsigned char c) {
    return std::isxdigit(c) || c == ':' || c == '.';
}

// The host as it goes into the address; anything that could change the address's meaning
// (a "/", "@", white space) is refused rather than escaped.
std::string url_host(const std::string& host) {
    auto all = [&](auto accept) {
        return !host.empty() && std::all_of(host.begin(), host.end(), [&](char c) {
            return accept(static_cast<unsigned char>(c));
        });
    };
    if (host.find(':') != std::string::npos && all(is_ipv6_char)) return "[" + host + "]";
    if (all(is_host_char)) return host;
    throw curl::Error("invalid SMTP host name");
}

// A bare address that cannot break out of "MAIL FROM:<…>" or "RCPT TO:<…>".
std::string envelope_address(std::string_view address) {
    bool clean = !address.empty() && std::none_of(address.begin(), address.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F || c == '<' || c == '>';
    });
    if (!clean) throw curl::Error("invalid envelope address");
    return "<" + std::string(address) + ">";
}

struct Exchange {
    std::string_view message;
    size_t sent = 0;
    bool login_sent = false;
    bool cut_off = false;  // stopped at DATA for want of a login
};

// Sees every command curl sends; only whether one of them was AUTH is kept.
int watch_commands(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type == CURLINFO_HEADER_OUT && size >= 5 && strncasecmp(data, "AUTH ", 5) == 0) {
        static_cast<Exchange*>(user)->login_sent = true;
    }
    return 0;
}

// curl asks for the message only after DATA; without a login before, the exchange is cut off
// there, and a relay does not deliver a message whose DATA never ended.
size_t supply_message(char* buffer, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    if (!exchange.login_sent) {
        exchange.cut_off = true;
        return CURL_READFUNC_ABORT;
    }
    size_t n = std::min(size * count, exchange.message.size() - exchange.sent);
    std::memcpy(buffer, exchange.message.data() + exchange.sent, n);
    exchange.sent += n;
    return n;
}

}  // namespace

void send(const Relay& relay, std::string_view sender, std::string_view recipient,
          std::string_view message, const Limits& limits) {
    if (relay.port < 1 || relay.port > 65535) throw curl::Error("invalid SMTP port");
    const bool implicit = relay.security == Security::implicit_tls;
    curl::Easy easy(implicit ? "smtps" : "smtp");
    std::string url = std::string(implicit ? "smtps://" : "smtp://") + url_host(relay.host) + ":" +
                      std::to_string(relay.port);
    easy.set(CURLOPT_URL, url.c_str());
    easy.set(CURLOPT_USE_SSL, static_cast<long>(relay.security == Security::none ? CURLUSESSL_NONE
                                                                                 : CURLUSESSL_ALL));
    easy.set(CURLOPT_USERNAME, relay.username.c_str());
    easy.set(CURLOPT_PASSWORD, relay.password.c_str());
    easy.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));

    std::string from = envelope_address(sender);
    curl::Slist recipients;
    curl::append(recipients, envelope_address(recipient));
    easy.set(CURLOPT_MAIL_FROM, from.c_str());
    easy.set(CURLOPT_MAIL_RCPT, recipients.get());

    Exchange exchange{message};
    easy.set(CURLOPT_VERBOSE, 1L);  // feeds watch_commands; nothing is printed
    easy.set(CURLOPT_DEBUGFUNCTION, &watch_commands);
    easy.set(CURLOPT_DEBUGDATA, &exchange);
    easy.set(CURLOPT_UPLOAD, 1L);
    easy.set(CURLOPT_READFUNCTION, &supply_message);
    easy.set(CURLOPT_READDATA, &exchange);
    easy.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    try {
        easy.perform();
    } catch (const curl::Error&) {
        if (exchange.cut_off)
            throw curl::Error("the SMTP server offered no login; nothing was sent");
        throw;
    }
}

}  // namespace bh::smtp
