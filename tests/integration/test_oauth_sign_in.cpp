// Signing in through the mail provider against real peers: the local authorization server
// (support/oauth_server.py) for the code flow with PKCE, refresh and revocation, and Dovecot
// with the oauth2 passdb, which checks each access token at that server's introspection
// endpoint. Nothing secret may reach a log line or an error text on the way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "platform/imap.hpp"
#include "platform/oauth2.hpp"
#include "support/dovecot.hpp"
#include "support/oauth_server.hpp"

namespace bh {
namespace {

using namespace std::chrono_literals;
using test::DovecotServer;
using test::OAuthServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view REDIRECT_URI = "http://127.0.0.1:4711/oauth/callback";

// Collects the secrets a test handles and the texts the code under test produced, and checks at
// the end that no secret appears in them or in anything written to standard error, where the
// program's log goes.
class NoSecretShown {
  public:
    NoSecretShown() { ::testing::internal::CaptureStderr(); }
    ~NoSecretShown() {
        const std::string log = ::testing::internal::GetCapturedStderr();
        for (const auto& secret : secrets_) {
            EXPECT_THAT(log, Not(HasSubstr(secret))) << "logged";
            EXPECT_THAT(texts_, Not(HasSubstr(secret))) << "in a message";
        }
    }
    NoSecretShown(const NoSecretShown&) = delete;
    NoSecretShown& operator=(const NoSecretShown&) = delete;

    void secret(const std::string& value) {
        if (!value.empty()) secrets_.push_back(value);
    }
    void text(const std::string& value) { texts_ += value + '\n'; }
    void outcome(const oauth2::TokenResult& result) {
        if (const auto* failure = std::get_if<oauth2::Failure>(&result))
            text(failure->error + ' ' + failure->detail);
    }
    template <class T>
    void outcome(const imap::Reply<T>& reply) {
        text(reply.done.text);
    }

  private:
    std::vector<std::string> secrets_;
    std::string texts_;
};

https::Form form_of(const std::string& url) {
    const auto mark = url.find('?');
    return mark == std::string::npos ? https::Form{} : http::parse_urlencoded(url.substr(mark + 1));
}

const oauth2::Tokens& tokens_of(const oauth2::TokenResult& result) {
    if (const auto* failure = std::get_if<oauth2::Failure>(&result))
        throw std::runtime_error("no tokens: " + failure->error + " " + failure->detail);
    return std::get<oauth2::Tokens>(result);
}

std::optional<oauth2::Failure::Kind> failure_kind(const oauth2::TokenResult& result) {
    if (const auto* failure = std::get_if<oauth2::Failure>(&result)) return failure->kind;
    return std::nullopt;
}

class OAuthSignIn : public ::testing::Test {
  protected:
    imap::Client connect() { return imap::Client::connect({dovecot.host(), dovecot.port(), 10s}); }

    // The whole browser round trip for `user`: the request, the user's consent on the sign-in
    // page, and the code the redirect brings back.
    std::pair<oauth2::Authorization, std::string> authorize(const std::string& user) {
        auto request = oauth2::begin_authorization(auth.client(), REDIRECT_URI, user);
        const auto location = auth.decide(request.url, user);
        EXPECT_THAT(location, StartsWith(std::string(REDIRECT_URI) + "?"));
        auto callback = oauth2::read_callback(form_of(location), request.state);
        EXPECT_EQ(callback.kind, oauth2::Callback::Kind::code) << location;
        return {std::move(request), callback.value};
    }

    OAuthServer auth;
    DovecotServer dovecot{{{"alice", "secret"}, {"bob", "geheim"}},
                          {.oauth2_introspection_url = auth.introspection_url()}};
};

TEST_F(OAuthSignIn, TheCodeFlowWithPkceGivesTokensThatOpenTheMailbox) {
    NoSecretShown watch;
    auto [request, code] = authorize("alice");
    watch.secret(code);
    watch.secret(request.code_verifier);

    const auto result =
        oauth2::exchange_code(auth.client(), code, request.code_verifier, REDIRECT_URI);
    watch.outcome(result);
    const auto& tokens = tokens_of(result);
    watch.secret(tokens.access_token);
    watch.secret(tokens.refresh_token);
    EXPECT_FALSE(tokens.refresh_token.empty());
    ASSERT_TRUE(tokens.expires_at);
    EXPECT_NEAR(std::chrono::duration<double>(*tokens.expires_at - std::chrono::system_clock::now())
                    .count(),
                3600, 30);
    EXPECT_EQ(tokens.scope, "mail");

    // A code is good once.
    const auto again =
        oauth2::exchange_code(auth.client(), code, request.code_verifier, REDIRECT_URI);
    watch.outcome(again);
    EXPECT_EQ(failure_kind(again), oauth2::Failure::Kind::invalid_grant);

    // Dovecot offers both mechanisms and SASL-IR; each way in works, and the choice too.
    for (auto mechanism : {imap::BearerMechanism::oauthbearer, imap::BearerMechanism::xoauth2}) {
        for (bool initial_response : {true, false}) {
            auto imap = connect();
            auto reply =
                imap.authenticate(mechanism, "alice", tokens.access_token, initial_response);
            watch.outcome(reply);
            EXPECT_TRUE(reply.ok()) << reply.done.text << "\n" << dovecot.log();
            EXPECT_TRUE(imap.examine(imap::Arg::string("INBOX")).ok());
            EXPECT_TRUE(imap.logout());
        }
    }
    auto imap = connect();
    EXPECT_TRUE(imap.authenticate("alice", tokens.access_token).ok());
    // The token is alice's, not bob's.
    auto other = connect();
    auto refused = other.authenticate("bob", tokens.access_token);
    watch.outcome(refused);
    EXPECT_EQ(refused.done.status, imap::Status::no);
}

TEST_F(OAuthSignIn, NoTokensWithoutTheVerifierTheRedirectOrTheUsersConsent) {
    NoSecretShown watch;
    auto [request, code] = authorize("alice");
    watch.secret(code);
    const auto other_verifier = oauth2::begin_authorization(auth.client(), REDIRECT_URI);
    for (const auto& result :
         {oauth2::exchange_code(auth.client(), code, other_verifier.code_verifier, REDIRECT_URI),
          oauth2::exchange_code(auth.client(), code, request.code_verifier,
                                "http://127.0.0.1:4712/oauth/callback")}) {
        watch.outcome(result);
        EXPECT_EQ(failure_kind(result), oauth2::Failure::Kind::invalid_grant);
    }

    auto denied = oauth2::begin_authorization(auth.client(), REDIRECT_URI);
    const auto location = auth.decide(denied.url, "alice", /*allow=*/false);
    auto callback = oauth2::read_callback(form_of(location), denied.state);
    EXPECT_EQ(callback.kind, oauth2::Callback::Kind::refused);
    EXPECT_EQ(callback.value, "access_denied");
    // A redirect for another request is not taken for this one.
    EXPECT_EQ(oauth2::read_callback(form_of(location), request.state).kind,
              oauth2::Callback::Kind::forged);
}

TEST_F(OAuthSignIn, AnExpiredTokenIsANoAndARefreshBringsANewOne) {
    NoSecretShown watch;
    auto [request, code] = authorize("bob");
    auto tokens =
        tokens_of(oauth2::exchange_code(auth.client(), code, request.code_verifier, REDIRECT_URI));
    watch.secret(tokens.access_token);
    watch.secret(tokens.refresh_token);
    auth.expire_access_tokens();

    for (auto mechanism : {imap::BearerMechanism::oauthbearer, imap::BearerMechanism::xoauth2}) {
        // A server of its own each: Dovecot delays the logins that follow a failed one.
        DovecotServer refusing({{"bob", "geheim"}},
                               {.oauth2_introspection_url = auth.introspection_url()});
        auto imap = imap::Client::connect({refusing.host(), refusing.port(), 10s});
        auto reply = imap.authenticate(mechanism, "bob", tokens.access_token, true);
        watch.outcome(reply);
        EXPECT_EQ(reply.done.status, imap::Status::no);
        EXPECT_EQ(reply.done.code, "AUTHENTICATIONFAILED") << reply.done.text;
        EXPECT_THAT(reply.data, HasSubstr("\"status\":")) << "the server's error challenge";
        // The server's error challenge was answered and the command ended: the session goes on.
        EXPECT_TRUE(imap.capability().ok()) << refusing.log();
    }

    const auto refreshed = oauth2::refresh(auth.client(), tokens.refresh_token);
    watch.outcome(refreshed);
    const auto& fresh = tokens_of(refreshed);
    watch.secret(fresh.access_token);
    EXPECT_NE(fresh.access_token, tokens.access_token);
    EXPECT_EQ(fresh.refresh_token, "");  // this server keeps the grant's refresh token
    auto imap = connect();
    EXPECT_TRUE(imap.authenticate("bob", fresh.access_token).ok()) << dovecot.log();
    EXPECT_EQ(auth.stats()["refresh_token"], 1);
}

TEST_F(OAuthSignIn, ARevokedGrantIsInvalidGrantAndNoServerANetworkFailure) {
    NoSecretShown watch;
    const auto granted = auth.grant("alice");
    const std::string refresh_token = granted["refresh_token"];
    watch.secret(refresh_token);
    watch.secret(granted["access_token"]);
    EXPECT_TRUE(
        std::holds_alternative<oauth2::Tokens>(oauth2::refresh(auth.client(), refresh_token)));

    auth.revoke_grants("alice");
    const auto revoked = oauth2::refresh(auth.client(), refresh_token);
    watch.outcome(revoked);
    EXPECT_EQ(failure_kind(revoked), oauth2::Failure::Kind::invalid_grant);

    auto client = auth.client();
    {
        OAuthServer gone;
        client.token_url = gone.url("/token");
    }
    const auto unreachable = oauth2::refresh(client, refresh_token);
    watch.outcome(unreachable);
    EXPECT_EQ(failure_kind(unreachable), oauth2::Failure::Kind::network);
}

TEST(OAuthSignInServers, RotatedRefreshTokensAndConfidentialClients) {
    NoSecretShown watch;
    OAuthServer rotating({.rotate_refresh_tokens = true});
    const std::string first = rotating.grant("alice")["refresh_token"];
    watch.secret(first);
    const auto rotated = tokens_of(oauth2::refresh(rotating.client(), first));
    watch.secret(rotated.refresh_token);
    EXPECT_FALSE(rotated.refresh_token.empty());
    EXPECT_NE(rotated.refresh_token, first);
    const auto old = oauth2::refresh(rotating.client(), first);
    watch.outcome(old);
    EXPECT_EQ(failure_kind(old), oauth2::Failure::Kind::invalid_grant);
    EXPECT_TRUE(std::holds_alternative<oauth2::Tokens>(
        oauth2::refresh(rotating.client(), rotated.refresh_token)));

    // A provider that issues installed programs a client secret wants it with every request.
    OAuthServer confidential({.client_secret = "cs-Vr71-secret"});
    watch.secret("cs-Vr71-secret");
    const std::string refresh_token = confidential.grant("alice")["refresh_token"];
    auto without_secret = confidential.client();
    without_secret.client_secret.clear();
    const auto refused = oauth2::refresh(without_secret, refresh_token);
    watch.outcome(refused);
    EXPECT_EQ(failure_kind(refused), oauth2::Failure::Kind::refused);
    EXPECT_EQ(std::get<oauth2::Failure>(refused).error, "invalid_client");
    EXPECT_TRUE(std::holds_alternative<oauth2::Tokens>(
        oauth2::refresh(confidential.client(), refresh_token)));
}

}  // namespace
}  // namespace bh
