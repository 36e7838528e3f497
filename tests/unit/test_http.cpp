/*
 * Tests the HTTP layer: URL and form decoding, signed session cookies carrying flash messages,
 * Content-Disposition building, and a real Server driven over loopback. ServerTest registers one
 * route per behaviour under test, binds the first free port from a per-process start, runs listen
 * on its own thread and polls until a request is answered. Tests then use an httplib client, or
 * raw bytes through raw_exchange where a client would correct malformed requests. TearDown stops
 * the server and joins the listener thread.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "platform/http.hpp"
#include "support/raw_http.hpp"

using namespace bh;

TEST(UrlEncoding, FormDecodingTurnsPlusIntoSpaceAndKeepsRepeats) {
    // Order and repeats are kept: f appears twice; "empty=" and a bare "flag" both yield an empty
    // value.
    auto params =
        http::parse_urlencoded("q=gr%C3%BC%C3%9Fe+aus+K%C3%B6ln&f=subject&f=body&empty=&flag");
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(params[0], (std::pair<std::string, std::string>{"q", "grüße aus Köln"}));
    EXPECT_EQ(params[1].second, "subject");
    EXPECT_EQ(params[2].second, "body");
    EXPECT_EQ(params[3], (std::pair<std::string, std::string>{"empty", ""}));
    EXPECT_EQ(params[4], (std::pair<std::string, std::string>{"flag", ""}));
    // With the second argument true, + becomes a space; a % not followed by two hex digits, as in
    // "%+" and the trailing "%2", is kept as written.
    EXPECT_EQ(http::url_decode("100%+sicher%2", true), "100% sicher%2");  // stray % kept
    // Spaces become %20 rather than +, the slash is escaped, and ü is encoded as its two UTF-8
    // bytes.
    EXPECT_EQ(http::url_encode("a b/ü"), "a%20b%2F%C3%BC");
}

TEST(Session, SignedCookieRoundTripsAndForgeriesAreIgnored) {
    const std::string key(32, 'k');
    http::Session session;
    session.flash("success", "Gespeichert „Konto“");
    std::string cookie = session.to_cookie(key);

    auto back = http::Session::from_cookie(cookie, key);
    auto flashes = back.take_flashes();
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_EQ(flashes[0].first, "success");
    EXPECT_EQ(flashes[0].second, "Gespeichert „Konto“");
    // Flashes are taken once: a second take finds none.
    EXPECT_TRUE(back.take_flashes().empty());

    std::string tampered = cookie;
    // Flipping one character must break the signature.
    tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
    for (const std::string& bad :
         {tampered, std::string("garbage"), std::string(""), cookie + "x"}) {
        // Each bad cookie yields an empty session instead of an exception.
        EXPECT_TRUE(http::Session::from_cookie(bad, key).take_flashes().empty()) << bad;
    }
    // Both a different key and an empty key reject a cookie that is otherwise valid.
    EXPECT_TRUE(http::Session::from_cookie(cookie, std::string(32, 'o')).take_flashes().empty());
    EXPECT_TRUE(http::Session::from_cookie(cookie, "").take_flashes().empty());
}

TEST(ContentDisposition, NeverCarriesRawNamesIntoTheHeader) {
    // Each non-ASCII byte becomes an underscore in the plain filename, so the two-byte ä yields
    // "__", while filename* carries the exact name percent-encoded.
    EXPECT_EQ(http::content_disposition("Rechnung März.pdf", false),
              "attachment; filename=\"Rechnung M__rz.pdf\"; "
              "filename*=UTF-8''Rechnung%20M%C3%A4rz.pdf");
    std::string evil = http::content_disposition("a\"\r\nSet-Cookie: x=1;.html", true);
    EXPECT_EQ(evil.find('\r'), std::string::npos);
    EXPECT_EQ(evil.find('\n'), std::string::npos);
    // The quote, CR, LF and semicolon each become an underscore, so nothing can end the header or
    // start a new one.
    EXPECT_TRUE(evil.starts_with("inline; filename=\"a___Set-Cookie: x=1_.html\""));
}

// A real server on a free loopback port, driven by a real HTTP client.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        http::ServerOptions options;
        options.session_key = "secret-key";
        // Only system errors get the disk-full text; returning nullopt leaves other failures with
        // the generic message, as the failure test expects.
        options.explain_failure = [](const std::exception& e) -> std::optional<std::string> {
            if (dynamic_cast<const std::system_error*>(&e)) return "Der Datenträger ist voll.";
            return std::nullopt;
        };
        server = std::make_unique<http::Server>(options);
        server->route("GET", "/echo/<int:id>/<name>", "t.echo", [](http::Request& req) {
            nlohmann::ordered_json out = {
                {"id", req.param("id")}, {"name", req.param("name")}, {"q", req.args("q")}};
            return http::Reply::json(out);
        });
        server->route("POST", "/form", "t.form", [](http::Request& req) {
            req.flash("success", "ok " + req.form_value("name").value_or("-"));
            return http::Reply::redirect("/flashes");
        });
        server->route("GET", "/flashes", "t.flashes", [](http::Request& req) {
            std::string out;
            for (auto& [category, message] : req.session.take_flashes())
                out += category + ":" + message;
            return http::Reply::text(out);
        });
        server->route("GET", "/boom", "t.boom",
                      [](http::Request&) -> http::Reply { throw std::runtime_error("kaputt"); });
        server->route("GET", "/api/boom", "t.api_boom",
                      [](http::Request&) -> http::Reply { throw std::runtime_error("kaputt"); });
        server->route("GET", "/api/full", "t.api_full", [](http::Request&) -> http::Reply {
            throw std::system_error(ENOSPC, std::generic_category());
        });
        server->route("POST", "/api/body", "t.api_body", [](http::Request& req) {
            return http::Reply::json({{"bytes", req.body.size()}});
        });
        server->route("GET", "/slow", "t.slow", [this](http::Request&) {
            // The handler blocks until the test sets release_slow, for at most 10 s.
            release_slow.get_future().wait_for(std::chrono::seconds(10));
            return http::Reply::text("slow");
        });
        server->route("GET", "/setup/", "t.setup",
                      [](http::Request&) { return http::Reply::text("s"); });
        // Parallel test processes start at different ports; for example, pid 12345 starts at 41000
        // + 345 * 7 = 43415, and each failed bind tries the next port.
        for (port = 41000 + (::getpid() % 1000) * 7; !server->bind(port); ++port) {
        }
        thread = std::thread([this] { server->listen(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        // The server refuses foreign hosts, so every request carries the bound loopback address
        // unless a test overrides it.
        client->set_default_headers({{"Host", host()}});
        // Paths are sent as written, so percent-escapes in the tests reach the server unchanged.
        client->set_url_encode(false);
        // listen starts asynchronously, so requests are retried for up to 100 × 20 ms = 2 s until
        // one is answered.
        for (int i = 0; i < 100 && !client->Get("/setup/"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void TearDown() override {
        // stop must make listen return, or the join would hang.
        server->stop();
        thread.join();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    std::promise<void> release_slow;
    std::unique_ptr<http::Server> server;
    std::unique_ptr<httplib::Client> client;
    std::thread thread;
    int port = 0;
};

TEST_F(ServerTest, RoutesWithPlaceholdersAndRepeatedQueryParameters) {
    auto res = client->Get("/echo/42/M%C3%BCller?q=a+b&q=c");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"id":"42","name":"Müller","q":["a b","c"]})");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
    // url_for fills the placeholders and escapes the space as %20.
    EXPECT_EQ(server->url_for("t.echo", {{"id", "7"}, {"name", "a b"}}), "/echo/7/a%20b");
}

TEST_F(ServerTest, UnknownPathsAndFailuresKeepTheServerRunning) {
    EXPECT_EQ(client->Get("/nirgends")->status, 404);
    // The int placeholder refuses non-digits, so this path matches no route.
    EXPECT_EQ(client->Get("/echo/abc/x")->status, 404);
    EXPECT_EQ(client->Get("/boom")->status, 500);
    // A JSON endpoint's failure stays JSON, so that its page can show the German message.
    for (const auto& [path, message] :
         {std::pair{"/api/boom",
                    "Ein interner Fehler ist aufgetreten. Bitte versuchen Sie es noch einmal."},
          std::pair{"/api/full", "Der Datenträger ist voll."}}) {
        auto res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 500) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
        EXPECT_EQ(nlohmann::json::parse(res->body),
                  (nlohmann::json{{"ok", false}, {"message", message}}))
            << path;
    }
    // The path without its trailing slash is redirected with 308 to the registered "/setup/".
    EXPECT_EQ(client->Get("/setup")->status, 308);
    EXPECT_EQ(client->Get("/setup/")->status, 200);
}

TEST_F(ServerTest, FlashMessagesTravelInASignedStrictCookie) {
    auto posted = client->Post("/form", "name=Anna+M", "application/x-www-form-urlencoded");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 302);
    std::string cookie = posted->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(cookie.find("Path=/"), std::string::npos);
    // Only the name=value part before the first attribute is sent back, by hand, on the next
    // request.
    std::string value = cookie.substr(0, cookie.find(';'));
    auto shown = client->Get("/flashes", {{"Cookie", value}});
    EXPECT_EQ(shown->body, "success:ok Anna M");
}

TEST_F(ServerTest, ForeignHostsAndCrossSiteWritesAreRefused) {
    EXPECT_EQ(client->Get("/setup/", {{"Host", "evil.example:" + std::to_string(port)}})->status,
              403);
    // localhost with the right port is accepted as well as the loopback address.
    EXPECT_EQ(client->Get("/setup/", {{"Host", "localhost:" + std::to_string(port)}})->status, 200);
    auto post = [&](httplib::Headers headers) {
        return client->Post("/form", headers, "name=x", "application/x-www-form-urlencoded")
            ->status;
    };
    EXPECT_EQ(post({{"Sec-Fetch-Site", "cross-site"}}), 403);
    EXPECT_EQ(post({{"Sec-Fetch-Site", "same-site"}}), 403);  // another port on localhost
    EXPECT_EQ(post({{"Origin", "http://evil.example"}}), 403);
    EXPECT_EQ(post({{"Origin", "null"}}), 403);
    // In the shown cases, Sec-Fetch-Site same-origin is accepted even with Origin null, and a
    // request with neither header passes.
    EXPECT_EQ(post({{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://" + host()}}), 302);
    EXPECT_EQ(post({{"Sec-Fetch-Site", "same-origin"}, {"Origin", "null"}}), 302);  // a form post
    EXPECT_EQ(post({}), 302);
}

TEST_F(ServerTest, APostWithoutLengthHasNoBodyAndJsonEndpointsRefuseInJson) {
    const std::string no_length = "POST /api/body HTTP/1.1\r\nHost: " + host() + "\r\n";
    const std::string json = "application/json";
    const std::string html = "text/html; charset=utf-8";
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string content_type;
        std::string body;  // the whole body when the reply is our JSON
    };
    const std::vector<Case> cases = {
        {"no length, as curl -X POST sends it", no_length + "\r\n", 200, json, R"({"bytes":0})"},
        // What follows is the next request (a broken one), never this one's body.
        {"no length, bytes after it", no_length + "\r\n" + std::string(100000, 'x'), 200, json,
         R"({"bytes":0})"},
        {"chunked", no_length + "Transfer-Encoding: chunked\r\n\r\n5\r\nhallo\r\n", 411, json,
         R"({"ok":false,"message":"Die Anfrage nennt die Länge ihres Inhalts nicht. Bitte senden )"
         R"(Sie ihn mit Content-Length."})"},
        {"beyond the limit", no_length + "Content-Length: 10737418240\r\n\r\n{", 413, json,
         R"({"ok":false,"message":"Die Anfrage ist zu groß und wurde nicht angenommen."})"},
        {"cross-site", no_length + "Sec-Fetch-Site: cross-site\r\nContent-Length: 2\r\n\r\n{}", 403,
         json, R"({"ok":false,"message":"Diese Anfrage ist nicht erlaubt."})"},
        {"unknown JSON endpoint",
         "POST /api/nirgends HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n", 404,
         json, R"({"ok":false,"message":"Diese Adresse gibt es nicht."})"},
        {"chunked to a page",
         "POST /form HTTP/1.1\r\nHost: " + host() +
             "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhallo\r\n",
         411, html, ""},
    };
    for (const auto& c : cases) {
        // Raw bytes are needed because a normal client would add or fix the length headers under
        // test.
        const auto reply = test::raw_exchange(port, c.request, std::chrono::seconds(10));
        EXPECT_EQ(test::status_of(reply), c.status) << c.name << "\n" << reply;
        EXPECT_NE(reply.find("\r\nContent-Type: " + c.content_type + "\r\n"), std::string::npos)
            << c.name << "\n"
            << reply;
        // Only JSON replies are compared in full; the HTML case checks status and content type
        // only.
        if (!c.body.empty()) {
            EXPECT_EQ(test::body_of(reply), c.body) << c.name;
        }
    }
}

TEST_F(ServerTest, ASlowRequestDoesNotHoldUpOthers) {
    std::thread slow([&] {
        httplib::Client other("127.0.0.1", port);
        other.set_default_headers({{"Host", host()}});
        EXPECT_EQ(other.Get("/slow")->body, "slow");
    });
    // The slow request waits until this one has been answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // If the slow handler blocked the server, this read would time out after 5 s instead of being
    // answered while the slow one waits.
    client->set_read_timeout(5, 0);
    auto fast = client->Get("/setup/");
    release_slow.set_value();
    slow.join();
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->status, 200);
}

TEST_F(ServerTest, APortInUseIsRefusedToASecondServer) {
    // Two programs on one port would each get a share of the browser's connections.
    http::Server second(http::ServerOptions{});
    // The fixture's server already holds the port, so bind must fail rather than share it.
    EXPECT_FALSE(second.bind(port));
}

TEST_F(ServerTest, AStoppingServerAnswersNoMoreOnConnectionsKeptOpen) {
    // A restarted program comes back on the same port: the client's next try must reach it, not
    // the stopping server through a connection that was kept open.
    client->set_keep_alive(true);
    ASSERT_EQ(client->Get("/setup/")->status, 200);
    // The pause lets the server return to waiting on the kept-open connection before stop is
    // called.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // back to waiting for a request
    server->stop();
    auto res = client->Get("/setup/");
    ASSERT_TRUE(res);
    // The stopping server answers on the open connection with 503 and closes it, so the client's
    // next request must open a new connection.
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Connection"), "close");
}
