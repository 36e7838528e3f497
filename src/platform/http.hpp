// The HTTP layer every route group stands on: one thread per connection, routes by path
// template and method with endpoint names, request parsing, replies, a signed session cookie
// with flash messages, and the safety rules of a loopback web application.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace bh::http {

// Ordered name/value pairs; a name may repeat.
using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding of one query or form component; `plus_is_space` for form encoding.
std::string url_decode(std::string_view text, bool plus_is_space);
std::string url_encode(std::string_view text);
// Parses "a=1&b=2&a=3" (application/x-www-form-urlencoded, "+" as space).
Params parse_urlencoded(std::string_view text);

// The browser session: a JSON object carried in a cookie signed with HMAC-SHA256.
class Session {
  public:
    static constexpr std::string_view COOKIE_NAME = "session";

    Session() = default;
    // Reads the cookie value; a missing, forged or malformed value gives an empty session.
    static Session from_cookie(std::string_view value, std::string_view key);
    std::string to_cookie(std::string_view key) const;

    void flash(std::string_view category, std::string_view message);
    // The queued flash messages as {category, message} pairs; removes them from the session.
    std::vector<std::pair<std::string, std::string>> take_flashes();

    bool modified() const { return modified_; }
    bool empty() const { return data_.empty(); }

  private:
    nlohmann::json data_ = nlohmann::json::object();
    bool modified_ = false;
};

struct Request {
    std::string method;
    std::string path;
    std::string target;  // path with the raw query
    Params query;
    Params form;
    std::map<std::string, std::string> path_params;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Session session;

    // First value of a query, form or path parameter.
    std::optional<std::string> arg(std::string_view name) const;
    std::vector<std::string> args(std::string_view name) const;
    std::optional<std::string> form_value(std::string_view name) const;
    std::string param(std::string_view name) const;   // path parameter, "" when absent
    std::string header(std::string_view name) const;  // case-insensitive, "" when absent
    // The body as JSON, or a null value when it is not valid JSON.
    nlohmann::json json() const;

    void flash(std::string_view category, std::string_view message) {
        session.flash(category, message);
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;

    Reply& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    static Reply html(std::string body, int status = 200);
    static Reply text(std::string body, int status = 200);
    static Reply json(const nlohmann::ordered_json& value, int status = 200);
    static Reply redirect(std::string location, int status = 302);
    static Reply not_found();
    static Reply forbidden();
    // A request the server could not take: malformed (400), too large (413), ….
    static Reply bad_request(int status = 400);
    static Reply server_error();
    // The answer of a server that is stopping (503): try again in a moment.
    static Reply unavailable();
    // The same failure for a JSON endpoint, so that its page can show `message`: status 500,
    // `ok` false.
    static Reply json_server_error(std::string message);
    // Bytes with a download name (RFC 6266); `inline_view` asks the browser to show them.
    static Reply file(std::string bytes, std::string_view content_type, std::string_view filename,
                      bool inline_view = false);
};

// Content-Disposition for a file name: an ASCII fallback plus filename*=UTF-8''…, never raw.
std::string content_disposition(std::string_view filename, bool inline_view);

using Handler = std::function<Reply(Request&)>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::string session_key;  // signs the session cookie
    std::string static_dir;   // served under /static/
    // Larger request bodies get 413 before they are read, and chunked bodies (of unknown length)
    // 411: no page of ours sends more than a few kilobytes (files are named by path, never
    // uploaded). A request without any length has an empty body. Under /api/ these refusals,
    // like every other, come as JSON with `ok` false and a German `message`.
    size_t max_body_bytes = 4 * 1024 * 1024;
    std::string content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
        "frame-ancestors 'self'";
    // The German text for a failure a JSON endpoint did not catch (a full disk, say), or
    // nullopt for the generic one.
    std::function<std::optional<std::string>(const std::exception&)> explain_failure;
};

class Server {
  public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // `pattern` is a path with placeholders: "/mail/<int:email_id>", "/konten/<name>".
    void route(std::string_view method, std::string_view pattern, std::string endpoint,
               Handler handler);
    // The path of an endpoint with its placeholders filled (values are percent-encoded).
    std::string url_for(std::string_view endpoint,
                        const std::map<std::string, std::string>& values = {}) const;

    struct RouteInfo {
        std::string method;
        std::string pattern;
        std::string endpoint;
    };
    // Every registered route in registration order, for tools that walk them all.
    std::vector<RouteInfo> routes() const;

    // Binds host:port; false when the port is taken.
    bool bind(int port);
    // Serves until stop(); each connection runs on its own thread. Once stop() is called, a
    // request that still arrives on an open connection is answered `unavailable` and the
    // connection closed, so that a client's next try reaches whatever listens next.
    bool listen();
    void stop();
    int port() const { return port_; }

    // The checks that run before every route, exposed for tests: a reason to refuse, or none.
    std::optional<std::string> refuse_reason(std::string_view method, std::string_view host,
                                             std::string_view origin,
                                             std::string_view sec_fetch_site) const;

  private:
    struct Route;
    void dispatch(const httplib::Request& in, httplib::Response& out, const Route& route);
    void write_reply(Reply reply, const Request& req, httplib::Response& out) const;

    ServerOptions options_;
    std::unique_ptr<httplib::Server> server_;
    std::vector<std::shared_ptr<Route>> routes_;
    int port_ = 0;
    // A stop() that comes before listen() has started must still end it.
    std::atomic<bool> listen_entered_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> listen_returned_{false};
};

}  // namespace bh::http
