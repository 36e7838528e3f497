// The feedback relay against a real SMTP server (aiosmtpd) over STARTTLS and implicit TLS with
// AUTH LOGIN: the delivered message byte for byte, the failures, and that the password never
// travels without TLS unless the configuration says so in as many words.
#include <gtest/gtest.h>

#include <string>

#include "app/routes/api_feedback.hpp"
#include "support/smtp_server.hpp"
#include "unit/route_fixture.hpp"

using namespace bh;
using app::routes::feedback_submit;
using test::ScopedEnv;
using test::SmtpServer;
using json = nlohmann::json;

namespace {

// The reply expected from every failure that comes after validation and configuration. Replies are
// compared with ==, so the message text must match character for character.
const json SEND_FAILED = {{"ok", false},
                          {"message", "The feedback service is available, but sending failed."}};

// The relay settings of one test; FEEDBACK_FROM and FEEDBACK_TO stay unset unless given.
class RelayEnv {
  public:
    // An empty password argument means the relay's own password is used. The host is set with
    // spaces around it, and the successful deliveries show that the spaces are tolerated.
    // FEEDBACK_FROM is passed null, so the sender falls back to the user name.
    RelayEnv(const SmtpServer& relay, const char* security, std::string password = {})
        : port_(std::to_string(relay.port())),
          password_(password.empty() ? relay.password() : password),
          host_("FEEDBACK_SMTP_HOST", " localhost "),
          port_env_("FEEDBACK_SMTP_PORT", port_.c_str()),
          user_("FEEDBACK_SMTP_USERNAME", relay.user().c_str()),
          password_env_("FEEDBACK_SMTP_PASSWORD", password_.c_str()),
          security_("FEEDBACK_SMTP_SECURITY", security),
          to_("FEEDBACK_TO", "postfach@example.org"),
          from_("FEEDBACK_FROM", nullptr) {}

  private:
    // Declared before the ScopedEnv members, so both strings are built first. Their c_str()
    // pointers are valid when port_env_ and password_env_ are constructed. Moving these members
    // below the ScopedEnv members would hand those variables unbuilt strings.
    std::string port_, password_;
    ScopedEnv host_, port_env_, user_, password_env_, security_, to_, from_;
};

// Dumps and reparses the reply, so tests compare the JSON a client would read rather than the
// in-memory object.
std::pair<int, json> submit(const json& request) {
    auto [status, reply] = feedback_submit(request);
    return {status, json::parse(reply.dump())};
}

// Everything up to the blank line, and what follows it.
std::pair<std::string, std::string> split_message(const std::string& bytes) {
    // Headers keep their final CRLF (end + 2) so has_line can match the last header. The body
    // starts after all four bytes. For example, "A: 1\r\n\r\nX" gives "A: 1\r\n" and "X".
    auto end = bytes.find("\r\n\r\n");
    return {bytes.substr(0, end + 2), bytes.substr(end + 4)};
}

bool has_line(const std::string& headers, const std::string& line) {
    // The leading "\r\n" lets the first header match. Requiring CRLF on both sides makes this a
    // whole-line match, so "Subject: Frage" does not match "Subject: Fragen".
    return ("\r\n" + headers).find("\r\n" + line + "\r\n") != std::string::npos;
}

}  // namespace

// The port is deliberately unreadable, yet every case still gets its 400. This shows the request
// is checked before the configuration is read.
TEST(FeedbackRequest, ValidationComesBeforeAnyConfiguration) {
    ScopedEnv port("FEEDBACK_SMTP_PORT", "not a port");
    // Whitespace-only text counts as missing. A non-string subject and a request that is not an
    // object both read as "no subject". An address with no @, no dot after the @, or two @ signs
    // is refused.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"message", "Hallo"}}, "Please enter a subject."},
        {{{"subject", "Hallo"}}, "Please enter a message."},
        {{{"subject", " \t "}, {"message", "Hallo"}}, "Please enter a subject."},
        {{{"subject", "Hallo"}, {"message", "\n  \n"}}, "Please enter a message."},
        {{{"subject", {{"a", 1}}}, {"message", "Hallo"}}, "Please enter a subject."},
        {json::array({"subject", "message"}), "Please enter a subject."},
        {{{"subject", "Hallo"}, {"message", "Text"}, {"email", "anna"}},
         "Please enter a valid email address."},
        {{{"subject", "Hallo"}, {"message", "Text"}, {"email", "anna.roth@example"}},
         "Please enter a valid email address."},
        {{{"subject", "Hallo"}, {"message", "Text"}, {"email", "a.b@c@example"}},
         "Please enter a valid email address."},
    };
    for (const auto& [request, message] : cases) {
        auto [status, reply] = submit(request);
        EXPECT_EQ(status, 400) << request.dump();
        EXPECT_EQ(reply, json({{"ok", false}, {"message", message}})) << request.dump();
    }
    // Past validation, the unreadable port fails the send.
    auto [status, reply] = submit({{"subject", "Hallo"}, {"message", "Text"}});
    // Reading the configuration throws on this port, as the next test shows, and that surfaces as
    // a send failure (500), not as a validation error.
    EXPECT_EQ(status, 500);
    EXPECT_EQ(reply, SEND_FAILED);
}

TEST(FeedbackRequest, ConfigurationFromTheEnvironmentWithDefaults) {
    // An empty string and an unset variable behave alike here. Both port "" and security "" fall
    // back to their defaults.
    ScopedEnv host("FEEDBACK_SMTP_HOST", nullptr), port("FEEDBACK_SMTP_PORT", ""),
        user("FEEDBACK_SMTP_USERNAME", nullptr), password("FEEDBACK_SMTP_PASSWORD", nullptr),
        security("FEEDBACK_SMTP_SECURITY", ""), to("FEEDBACK_TO", nullptr),
        from("FEEDBACK_FROM", nullptr);
    auto defaults = app::routes::_feedback_config();
    EXPECT_EQ(defaults.port, 587);
    EXPECT_EQ(defaults.security, "starttls");
    EXPECT_EQ(defaults.to_addr, "feedback@briefhort.de");
    EXPECT_EQ(defaults.from_addr, "feedback@briefhort.de");
    EXPECT_FALSE(defaults.configured());

    ScopedEnv user_set("FEEDBACK_SMTP_USERNAME", " relay@example.org ");
    ScopedEnv security_set("FEEDBACK_SMTP_SECURITY", " SSL/TLS ");
    ScopedEnv port_set("FEEDBACK_SMTP_PORT", " 465 ");
    ScopedEnv password_set("FEEDBACK_SMTP_PASSWORD", " mit Leerzeichen ");
    auto set = app::routes::_feedback_config();
    // The fallback sender is the trimmed user name, not the default address.
    EXPECT_EQ(set.from_addr, "relay@example.org");  // FEEDBACK_FROM unset: the user name
    // Security is trimmed and lower-cased, so " SSL/TLS " becomes "ssl/tls".
    EXPECT_EQ(set.security, "ssl/tls");
    EXPECT_EQ(set.port, 465);
    EXPECT_EQ(set.password, " mit Leerzeichen ");  // taken exactly as set
    // A user name, a password and a port are all set, but without a host the relay still does not
    // count as configured.
    EXPECT_FALSE(set.configured());                // no host

    // An empty port gives 587, but a blank " " throws like "58x" and "-25" do. Trimming comes
    // first, and an empty result after trimming is not treated as unset.
    for (const char* bad : {"58x", "-25", " "}) {
        ScopedEnv port_bad("FEEDBACK_SMTP_PORT", bad);
        EXPECT_THROW(app::routes::_feedback_config(), std::invalid_argument) << bad;
    }
}

TEST(FeedbackRelay, StartTlsDeliversTheMessageByteForByte) {
    SmtpServer relay({.tls = SmtpServer::Tls::starttls});
    RelayEnv env(relay, "");
    // The name's outer spaces are dropped. The message holds a lone "." line, and its bare \n line
    // ends must reach the server as CRLF.
    auto [status, reply] = submit({{"name", " Jörg Müller "},
                                   {"email", "joerg@example.org"},
                                   {"subject", "Lob für die Suche"},
                                   {"message", "Zeile eins\nZeile zwei – schön.\n.\nEnde"}});
    ASSERT_EQ(status, 200) << relay.log();
    EXPECT_EQ(reply, json({{"ok", true}}));

    auto deliveries = relay.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    const auto& mail = deliveries[0];
    // The envelope sender is the SMTP user because RelayEnv leaves FEEDBACK_FROM unset.
    EXPECT_EQ(mail.mail_from, "relay@example.org");
    EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"postfach@example.org"});
    // Together with login, this shows that AUTH LOGIN happened inside the TLS session that
    // STARTTLS opened.
    EXPECT_TRUE(mail.tls);
    EXPECT_EQ(mail.login, "relay@example.org");

    auto [headers, body] = split_message(mail.bytes);
    EXPECT_TRUE(has_line(headers, "From: relay@example.org")) << headers;
    EXPECT_TRUE(has_line(headers, "To: postfach@example.org")) << headers;
    EXPECT_TRUE(has_line(headers, "Reply-To: joerg@example.org")) << headers;
    // Only the word containing ü becomes a UTF-8 base64 encoded word; the surrounding ASCII words
    // stay plain.
    EXPECT_TRUE(has_line(headers, "Subject: Lob =?UTF-8?B?ZsO8cg==?= die Suche")) << headers;
    EXPECT_TRUE(has_line(headers, "MIME-Version: 1.0")) << headers;
    EXPECT_TRUE(has_line(headers, "Content-Type: text/plain; charset=utf-8")) << headers;
    EXPECT_TRUE(has_line(headers, "Content-Transfer-Encoding: quoted-printable")) << headers;
    // The body is a Name line, an Email line, a blank line, then the message, in quoted-printable.
    // The en dash is the three bytes E2 80 93. The lone dot line arrives intact, so it was not
    // taken as the end of DATA. A final CRLF follows "Ende".
    EXPECT_EQ(body,
              "Name: J=C3=B6rg M=C3=BCller\r\n"
              "Email: joerg@example.org\r\n"
              "\r\n"
              "Zeile eins\r\n"
              "Zeile zwei =E2=80=93 sch=C3=B6n.\r\n"
              ".\r\n"
              "Ende\r\n");
}

TEST(FeedbackRelay, ImplicitTlsWithOnlyTheMessage) {
    SmtpServer relay({.tls = SmtpServer::Tls::implicit});
    // Mixed-case "SSL/TLS" selects implicit TLS. The empty email field means no Reply-To header
    // and no Name/Email lines in the body.
    RelayEnv env(relay, "SSL/TLS");
    ScopedEnv from("FEEDBACK_FROM", "Briefhort-Formular <formular@example.org>");
    auto [status, reply] = submit({{"subject", "Frage"}, {"message", "Nur Text."}, {"email", ""}});
    ASSERT_EQ(status, 200) << relay.log();

    auto deliveries = relay.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    const auto& mail = deliveries[0];
    // The envelope uses the bare address from inside the angle brackets of FEEDBACK_FROM.
    EXPECT_EQ(mail.mail_from, "formular@example.org");
    EXPECT_TRUE(mail.tls);
    auto [headers, body] = split_message(mail.bytes);
    EXPECT_TRUE(has_line(headers, "From: Briefhort-Formular <formular@example.org>")) << headers;
    EXPECT_TRUE(has_line(headers, "Subject: Frage")) << headers;
    EXPECT_EQ(headers.find("Reply-To"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("Content-Transfer-Encoding"), std::string::npos) << headers;  // 7bit
    EXPECT_EQ(body, "Nur Text.\r\n");
}

TEST(FeedbackRelay, FailuresSendNothing) {
    SmtpServer relay({.tls = SmtpServer::Tls::starttls});
    const json good = {{"subject", "Frage"}, {"message", "Text"}};
    {
        // The server rejects AUTH with this password, and that becomes the generic 500.
        RelayEnv env(relay, "starttls", "falsches Passwort");
        EXPECT_EQ(submit(good), std::make_pair(500, SEND_FAILED));
    }
    {
        RelayEnv env(relay, "start_tls");
        // A CR/LF in the subject or a newline in the email would add a Bcc header. Both are
        // refused as send failures, not as validation errors.
        json split = {{"subject", "Frage\r\nBcc: alle@example.org"}, {"message", "Text"}};
        EXPECT_EQ(submit(split), std::make_pair(500, SEND_FAILED));
        EXPECT_EQ(submit({{"subject", "Frage"}, {"message", "Text"}, {"email", "a@b.c\nBcc: x"}}),
                  std::make_pair(500, SEND_FAILED));
    }
    {
        RelayEnv env(relay, "starttls");
        // A host that carries "/@" and a second name is refused rather than used for the
        // connection.
        ScopedEnv host("FEEDBACK_SMTP_HOST", "localhost/@elsewhere.example");
        EXPECT_EQ(submit(good), std::make_pair(500, SEND_FAILED));
    }
    {
        RelayEnv env(relay, "starttls");
        ScopedEnv no_password("FEEDBACK_SMTP_PASSWORD", nullptr);
        // With everything else set, a missing password alone makes the relay unconfigured, which
        // gives 503 rather than 500.
        EXPECT_EQ(submit(good), std::make_pair(503, json({{"ok", false},
                                                          {"message",
                                                           "Feedback is not configured on this "
                                                           "server yet."}})));
    }
    // One server serves every block, so this confirms none of the four failures delivered
    // anything.
    EXPECT_TRUE(relay.deliveries().empty()) << relay.log();
}

// Only "none" or "plain" may send the login without TLS; a typo or a server without STARTTLS
// or without AUTH is a failure, never a quiet fallback.
TEST(FeedbackRelay, NoLoginWithoutTlsUnlessAskedForAndNoMailWithoutLogin) {
    SmtpServer clear({.tls = SmtpServer::Tls::none});
    const json good = {{"subject", "Frage"}, {"message", "Text"}};
    // Three misspellings and a correct "starttls" all fail against a server without TLS. None of
    // them falls back to sending the login in clear.
    for (const char* security : {"startls", "ssl-tsl", "tls/start", "starttls"}) {
        RelayEnv env(clear, security);
        EXPECT_EQ(submit(good), std::make_pair(500, SEND_FAILED)) << security;
    }
    EXPECT_TRUE(clear.deliveries().empty()) << clear.log();
    {
        // "None" is matched case-insensitively and is the only setting here that allows the login
        // over plain text.
        RelayEnv env(clear, "None");
        ASSERT_EQ(submit(good).first, 200) << clear.log();
    }
    // Exactly one delivery, so the four refused attempts left nothing behind.
    ASSERT_EQ(clear.deliveries().size(), 1u);
    EXPECT_FALSE(clear.deliveries()[0].tls);

    // This server offers STARTTLS but no AUTH. Sending without a login is refused.
    SmtpServer open_relay({.tls = SmtpServer::Tls::starttls, .offer_login = false});
    RelayEnv env(open_relay, "starttls");
    EXPECT_EQ(submit(good), std::make_pair(500, SEND_FAILED));
    EXPECT_TRUE(open_relay.deliveries().empty()) << open_relay.log();
}

class FeedbackEndpoint : public test::RouteTest {};

TEST_F(FeedbackEndpoint, AnswersInEnglishWithStatusCodes) {
    ScopedEnv host("FEEDBACK_SMTP_HOST", nullptr);
    // A form body labelled as JSON fails to parse and is answered like a request with no subject.
    auto not_json = client->Post("/api/feedback", "subject=Hallo", "application/json");
    ASSERT_TRUE(not_json);
    EXPECT_EQ(not_json->status, 400);
    EXPECT_EQ(json::parse(not_json->body),
              json({{"ok", false}, {"message", "Please enter a subject."}}));

    // The host is unset, so a valid request gets 503 with the not-configured message.
    auto unconfigured = client->Post("/api/feedback", R"({"subject": "Hallo", "message": "Text"})",
                                     "application/json");
    ASSERT_TRUE(unconfigured);
    EXPECT_EQ(unconfigured->status, 503);
    EXPECT_EQ(json::parse(unconfigured->body)["message"],
              "Feedback is not configured on this server yet.");
}

TEST_F(FeedbackEndpoint, EveryPageSaysBeforehandWhetherFeedbackCanBeSent) {
    add_imap_account("anna@example.org", "Anna");
    // The user name and password are set only so the later loop can check that they never appear
    // on a page.
    ScopedEnv host("FEEDBACK_SMTP_HOST", nullptr), user("FEEDBACK_SMTP_USERNAME", "relay-login"),
        password("FEEDBACK_SMTP_PASSWORD", "Relais-Geheimnis"), port("FEEDBACK_SMTP_PORT", "x"),
        to("FEEDBACK_TO", "Briefhort-Team <postfach@example.org>");
    // Each call fetches "/" again, so environment changes between calls show up. On a failed
    // request it records the failure and returns an empty page.
    const auto page = [&] {
        auto res = client->Get("/");
        EXPECT_TRUE(res && res->status == 200);
        return res ? res->body : std::string();
    };
    // Without a host, the form is absent and the fallback text and mailto link are shown instead.
    const std::string unconfigured = page();
    EXPECT_EQ(unconfigured.find("data-feedback-form"), std::string::npos);
    EXPECT_NE(unconfigured.find("In dieser Installation ist das Senden aus dem Programm nicht "
                                "eingerichtet."),
              std::string::npos);
    // The bare address, whatever display name the setting gives it.
    EXPECT_NE(unconfigured.find("href=\"mailto:postfach@example.org\">postfach@example.org</a>"),
              std::string::npos);

    // A relay with an unreadable port counts as set up: sending it is what fails.
    ScopedEnv host_set("FEEDBACK_SMTP_HOST", "smtp.example.org");
    const std::string configured = page();
    EXPECT_NE(configured.find("data-feedback-form"), std::string::npos);
    // Once the relay counts as set up, the unavailable marker is gone as well.
    EXPECT_EQ(configured.find("data-feedback-unavailable"), std::string::npos);
    // Nothing of the relay's settings reaches a page.
    for (const std::string& setting : {"Relais-Geheimnis", "relay-login", "smtp.example.org"}) {
        EXPECT_EQ(unconfigured.find(setting), std::string::npos) << setting;
        EXPECT_EQ(configured.find(setting), std::string::npos) << setting;
    }
}
