// libFuzzer target for what our own code reads from a request: the query string and form body,
// percent-decoding, the session cookie (forged, and validly signed with arbitrary content), the
// JSON body's members, the Content-Disposition of a download name, the cross-site checks, and a
// search query turned into a full-text match that SQLite must accept.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/database.hpp"
#include "app/services/search.hpp"
#include "app/services/search_index.hpp"
#include "platform/codec.hpp"
#include "platform/digest.hpp"
#include "platform/http.hpp"
#include "platform/json_text.hpp"
#include "platform/sqlite.hpp"

namespace {

constexpr std::string_view KEY = "0123456789abcdef0123456789abcdef";

void check(bool condition) {
    if (!condition) std::abort();
}

// Parsing what encoding wrote gives back the same names and values, in order.
void urlencoded_round_trip(std::string_view text) {
    const auto params = bh::http::parse_urlencoded(text);
    std::string encoded;
    for (const auto& [name, value] : params) {
        encoded += (encoded.empty() ? "" : "&") + bh::http::url_encode(name) + "=" +
                   bh::http::url_encode(value);
    }
    check(bh::http::parse_urlencoded(encoded) == params);
    check(bh::http::url_decode(bh::http::url_encode(text), false) == text);
}

void session_cookie(std::string_view cookie, std::string_view json_text) {
    auto forged = bh::http::Session::from_cookie(cookie, KEY);
    forged.take_flashes();

    // Signed by us, so the content itself is what gets read.
    const std::string payload = bh::codec::base64url_encode(json_text);
    const std::string signed_cookie =
        payload + "." + bh::codec::base64url_encode(bh::digest::hmac_sha256(KEY, payload));
    auto session = bh::http::Session::from_cookie(signed_cookie, KEY);
    const auto flashes = session.take_flashes();
    auto again = bh::http::Session::from_cookie(session.to_cookie(KEY), KEY);
    check(again.take_flashes().empty());
    for (const auto& [category, message] : flashes) session.flash(category, message);
    auto written = bh::http::Session::from_cookie(session.to_cookie(KEY), KEY);
    check(written.take_flashes() == flashes);
}

// A download name never leaves the quoted ASCII fallback or the header line.
void download_name(std::string_view filename, bool inline_view) {
    const std::string header = bh::http::content_disposition(filename, inline_view);
    for (unsigned char c : header) check(c >= 0x20 && c < 0x7f);
    const size_t open = header.find("filename=\"");
    const size_t close = header.find('"', open + 10);
    check(open != std::string::npos && header.compare(close, 13, "\"; filename*=") == 0);
    check(bh::http::url_decode(header.substr(header.rfind("UTF-8''") + 7), false) == filename);
}

void json_body(std::string_view body) {
    bh::http::Request req;
    req.body = std::string(body);
    const auto parsed = req.json();
    for (const char* key : {"email", "pst_path", "dest_dir", "account_id", "message"}) {
        bh::json_text::member(parsed, key);
    }
}

void origin_checks(const bh::http::Server& server, std::string_view host, std::string_view origin,
                   std::string_view site) {
    for (const char* method : {"GET", "POST"}) server.refuse_reason(method, host, origin, site);
}

// The match expression is built from the query's words alone: FTS5 must never see syntax.
void search_match(bh::sql::Connection& db, std::string_view query) {
    static const std::vector<std::string> all_fields;
    static const std::vector<std::string> subject_only = {"subject"};
    for (const auto* fields : {&all_fields, &subject_only}) {
        const std::string match = bh::search::_build_fts_match_expression(query, *fields);
        if (match.empty()) continue;
        db.query("SELECT rowid FROM emails_fts WHERE emails_fts MATCH ? LIMIT 1", match);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bh::http::Server server(bh::http::ServerOptions{});
    static bh::sql::Connection db = [] {
        bh::sql::Connection c(":memory:");
        bh::database::_run_migrations(c, bh::database::MIGRATIONS_DIR());
        bh::search::_ensure_fts_table(c);
        c.execute(
            "INSERT INTO emails_fts (rowid, subject_normalized, sender, recipients, body_text, "
            "attachments_filenames) VALUES (1, 'Rechnung März', 'anna@example.org', '[]', "
            "'Grüße aus Köln', 'a.pdf')");
        return c;
    }();

    FuzzedDataProvider in(data, size);
    const std::string query = in.ConsumeRandomLengthString(4096);
    const std::string cookie = in.ConsumeRandomLengthString(4096);
    const std::string host = in.ConsumeRandomLengthString(256);
    const std::string origin = in.ConsumeRandomLengthString(256);
    const bool inline_view = in.ConsumeBool();
    const std::string body = in.ConsumeRemainingBytesAsString();

    urlencoded_round_trip(query);
    urlencoded_round_trip(body);
    session_cookie(cookie, body);
    download_name(query, inline_view);
    json_body(body);
    origin_checks(server, host, origin, cookie);
    search_match(db, bh::http::url_decode(query, true));
    return 0;
}
