// A scripted IMAP server on a loopback port, for replies a real server will not give: refusals
// with [ALERT] or "too many connections", a LIST answered NO, BAD for a quoted name, a greeting
// that is not OK, a server that stops answering, certificates a client must refuse.
//
//   FakeImapServer fake(FakeImapScript::answering({{"LOGIN", {"{tag} NO [ALERT] Locked"}}}));
//   imap::Client::connect({"localhost", fake.port()}) ...
//   EXPECT_THAT(fake.commands(), Contains("LOGOUT"));
//
// A rule matches the start of a command, so a server that refuses the quoted form of a name but
// takes the bare one is {{"EXAMINE \"", {"{tag} BAD Error in IMAP command"}},
// {"EXAMINE", {"{tag} OK [READ-ONLY] done"}}}.
//
// An AUTHENTICATE that waits for the client's response and then refuses it:
// {"AUTHENTICATE XOAUTH2", {"+ "}, false, {{"{tag} NO [AUTHENTICATIONFAILED] no"}}}.
//
// Connections are served one after the other on a thread of the server's own: a client must be
// closed before the next one is served.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace bh::test {

// Answers a command whose text (after the tag) begins with `command`, ignoring case.
struct FakeRule {
    std::string command;             // e.g. "LOGIN", "EXAMINE \"Alte Post\""
    std::vector<std::string> lines;  // "{tag}" stands for the command's tag; none: stay silent
    bool close = false;              // close the connection after the lines
    // A SASL exchange: `lines` end with a continuation request ("+ ..."), and each further line
    // the client sends is a response, recorded as a command of its own and answered by the next
    // entry here ("{tag}" still the command's tag).
    std::vector<std::vector<std::string>> responses = {};
};

struct FakeImapScript {
    enum class Transport {
        tls,          // certificate from the test authority for localhost and 127.0.0.1
        wrong_name,   // certificate from the test authority for another name
        self_signed,  // certificate that no trusted authority issued
        plain,        // no TLS at all
        reset,        // accepts, then resets the connection at once
    };
    // Sent when a client connects; empty: the server says nothing and waits.
    std::string greeting = "* OK [CAPABILITY IMAP4rev1] fake server ready";
    // The first matching rule answers. Without one: LOGOUT gets "* BYE" and OK, anything else
    // "{tag} OK done".
    std::vector<FakeRule> rules;
    Transport transport = Transport::tls;

    static FakeImapScript answering(std::vector<FakeRule> rules) {
        FakeImapScript s;
        s.rules = std::move(rules);
        return s;
    }
    static FakeImapScript greeting_with(std::string greeting) {
        FakeImapScript s;
        s.greeting = std::move(greeting);
        return s;
    }
    static FakeImapScript over(Transport transport) {
        FakeImapScript s;
        s.transport = transport;
        return s;
    }
};

class FakeImapServer {
  public:
    explicit FakeImapServer(FakeImapScript script);
    ~FakeImapServer();
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    int port() const { return port_; }
    // Every command received so far, without its tag, literal bytes included in place.
    std::vector<std::string> commands() const;

  private:
    class Connection;
    void serve();
    void serve_one(int fd, ssl_ctx_st* ctx);

    FakeImapScript script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> client_{-1};
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

}  // namespace bh::test
