// The OAuth 2.0 pieces that need no server: the authorization request with PKCE, the redirect's
// reading, and the token endpoint's replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/http.hpp"
#include "platform/oauth2.hpp"

namespace bh::oauth2 {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The space in the client id checks that query values are encoded and read back intact.
Client test_client() {
    Client client;
    client.client_id = "client 1";
    client.authorize_url = "https://login.example/authorize";
    client.token_url = "https://login.example/token";
    client.scopes = {"https://mail.example/imap", "offline_access"};
    return client;
}

// Takes everything after the first '?'. With no '?', `npos + 1` wraps to 0 and the whole string is
// read. A repeated name keeps its last value.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    for (auto& [name, value] : http::parse_urlencoded(url.substr(url.find('?') + 1)))
        out[name] = value;
    return out;
}

// S256 is the unpadded base64url form of the verifier's SHA-256 digest.
TEST(OAuth2Request, CodeChallengeIsTheS256OfRfc7636) {
    // RFC 7636, appendix B.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Only the challenge is sent; the verifier must stay out of the URL so that it can be shown at
// token exchange. Extras are appended as query parameters.
TEST(OAuth2Request, AuthorizationUrlCarriesPkceStateAndScopesButNeverTheVerifier) {
    auto client = test_client();
    client.authorize_extras = {{"access_type", "offline"}};
    const auto request =
        begin_authorization(client, "http://127.0.0.1:4711/oauth/callback", "anna@example.org");
    EXPECT_EQ(request.url.rfind("https://login.example/authorize?", 0), 0u) << request.url;
    const auto query = query_of(request.url);
    EXPECT_EQ(query.at("response_type"), "code");
    EXPECT_EQ(query.at("client_id"), "client 1");
    EXPECT_EQ(query.at("redirect_uri"), "http://127.0.0.1:4711/oauth/callback");
    EXPECT_EQ(query.at("scope"), "https://mail.example/imap offline_access");
    EXPECT_EQ(query.at("state"), request.state);
    EXPECT_EQ(query.at("code_challenge_method"), "S256");
    EXPECT_EQ(query.at("code_challenge"), code_challenge(request.code_verifier));
    EXPECT_EQ(query.at("login_hint"), "anna@example.org");
    EXPECT_EQ(query.at("access_type"), "offline");
    EXPECT_THAT(request.url, Not(HasSubstr(request.code_verifier)));

    // 32 random bytes each, unpadded base64url: 43 characters of RFC 7636's alphabet.
    for (const auto& secret : {request.state, request.code_verifier}) {
        EXPECT_EQ(secret.size(), 43u);
        EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789-_"),
                  std::string::npos);
    }
    // A second call draws fresh state and verifier values, and it has no `login_hint` when no hint
    // is given.
    const auto again = begin_authorization(client, "http://127.0.0.1:4711/oauth/callback");
    EXPECT_NE(again.state, request.state);
    EXPECT_NE(again.code_verifier, request.code_verifier);
    EXPECT_EQ(query_of(again.url).count("login_hint"), 0u);
}

// An authorize URL that already has a query keeps it, and the new parameters follow after '&'
// rather than a second '?'.
TEST(OAuth2Request, AnAuthorizeUrlWithAQueryKeepsIt) {
    auto client = test_client();
    client.authorize_url = "https://login.example/authorize?tenant=x";
    const auto url = begin_authorization(client, "http://127.0.0.1:1/cb").url;
    EXPECT_EQ(url.rfind("https://login.example/authorize?tenant=x&response_type=code", 0), 0u);
}

// `read_callback` checks the state against the expected one first. A missing or different state is
// forged even when an error is present. After that, an error gives refused with its code, and a
// missing or empty code gives refused with "invalid_request".
TEST(OAuth2Callback, ReadsCodeRefusalAndForgery) {
    struct Case {
        https::Form query;
        Callback::Kind kind;
        std::string value;
    };
    const Case cases[] = {
        {{{"code", "c-1"}, {"state", "s-1"}}, Callback::Kind::code, "c-1"},
        {{{"error", "access_denied"}, {"state", "s-1"}}, Callback::Kind::refused, "access_denied"},
        {{{"state", "s-1"}}, Callback::Kind::refused, "invalid_request"},
        {{{"code", ""}, {"state", "s-1"}}, Callback::Kind::refused, "invalid_request"},
        {{{"code", "c-1"}, {"state", "s-2"}}, Callback::Kind::forged, ""},
        {{{"code", "c-1"}}, Callback::Kind::forged, ""},
        {{{"error", "access_denied"}}, Callback::Kind::forged, ""},
    };
    for (const auto& c : cases) {
        const auto result = read_callback(c.query, "s-1");
        EXPECT_EQ(result.kind, c.kind) << https::form_encoded(c.query);
        EXPECT_EQ(result.value, c.value) << https::form_encoded(c.query);
    }
    // A request without a state of its own matches no redirect.
    EXPECT_EQ(read_callback({{"code", "c"}, {"state", ""}}, "").kind, Callback::Kind::forged);
}

// `now` is passed in, so `expires_at` can be compared exactly: now + 3599 s.
TEST(OAuth2TokenReply, ReadsTokensAndTheirExpiry) {
    const auto now = std::chrono::system_clock::now();
    auto result = read_token_reply(200,
                                   R"({"access_token":"at-1","token_type":"Bearer",
                                       "expires_in":3599,"refresh_token":"rt-1","scope":"mail"})",
                                   now);
    auto* tokens = std::get_if<Tokens>(&result);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->access_token, "at-1");
    EXPECT_EQ(tokens->refresh_token, "rt-1");
    EXPECT_EQ(tokens->scope, "mail");
    EXPECT_EQ(tokens->expires_at, now + 3599s);

    // A lifetime sent as text, a token type in other case, no refresh token (a refresh that
    // keeps the old one), and no lifetime at all.
    result = read_token_reply(
        200, R"({"access_token":"a","token_type":"bearer","expires_in":"60"})", now);
    // "60" as text counts as 60 s, and the lower-case token type is accepted. A missing refresh
    // token gives an empty string.
    ASSERT_TRUE(std::holds_alternative<Tokens>(result));
    EXPECT_EQ(std::get<Tokens>(result).expires_at, now + 60s);
    EXPECT_EQ(std::get<Tokens>(result).refresh_token, "");
    result = read_token_reply(200, R"({"access_token":"a","token_type":"Bearer"})", now);
    ASSERT_TRUE(std::holds_alternative<Tokens>(result));
    // Without `expires_in`, `expires_at` stays empty.
    EXPECT_FALSE(std::get<Tokens>(result).expires_at);
}

// invalid_grant has a kind of its own. Other OAuth errors with 400 or 401 are refused, while a 503
// carrying an error code is still a server failure. A body that is not JSON gives "HTTP <status>"
// unless the status is 200, which gives "the reply is not JSON". A missing access token or a
// non-bearer type is a server failure.
TEST(OAuth2TokenReply, TellsARevokedGrantFromOtherFailures) {
    struct Case {
        long status;
        std::string body;
        Failure::Kind kind;
        std::string error;
    };
    const Case cases[] = {
        {400, R"({"error":"invalid_grant","error_description":"AADSTS70000: revoked"})",
         Failure::Kind::invalid_grant, "invalid_grant"},
        {401, R"({"error":"invalid_client"})", Failure::Kind::refused, "invalid_client"},
        {400, R"({"error":"invalid_scope"})", Failure::Kind::refused, "invalid_scope"},
        {503, R"({"error":"temporarily_unavailable"})", Failure::Kind::server,
         "temporarily_unavailable"},
        {500, "<html>Internal Server Error</html>", Failure::Kind::server, "HTTP 500"},
        {400, "not json", Failure::Kind::server, "HTTP 400"},
        {302, "", Failure::Kind::server, "HTTP 302"},
        {200, "<html>sign in</html>", Failure::Kind::server, "the reply is not JSON"},
        {200, R"({"token_type":"Bearer"})", Failure::Kind::server,
         "the reply holds no bearer token"},
        {200, R"({"access_token":"a","token_type":"mac"})", Failure::Kind::server,
         "the reply holds no bearer token"},
    };
    for (const auto& c : cases) {
        auto result = read_token_reply(c.status, c.body, std::chrono::system_clock::now());
        auto* failure = std::get_if<Failure>(&result);
        ASSERT_TRUE(failure) << c.body;
        EXPECT_EQ(failure->kind, c.kind) << c.body;
        EXPECT_EQ(failure->error, c.error) << c.body;
    }
    // The error description goes into `detail`. The default time point is fine because a failure
    // uses no time.
    auto revoked = read_token_reply(
        400, R"({"error":"invalid_grant","error_description":"AADSTS70000: revoked"})", {});
    EXPECT_EQ(std::get<Failure>(revoked).detail, "AADSTS70000: revoked");
}

// An unreachable endpoint is a network failure, and the refresh token appears in neither the error
// nor the detail text.
TEST(OAuth2TokenRequest, NoServerIsANetworkFailure) {
    auto client = test_client();
    client.token_url = "https://127.0.0.1:1/token";  // nothing listens on port 1
    auto result = refresh(client, "rt-secret-1");
    auto* failure = std::get_if<Failure>(&result);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, Failure::Kind::network);
    EXPECT_THAT(failure->error + failure->detail, Not(HasSubstr("rt-secret-1")));

    // A plain-http endpoint fails the same way through `exchange_code`, which takes the code,
    // verifier and redirect URI.
    client.token_url = "http://127.0.0.1:1/token";  // refused before anything is sent
    result = exchange_code(client, "code", "verifier", "http://127.0.0.1:2/cb");
    ASSERT_TRUE(std::holds_alternative<Failure>(result));
    EXPECT_EQ(std::get<Failure>(result).kind, Failure::Kind::network);
}

}  // namespace
}  // namespace bh::oauth2
