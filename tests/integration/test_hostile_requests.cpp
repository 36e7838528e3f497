// Every registered route against hostile and broken requests: foreign hosts, cross-site posts,
// bodies that are not JSON or hold the wrong types, huge bodies, invalid UTF-8 in path, query and
// form, ids beyond 64 bits, `..` and absolute paths, header injection in names. Each must get
// the route's own reply or a clean 4xx, never a 500 or a trace, and the archive must stay as it
// was. The routes come from the server's registration, so a new route is swept as soon as it
// exists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/services/ingest.hpp"
#include "platform/fs.hpp"
#include "support/raw_http.hpp"
#include "unit/route_fixture.hpp"

namespace bh {
namespace {

using json = nlohmann::json;
namespace stdfs = std::filesystem;

// The message's attachment carries a name that tries to end the Content-Disposition header.
const std::string MESSAGE_WITH_ATTACHMENT =
    "From: Anna <anna@example.org>\r\n"
    "To: Ben <ben@example.org>\r\n"
    "Subject: Rechnung\r\n"
    "Date: Tue, 4 Mar 2025 10:00:00 +0100\r\n"
    "Message-ID: <hostile-1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<p onclick=\"x()\">Hallo</p><script>alert(1)</script>\r\n"
    "--b\r\nContent-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename*=UTF-8''a%0D%0AX-Injected%3A%201%22.txt\r\n\r\n"
    "Anhang\r\n--b--\r\n";

// Text values a hostile page or a broken client may send in any field.
const std::vector<std::string> HOSTILE_TEXTS = {
    "..",
    "../../../../../../etc/passwd",
    "/proc",
    "/etc/passwd",
    "~/../../../proc",
    "C:\\Windows\\System32",
    "\xff\xfe\xc0\xaf",
    std::string("a\0b", 3),
    "x\r\nX-Injected: 1",
    "'; DROP TABLE emails; --",
    "\"*\" OR subject:x NEAR(a b)",
    std::string(100000, 'A'),
};

// Non-text JSON values, for the same fields.
const std::vector<std::string> WRONG_TYPES = {
    "1", "-1", "1e308", "18446744073709551616", "true", "null", "[]", "{}", "[\"a\", 2]",
};

// Every name a route reads from a form, a JSON body or the query.
const std::vector<std::string> FIELD_NAMES = {
    "email",       "password",      "imap_pass",  "display_name", "imap_host",
    "imap_port",   "imap_user",     "host",       "port",         "user",
    "name",        "subject",       "message",    "pst_path",     "dest_dir",
    "archive_dir", "archive_path",  "account_id", "folder",       "folders",
    "domain",      "delete_emails", "q",          "feld",         "konto",
    "seite",       "von",           "bis",        "sortierung",   "anhaenge",
    "bilder",      "inline",        "limit",      "provider",     "ordner"};

// Values for one numeric path placeholder: beyond 64 bits, at its edge, negative, not a number.
const std::vector<std::string> HOSTILE_IDS = {"18446744073709551616",
                                              "99999999999999999999999999",
                                              "9223372036854775807",
                                              "9223372036854775808",
                                              "-1",
                                              "0",
                                              "%2e%2e",
                                              "..%2f..%2fetc%2fpasswd",
                                              "1%ff",
                                              "1%00"};

const std::string HOSTILE_QUERY =
    "?q=%ff%fe%c0%af&feld=%00&feld=body&konto=18446744073709551616&seite=-1&von=%ff&bis=9999-99-99"
    "&sortierung=%0d%0aX-Injected:1&anhaenge=%ff&bilder=1&inline=1&account_id=-1&limit=-5&q=%"
    "&ordner=1%3A%ff%00%27%22*&ordner=-1%3A";

struct Shape {
    std::string description;
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;
    std::string content_type;
    bool must_refuse = false;  // a 403 is the only right answer
};

std::string url_encoded(const std::string& value) {
    return http::url_encode(value);
}

std::string form_with(const std::string& value) {
    std::string body;
    for (const auto& name : FIELD_NAMES) {
        body += (body.empty() ? "" : "&") + name + "=" + url_encoded(value);
    }
    return body;
}

// A JSON object with every field set to `value`, which is JSON text (not always valid UTF-8).
std::string json_with(const std::string& value) {
    std::string body = "{";
    for (const auto& name : FIELD_NAMES) {
        body += (body.size() > 1 ? "," : "") + ("\"" + name + "\":") + value;
    }
    return body + "}";
}

std::string json_string(const std::string& text) {
    // Raw bytes inside the quotes: invalid UTF-8 stays invalid, as a broken client sends it.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\r') {
            out += "\\r";
            continue;
        }
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\0') {
            out += "\\u0000";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string multipart_with(const std::string& value, const std::string& boundary) {
    std::string body;
    for (const auto& name : FIELD_NAMES) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                "\"\r\n\r\n" + value + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

using test::raw_exchange;
using test::status_of;

class HostileRequests : public test::RouteTest {
  protected:
    void SetUp() override {
        RouteTest::SetUp();
        // Relative paths in requests resolve inside a scratch folder, `..` included.
        old_cwd = stdfs::current_path();
        stdfs::create_directories(scratch / "a" / "b" / "c");
        stdfs::current_path(scratch / "a" / "b" / "c");
        // The folder opener is asked to open the archive many times: a stand-in that does nothing.
        test::write_file(scratch / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
        stdfs::permissions(scratch / "bin" / "xdg-open", stdfs::perms::owner_all);
        path.emplace("PATH", ((scratch / "bin").string() + ":" + std::getenv("PATH")).c_str());

        // A mailbox whose server refuses at once, so that jobs and server tools fail fast.
        account_id = add_imap_account("anna@example.org", "Anna", "127.0.0.1", 1);
        add_pst_source("Alt");
        auto db = database::get_db();
        ingest::ImportStats stats;
        ingest::_store_single_email(db, account_id, "INBOX", MESSAGE_WITH_ATTACHMENT, stats);
        ingest::_store_single_email(db, account_id, "INBOX", test::corpus_messages(1).front(),
                                    stats);
        ASSERT_EQ(stats.imported, 2);
        email_id = db.query_one("SELECT min(id) AS id FROM emails")->integer("id");
    }
    void TearDown() override {
        stdfs::current_path(old_cwd);
        RouteTest::TearDown();
    }

    // What the archive holds: every row of its tables and the names of its blob files.
    static std::string archive_fingerprint() {
        auto db = database::get_db();
        std::string out;
        for (const char* table : {"accounts", "emails", "attachments", "blobs"}) {
            for (const auto& row :
                 db.query(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
                out += row.to_json().dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
            }
        }
        out += std::to_string(db.query_one("SELECT count(*) AS n FROM emails_fts")->integer("n"));
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(config::paths().BLOB_DIR, ec);
             it != stdfs::recursive_directory_iterator(); ++it) {
            out += it->path().string() + "\n";
        }
        return out;
    }

    // Everything a refused request must leave alone: the archive, the pointer file, the
    // scratch folder that relative paths lead to.
    std::string everything_fingerprint() {
        std::string out = archive_fingerprint();
        const auto& pointer = config::paths().DATA_DIR_POINTER_FILE;
        out += stdfs::exists(pointer) ? fs::read_file(pointer) : "-";
        for (const auto& entry : stdfs::recursive_directory_iterator(scratch.path())) {
            out += entry.path().string() + "\n";
        }
        return out;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // The route's path with its placeholders filled: ids that exist for pages, ids that do
    // not for anything that changes the archive.
    std::string concrete_path(const http::Server::RouteInfo& route,
                              const std::string& override_value = "") const {
        static const std::regex placeholder(R"(<(?:(int|path):)?([A-Za-z_][A-Za-z0-9_]*)>)");
        std::string path;
        std::string pattern = route.pattern;
        size_t last = 0;
        for (auto it = std::sregex_iterator(pattern.begin(), pattern.end(), placeholder);
             it != std::sregex_iterator(); ++it) {
            path += pattern.substr(last, static_cast<size_t>(it->position()) - last);
            std::string name = (*it)[2];
            if (!override_value.empty())
                path += override_value;
            else if (route.method != "GET")
                path += "987654";
            else if (name == "email_id")
                path += std::to_string(email_id);
            else if (name == "account_id")
                path += std::to_string(account_id);
            else
                path += "0";
            last = static_cast<size_t>(it->position() + it->length());
        }
        return path + pattern.substr(last);
    }

    std::vector<Shape> shapes_for(const http::Server::RouteInfo& route) const {
        std::vector<Shape> shapes;
        const std::string path = concrete_path(route);
        const std::string& m = route.method;
        auto add = [&](std::string description, std::string target, httplib::Headers headers = {},
                       std::string body = "", std::string content_type = "",
                       bool must_refuse = false) {
            shapes.push_back({std::move(description), m, std::move(target), std::move(headers),
                              std::move(body), std::move(content_type), must_refuse});
        };

        for (const char* foreign : {"evil.example", "evil.example:80", "127.0.0.1:1", "localhost",
                                    "127.0.0.1.nip.io", ""}) {
            add(std::string("foreign host ") + foreign, path, {{"Host", foreign}}, "{}",
                "application/json", true);
        }
        if (m != "GET") {
            add("cross-site fetch", path, {{"Sec-Fetch-Site", "cross-site"}}, "{}",
                "application/json", true);
            add("same-site fetch", path, {{"Sec-Fetch-Site", "same-site"}}, "{}",
                "application/json", true);
            add("foreign origin", path, {{"Origin", "http://evil.example"}}, "{}",
                "application/json", true);
            add("foreign origin on our port", path,
                {{"Origin", "http://evil.example:" + std::to_string(port)}}, "{}",
                "application/json", true);
        }

        add("hostile query", path + HOSTILE_QUERY);
        add("long query", path + "?q=" + std::string(7000, 'x'));
        add("invalid UTF-8 in path", path + "%ff%fe");
        add("dot segments", path + "/../../../etc/passwd");
        if (route.pattern.find('<') != std::string::npos) {
            for (const auto& id : HOSTILE_IDS) add("path id " + id, concrete_path(route, id));
        }
        if (m == "GET") return shapes;

        for (const char* raw : {"", "{", "null", "[]", "\"x\"", "1e999", "{\"a\":", "\xff\xfe{}",
                                "{\"email\": \"a\"} trailing"}) {
            add(std::string("not JSON: ") + raw, path, {}, raw, "application/json");
        }
        add("deeply nested JSON", path, {}, std::string(100000, '[') + std::string(100000, ']'),
            "application/json");
        for (const auto& value : WRONG_TYPES) {
            add("JSON of type " + value, path, {}, json_with(value), "application/json");
        }
        for (const auto& text : HOSTILE_TEXTS) {
            const std::string shown = text.substr(0, 20);
            add("JSON text " + shown, path, {}, json_with(json_string(text)), "application/json");
            add("form text " + shown, path, {}, form_with(text),
                "application/x-www-form-urlencoded");
            add("multipart text " + shown, path, {}, multipart_with(text, "XyZ"),
                "multipart/form-data; boundary=XyZ");
        }
        add("form with broken escapes", path, {}, "email=%&password=%f&%%%=1&=&&",
            "application/x-www-form-urlencoded");
        add("multipart without its end", path, {}, "--XyZ\r\nContent-Disposition: form-data",
            "multipart/form-data; boundary=XyZ");
        add("JSON sent as text", path, {}, json_with("\"x\""), "text/plain");
        return shapes;
    }

    // The reply must be the route's own or a clean 4xx, with nothing of the server's insides.
    void expect_clean(const Shape& shape, const http::Server::RouteInfo& route,
                      const httplib::Result& res) {
        const std::string where = route.endpoint + " " + shape.method + " " +
                                  shape.target.substr(0, 80) + " [" + shape.description + "]";
        ASSERT_TRUE(res) << "no reply: " << where;
        ++shapes_tried;
        if (shape.must_refuse) {
            EXPECT_EQ(res->status, 403) << where;
            return;
        }
        // The feedback relay answers 503 while no mail server is configured for it.
        const bool relay_unconfigured =
            route.endpoint == "api.feedback_submit" && res->status == 503;
        if (res->status >= 500 && !relay_unconfigured) {
            ++server_errors;
            ADD_FAILURE() << res->status << " for " << where << "\n" << res->body.substr(0, 300);
        }
        EXPECT_FALSE(res->has_header("X-Injected")) << where;
        for (const char* inside :
             {"std::", "what()", "SQLITE", "sqlite3", "nlohmann", "Traceback"}) {
            EXPECT_EQ(res->body.find(inside), std::string::npos) << inside << " in " << where;
        }
        if (res->status == 200 && res->get_header_value("Content-Type") == "application/json") {
            EXPECT_FALSE(json::parse(res->body, nullptr, false).is_discarded()) << where;
        }
    }

    httplib::Result send(const Shape& shape) {
        httplib::Headers headers = shape.headers;
        if (!headers.count("Host")) headers.emplace("Host", host());
        if (shape.method == "GET") return client->Get(shape.target, headers);
        return client->Post(shape.target, headers, shape.body,
                            shape.content_type.empty() ? "text/plain" : shape.content_type);
    }

    // A job that a request started must end before the next shape, so that every shape meets
    // the same idle server.
    void wait_for_idle_job() {
        for (int i = 0; i < 600; ++i) {
            if (get_json("/api/sichern/status")["state"] != "running") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "job still running";
    }

    test::TempDir scratch;
    std::optional<test::ScopedEnv> path;
    stdfs::path old_cwd;
    std::int64_t account_id = 0;
    std::int64_t email_id = 0;
    int shapes_tried = 0;
    int server_errors = 0;
};

TEST_F(HostileRequests, EveryRouteAnswersEveryShapeCleanlyAndKeepsTheArchive) {
    const auto routes = application->server().routes();
    ASSERT_GT(routes.size(), 30u);
    const std::string archive_before = archive_fingerprint();

    for (const auto& route : routes) {
        for (const auto& shape : shapes_for(route)) {
            const std::string before = shape.must_refuse ? everything_fingerprint() : "";
            expect_clean(shape, route, send(shape));
            if (shape.must_refuse) {
                EXPECT_EQ(everything_fingerprint(), before)
                    << route.endpoint << " changed something for " << shape.description;
            }
            wait_for_idle_job();
        }
    }
    EXPECT_EQ(archive_fingerprint(), archive_before);
    EXPECT_EQ(server_errors, 0);
    auto still = client->Get("/suche?q=Rechnung");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
    std::printf("request shapes tried: %d over %zu routes, 5xx replies: %d\n", shapes_tried,
                routes.size(), server_errors);
}

TEST_F(HostileRequests, HugeBodiesAreRefusedWithoutBeingRead) {
    int routes_tried = 0;
    for (const auto& route : application->server().routes()) {
        if (route.method == "GET") continue;
        ++routes_tried;
        const std::string head = "POST " + concrete_path(route) + " HTTP/1.1\r\nHost: " + host() +
                                 "\r\nContent-Type: application/json\r\n";
        // Ten gigabytes announced, a few bytes sent: the answer must come without the rest.
        const auto announced = raw_exchange(
            port,
            head + "Content-Length: 10737418240\r\n\r\n{\"email\":", std::chrono::seconds(10));
        EXPECT_EQ(status_of(announced), 413) << route.endpoint << "\n" << announced.substr(0, 200);

        // A body of unknown length that goes on and on.
        const std::string chunk(1 << 20, 'x');
        std::string streamed = head + "Transfer-Encoding: chunked\r\n\r\n";
        for (int i = 0; i < 8; ++i) streamed += "100000\r\n" + chunk + "\r\n";
        const auto reply = raw_exchange(port, streamed, std::chrono::seconds(10));
        EXPECT_EQ(status_of(reply), 411) << route.endpoint;

        // The JSON endpoints refuse in JSON, so that their pages can show the message.
        if (route.pattern.starts_with("/api/")) {
            for (const auto& refused : {announced, reply}) {
                const auto body = json::parse(test::body_of(refused), nullptr, false);
                ASSERT_TRUE(body.is_object()) << route.endpoint << "\n" << refused;
                EXPECT_EQ(body.value("ok", true), false) << route.endpoint;
                EXPECT_FALSE(body.value("message", "").empty()) << route.endpoint;
            }
        }
    }
    EXPECT_GT(routes_tried, 10);
    auto still = client->Get("/api/sichern/status");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
}

TEST_F(HostileRequests, AttachmentNamesCannotAddHeaders) {
    // Read raw: httplib's client percent-decodes header values.
    const std::string reply = raw_exchange(port,
                                           "GET /mail/" + std::to_string(email_id) +
                                               "/anhang/0 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
                                           std::chrono::seconds(10));
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_EQ(status_of(head), 200);
    EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Disposition: attachment; filename=\"a__X-Injected: 1_.txt\"; "
                        "filename*=UTF-8''a%0D%0AX-Injected%3A%201%22.txt\r\n"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
}

}  // namespace
}  // namespace bh
