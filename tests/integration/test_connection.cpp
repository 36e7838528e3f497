// The connection test: every verdict, in its order, against Dovecot and the scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "app/services/connection.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap.hpp"

namespace bh::connection {
namespace {

using namespace std::chrono_literals;
using test::FakeImapScript;
using test::FakeImapServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto SHORT = 300ms;

const std::string SUCCESS = "Alles gut – das Postfach ist erreichbar.";
const std::string FILL_IN = "Bitte füllen Sie die Angaben vollständig aus.";
const std::string ROW_1 =
    "Die Anmeldung hat noch nicht geklappt. Bitte prüfen Sie Benutzername und Passwort noch "
    "einmal.";
const std::string ROW_2 = "Der Server hat die Anmeldung abgelehnt. Hinweis vom Server: ";
const std::string ROW_3 =
    "Es gab zuletzt zu viele Anmeldeversuche. Bitte warten Sie kurz und versuchen Sie es dann "
    "noch einmal.";
const std::string ROW_4 = "Die Anmeldung hat noch nicht geklappt. Hinweis vom Server: ";
const std::string ROW_5 =
    "Der Server wurde nicht gefunden. Bitte prüfen Sie die Adresse und Ihre Internetverbindung.";
const std::string ROW_6 =
    "Die Verbindung wurde abgelehnt. Bitte prüfen Sie Server-Adresse und Port.";
const std::string ROW_7 =
    "Der Server antwortet gerade nicht. Bitte versuchen Sie es in einem Moment noch einmal.";
const std::string ROW_8 =
    "Die sichere Verbindung konnte nicht bestätigt werden. Bitte prüfen Sie die Einstellungen.";
const std::string ROW_9 =
    "Es gibt gerade ein Netzwerkproblem. Bitte prüfen Sie Verbindung und Einstellungen.";
const std::string ROW_10 =
    "Die Verbindung konnte noch nicht hergestellt werden. Bitte prüfen Sie die Angaben noch "
    "einmal.";

nlohmann::ordered_json expected(bool ok, const std::string& message) {
    return {{"ok", ok}, {"message", message}};
}

// A scripted server that answers LOGIN with `line`.
FakeImapScript refusing_login(const std::string& line) {
    return FakeImapScript::answering({{"LOGIN", {line}}});
}

TEST(ConnectionWithDovecot, AcceptsTheRightPasswordAndRefusesAWrongOne) {
    test::DovecotServer dovecot;  // alice, "secret"
    EXPECT_EQ(test_imap("localhost", dovecot.port(), "alice", "secret"), expected(true, SUCCESS));
    // Last: Dovecot slows down the logins that follow a failed one.
    EXPECT_EQ(test_imap("localhost", dovecot.port(), "alice", "wrong"), expected(false, ROW_1));
}

TEST(ConnectionVerdicts, ServerRefusalsInTheirOrder) {
    struct Case {
        const char* name;
        FakeImapScript script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"auth code beats alert",
         refusing_login("{tag} NO [AUTHENTICATIONFAILED] [ALERT] Too many tries"), ROW_1},
        {"login failed text", refusing_login("{tag} NO LOGIN failed."), ROW_1},
        {"invalid credentials", refusing_login("{tag} NO [ALERT] Invalid credentials (Failure)"),
         ROW_1},
        {"alert beats too many",
         refusing_login("{tag} NO [ALERT] Too many simultaneous connections  "),
         ROW_2 + "[ALERT] Too many simultaneous connections"},
        {"alert greeting", FakeImapScript::greeting_with("* BYE [ALERT] Service closed"),
         ROW_2 + "[ALERT] Service closed"},
        {"too many", refusing_login("{tag} NO Too many login attempts"), ROW_3},
        {"rate inside a word", refusing_login("{tag} NO Use a separate app password"), ROW_3},
        {"other refusal", refusing_login("{tag} NO [UNAVAILABLE] Maintenance until 6 pm"),
         ROW_4 + "[UNAVAILABLE] Maintenance until 6 pm"},
        {"server text in Latin-1", refusing_login("{tag} NO Zugang f\xFCr heute gesperrt"),
         ROW_4 + "Zugang f\xEF\xBF\xBDr heute gesperrt"},
        {"BAD reply", refusing_login("{tag} BAD Command unknown"), ROW_4 + "Command unknown"},
        {"greeting not OK", FakeImapScript::greeting_with("* NO Server starting up"),
         ROW_4 + "Server starting up"},
        {"hang-up with farewell",
         FakeImapScript::answering({{"LOGIN", {"* BYE Internal error occurred"}, true}}),
         ROW_4 + "Internal error occurred"},
    };
    for (const auto& c : cases) {
        FakeImapServer fake(c.script);
        EXPECT_EQ(test_imap("localhost", fake.port(), "user", "pw", SHORT),
                  expected(false, c.message))
            << c.name;
    }
}

TEST(ConnectionVerdicts, NetworkAndTlsFailuresInTheirOrder) {
    FakeImapServer silent(FakeImapScript::greeting_with(""));
    FakeImapServer silent_after_login(FakeImapScript::answering({{"LOGIN", {}}}));
    FakeImapServer plain(FakeImapScript::over(FakeImapScript::Transport::plain));
    FakeImapServer self_signed(FakeImapScript::over(FakeImapScript::Transport::self_signed));
    FakeImapServer wrong_name(FakeImapScript::over(FakeImapScript::Transport::wrong_name));
    FakeImapServer reset(FakeImapScript::over(FakeImapScript::Transport::reset));
    int closed_port = 0;
    {
        FakeImapServer gone(FakeImapScript{});
        closed_port = gone.port();
    }
    struct Case {
        const char* name;
        std::string host;
        long long port;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown name", "no-such-host.invalid", 993, ROW_5},
        {"closed port", "127.0.0.1", closed_port, ROW_6},
        {"silent server", "localhost", silent.port(), ROW_7},
        {"silent after LOGIN", "localhost", silent_after_login.port(), ROW_7},
        {"plain-text port", "localhost", plain.port(), ROW_8},
        {"self-signed certificate", "localhost", self_signed.port(), ROW_8},
        {"certificate for another name", "localhost", wrong_name.port(), ROW_8},
        {"connection reset", "localhost", reset.port(), ROW_9},
        {"port out of range", "localhost", 70000, ROW_10},
        {"negative port", "localhost", -1, ROW_10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test_imap(c.host, c.port, "user", "pw", SHORT), expected(false, c.message))
            << c.name;
    }
}

TEST(ConnectionVerdicts, SendsThePasswordAsEnteredAndLogsOutAfterARefusal) {
    FakeImapServer fake(refusing_login("{tag} NO [ALERT] Locked"));
    test_imap("localhost", fake.port(), "user", " pass word ", SHORT);
    EXPECT_THAT(fake.commands(), ElementsAre("LOGIN \"user\" \" pass word \"", "LOGOUT"));
}

TEST(ConnectionRequest, ReadsFieldsLogsTwiceAndNeverThePassword) {
    FakeImapServer fake(FakeImapScript{});
    const auto port = fake.port();
    ::testing::internal::CaptureStderr();
    auto ok = test_imap_request({{"host", " localhost "},
                                 {"port", " " + std::to_string(port) + " "},
                                 {"username", " user "},
                                 {"password", "geheim-123"}},
                                SHORT);
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, expected(true, SUCCESS));
    EXPECT_THAT(fake.commands(), ElementsAre("LOGIN \"user\" \"geheim-123\"", "LOGOUT"));
    EXPECT_EQ(log, "Verbindungstest → host=localhost port=" + std::to_string(port) +
                       " user=user\nVerbindungstest ← ok=True msg=" + SUCCESS + "\n");
    EXPECT_THAT(log, Not(HasSubstr("geheim")));
}

TEST(ConnectionRequest, IncompleteOrOddRequestsNeedNoNetwork) {
    FakeImapServer fake(FakeImapScript{});
    const auto port = fake.port();
    struct Case {
        const char* name;
        nlohmann::json request;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no password", {{"host", "localhost"}, {"port", port}, {"username", "u"}}, FILL_IN},
        {"blank user",
         {{"host", "localhost"}, {"port", port}, {"username", "   "}, {"password", "p"}},
         FILL_IN},
        {"password not text",
         {{"host", "localhost"}, {"port", port}, {"username", "u"}, {"password", 1234}},
         FILL_IN},
        {"not an object", nlohmann::json::array({1, 2}), FILL_IN},
        {"port not a number",
         {{"host", "localhost"}, {"port", "99a"}, {"username", "u"}, {"password", "p"}},
         ROW_10},
        {"port a fraction",
         {{"host", "localhost"}, {"port", 99.5}, {"username", "u"}, {"password", "p"}},
         ROW_10},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(test_imap_request(c.request, SHORT), expected(false, c.message)) << c.name;
        const auto log = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr("Verbindungstest → host=")) << c.name;
        EXPECT_THAT(log, HasSubstr("Verbindungstest ← ok=False")) << c.name;
    }
    EXPECT_TRUE(fake.commands().empty());

    ::testing::internal::CaptureStderr();
    test_imap_request({{"host", "no-such-host.invalid"}, {"username", "u"}, {"password", "p"}},
                      SHORT);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("port=993 "));
}

}  // namespace
}  // namespace bh::connection
