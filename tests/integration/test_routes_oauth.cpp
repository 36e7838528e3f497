// Signing an account in with its mail provider, end to end on the program's side: the start and
// callback pages against the local authorization server (support/oauth_server.py), then the
// connection test and backups against Dovecot with the oauth2 passdb, through token expiry and
// revocation. No code or token may reach a log line, a page or a reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/config.hpp"
#include "app/oauth_tokens.hpp"
#include "app/providers.hpp"
#include "app/services/mailbox_session.hpp"
#include "platform/http.hpp"
#include "support/dovecot.hpp"
#include "support/oauth_server.hpp"
#include "unit/route_fixture.hpp"

using namespace bh;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

namespace {

const std::string SIGNED_IN =
    "Die Anmeldung bei Microsoft hat geklappt. Das Postfach kann jetzt gesichert werden.";
const std::string EXPIRED =
    "Die Anmeldung bei Microsoft ist abgelaufen oder wurde widerrufen. Bitte melden Sie sich neu "
    "an.";
const std::string UNKNOWN_REQUEST =
    "Diese Anmeldung ist abgelaufen, wurde schon abgeschlossen oder stammt nicht von diesem "
    "Programm. Bitte starten Sie die Anmeldung noch einmal.";

std::string message(int n) {
    return "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Nachricht " +
           std::to_string(n) + "\r\nDate: Mon, 4 Mar 2024 10:00:00 +0100\r\nMessage-ID: <m" +
           std::to_string(n) + "@example.org>\r\n\r\nHallo " + std::to_string(n) + "\r\n";
}

http::Params query_of(const std::string& url) {
    const auto mark = url.find('?');
    return mark == std::string::npos ? http::Params{}
                                     : http::parse_urlencoded(url.substr(mark + 1));
}

std::string value_of(const http::Params& query, const std::string& name) {
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return {};
}

// The path and query of an absolute address, as the browser requests it from our server.
std::string path_of(const std::string& url) {
    const auto host_end = url.find('/', url.find("//") + 2);
    return url.substr(host_end);
}

// The installation's policy names the local server as Microsoft's sign-in.
void write_policy(const oauth2::Client& client) {
    std::ofstream(config::paths().POLICY_FILE) << json{
        {"oauth",
         {{"microsoft",
           {{"client_id", client.client_id},
            {"authorize_url", client.authorize_url},
            {"token_url", client.token_url},
            {"scopes", client.scopes}}}}}}.dump();
}

class OAuthRoutes : public test::JobRouteTest {
  protected:
    void SetUp() override {
        JobRouteTest::SetUp();
        ::testing::internal::CaptureStderr();
        write_policy(auth.client());
        for (int n = 1; n <= 3; ++n) dovecot.save("alice", "INBOX", message(n));
        account_id = add_oauth_account("alice");
    }
    void TearDown() override {
        JobRouteTest::TearDown();
        const auto log = ::testing::internal::GetCapturedStderr();
        for (const auto& secret : secrets)
            EXPECT_THAT(log + texts, Not(HasSubstr(secret))) << "a secret was shown or logged";
    }

    std::int64_t add_oauth_account(const std::string& user) {
        auto db = database::get_db();
        db.execute(
            "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, "
            "imap_user, imap_pass_enc, source_type, auth_method, oauth_provider) "
            "VALUES (1, ?, ?, ?, ?, ?, '', 'imap', 'oauth2', 'microsoft')",
            user + "@example.org", user, dovecot.host(), dovecot.port(), user);
        return db.last_insert_rowid();
    }

    std::string start_path(std::int64_t id) const {
        return "/oauth/microsoft/start?account_id=" + std::to_string(id);
    }

    // The browser's way through the provider: our start page, the user's decision on the
    // provider's page, and the redirect back to our callback page.
    httplib::Result sign_in(std::int64_t id, const std::string& user, bool allow = true) {
        auto started = client->Get(start_path(id).c_str());
        EXPECT_EQ(started->status, 302);
        const auto authorization = started->get_header_value("Location");
        const auto back = auth.decide(authorization, user, allow);
        EXPECT_THAT(back,
                    StartsWith("http://127.0.0.1:" + std::to_string(port) + "/oauth/callback?"));
        remember(value_of(query_of(back), "code"));
        auto page = client->Get(path_of(back).c_str());
        texts += page->body;
        return page;
    }

    // The stored tokens join the secrets that must not show.
    void remember_tokens() {
        auto db = database::get_db();
        if (auto stored = oauth_tokens::read(db, account_id)) {
            remember(stored->access_token);
            remember(stored->refresh_token);
        }
    }
    void remember(const std::string& secret) {
        if (!secret.empty()) secrets.push_back(secret);
    }

    json backup() {
        auto started =
            post_json("/api/sichern", {{"account_id", account_id}, {"full_check", true}});
        EXPECT_EQ(started["ok"], true) << started.dump();
        auto status = wait_for_end();
        texts += status.dump();
        return status;
    }

    test::OAuthServer auth;
    test::DovecotServer dovecot{{{"alice", "secret"}, {"bob", "geheim"}},
                                {.oauth2_introspection_url = auth.introspection_url()}};
    std::int64_t account_id = 0;
    std::vector<std::string> secrets;
    std::string texts;
};

TEST_F(OAuthRoutes, SignInTestBackupRefreshAndRevocation) {
    // The start page sends the browser to the provider with PKCE and a state, back to our port.
    auto started = client->Get(start_path(account_id).c_str());
    ASSERT_EQ(started->status, 302) << started->body;
    const auto request = query_of(started->get_header_value("Location"));
    EXPECT_EQ(value_of(request, "redirect_uri"),
              "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback");
    EXPECT_EQ(value_of(request, "code_challenge_method"), "S256");
    EXPECT_EQ(value_of(request, "login_hint"), "alice@example.org");
    EXPECT_FALSE(value_of(request, "state").empty());

    auto page = sign_in(account_id, "alice");
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->body, HasSubstr(SIGNED_IN));
    remember_tokens();
    ASSERT_EQ(secrets.size(), 3u) << "code, access and refresh token";

    auto tested = post_json("/api/verbindungstest", {{"account_id", account_id}});
    texts += tested.dump();
    EXPECT_EQ(tested["ok"], true) << tested.dump() << dovecot.log();

    auto status = backup();
    EXPECT_EQ(status["state"], "done") << status.dump();
    EXPECT_EQ(status["stats"]["imported"], 3) << status.dump();
    EXPECT_EQ(auth.stats()["refresh_token"], 0);

    // The provider lets the access token run out: the server refuses it, one refresh, and the
    // backup goes on with the new token.
    auth.expire_access_tokens();
    status = backup();
    remember_tokens();
    EXPECT_EQ(status["state"], "done") << status.dump() << dovecot.log();
    EXPECT_EQ(status["error"], "") << status.dump();
    EXPECT_EQ(auth.stats()["refresh_token"], 1);

    // The grant is revoked: the tokens are forgotten, the job says so and where to sign in anew.
    auth.expire_access_tokens();
    auth.revoke_grants("alice");
    status = backup();
    EXPECT_EQ(status["error"], EXPIRED) << status.dump();
    EXPECT_EQ(status["sign_in_url"], start_path(account_id));
    auto db = database::get_db();
    EXPECT_FALSE(oauth_tokens::read(db, account_id));
    // No loop: the next try asks the provider no more.
    const auto refreshes = auth.stats()["refresh_token"];
    tested = post_json("/api/verbindungstest", {{"account_id", account_id}});
    EXPECT_EQ(tested["ok"], false);
    EXPECT_EQ(tested["sign_in_url"], start_path(account_id));
    EXPECT_EQ(auth.stats()["refresh_token"], refreshes);

    // Signing in anew mends it.
    EXPECT_THAT(sign_in(account_id, "alice")->body, HasSubstr(SIGNED_IN));
    remember_tokens();
    status = backup();
    EXPECT_EQ(status["state"], "done") << status.dump();
    EXPECT_EQ(status["error"], "") << status.dump();
}

TEST_F(OAuthRoutes, ACallbackServesItsRequestOnceAndOnlyForThisProgram) {
    auto started = client->Get(start_path(account_id).c_str());
    const auto back = auth.decide(started->get_header_value("Location"), "alice");
    remember(value_of(query_of(back), "code"));
    EXPECT_THAT(client->Get(path_of(back).c_str())->body, HasSubstr(SIGNED_IN));
    remember_tokens();

    // The same redirect again, one with a state of nobody's request, one without any.
    for (const auto& path : {path_of(back), std::string("/oauth/callback?code=abc&state=forged"),
                             std::string("/oauth/callback")}) {
        auto again = client->Get(path.c_str());
        EXPECT_EQ(again->status, 400) << path;
        EXPECT_THAT(again->body, HasSubstr(UNKNOWN_REQUEST)) << path;
    }
    // Loaded as an image or in a frame of another page: not a sign-in of the user's.
    auto embedded = client->Get("/oauth/callback?code=abc&state=x",
                                httplib::Headers{{"Sec-Fetch-Dest", "image"}});
    EXPECT_EQ(embedded->status, 403);
}

TEST_F(OAuthRoutes, RefusalsArePlainGermanPages) {
    // The user says no on the provider's page.
    auto denied = sign_in(account_id, "alice", /*allow=*/false);
    EXPECT_EQ(denied->status, 400);
    EXPECT_THAT(denied->body,
                HasSubstr("Die Anmeldung bei Microsoft wurde abgebrochen oder nicht erlaubt."));
    EXPECT_THAT(denied->body, HasSubstr("Neu anmelden"));
    EXPECT_THAT(denied->body, Not(HasSubstr("access_denied")));

    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        // No client id for Google in this build, and none in the policy.
        {"/oauth/google/start?account_id=" + std::to_string(account_id),
         "Diese Installation bietet die Anmeldung bei Google nicht an."},
        {"/oauth/yahoo/start?account_id=" + std::to_string(account_id),
         "Diese Anmeldung gibt es hier nicht."},
        {"/oauth/microsoft/start?account_id=999",
         "Das Konto für diese Anmeldung wurde nicht gefunden."},
        {"/oauth/microsoft/start?account_id=abc",
         "Das Konto für diese Anmeldung wurde nicht gefunden."},
    };
    for (const auto& c : cases) {
        auto res = client->Get(c.path.c_str());
        EXPECT_EQ(res->status, 400) << c.path;
        EXPECT_THAT(res->body, HasSubstr(c.message)) << c.path;
    }
    // Another site's page cannot start a sign-in behind the user's back in a frame.
    auto framed =
        client->Get(start_path(account_id).c_str(), httplib::Headers{{"Sec-Fetch-Dest", "iframe"}});
    EXPECT_EQ(framed->status, 403);
}

TEST_F(OAuthRoutes, TheFormsSaveASignInAccountWithoutAPasswordAndSendItToTheProvider) {
    EXPECT_THAT(client->Get("/setup/konto")->body, HasSubstr("Mit Microsoft anmelden"));
    EXPECT_THAT(client->Get("/setup/konto")->body, Not(HasSubstr("Mit Google anmelden")));
    // The browser checks every redirect after "Speichern" against the form page's form-action.
    const auto& authorize_url = auth.client().authorize_url;
    const auto provider_origin = authorize_url.substr(0, authorize_url.find('/', 8));
    EXPECT_THAT(client->Get("/setup/konto")->get_header_value("Content-Security-Policy"),
                HasSubstr("form-action 'self' " + provider_origin + ";"));
    const httplib::Params outlook = {{"display_name", "Carla"},
                                     {"email", "carla@outlook.com"},
                                     {"imap_host", "outlook.office365.com"},
                                     {"imap_port", "993"},
                                     {"auth_method", "oauth2"}};
    auto saved = post_form("/setup/konto", outlook);
    ASSERT_EQ(saved->status, 302) << saved->body;
    auto db = database::get_db();
    const auto row = db.query_one(
        "SELECT id, auth_method, oauth_provider, imap_pass_enc FROM accounts WHERE email = ?",
        "carla@outlook.com");
    ASSERT_TRUE(row);
    EXPECT_EQ(saved->get_header_value("Location"), start_path(row->integer("id")));
    EXPECT_EQ(row->text("auth_method"), "oauth2");
    EXPECT_EQ(row->text("oauth_provider"), "microsoft");
    EXPECT_EQ(row->text("imap_pass_enc"), "");

    // The edit page: turning to a password needs one, and drops the sign-in.
    const auto edit = "/konten/" + std::to_string(account_id) + "/bearbeiten";
    sign_in(account_id, "alice");
    remember_tokens();
    httplib::Params fields = {
        {"display_name", "alice"},     {"email", "alice@example.org"},
        {"imap_host", dovecot.host()}, {"imap_port", std::to_string(dovecot.port())},
        {"imap_user", "alice"},        {"auth_method", "password"}};
    auto again = post_form(edit, fields);
    EXPECT_EQ(again->status, 200);
    EXPECT_THAT(again->body, HasSubstr("Bitte folgende Felder prüfen: Passwort."));
    fields.emplace("imap_pass", "secret");
    EXPECT_EQ(post_form(edit, fields)->status, 302);
    EXPECT_FALSE(oauth_tokens::read(db, account_id));
    EXPECT_EQ(post_json("/api/verbindungstest", {{"account_id", account_id}})["ok"], false)
        << "a password account is tested with the form's fields";

    // Without a registration for Microsoft, no button and no account that cannot sign in.
    std::ofstream(config::paths().POLICY_FILE) << "{}";
    EXPECT_THAT(client->Get("/setup/konto")->body, Not(HasSubstr("Mit Microsoft anmelden")));
    auto refused = post_form("/setup/konto", {{"display_name", "Dora"},
                                              {"email", "dora@hotmail.com"},
                                              {"imap_host", "outlook.office365.com"},
                                              {"auth_method", "oauth2"}});
    EXPECT_EQ(refused->status, 200);
    EXPECT_THAT(refused->body,
                HasSubstr("Diese Installation bietet die Anmeldung bei Microsoft nicht an."));
    EXPECT_FALSE(db.query_one("SELECT id FROM accounts WHERE email = 'dora@hotmail.com'"));
}

// The presets say what works in this installation.
TEST_F(OAuthRoutes, PresetsOfferTheSignInOnlyWhereItIsSetUp) {
    auto outlook = providers::lookup_provider("outlook");
    EXPECT_EQ((*outlook)["sign_in"], "microsoft");
    EXPECT_THAT((*outlook)["setup_warning"].get<std::string>(),
                HasSubstr("„Mit Microsoft anmelden“"));
    auto gmail = providers::lookup_provider("gmail");
    EXPECT_FALSE(gmail->contains("sign_in")) << "no Google registration in this build";
    EXPECT_THAT((*gmail)["setup_warning"].get<std::string>(), HasSubstr("App-Passwort"));

    std::ofstream(config::paths().POLICY_FILE) << "{}";
    outlook = providers::lookup_provider("outlook");
    EXPECT_FALSE(outlook->contains("sign_in"));
    EXPECT_THAT((*outlook)["setup_warning"].get<std::string>(),
                HasSubstr("Diese Installation bietet diese Anmeldung nicht an"));
    EXPECT_EQ((*outlook)["imap_host"], "outlook.office365.com");
    EXPECT_EQ((*outlook)["imap_port"], 993);
}

// Sessions that meet an access token about to run out at the same moment refresh it once: with
// rotating refresh tokens a second refresh would even be refused as a reuse.
TEST(OAuthSessions, OneRefreshAtATimePerAccount) {
    test::clear_data_dir();
    database::init_db();
    test::OAuthServer auth({.rotate_refresh_tokens = true});
    test::DovecotServer dovecot({{"alice", "secret"}},
                                {.oauth2_introspection_url = auth.introspection_url()});
    write_policy(auth.client());
    auto db = database::get_db();
    db.execute(
        "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, imap_user, "
        "source_type, auth_method, oauth_provider) VALUES (1, 'alice@example.org', 'Alice', ?, ?, "
        "'alice', 'imap', 'oauth2', 'microsoft')",
        dovecot.host(), dovecot.port());
    const auto id = db.last_insert_rowid();
    const auto granted = auth.grant("alice");
    oauth2::Tokens tokens{granted["access_token"], granted["refresh_token"],
                          std::chrono::system_clock::now() + 2min, ""};
    oauth_tokens::store(db, id, "microsoft", tokens);
    const auto account = db.query_one(
        "SELECT " + std::string(mailbox_session::ACCOUNT_COLUMNS) + " FROM accounts WHERE id = ?",
        id);

    const auto open = mailbox_session::account_login(*account);
    std::vector<std::future<bool>> sessions;
    for (int i = 0; i < 4; ++i)
        sessions.push_back(std::async(std::launch::async, [&] {
            auto imap = open({10s});
            return imap.logout();
        }));
    for (auto& session : sessions) EXPECT_TRUE(session.get());
    EXPECT_EQ(auth.stats()["refresh_token"], 1);
    const auto stored = oauth_tokens::read(db, id);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->refresh_token, tokens.refresh_token);
    EXPECT_GT(*stored->access_expires_at, std::chrono::system_clock::now() + 30min);
}

}  // namespace
