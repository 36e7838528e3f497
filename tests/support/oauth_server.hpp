// A local OAuth 2.0 authorization server for the sign-in tests: support/oauth_server.py (run
// with /usr/bin/python3) on a free loopback port, over HTTPS with a certificate from the test
// authority (SSL_CERT_FILE then points at it). It shows a sign-in page for a PKCE request, issues
// codes, access and refresh tokens, answers Dovecot's token introspection, and on the tests'
// word lets access tokens expire and revokes refresh tokens.
//
//   OAuthServer auth;
//   DovecotServer dovecot({}, {.oauth2_introspection_url = auth.introspection_url()});
//   auto request = oauth2::begin_authorization(auth.client(), "http://127.0.0.1:4711/cb");
//   auto redirect = auth.decide(request.url, "alice");  // the user agreed on the page
//   auth.expire_access_tokens();                        // every access token now fails
//   auth.revoke_grants("alice");                        // her refresh tokens are invalid
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/oauth2.hpp"
#include "support/subprocess.hpp"
#include "support/test_env.hpp"

namespace bh::test {

class OAuthServer {
  public:
    struct Options {
        std::string client_id = "briefhort-test-client";
        std::string client_secret = "";  // empty: a public client
        int access_lifetime_seconds = 3600;
        // Each refresh hands out a new refresh token and the old one stops working.
        bool rotate_refresh_tokens = false;
    };

    OAuthServer() : OAuthServer(Options{}) {}
    explicit OAuthServer(Options options);
    ~OAuthServer();
    OAuthServer(const OAuthServer&) = delete;
    OAuthServer& operator=(const OAuthServer&) = delete;

    // "https://localhost:{port}{path}".
    std::string url(const std::string& path) const;
    std::string introspection_url() const { return url("/introspect"); }
    // This server's endpoints with the registered client, scope "mail".
    oauth2::Client client() const;

    // What the browser does on the sign-in page of `authorization_url`: loads it, then sends the
    // user's decision. Returns where the server redirects the browser.
    std::string decide(const std::string& authorization_url, const std::string& user,
                       bool allow = true);

    // Tokens for `user` as after a sign-in: access_token, refresh_token, expires_in.
    nlohmann::json grant(const std::string& user);
    void expire_access_tokens(const std::string& user = "");
    void revoke_grants(const std::string& user = "");
    // How often each grant type was asked for, and tokens introspected.
    nlohmann::json stats();

    // The server's output, for failure messages.
    std::string log() const;

  private:
    nlohmann::json control(const std::string& action, const std::string& user);

    Options options_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace bh::test
