/*
 * Turns httplib into the application's web server. The constructor installs hooks that every
 * request passes in order: pre-routing refusals (stopping, foreign host or site, body size), the
 * matched route's dispatcher, an error handler for bodiless failures and a post-routing pass that
 * adds security headers. Each route is compiled from its path template into a regular expression,
 * and its dispatcher converts httplib's request into a Request with parsed query, form, path
 * parameters and the session read from its signed cookie. The handler's Reply then goes back out,
 * with a Set-Cookie only when the session changed. bind() must precede listen(), because the host
 * and origin checks compare against the bound port.
 */
#include "platform/http.hpp"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace bh::http {

namespace {

constexpr log::Logger logger("http");

constexpr std::string_view FLASHES_KEY = "_flashes";
constexpr std::string_view FAILURE_MESSAGE =
    "Ein interner Fehler ist aufgetreten. Bitte versuchen Sie es noch einmal.";

// A long request (a connection test, an archive copy) must never hold up a status poll, so each
// connection gets a thread of its own instead of a slot in a fixed pool.
class ThreadPerConnection : public httplib::TaskQueue {
  public:
    // Counts the connection before its thread starts, so a shutdown() that begins meanwhile still
    // waits for it.
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        // The detached thread captures `this`; shutdown() waiting for the count to reach zero is
        // what keeps the queue alive until the last thread has finished with its mutex.
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(mutex_);
            // Notified under the lock, so shutdown() cannot miss the wake-up between checking the
            // count and sleeping.
            if (--running_ == 0) idle_.notify_all();
        }).detach();
    }

    void shutdown() override {
        std::unique_lock lock(mutex_);
        // Blocks until every running connection has returned; a long request therefore delays
        // shutdown by its own length.
        idle_.wait(lock, [this] { return running_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

// One hexadecimal digit of either case to its value ('b' gives 11, 'F' gives 15), or -1 for
// anything else.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool iequals(std::string_view a, std::string_view b) {
    return str::lower_ascii(a) == str::lower_ascii(b);
}

// Scans "a=1; session=xyz" part by part and returns the value of the first part whose name matches
// exactly; "" when none does, so a missing cookie and an empty one look alike.
std::string cookie_value(std::string_view header, std::string_view name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        std::string_view part = str::strip_ascii(header.substr(pos, end - pos));
        size_t eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) {
            return std::string(part.substr(eq + 1));
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return {};
}

// httplib reads a chunked body into memory until the client stops, whatever the payload limit:
// such a body is refused unread (411), as is one announced beyond the limit (413).
std::optional<int> body_refusal(const httplib::Request& req, size_t max_body_bytes) {
    // Any Transfer-Encoding is refused, not only chunked, since only Content-Length lets the limit
    // be checked before reading.
    if (req.has_header("Transfer-Encoding")) return 411;
    const std::string length = req.get_header_value("Content-Length");
    if (length.empty()) return std::nullopt;
    // A length with a sign, a space or any other non-digit is malformed (400) rather than too
    // large.
    if (length.find_first_not_of("0123456789") != std::string::npos) return 400;
    const auto bytes = str::whole_number(length);  // none: beyond 64 bits
    // Example with the default limit of 4194304 bytes: "4194305" gives 413, and a number too long
    // for 64 bits also gives 413.
    if (!bytes || static_cast<std::uint64_t>(*bytes) > max_body_bytes) return 413;
    return std::nullopt;
}

// A request with neither Content-Length nor Transfer-Encoding has no body (RFC 9112 §6.3), as
// `curl -X POST` sends it; httplib would instead read a POST's body until the client closes the
// connection. Naming the length 0 makes it read nothing. (httplib owns the request as a mutable
// object and lends it to the pre-routing hook as const.)
void mark_bodiless(const httplib::Request& req) {
    // Runs only for requests that passed every refusal, so a refused request is never altered.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    }
}

// The JSON endpoints: their pages' scripts read every reply as JSON with a German `message`.
bool is_api(std::string_view path) {
    return path.starts_with("/api/");
}

std::string_view refusal_message(int status) {
    switch (status) {
        case 403:
            return "Diese Anfrage ist nicht erlaubt.";
        case 404:
            return "Diese Adresse gibt es nicht.";
        case 411:
            return "Die Anfrage nennt die Länge ihres Inhalts nicht. Bitte senden Sie ihn mit "
                   "Content-Length.";
        case 413:
            return "Die Anfrage ist zu groß und wurde nicht angenommen.";
        case 503:
            return "Das Programm wird gerade beendet oder neu gestartet. Bitte versuchen Sie es "
                   "gleich "
                   "noch einmal.";
        default:
            return "Diese Anfrage konnte nicht angenommen werden.";
    }
}

// A request refused before any route ran (status 4xx): JSON under /api/, a page elsewhere.
Reply refusal(std::string_view path, int status) {
    if (is_api(path)) {
        // API refusals keep the page's JSON contract: `ok` false and a message chosen by status.
        return Reply::json({{"ok", false}, {"message", refusal_message(status)}}, status);
    }
    if (status == 403) return Reply::forbidden();
    if (status == 404) return Reply::not_found();
    if (status == 503) return Reply::unavailable();
    // Every other status, 400, 411 and 413 among them, shares one page that carries that status.
    return Reply::bad_request(status);
}

// "/mail/<int:email_id>/anhang/<int:i>" → a regular expression and the placeholder names.
std::pair<std::string, std::vector<std::string>> compile_pattern(std::string_view pattern) {
    // Group 1 is the optional kind ("int" or "path"), group 2 the placeholder name.
    static const std::regex placeholder(R"(<(?:(int|path):)?([A-Za-z_][A-Za-z0-9_]*)>)");
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string regex;
    std::vector<std::string> names;
    std::string text(pattern);
    auto begin = std::sregex_iterator(text.begin(), text.end(), placeholder);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        // Literal text between placeholders has its regex metacharacters escaped, so "." in a
        // pattern matches only a dot.
        regex += std::regex_replace(text.substr(last, static_cast<size_t>(m.position()) - last),
                                    special, R"(\$&)");
        std::string kind = m[1];
        // "int" accepts digits only, "path" accepts slashes too, and a plain placeholder stops at
        // the next slash; "/mail/<int:email_id>/anhang/<int:i>" becomes "/mail/(\d+)/anhang/(\d+)"
        // with names email_id and i.
        regex += kind == "int" ? "(\\d+)" : kind == "path" ? "(.+)" : "([^/]+)";
        // Names are kept in capture order, which dispatch relies on when it pairs them with the
        // match groups.
        names.push_back(m[2]);
        last = static_cast<size_t>(m.position() + m.length());
    }
    regex += std::regex_replace(text.substr(last), special, R"(\$&)");
    return {regex, names};
}

}  // namespace

// --- encoding --------------------------------------------------------------------------------

std::string url_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // "%C3%BC" yields the two bytes 0xC3 0xBC; no UTF-8 check is made here.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string url_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Only the unreserved characters pass through; every other byte, a space included, becomes
        // "%XX" with upper-case digits, so a space is "%20" and never "+".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0f]);
        }
    }
    return out;
}

Params parse_urlencoded(std::string_view text) {
    Params params;
    size_t pos = 0;
    // Uses <= so the last pair is taken even without a trailing "&"; after it, pos moves past the
    // end and the loop stops.
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view pair = text.substr(pos, end - pos);
        // Empty pairs from "a=1&&b=2" or a trailing "&" are skipped, while "flag" without "="
        // gives the name with an empty value.
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string_view name = pair.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            params.emplace_back(url_decode(name, true), url_decode(value, true));
        }
        pos = end + 1;
    }
    return params;
}

// --- session ---------------------------------------------------------------------------------

Session Session::from_cookie(std::string_view value, std::string_view key) {
    Session session;
    // Base64url contains no dot, so the last dot separates the payload from its signature.
    size_t dot = value.rfind('.');
    // Without a key no cookie is accepted, so every request starts with an empty session.
    if (key.empty() || dot == std::string_view::npos) return session;
    std::string_view payload = value.substr(0, dot);
    auto signature = codec::base64url_decode(value.substr(dot + 1));
    // The signature is checked before the payload is decoded or parsed, and compared in constant
    // time, so unsigned content never reaches the JSON parser.
    if (!signature || !digest::equal_constant_time(*signature, digest::hmac_sha256(key, payload))) {
        return session;
    }
    auto json_text = codec::base64url_decode(payload);
    if (!json_text) return session;
    auto data = nlohmann::json::parse(*json_text, nullptr, /*allow_exceptions=*/false);
    // A signed payload that is valid JSON but not an object is dropped, which keeps data_ an
    // object for flash() and take_flashes().
    if (data.is_object()) session.data_ = std::move(data);
    return session;
}

std::string Session::to_cookie(std::string_view key) const {
    std::string payload = codec::base64url_encode(data_.dump());
    // Signs the encoded payload rather than the JSON text, matching what from_cookie verifies.
    return payload + "." + codec::base64url_encode(digest::hmac_sha256(key, payload));
}

void Session::flash(std::string_view category, std::string_view message) {
    data_[FLASHES_KEY].push_back({std::string(category), std::string(message)});
    // Marks the session so that write_reply sends a new cookie carrying the message to the next
    // request.
    modified_ = true;
}

std::vector<std::pair<std::string, std::string>> Session::take_flashes() {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = data_.find(FLASHES_KEY);
    if (it == data_.end()) return out;
    for (const auto& entry : *it) {
        // Entries that are not two-string arrays are skipped instead of failing the page.
        if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
            out.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
        }
    }
    // Removing the messages changes the session, so the reply rewrites the cookie, or clears it
    // with Max-Age=0 when nothing else is left.
    data_.erase(it);
    modified_ = true;
    return out;
}

// --- request ---------------------------------------------------------------------------------

namespace {
// Keeps every value of a repeated name in request order, so "a=1&a=3" gives {"1", "3"}.
std::vector<std::string> values_of(const Params& params, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : params) {
        if (n == name) out.push_back(v);
    }
    return out;
}
}  // namespace

std::optional<std::string> Request::arg(std::string_view name) const {
    auto values = values_of(query, name);
    if (values.empty()) return std::nullopt;
    // The first occurrence wins when a name repeats.
    return values.front();
}

std::vector<std::string> Request::args(std::string_view name) const {
    return values_of(query, name);
}

std::optional<std::string> Request::form_value(std::string_view name) const {
    auto values = values_of(form, name);
    if (values.empty()) return std::nullopt;
    return values.front();
}

std::string Request::param(std::string_view name) const {
    auto it = path_params.find(std::string(name));
    return it == path_params.end() ? std::string() : it->second;
}

std::string Request::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // Linear scan with ASCII case folding, so "content-type" finds "Content-Type"; the first
        // match wins.
        if (iequals(n, name)) return v;
    }
    return {};
}

nlohmann::json Request::json() const {
    // Parse errors give a discarded value instead of an exception, so a handler must check the
    // type before using it.
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// --- replies ---------------------------------------------------------------------------------

Reply Reply::html(std::string body, int status) {
    return Reply{status, std::move(body), "text/html; charset=utf-8", {}};
}

Reply Reply::text(std::string body, int status) {
    return Reply{status, std::move(body), "text/plain; charset=utf-8", {}};
}

Reply Reply::json(const nlohmann::ordered_json& value, int status) {
    // Invalid UTF-8 in a string is replaced instead of throwing, so a stray byte from a mail
    // cannot turn a reply into a 500.
    return Reply{status,
                 value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 "application/json",
                 {}};
}

Reply Reply::redirect(std::string location, int status) {
    // A redirect has no body, so write_reply sets no Content-Type for it and the Location header
    // does the work.
    Reply reply{status, "", "text/html; charset=utf-8", {}};
    reply.header("Location", std::move(location));
    return reply;
}

Reply Reply::not_found() {
    return html(
        "<!doctype html><title>Nicht gefunden</title><h1>Nicht gefunden</h1>"
        "<p>Diese Seite gibt es nicht.</p><p><a href=\"/\">Zur Übersicht</a></p>",
        404);
}

Reply Reply::forbidden() {
    return html("<!doctype html><title>Nicht erlaubt</title><h1>Nicht erlaubt</h1>", 403);
}

Reply Reply::bad_request(int status) {
    return html(
        "<!doctype html><title>Ungültige Anfrage</title><h1>Ungültige Anfrage</h1>"
        "<p>Diese Anfrage konnte nicht angenommen werden.</p>"
        "<p><a href=\"/\">Zur Übersicht</a></p>",
        status);
}

Reply Reply::server_error() {
    return html(
        "<!doctype html><title>Fehler</title><h1>Ein interner Fehler ist aufgetreten</h1>"
        "<p>Bitte versuchen Sie es noch einmal.</p><p><a href=\"/\">Zur Übersicht</a></p>",
        500);
}

Reply Reply::unavailable() {
    return html(
        "<!doctype html><title>Gleich wieder da</title><h1>Gleich wieder da</h1>"
        "<p>Bitte laden Sie die Seite in einem Moment noch einmal.</p>",
        503);
}

Reply Reply::json_server_error(std::string message) {
    return json({{"ok", false}, {"message", std::move(message)}}, 500);
}

std::string content_disposition(std::string_view filename, bool inline_view) {
    std::string fallback;
    for (unsigned char c : filename) {
        // Quotes, backslashes, "%" and ";" would break or confuse the quoted parameter, and
        // control or non-ASCII bytes have no meaning there, so each becomes "_".
        bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' && c != ';';
        fallback.push_back(plain ? static_cast<char>(c) : '_');
    }
    if (fallback.empty()) fallback = "download";
    // "Bericht ü.pdf" gives filename="Bericht __.pdf" (ü is two bytes) and
    // filename*=UTF-8''Bericht%20%C3%BC.pdf, which browsers that know RFC 6266 prefer.
    return std::string(inline_view ? "inline" : "attachment") + "; filename=\"" + fallback +
           "\"; filename*=UTF-8''" + url_encode(filename);
}

Reply Reply::file(std::string bytes, std::string_view content_type, std::string_view filename,
                  bool inline_view) {
    Reply reply{200, std::move(bytes), std::string(content_type), {}};
    reply.header("Content-Disposition", content_disposition(filename, inline_view));
    return reply;
}

// --- server ----------------------------------------------------------------------------------

struct Server::Route {
    // Route keeps the original pattern for url_for and routes(), and the placeholder names for
    // dispatch.
    std::string method;
    std::string pattern;
    std::string endpoint;
    std::vector<std::string> names;
    Handler handler;
};

Server::Server(ServerOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    // httplib deletes and replaces the queue itself; each server gets a fresh ThreadPerConnection.
    server_->new_task_queue = [] { return new ThreadPerConnection(); };
    // httplib's own limit stays as a backstop behind body_refusal, which refuses by the announced
    // length before any reading.
    server_->set_payload_max_length(options_.max_body_bytes);
    // httplib's default adds SO_REUSEPORT, with which a second program binds the same port and
    // the kernel shares the connections between the two: a port in use must stay refused.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    // Runs before the body is read.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        auto reason =
            refuse_reason(req.method, req.get_header_value("Host"), req.get_header_value("Origin"),
                          req.get_header_value("Sec-Fetch-Site"));
        std::optional<int> refused;
        // Checked first: once stopping, every request gets 503 and a closed connection, whatever
        // else it carries.
        if (stop_requested_) {
            refused = 503;
            res.set_header("Connection", "close");
        } else if (reason) {
            logger.info("Anfrage abgewiesen: %s", *reason);
            refused = 403;
        } else if ((refused = body_refusal(req, options_.max_body_bytes))) {
            res.set_header("Connection",
                           "close");  // the unread body must not be taken as a request
        }
        if (!refused) {
            mark_bodiless(req);
            // Unhandled lets httplib go on to read the body and pick a route.
            return httplib::Server::HandlerResponse::Unhandled;
        }
        Reply reply = refusal(req.path, *refused);
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
        return httplib::Server::HandlerResponse::Handled;
    });

    server_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // A body already set, by a route or by the pre-routing refusal, is kept; only bare errors
        // such as an unmatched path's 404 get filled in.
        if (!res.body.empty()) return;
        // Statuses below 500 are answered like pre-routing refusals, so an unknown /api/ path gets
        // JSON as well.
        Reply reply = res.status < 500   ? refusal(req.path, res.status)
                      : is_api(req.path) ? Reply::json_server_error(std::string(FAILURE_MESSAGE))
                                         : Reply::server_error();
        res.set_content(reply.body, reply.content_type);
    });

    server_->set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
        // Routes may set their own values; only missing ones are added, except Referrer-Policy,
        // which is always overwritten.
        if (!res.has_header("X-Content-Type-Options")) {
            res.set_header("X-Content-Type-Options", "nosniff");
        }
        if (!res.has_header("Content-Security-Policy")) {
            res.set_header("Content-Security-Policy", options_.content_security_policy);
        }
        if (!res.has_header("X-Frame-Options")) res.set_header("X-Frame-Options", "SAMEORIGIN");
        res.set_header("Referrer-Policy", "no-referrer");
    });

    // Mounted only when a folder is configured.
    if (!options_.static_dir.empty()) server_->set_mount_point("/static", options_.static_dir);
}

Server::~Server() {
    // Ensures a server destroyed while listening stops before httplib's server and the routes are
    // freed.
    stop();
}

void Server::route(std::string_view method, std::string_view pattern, std::string endpoint,
                   Handler handler) {
    auto [regex, names] = compile_pattern(pattern);
    // Held by shared_ptr so that the dispatcher lambda and routes_ share one Route that lives as
    // long as the server.
    auto route = std::make_shared<Route>(Route{std::string(method), std::string(pattern),
                                               std::move(endpoint), names, std::move(handler)});
    routes_.push_back(route);

    auto dispatcher = [this, route](const httplib::Request& in, httplib::Response& out) {
        dispatch(in, out, *route);
    };
    // Only these four methods are accepted; any other throws at registration, not at request time.
    if (method == "GET")
        server_->Get(regex, dispatcher);
    else if (method == "POST")
        server_->Post(regex, dispatcher);
    else if (method == "PUT")
        server_->Put(regex, dispatcher);
    else if (method == "DELETE")
        server_->Delete(regex, dispatcher);
    else
        throw std::invalid_argument("unsupported method " + std::string(method));

    // "/setup" leads to "/setup/", as a browser user would expect.
    if (method == "GET" && regex.size() > 1 && regex.back() == '/' && names.empty()) {
        std::string slashed = regex;
        server_->Get(regex.substr(0, regex.size() - 1),
                     [slashed](const httplib::Request&, httplib::Response& out) {
                         out.set_redirect(slashed, 308);
                     });
    }
}

std::string Server::url_for(std::string_view endpoint,
                            const std::map<std::string, std::string>& values) const {
    static const std::regex placeholder(R"(<(?:(?:int|path):)?([A-Za-z_][A-Za-z0-9_]*)>)");
    // The first route registered under the endpoint decides the path.
    for (const auto& route : routes_) {
        if (route->endpoint != endpoint) continue;
        std::string out;
        std::string text = route->pattern;
        size_t last = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
             it != std::sregex_iterator(); ++it) {
            out += text.substr(last, static_cast<size_t>(it->position()) - last);
            auto value = values.find((*it)[1]);
            // A missing value leaves the placeholder empty; "/konten/<name>" with name "a b" gives
            // "/konten/a%20b".
            if (value != values.end()) out += url_encode(value->second);
            last = static_cast<size_t>(it->position() + it->length());
        }
        return out + text.substr(last);
    }
    throw std::invalid_argument("unknown endpoint " + std::string(endpoint));
}

std::vector<Server::RouteInfo> Server::routes() const {
    std::vector<RouteInfo> out;
    for (const auto& route : routes_)
        out.push_back({route->method, route->pattern, route->endpoint});
    return out;
}

std::optional<std::string> Server::refuse_reason(std::string_view method, std::string_view host,
                                                 std::string_view origin,
                                                 std::string_view sec_fetch_site) const {
    // port_ is set by bind(); before that the expected Host ends in ":0" and no request passes.
    const std::string port = std::to_string(port_);
    // DNS rebinding: a page of another site that resolves its name to 127.0.0.1.
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
        return "fremder Host " + std::string(host);
    }
    // Reading methods pass after the host check; only changes need the cross-site check below.
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return std::nullopt;
    // Cross-site requests: another page in the same browser must not change the archive. A
    // browser that says where the request comes from is believed; our pages send no referrer,
    // so its form posts carry "Origin: null" beside "Sec-Fetch-Site: same-origin".
    if (!sec_fetch_site.empty()) {
        // "same-site" and "cross-site" are refused; "none" is a request the user typed or
        // bookmarked.
        if (sec_fetch_site == "same-origin" || sec_fetch_site == "none") return std::nullopt;
        return "seitenfremde Anfrage (" + std::string(sec_fetch_site) + ")";
    }
    // Reached only for clients without Sec-Fetch-Site; a missing Origin passes, while any other
    // origin, "null" included, is refused.
    if (!origin.empty() && origin != "http://127.0.0.1:" + port &&
        origin != "http://localhost:" + port) {
        return "fremder Ursprung " + std::string(origin);
    }
    return std::nullopt;
}

void Server::dispatch(const httplib::Request& in, httplib::Response& out, const Route& route) {
    Request req;
    req.method = in.method;
    req.path = in.path;
    req.target = in.target;
    req.body = in.body;
    for (const auto& [name, value] : in.headers) req.headers.emplace_back(name, value);
    if (size_t q = in.target.find('?'); q != std::string::npos) {
        req.query = parse_urlencoded(std::string_view(in.target).substr(q + 1));
    }
    // Match group 0 is the whole path, so the placeholders start at group 1.
    for (size_t i = 0; i < route.names.size() && i + 1 < in.matches.size(); ++i) {
        req.path_params[route.names[i]] = in.matches[i + 1];
    }
    std::string content_type = str::lower_ascii(in.get_header_value("Content-Type"));
    if (content_type.starts_with("application/x-www-form-urlencoded")) {
        req.form = parse_urlencoded(in.body);
    } else if (content_type.starts_with("multipart/form-data")) {
        // Only multipart fields are taken, by name and content; their file names and types are
        // dropped.
        for (const auto& [name, file] : in.files) req.form.emplace_back(name, file.content);
    }
    // Every request reads the session anew from its cookie; nothing is kept between requests on
    // the server.
    req.session = Session::from_cookie(
        cookie_value(in.get_header_value("Cookie"), Session::COOKIE_NAME), options_.session_key);

    Reply reply;
    try {
        reply = route.handler(req);
    } catch (const std::exception& e) {
        logger.error("Fehler bei %s %s: %s", req.method, req.path, std::string(e.what()));
        if (!is_api(req.path)) {
            reply = Reply::server_error();
        } else {
            // The callback is optional; when it is unset or returns nullopt, the generic message
            // is used.
            auto explained = options_.explain_failure ? options_.explain_failure(e) : std::nullopt;
            reply = Reply::json_server_error(explained.value_or(std::string(FAILURE_MESSAGE)));
        }
    }
    // The Request is passed along so that write_reply sees any session change the handler made.
    write_reply(std::move(reply), req, out);
}

void Server::write_reply(Reply reply, const Request& req, httplib::Response& out) const {
    out.status = reply.status;
    for (auto& [name, value] : reply.headers) out.set_header(name, value);
    // An empty body leaves Content-Type unset, as with redirects.
    if (!reply.body.empty()) {
        // Moved, not copied (set_content copies): a download can be many megabytes.
        out.body = std::move(reply.body);
        out.set_header("Content-Type", reply.content_type);
    }
    // Without a key no cookie is written, matching from_cookie, which never accepts one.
    if (req.session.modified() && !options_.session_key.empty()) {
        std::string flags = "; HttpOnly; SameSite=Strict; Path=/";
        // An emptied session expires the cookie instead of sending a signed empty object.
        std::string cookie = req.session.empty()
                                 ? std::string(Session::COOKIE_NAME) + "=; Max-Age=0" + flags
                                 : std::string(Session::COOKIE_NAME) + "=" +
                                       req.session.to_cookie(options_.session_key) + flags;
        out.set_header("Set-Cookie", cookie);
    }
}

bool Server::bind(int port) {
    if (!server_->bind_to_port(options_.host, port)) return false;
    // Recorded only on success, since refuse_reason builds the allowed hosts from it.
    port_ = port;
    return true;
}

bool Server::listen() {
    listen_entered_ = true;
    // A stop() that came before this point makes listen return true without serving.
    bool ok = stop_requested_ || server_->listen_after_bind();
    listen_returned_ = true;
    return ok;
}

void Server::stop() {
    stop_requested_ = true;
    if (!listen_entered_) return;
    // Waits up to about two seconds for httplib to be running or for listen to return, so the stop
    // below reaches a server that has started.
    for (int i = 0; i < 2000 && !server_->is_running() && !listen_returned_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_->stop();
}

}  // namespace bh::http
