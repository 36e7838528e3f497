// The IMAP client against a real Dovecot over TLS, and against the scripted server for what
// Dovecot will not do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/codec.hpp"
#include "platform/imap.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap.hpp"
#include "support/test_env.hpp"

namespace bh::imap {
namespace {

using namespace std::chrono_literals;
using test::DovecotServer;
using test::FakeImapScript;
using test::FakeImapServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Timeout for every connection to the scripted server and for the failure cases, so a test that
// expects silence ends after 300 ms; the failure test also checks that no case takes longer than
// five seconds.
constexpr auto SHORT = 300ms;

// The account every shared-server test logs in as; the fixture creates and fills its mailboxes.
const test::MailUser ALICE{"alice", "secret"};
const test::MailUser LITERAL_USER{"bernd", "p\xC3\xA4ss w\xC3\xB6rd"};  // 8-bit: sent as literal
// Its quotes and backslash must be escaped inside an IMAP quoted string, so logging in with it
// checks the escaping against a real server.
const test::MailUser QUOTED_USER{"carla", "a \"quoted\" \\ one"};

// Reads the whole file in binary mode so the bytes reach the test unchanged; the corpus comparison
// below is byte for byte.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// IMAP delivers CRLF line ends; the corpus files mostly have LF.
std::string with_crlf(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A CR goes in only before an LF that lacks one: "a\nb" becomes "a\r\nb", "a\r\nb" stays
        // as it is, and a lone CR is left alone.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// Noon keeps the calendar day the same in every time zone less than twelve hours from UTC, so the
// date searches below do not depend on the server's zone. Example: 2024, 3, 4 gives 2024-03-04
// 12:00 UTC.
std::chrono::system_clock::time_point noon_utc(int year, unsigned month, unsigned day) {
    return std::chrono::sys_days(std::chrono::year(year) / month / day) + 12h;
}

// Shares one Dovecot among all tests of the suite; tests that change mail use mailboxes of their
// own, so the seeded "Zeitraum" counts stay as SetUpTestSuite left them.
class ImapClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Created with new and deleted in TearDownTestSuite; connect() and logged_in() need it
        // set, so they work only inside this suite.
        dovecot_ = new DovecotServer({ALICE, LITERAL_USER, QUOTED_USER});
        // A space, a non-ASCII name and a "/" child cover what LIST must report; creating
        // "Eltern/Kind" makes the server list "Eltern" as a \Noselect parent.
        for (const char* name : {"Alte Post", "Entwürfe Alt", "Eltern/Kind", "Zeitraum"})
            dovecot_->create_mailbox(ALICE.name, name);
        // Saved in date order: Dovecot numbers new maildir files by their time.
        for (auto [y, m, d] : {std::tuple{2023, 3u, 1u}, {2024, 3u, 4u}, {2024, 3u, 6u}})
            dovecot_->save(ALICE.name, "Zeitraum", "Subject: dated\r\n\r\nx\r\n",
                           noon_utc(y, m, d));
    }
    static void TearDownTestSuite() {
        delete dovecot_;
        // Reset to null so nothing reaches the deleted server through the pointer.
        dovecot_ = nullptr;
    }

    static Client connect(const std::string& host = "localhost") {
        return Client::connect({host, dovecot_->port(), 10s});
    }
    // EXPECT rather than ASSERT because an ASSERT cannot stand in a function that returns a value;
    // a failed login is recorded and the client still comes back, so the calling test goes on and
    // fails at its next check.
    static Client logged_in() {
        auto client = connect();
        auto login = client.login(ALICE.name, ALICE.password);
        EXPECT_TRUE(login.ok()) << login.done.text;
        return client;
    }

    static DovecotServer* dovecot_;
};

DovecotServer* ImapClientTest::dovecot_ = nullptr;

// Runs the action and returns the kind of the imap::Error it throws; other exception types are not
// caught and reach the test framework. Without a throw the failure is recorded and argument is
// returned so the caller's comparison has a value.
ErrorKind error_kind_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no imap::Error thrown";
    return ErrorKind::argument;
}

// ---- Dovecot --------------------------------------------------------------------------------

TEST_F(ImapClientTest, LogsInWithEveryKindOfPassword) {
    // The greeting is read during connect, so its status is there before any command is sent.
    auto client = connect();
    EXPECT_EQ(client.greeting().status, Status::ok);
    auto caps = client.capability();
    ASSERT_TRUE(caps.ok());
    EXPECT_THAT(caps.data, Contains("IMAP4rev1"));
    // logout() returns whether the server confirmed it.
    EXPECT_TRUE(client.logout());

    // One user per encoding: plain quoted, 8-bit sent as a literal, and quotes and backslashes
    // escaped; each gets a connection of its own because a session logs in once.
    for (const auto& user : {ALICE, LITERAL_USER, QUOTED_USER}) {
        auto c = connect();
        auto login = c.login(user.name, user.password);
        EXPECT_TRUE(login.ok()) << user.name << ": " << login.done.text;
        c.logout();
    }
}

// A server of its own: Dovecot slows down later logins after a failed one.
TEST(ImapClientLogin, AWrongPasswordIsAReplyNotAnError) {
    DovecotServer dovecot({ALICE});
    auto client = Client::connect({dovecot.host(), dovecot.port(), 10s});
    // A refused password comes back as a NO reply, not as an exception; the response code is split
    // out into done.code while done.text keeps it in brackets.
    auto login = client.login(ALICE.name, "not the password");
    EXPECT_FALSE(login.ok());
    EXPECT_EQ(login.done.status, Status::no);
    EXPECT_EQ(login.done.code, "AUTHENTICATIONFAILED");
    EXPECT_THAT(login.done.text, HasSubstr("[AUTHENTICATIONFAILED]"));
    // The session stays usable after the refusal, so LOGOUT is still confirmed.
    EXPECT_TRUE(client.logout());
}

TEST_F(ImapClientTest, ListsNamesWithSpacesUmlautsAndNoselectParents) {
    auto client = logged_in();
    auto list = client.list();
    ASSERT_TRUE(list.ok());
    // Returns a pointer into list.data or nullptr, so ASSERT_TRUE checks presence; the pointers
    // stay valid while list is not changed.
    auto find = [&](const std::string& name) {
        auto it = std::find_if(list.data.begin(), list.data.end(),
                               [&](const ListEntry& e) { return e.name == name; });
        return it == list.data.end() ? nullptr : &*it;
    };
    ASSERT_TRUE(find("INBOX"));
    ASSERT_TRUE(find("Alte Post"));
    ASSERT_TRUE(find("Eltern/Kind"));
    // find compares names as the server sends them, in modified UTF-7; decode_mailbox_name turns
    // this one back into the UTF-8 name it was created with.
    const auto* umlaut = find("Entw&APw-rfe Alt");
    ASSERT_TRUE(umlaut);
    EXPECT_EQ(decode_mailbox_name(umlaut->name), "Entwürfe Alt");
    // Never created by SetUpTestSuite: it exists only as the parent of "Eltern/Kind".
    const auto* parent = find("Eltern");
    ASSERT_TRUE(parent);
    EXPECT_TRUE(parent->has_flag("\\Noselect"));
    EXPECT_EQ(parent->delimiter, "/");
    // The shared server lists special-use mailboxes, so each of these flags must appear on some
    // entry.
    for (const char* special : {"\\Trash", "\\Junk", "\\Drafts", "\\Sent"}) {
        EXPECT_TRUE(std::any_of(list.data.begin(), list.data.end(), [&](const ListEntry& e) {
            return e.has_flag(special);
        })) << special;
    }
    // Opening a \Noselect parent or a mailbox that does not exist is a non-OK reply, not an
    // exception.
    EXPECT_FALSE(client.examine(Arg::string("Eltern")).ok());
    EXPECT_FALSE(client.examine(Arg::string("Gibt es nicht")).ok());
}

TEST_F(ImapClientTest, FetchesRealMessagesByteExactAndLeavesThemUnseen) {
    // Real messages of every kind, among them one of 1.8 MB (many TLS records per literal).
    std::vector<std::string> originals;
    // Directory order does not matter: messages are saved in vector order, so message n in the
    // mailbox is originals[n - 1].
    for (const auto& entry :
         std::filesystem::directory_iterator(test::shared_dir() / "testdata/mail/mime-edge")) {
        if (entry.path().extension() != ".eml") continue;
        auto bytes = read_file(entry.path());
        if (bytes.find('\0') != std::string::npos) continue;  // IMAP literals carry no NUL
        originals.push_back(with_crlf(bytes));
    }
    // Guards that the corpus was found at all; an empty directory would otherwise pass every loop
    // below.
    ASSERT_GT(originals.size(), 100u);
    // A mailbox of its own keeps the corpus apart from the seeded folders other tests count.
    dovecot_->create_mailbox(ALICE.name, "Korpus");
    for (const auto& message : originals) dovecot_->save(ALICE.name, "Korpus", message);

    auto client = logged_in();
    // EXAMINE opens the mailbox read-only, which under IMAP keeps a FETCH of RFC822 from setting
    // \Seen; the flag check at the end depends on it.
    auto examined = client.examine(Arg::string("Korpus"));
    ASSERT_TRUE(examined.ok()) << examined.done.text;
    EXPECT_EQ(examined.data.exists, originals.size());
    EXPECT_TRUE(examined.data.read_only);

    auto all = client.search("ALL");
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all.data.size(), originals.size());
    size_t fetched = 0;
    // Fetches ten at a time; the last batch takes what is left, e.g. with 105 messages
    // subspan(100, 5).
    for (size_t i = 0; i < all.data.size(); i += 10) {
        auto batch = std::span(all.data).subspan(i, std::min<size_t>(10, all.data.size() - i));
        auto reply = client.fetch_rfc822(batch);
        ASSERT_TRUE(reply.ok()) << reply.done.text;
        ASSERT_EQ(reply.data.size(), batch.size());
        for (const auto& message : reply.data) {
            // seq - 1 indexes originals because the messages were appended in that order; the
            // comparison is exact, CR LF included.
            ASSERT_EQ(message.bytes, originals[message.seq - 1]) << "message " << message.seq;
            ++fetched;
        }
    }
    EXPECT_EQ(fetched, originals.size());
    client.logout();

    // Read on the server side after logout, so nothing the client holds can hide a \Seen flag.
    for (const auto& flags : dovecot_->flags(ALICE.name, "Korpus"))
        EXPECT_THAT(flags, ::testing::Not(HasSubstr("\\Seen")));
}

// Zeitraum holds three messages received at noon on 1 Mar 2023, 4 Mar 2024 and 6 Mar 2024,
// numbered 1 to 3 in that order.
TEST_F(ImapClientTest, SearchesByInternalDate) {
    auto client = logged_in();
    ASSERT_TRUE(client.examine(Arg::string("Zeitraum")).ok());
    // BEFORE and SINCE compare the received day only, without time: 5 Mar 2024 falls between
    // messages 2 and 3.
    EXPECT_THAT(client.search("BEFORE 05-Mar-2024").data, ElementsAre(1u, 2u));
    EXPECT_THAT(client.search("SINCE 05-Mar-2024").data, ElementsAre(3u));
    EXPECT_THAT(client.search("SINCE 01-Jan-2030").data, ElementsAre());
    // An unknown search key is a BAD reply, returned rather than thrown.
    EXPECT_EQ(client.search("NONSENSE").done.status, Status::bad);
}

// STATUS works without selecting the mailbox; MESSAGES is 3 from the seeding.
TEST_F(ImapClientTest, StatusAndQuota) {
    auto client = logged_in();
    auto status = client.status(Arg::string("Zeitraum"), "(MESSAGES UNSEEN)");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.data.items.at("MESSAGES"), 3u);
    // Under the IMAP QUOTA extension STORAGE counts units of 1024 octets, so the expected limit
    // below is a number of such units.
    auto quota = client.getquotaroot(Arg::string("INBOX"));
    ASSERT_TRUE(quota.ok()) << quota.done.text;
    ASSERT_FALSE(quota.data.empty());
    auto storage = std::find_if(quota.data[0].resources.begin(), quota.data[0].resources.end(),
                                [](const QuotaResource& r) { return r.name == "STORAGE"; });
    ASSERT_NE(storage, quota.data[0].resources.end());
    EXPECT_EQ(storage->limit, 100u * 1024);
}

// The one read-write sequence: SELECT, mark every message \Deleted, EXPUNGE; the count is then
// checked on the server itself.
TEST_F(ImapClientTest, SelectStoreExpungeEmptiesAFolder) {
    dovecot_->create_mailbox(ALICE.name, "Papierkorb Test");
    for (int i = 0; i < 3; ++i) dovecot_->save(ALICE.name, "Papierkorb Test", "Subject: x\r\n\r\n");
    auto client = logged_in();
    auto selected = client.select(Arg::string("Papierkorb Test"));
    ASSERT_TRUE(selected.ok());
    EXPECT_FALSE(selected.data.read_only);
    auto numbers = client.search("ALL").data;
    ASSERT_EQ(numbers.size(), 3u);
    // The sequence set names every number SEARCH ALL returned, so all three messages are marked.
    EXPECT_TRUE(client.store(sequence_set(numbers), "+FLAGS (\\Deleted)").ok());
    EXPECT_TRUE(client.expunge().ok());
    client.logout();
    EXPECT_EQ(dovecot_->count(ALICE.name, "Papierkorb Test"), 0u);
}

TEST_F(ImapClientTest, VerifiesTheHostNameAndAcceptsTheCertificatesIpAddress) {
    EXPECT_TRUE(connect("127.0.0.1").logout());

    // A wrong name is a plain TLS failure; a certificate no authority vouches for is one the
    // user may choose to trust.
    FakeImapServer wrong_name(FakeImapScript::over(FakeImapScript::Transport::wrong_name));
    FakeImapServer self_signed(FakeImapScript::over(FakeImapScript::Transport::self_signed));
    EXPECT_EQ(error_kind_of([&] {
                  Client::connect({"localhost", wrong_name.port(), SHORT});
              }),
              ErrorKind::tls);
    EXPECT_EQ(error_kind_of([&] {
                  Client::connect({"localhost", self_signed.port(), SHORT});
              }),
              ErrorKind::untrusted_certificate);
}

// ---- Scripted server ------------------------------------------------------------------------

TEST(ImapClientFailures, EachKindOfFailureHasItsKind) {
    // An empty greeting leaves the connection silent until the timeout; the plain transport
    // answers without TLS; reset breaks the connection.
    FakeImapServer silent(FakeImapScript::greeting_with(""));
    FakeImapServer plain(FakeImapScript::over(FakeImapScript::Transport::plain));
    FakeImapServer reset(FakeImapScript::over(FakeImapScript::Transport::reset));
    // The port of a server already destroyed in the block below, so nothing listens there and the
    // connection is refused.
    int closed_port = 0;
    {
        FakeImapServer gone(FakeImapScript{});
        closed_port = gone.port();
    }
    struct Case {
        const char* name;
        std::string host;
        // Wider than a TCP port so 70000 can be passed and rejected by the client as an argument
        // error, like port 0.
        long long port;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"silent server", "localhost", silent.port(), ErrorKind::timeout},
        {"plain-text port", "127.0.0.1", plain.port(), ErrorKind::tls},
        {"reset", "127.0.0.1", reset.port(), ErrorKind::network},
        {"closed port", "127.0.0.1", closed_port, ErrorKind::refused},
        {"unknown name", "no-such-host.invalid", 993, ErrorKind::resolve},
        {"port out of range", "localhost", 70000, ErrorKind::argument},
        {"port zero", "localhost", 0, ErrorKind::argument},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(error_kind_of([&] {
                      Client::connect({c.host, c.port, SHORT});
                  }),
                  c.kind)
            << c.name;
        // Each failure must come back within five seconds, which catches a connect that does not
        // honour the 300 ms timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    }
}

TEST(ImapClientFailures, BadGreetingsAreProtocolErrorsWithTheServersText) {
    // A BYE, a NO and a line that is not IMAP at all must each fail the connect as a protocol
    // error; for BYE the message is the server's text with its response code.
    for (const char* greeting : {"* BYE [ALERT] Too many connections from your address",
                                 "* NO Server busy", "HTTP/1.1 400 Bad Request"}) {
        FakeImapServer fake(FakeImapScript::greeting_with(greeting));
        try {
            Client::connect({"localhost", fake.port(), SHORT});
            ADD_FAILURE() << greeting;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::protocol) << greeting;
            if (std::string_view(greeting).starts_with("* BYE")) {
                EXPECT_STREQ(e.what(), "[ALERT] Too many connections from your address");
            }
        }
    }
}

TEST(ImapClientFailures, SilenceAndHangUpInTheMiddleOfACommand) {
    // LIST gets no answer at all; SELECT gets a BYE and STATUS an untagged line, each without a
    // tagged completion, and the tests below expect the connection to end there.
    FakeImapServer fake(
        FakeImapScript::answering({{"LIST", {}},
                                   {"SELECT", {"* BYE Too many invalid commands"}, true},
                                   {"STATUS", {"* STATUS x (MESSAGES 1)"}, true}}));
    auto client = Client::connect({"localhost", fake.port(), SHORT});
    // Silence is a timeout after SHORT.
    EXPECT_EQ(error_kind_of([&] { client.list(); }), ErrorKind::timeout);
    // The exchange is out of step now: later commands fail the same way, without sending.
    EXPECT_EQ(error_kind_of([&] { client.capability(); }), ErrorKind::timeout);
    // A session out of step cannot end cleanly, so logout reports false.
    EXPECT_FALSE(client.logout());

    // Each connection to the scripted server is answered by the same rules afresh, so each case
    // gets its own client.
    auto second = Client::connect({"localhost", fake.port(), SHORT});
    try {
        second.select(Arg::string("INBOX"));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::protocol);
        // The error's text is the BYE text without "* BYE ".
        EXPECT_STREQ(e.what(), "Too many invalid commands");
    }
    auto third = Client::connect({"localhost", fake.port(), SHORT});
    // Untagged data followed by a closed connection, with no tagged reply, is a protocol error,
    // not a timeout.
    EXPECT_EQ(error_kind_of([&] { third.status(Arg::string("x"), "(MESSAGES)"); }),
              ErrorKind::protocol);
}

TEST(ImapClientFailures, SendsQuotedStringsAndLiteralsAsTheProtocolWants) {
    FakeImapServer fake(
        FakeImapScript::answering({{"LOGIN", {"{tag} NO [ALERT] Account locked"}}}));
    auto client = Client::connect({"localhost", fake.port(), SHORT});
    // The user name holds a quote and a backslash and is sent quoted with both escaped; the
    // password holds 8-bit bytes and goes as a literal of 5 octets: "p", two bytes, "ss".
    auto login = client.login("a\"b\\c", "p\xC3\xA4ss");
    EXPECT_EQ(login.done.status, Status::no);
    EXPECT_EQ(login.done.code, "ALERT");
    // done.code holds the response code alone, done.text the whole text after NO.
    EXPECT_EQ(login.done.text, "[ALERT] Account locked");
    EXPECT_TRUE(client.logout());
    EXPECT_THAT(fake.commands(), ElementsAre("LOGIN \"a\\\"b\\\\c\" {5}p\xC3\xA4ss", "LOGOUT"));

    auto again = Client::connect({"localhost", fake.port(), SHORT});
    // A NUL fits neither a quoted string nor a literal, and a CR LF in search criteria would end
    // the command and start another, so both are refused before anything is written.
    EXPECT_EQ(error_kind_of([&] { again.login("user", std::string("nul\0byte", 8)); }),
              ErrorKind::argument);
    EXPECT_EQ(error_kind_of([&] { again.search("ALL\r\nA1 DELETE INBOX"); }), ErrorKind::argument);
    // Nothing was sent for them, and the session still works.
    EXPECT_TRUE(again.capability().ok());
    EXPECT_TRUE(again.logout());
}

TEST(ImapClientFailures, ReadsListNamesSentAsLiterals) {
    // 9 is the octet count of "Alte Post", which follows the announcement as a line of its own.
    FakeImapServer fake(
        FakeImapScript::answering({{"LIST",
                                    {"* LIST (\\HasNoChildren) \"/\" {9}", "Alte Post",
                                     "* LIST () \"/\" INBOX", "{tag} OK done"}}}));
    auto client = Client::connect({"localhost", fake.port(), SHORT});
    auto list = client.list();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.data.size(), 2u);
    EXPECT_EQ(list.data[0].name, "Alte Post");
    // name_literal records that the name came as a literal rather than quoted or bare.
    EXPECT_TRUE(list.data[0].name_literal);
    EXPECT_EQ(list.data[1].name, "INBOX");
}

// ---- Signing in with an access token; Dovecot's side is in test_oauth_sign_in ----------------

TEST(ImapBearer, ResponsesAreByteExactForBothMechanisms) {
    // RFC 7628 section 4.1, and the XOAUTH2 form Google and Microsoft document.
    EXPECT_EQ(
        bearer_response(BearerMechanism::oauthbearer, "user@example.com",
                        "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==", "server.example.com", 143),
        "n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
        "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01");
    // XOAUTH2 carries no host or port, only user and token, each ended by \x01, with one more \x01
    // closing the response.
    EXPECT_EQ(
        bearer_response(BearerMechanism::xoauth2, "someuser@example.com",
                        "ya29.vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg", "imap.gmail.com", 993),
        "user=someuser@example.com\x01"
        "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg\x01\x01");
    // GS2 escapes "," and "=" in the authorization identity.
    EXPECT_EQ(bearer_response(BearerMechanism::oauthbearer, "a,b=c", "t", "h", 1).substr(0, 15),
              "n,a=a=2Cb=3Dc,\x01");
}

// Each token could end a field or the command: empty, a space, the \x01 separator, CR LF, a
// non-ASCII byte.
TEST(ImapBearer, RefusesWhatCouldEndAFieldWithoutNamingIt) {
    for (std::string token :
         {"", "to ken", "tok\x01secret", "tok\r\nA1 DELETE INBOX", "t\xC3\xB6k"}) {
        try {
            bearer_response(BearerMechanism::xoauth2, "anna", token, "h", 993);
            ADD_FAILURE() << token;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::argument);
            if (!token.empty()) {
                // The error text must not repeat the token, so a refused token does not end up in
                // a log.
                EXPECT_THAT(e.what(), Not(HasSubstr(token)));
            }
        }
    }
    // The user name is checked the same way: empty, or holding a separator or a line end.
    for (const char* user : {"", "an\x01na", "an\nna"})
        EXPECT_EQ(error_kind_of(
                      [&] { bearer_response(BearerMechanism::oauthbearer, user, "t", "h", 993); }),
                  ErrorKind::argument);
}

TEST(ImapBearer, ChoosesOauthbearerOverXoauth2) {
    using Caps = std::vector<std::string>;
    // AUTH= capabilities match regardless of letter case, and OAUTHBEARER wins when both are
    // offered; SASL-IR alone offers neither mechanism, giving nullopt.
    EXPECT_EQ(bearer_mechanism_of(Caps{"IMAP4rev1", "AUTH=XOAUTH2", "auth=oauthbearer"}),
              BearerMechanism::oauthbearer);
    EXPECT_EQ(bearer_mechanism_of(Caps{"IMAP4rev1", "AUTH=PLAIN", "AUTH=XOAUTH2"}),
              BearerMechanism::xoauth2);
    EXPECT_EQ(bearer_mechanism_of(Caps{"IMAP4rev1", "AUTH=PLAIN", "SASL-IR"}), std::nullopt);
}

TEST(ImapBearer, WithoutSaslIrTheTokenFollowsTheContinuationRequest) {
    // Without SASL-IR the AUTHENTICATE command goes alone; the fourth field holds what the server
    // says once the client has answered the "+ " continuation.
    FakeImapServer fake(FakeImapScript::answering(
        {{"CAPABILITY", {"* CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2", "{tag} OK done"}},
         {"AUTHENTICATE XOAUTH2", {"+ "}, false, {{"{tag} OK signed in"}}}}));
    auto client = Client::connect({"localhost", fake.port(), SHORT});
    // Reads CAPABILITY first to choose the mechanism, here XOAUTH2, then authenticates.
    auto reply = client.authenticate("anna@example.org", "at-1");
    EXPECT_TRUE(reply.ok()) << reply.done.text;
    // data holds the server's challenge; a plain "+ " carries none.
    EXPECT_EQ(reply.data, "");
    // The base64 response goes as its own line after the continuation request.
    EXPECT_THAT(fake.commands(), ElementsAre("CAPABILITY", "AUTHENTICATE XOAUTH2",
                                             codec::base64_encode("user=anna@example.org\x01"
                                                                  "auth=Bearer at-1\x01\x01")));
}

TEST(ImapBearer, ARefusedTokenEndsTheExchangeAsEachMechanismRequires) {
    // The error the server sends base64-encoded after "+ " when it refuses the token.
    const std::string challenge = R"({"status":"invalid_token","scope":"mail"})";
    struct Case {
        BearerMechanism mechanism;
        std::string name;
        std::string answer;  // RFC 7628: the byte %x01; XOAUTH2: an empty response
    };
    for (const auto& c : {Case{BearerMechanism::oauthbearer, "OAUTHBEARER", "AQ=="},
                          Case{BearerMechanism::xoauth2, "XOAUTH2", ""}}) {
        FakeImapServer fake(FakeImapScript::answering(
            {{"AUTHENTICATE " + c.name,
              {"+ " + codec::base64_encode(challenge)},
              false,
              {{"{tag} NO [AUTHENTICATIONFAILED] Authentication failed."}}}}));
        auto client = Client::connect({"localhost", fake.port(), SHORT});
        // Here the initial response rides on the AUTHENTICATE line, as the prefix check on
        // commands[0] shows.
        auto reply = client.authenticate(c.mechanism, "anna", "at-expired-7", true);
        EXPECT_EQ(reply.done.status, Status::no) << c.name;
        EXPECT_EQ(reply.done.code, "AUTHENTICATIONFAILED") << c.name;
        // The challenge comes back decoded, so the caller can read why the token was refused.
        EXPECT_EQ(reply.data, challenge) << c.name;
        // The session goes on: the server's status ended the command.
        EXPECT_TRUE(client.capability().ok()) << c.name;
        const auto commands = fake.commands();
        // AUTHENTICATE with its initial response, the answer to the challenge, and CAPABILITY.
        ASSERT_EQ(commands.size(), 3u) << c.name;
        // The prefix ends in a space, so the command must carry the initial response after the
        // mechanism name.
        EXPECT_EQ(commands[0].rfind("AUTHENTICATE " + c.name + " ", 0), 0u) << commands[0];
        EXPECT_EQ(commands[1], c.answer) << c.name;
    }
}

// The capabilities offer neither OAUTHBEARER nor XOAUTH2.
TEST(ImapBearer, AServerWithoutAMechanismIsToldNoToken) {
    FakeImapServer fake(FakeImapScript::answering(
        {{"CAPABILITY", {"* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR", "{tag} OK done"}}}));
    auto client = Client::connect({"localhost", fake.port(), SHORT});
    // Refused after CAPABILITY alone, with no AUTHENTICATE sent, and the session still ends
    // normally.
    EXPECT_EQ(error_kind_of([&] { client.authenticate("anna", "at-1"); }),
              ErrorKind::mechanism_missing);
    EXPECT_TRUE(client.logout());
    EXPECT_THAT(fake.commands(), ElementsAre("CAPABILITY", "LOGOUT"));
}

}  // namespace
}  // namespace bh::imap
