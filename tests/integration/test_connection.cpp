// The connection test: every verdict, in its order, against Dovecot and the scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/services/connection.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap.hpp"

namespace bh::connection {
namespace {

using namespace std::chrono_literals;
using test::FakeImapScript;
using test::FakeImapServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Timeout passed to test_imap so that cases whose server stays silent end in the no-answer verdict
// quickly instead of after the default wait.
constexpr auto SHORT = 300ms;

// Expected user-facing messages; ROW_2 and ROW_4 end in "Hinweis vom Server: " and the tests
// append the server's own text to them.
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

const std::string STARTTLS_MISSING =
    "Der Server bietet keine Verschlüsselung per STARTTLS an. Bitte wählen Sie bei der "
    "Verbindungssicherheit „SSL/TLS“ oder prüfen Sie Server-Adresse und Port.";
const std::string STARTTLS_REFUSED =
    "Der Server hat die Verschlüsselung per STARTTLS abgelehnt. Bitte prüfen Sie die "
    "Einstellungen oder versuchen Sie es später noch einmal.";
const std::string UNTRUSTED =
    "Der Server verwendet ein eigenes Zertifikat, das keine bekannte Stelle bestätigt. Bitte "
    "vergleichen Sie den Fingerabdruck mit dem Ihres Servers; nur wenn er übereinstimmt, sollten "
    "Sie diesem Zertifikat vertrauen.";
// Ends with the new fingerprint's label; the test appends the fingerprint the reply reports.
const std::string CHANGED =
    "Das Zertifikat des Servers hat sich geändert: Es ist nicht mehr das, dem Sie vertraut haben. "
    "Die Verbindung wurde deshalb nicht aufgebaut. Vertrauen Sie dem neuen Zertifikat nur, wenn "
    "Ihr Anbieter den Wechsel bestätigt. Neuer Fingerabdruck (SHA-256): ";

// STARTTLS with an empty second field; the certificate tests below put a pinned fingerprint in
// that field, so here none is pinned.
const imap::TlsPolicy STARTTLS{imap::Security::starttls, ""};

// Builds the complete reply, so EXPECT_EQ against it also fails if the reply carries any extra
// key, such as certificate.
nlohmann::ordered_json expected(bool ok, const std::string& message) {
    return {{"ok", ok}, {"message", message}};
}

// A scripted server that answers LOGIN with `line`.
FakeImapScript refusing_login(const std::string& line) {
    return FakeImapScript::answering({{"LOGIN", {line}}});
}

TEST(ConnectionWithDovecot, AcceptsTheRightPasswordAndRefusesAWrongOne) {
    test::DovecotServer dovecot;  // alice, "secret"
    // With the right password the verdict is SUCCESS and there is no certificate key.
    EXPECT_EQ(test_imap("localhost", dovecot.port(), "alice", "secret"), expected(true, SUCCESS));
    // Last: Dovecot slows down the logins that follow a failed one.
    EXPECT_EQ(test_imap("localhost", dovecot.port(), "alice", "wrong"), expected(false, ROW_1));
}

// Dovecot's plain port offers STARTTLS here; the check passes only when the policy asks for
// STARTTLS on that port.
TEST(ConnectionWithDovecot, StarttlsOnThePlainPortWhenChosenAndOnlyThen) {
    test::DovecotServer dovecot({{"alice", "secret"}}, {.plain_port = test::PlainPort::starttls});
    EXPECT_EQ(test_imap("localhost", dovecot.plain_port(), "alice", "secret", STARTTLS),
              expected(true, SUCCESS));
    // SSL/TLS on the plain port, STARTTLS on the TLS port: neither can work.
    EXPECT_EQ(test_imap("localhost", dovecot.plain_port(), "alice", "secret", {}, SHORT),
              expected(false, ROW_8));
    // STARTTLS against the TLS port ends in ROW_7, the no-answer verdict, within SHORT.
    EXPECT_EQ(test_imap("localhost", dovecot.port(), "alice", "secret", STARTTLS, SHORT),
              expected(false, ROW_7));

    // A second server whose plain port offers no STARTTLS at all gives STARTTLS_MISSING, not a TLS
    // or login verdict.
    test::DovecotServer without_tls({{"alice", "secret"}},
                                    {.plain_port = test::PlainPort::without_tls});
    EXPECT_EQ(test_imap("localhost", without_tls.plain_port(), "alice", "secret", STARTTLS),
              expected(false, STARTTLS_MISSING));
}

// Every case runs under the STARTTLS policy against a plain-transport script, and none may let a
// LOGIN command reach the server.
TEST(ConnectionVerdicts, StarttlsFailuresNeverSendThePassword) {
    using T = FakeImapScript::Transport;
    // Wraps the rules in a script with a plain transport and an explicit OK greeting, so only the
    // STARTTLS exchange differs between cases.
    auto plain = [](std::vector<test::FakeRule> rules) {
        auto script = FakeImapScript::answering(std::move(rules));
        script.transport = T::plain;
        script.greeting = "* OK fake server ready";
        return script;
    };
    // Advertises STARTTLS and LOGINDISABLED, so the server itself announces that it accepts no
    // login before encryption.
    const test::FakeRule offers = {"CAPABILITY",
                                   {"* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED", "{tag} OK"}};
    struct Case {
        const char* name;
        FakeImapScript script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not offered",
         plain({{"CAPABILITY", {"* CAPABILITY IMAP4rev1 AUTH=PLAIN", "{tag} OK done"}}}),
         STARTTLS_MISSING},
        {"refused", plain({offers, {"STARTTLS", {"{tag} NO TLS not available now"}}}),
         STARTTLS_REFUSED},
        {"logged in before STARTTLS",
         [&] {
             // A PREAUTH greeting means the session is already logged in before any STARTTLS,
             // which is expected to give STARTTLS_REFUSED.
             auto s = plain({offers});
             s.greeting = "* PREAUTH welcome";
             return s;
         }(),
         STARTTLS_REFUSED},
        // Whatever follows the OK before the handshake is an attacker's, not the server's: it
        // is refused whether it comes with the OK or just after it (then TLS fails).
        {"bytes after the OK",
         plain({offers, {"STARTTLS", {"{tag} OK go ahead", "* OK injected"}}}), ""},
    };
    // An empty expected message means only ok=false and the absence of LOGIN are checked, because
    // this case may end either as a refusal or as a failed handshake.
    for (const auto& c : cases) {
        FakeImapServer fake(c.script);
        const auto result = test_imap("localhost", fake.port(), "user", "pw", STARTTLS, SHORT);
        EXPECT_EQ(result["ok"], false) << c.name;
        if (!c.message.empty()) EXPECT_EQ(result["message"], c.message) << c.name;
        // HasSubstr("LOGIN") does not match LOGOUT, so a LOGOUT in the command list still passes.
        EXPECT_THAT(fake.commands(), Not(Contains(HasSubstr("LOGIN")))) << c.name;
    }
}

// A self-signed Dovecot is refused with UNTRUSTED, and the reply carries the certificate's details
// so the user can compare them.
TEST(ConnectionWithDovecot, ACertificateOfItsOwnIsShownTrustedByFingerprintAndNoOtherAccepted) {
    test::DovecotServer dovecot({{"alice", "secret"}}, {.self_signed = true});
    const auto refused = test_imap("localhost", dovecot.port(), "alice", "secret");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["message"], UNTRUSTED);
    const auto& certificate = refused["certificate"];
    const std::string fingerprint = certificate["sha256"];
    // 32 upper-case hex bytes joined by 31 colons, 95 characters in all.
    EXPECT_THAT(fingerprint, ::testing::MatchesRegex("([0-9A-F]{2}:){31}[0-9A-F]{2}"));
    EXPECT_THAT(certificate["subject"].get<std::string>(), HasSubstr("CN=localhost"));
    // A year beginning with 20, then eight digits or dashes for the rest of the date, a space and
    // anything after it.
    EXPECT_THAT(certificate["not_before"].get<std::string>(),
                ::testing::MatchesRegex("20[0-9-]{8} .*"));
    EXPECT_THAT(certificate["not_after"].get<std::string>(),
                ::testing::MatchesRegex("20[0-9-]{8} .*"));

    // Trusted, in the form a page may send it: lower case, without colons.
    std::string sent;
    // Turns "AB:CD:…" into "abcd…", 64 lower-case hex digits, checking that the request form
    // accepts this spelling.
    for (char c : fingerprint)
        if (c != ':') sent += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(test_imap_request({{"host", "localhost"},
                                 {"port", dovecot.port()},
                                 {"username", "alice"},
                                 {"password", "secret"},
                                 {"certificate_sha256", sent}}),
              expected(true, SUCCESS));

    // Another certificate on the same server is refused, and the message names the new one.
    dovecot.renew_certificate();
    // Pinned to the old fingerprint: the renewed certificate is refused, and the message ends with
    // the new fingerprint.
    const auto changed = test_imap("localhost", dovecot.port(), "alice", "secret",
                                   {imap::Security::ssl_tls, fingerprint});
    const std::string new_fingerprint = changed["certificate"]["sha256"];
    EXPECT_NE(new_fingerprint, fingerprint);
    EXPECT_EQ(changed["message"], CHANGED + new_fingerprint);

    // Exactly that certificate: one the trust store would accept is refused as well.
    test::DovecotServer trusted;
    // A separate default Dovecot, but with the first server's fingerprint pinned: only that exact
    // certificate may pass, so this one gets the CHANGED message too.
    const auto other = test_imap("localhost", trusted.port(), "alice", "secret",
                                 {imap::Security::ssl_tls, fingerprint});
    EXPECT_EQ(other["ok"], false);
    EXPECT_THAT(other["message"].get<std::string>(), ::testing::StartsWith(CHANGED));
}

// The case list is ordered by precedence: each entry shows which verdict wins when a reply matches
// several rules.
TEST(ConnectionVerdicts, ServerRefusalsInTheirOrder) {
    struct Case {
        const char* name;
        FakeImapScript script;
        std::string message;
    };
    // "rate inside a word": "separate" contains "rate", which is expected to give ROW_3; the "too
    // many" case: the trailing spaces after the server's text are dropped before it is appended;
    // Latin-1: byte FC is not valid UTF-8 and turns into U+FFFD (EF BF BD); BAD: the keyword is
    // dropped and only "Command unknown" is appended.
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
        EXPECT_EQ(test_imap("localhost", fake.port(), "user", "pw", {}, SHORT),
                  expected(false, c.message))
            << c.name;
    }
}

// Microsoft takes no password at all, Google only an app password: saying "check the password"
// would send the user round in circles.
TEST(ConnectionVerdicts, ARefusedPasswordAtAProviderWithBrowserSignInSaysSo) {
    // failure_verdict is called directly with an error and a host, so no server is needed.
    const imap::Error refused(imap::ErrorKind::protocol,
                              "[AUTHENTICATIONFAILED] Authentication failed.");
    const imap::Error alert(imap::ErrorKind::protocol, "[ALERT] Account locked");
    struct Case {
        std::string host;
        // A reference to the two errors above, which outlive the case vector.
        const imap::Error& error;
        std::string message;
    };
    // "IMAP.GMAIL.COM" is in capitals, so the host match is expected to ignore case; an unknown
    // host falls back to ROW_1.
    const std::vector<Case> cases = {
        {"outlook.office365.com", refused,
         "Microsoft nimmt für dieses Postfach kein Passwort an, auch kein App-Passwort. Bitte "
         "wählen Sie die Anmeldung „Mit Microsoft anmelden“."},
        {"IMAP.GMAIL.COM", refused,
         "Google hat das Passwort abgelehnt. Gmail nimmt nur ein App-Passwort (bei aktivierter "
         "Bestätigung in zwei Schritten) oder die Anmeldung „Mit Google anmelden“ an."},
        {"imap.example.org", refused, ROW_1},
        // The server's own notice stays the server's own notice.
        {"outlook.office365.com", alert, ROW_2 + "[ALERT] Account locked"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_verdict(c.error, c.host), c.message) << c.host;
}

TEST(ConnectionVerdicts, NetworkAndTlsFailuresInTheirOrder) {
    FakeImapServer silent(FakeImapScript::greeting_with(""));
    // The rule for LOGIN has no reply lines, so the server goes quiet only after the password was
    // sent.
    FakeImapServer silent_after_login(FakeImapScript::answering({{"LOGIN", {}}}));
    FakeImapServer plain(FakeImapScript::over(FakeImapScript::Transport::plain));
    FakeImapServer wrong_name(FakeImapScript::over(FakeImapScript::Transport::wrong_name));
    FakeImapServer reset(FakeImapScript::over(FakeImapScript::Transport::reset));
    // The port of a server destroyed at the end of the block below, so nothing answers on it when
    // the cases run.
    int closed_port = 0;
    {
        FakeImapServer gone(FakeImapScript{});
        closed_port = gone.port();
    }
    struct Case {
        const char* name;
        std::string host;
        // Wider than a valid port so that 70000 and -1 can be passed; both must end in ROW_10.
        long long port;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown name", "no-such-host.invalid", 993, ROW_5},
        {"closed port", "127.0.0.1", closed_port, ROW_6},
        {"silent server", "localhost", silent.port(), ROW_7},
        {"silent after LOGIN", "localhost", silent_after_login.port(), ROW_7},
        {"plain-text port", "localhost", plain.port(), ROW_8},
        {"certificate for another name", "localhost", wrong_name.port(), ROW_8},
        {"connection reset", "localhost", reset.port(), ROW_9},
        {"port out of range", "localhost", 70000, ROW_10},
        {"negative port", "localhost", -1, ROW_10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test_imap(c.host, c.port, "user", "pw", {}, SHORT), expected(false, c.message))
            << c.name;
    }
}

TEST(ConnectionVerdicts, SendsThePasswordAsEnteredAndLogsOutAfterARefusal) {
    FakeImapServer fake(refusing_login("{tag} NO [ALERT] Locked"));
    // Spaces inside and around the password are kept inside the quoted LOGIN argument, and LOGOUT
    // follows even after the refusal.
    test_imap("localhost", fake.port(), "user", " pass word ", {}, SHORT);
    EXPECT_THAT(fake.commands(), ElementsAre("LOGIN \"user\" \" pass word \"", "LOGOUT"));
}

TEST(ConnectionRequest, ReadsFieldsLogsTwiceAndNeverThePassword) {
    // An empty script, which the expectations below show accepting the login.
    FakeImapServer fake(FakeImapScript{});
    const auto port = fake.port();
    ::testing::internal::CaptureStderr();
    // The port is a string with spaces around it and is still accepted.
    auto ok = test_imap_request({{"host", " localhost "},
                                 {"port", " " + std::to_string(port) + " "},
                                 {"username", " user "},
                                 {"password", "geheim-123"}},
                                SHORT);
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, expected(true, SUCCESS));
    EXPECT_THAT(fake.commands(), ElementsAre("LOGIN \"user\" \"geheim-123\"", "LOGOUT"));
    // Exactly two log lines: the request before the attempt and the verdict after it, with "True"
    // and "False" in that spelling.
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
    // A missing or non-string field, a blank username or a non-object body gives FILL_IN; a port
    // that is not a whole number gives ROW_10.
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
        // Even a rejected request logs both lines.
        EXPECT_THAT(log, HasSubstr("Verbindungstest → host=")) << c.name;
        EXPECT_THAT(log, HasSubstr("Verbindungstest ← ok=False")) << c.name;
    }
    // No case reached the scripted server, even though its port was used in the requests.
    EXPECT_TRUE(fake.commands().empty());

    ::testing::internal::CaptureStderr();
    // With no port given, the log shows the default 993.
    test_imap_request({{"host", "no-such-host.invalid"}, {"username", "u"}, {"password", "p"}},
                      SHORT);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("port=993 "));

    // Line breaks in what was typed cannot forge a record of their own.
    ::testing::internal::CaptureStderr();
    // CR, LF and ESC in the fields must appear in the log as the escapes \r, \n and \x1b, so the
    // forged "ok=True" stays inside the host value.
    test_imap_request({{"host", "no-such-host.invalid\r\nVerbindungstest ← ok=True"},
                       {"port", "1\n2"},
                       {"username", "u\x1b[2J"},
                       {"password", "p"}},
                      SHORT);
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, StartsWith("Verbindungstest → host=no-such-host.invalid\\r\\nVerbindungstest "
                                "← ok=True port=1\\n2 user=u\\x1b[2J\nVerbindungstest ← ok=False"));
    // Exactly two newlines: one ends each log line, and none came from the typed fields.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

}  // namespace
}  // namespace bh::connection
