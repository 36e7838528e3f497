// A real Dovecot serving IMAP over TLS on a free loopback port, for integration tests.
//
// The server runs as a child process with its own configuration, certificate (from the test
// authority; SSL_CERT_FILE then points at it), users, mail and state in a fresh folder under
// /tmp, which the object removes again when it stops the server. Ports and folders are unique,
// so tests can run in parallel.
//
//   DovecotServer dovecot(std::vector<MailUser>{{"alice", "secret"}, {"bob", "geheim"}});
//   dovecot.create_mailbox("alice", "Alte Post");            // names in UTF-8, "/" separates
//   dovecot.save("alice", "Alte Post", raw_message, received);  // received date optional
//   imap::Client::connect({dovecot.host(), dovecot.port()}) ...
//   EXPECT_EQ(dovecot.count("alice", "Alte Post"), 1u);
//
// A failed login makes Dovecot delay the next logins from 127.0.0.1 by some seconds (its auth
// penalty), so a test that fails a login should have a server of its own, or fail it last.
//
// Mail users have special-use Drafts, Junk, Trash and Sent folders and a 100 MB storage quota
// (count backend, so GETQUOTAROOT answers), unless the options leave them out: then no folder
// exists beyond INBOX and LIST flags none, as on servers without SPECIAL-USE, or the server has
// no QUOTA extension. A name with a "/" creates its parent as a \Noselect folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.hpp"

namespace bh::test {

struct MailUser {
    std::string name;
    std::string password;  // no ":" and no line break (the passwd-file format)
};

// A second listener on a plain port (plain_port()): with STARTTLS (and no login before it), or
// a server without any TLS, whose port() serves nothing.
enum class PlainPort { none, starttls, without_tls };

struct DovecotOptions {
    bool special_use = true;  // the special-use folders Drafts, Junk, Trash and Sent
    bool quota = true;        // the quota plugins with a 100 MB storage limit
    PlainPort plain_port = PlainPort::none;
    bool self_signed = false;  // a certificate no trusted authority issued (else the test CA's)
    // When set, any user may also sign in with an access token (AUTHENTICATE XOAUTH2 or
    // OAUTHBEARER) that this RFC 7662 introspection endpoint (https, a certificate from the test
    // authority) finds active for the user; password logins stay as they are.
    std::string oauth2_introspection_url;
};

class DovecotServer {
  public:
    explicit DovecotServer(std::vector<MailUser> users = {{"alice", "secret"}},
                           DovecotOptions options = {});
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    // The name its certificate is issued for (it also holds IP:127.0.0.1).
    std::string host() const { return "localhost"; }
    int port() const { return port_; }
    int plain_port() const { return plain_port_; }

    // Restarts the server with a new certificate of the same kind; the ports may change.
    void renew_certificate();

    // Adds a user (or changes the password); Dovecot sees it at the next login.
    void add_user(const MailUser& user);
    void create_mailbox(const std::string& user, const std::string& name);
    // Stores a message in an existing mailbox (INBOX always exists) with the given received
    // date (the IMAP internal date), or now.
    void save(const std::string& user, const std::string& mailbox, std::string_view message,
              std::optional<std::chrono::system_clock::time_point> received = {});

    size_t count(const std::string& user, const std::string& mailbox);
    // The flags of each message in UID order, e.g. "\\Seen \\Recent".
    std::vector<std::string> flags(const std::string& user, const std::string& mailbox);
    // Any doveadm command against this server's configuration, e.g. {"search", "-u", ...}.
    std::string doveadm(const std::vector<std::string>& args);

    // How many message bodies the server has sent, once `sessions` IMAP sessions have ended
    // (waits up to 10 s for them).
    size_t fetched_bodies(size_t sessions) const;

    // The server's log, for failure messages.
    std::string log() const;

  private:
    void write_users();
    void write_config();
    void write_oauth2_settings();
    void start();
    std::filesystem::path mailbox_dir(const std::string& user, const std::string& mailbox);

    std::filesystem::path dir_;
    DovecotOptions options_;
    std::map<std::string, std::string> users_;
    std::map<std::pair<std::string, std::string>, std::filesystem::path> mailbox_dirs_;
    int port_ = 0;
    int plain_port_ = 0;
    unsigned saved_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace bh::test
