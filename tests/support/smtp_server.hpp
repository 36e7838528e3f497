// A real SMTP server for the feedback tests: aiosmtpd (support/smtp_server.py, run with
// /usr/bin/python3) on a free loopback port, with a certificate from the test authority
// (SSL_CERT_FILE then points at it). It offers only AUTH LOGIN, and takes mail only from its
// one user, unless it is told to offer no login at all. What it accepted is read back byte for
// byte.
//
//   SmtpServer relay({.tls = SmtpServer::Tls::implicit});
//   ... send to relay.host():relay.port() as relay.user() / relay.password() ...
//   auto mail = relay.deliveries();   // envelope, TLS, login and the bytes of each message
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.hpp"
#include "support/test_env.hpp"

namespace bh::test {

class SmtpServer {
  public:
    enum class Tls { starttls, implicit, none };
    struct Options {
        Tls tls = Tls::starttls;
        bool offer_login = true;
    };

    explicit SmtpServer(Options options);
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    // The name its certificate is issued for.
    std::string host() const { return "localhost"; }
    int port() const { return port_; }
    std::string user() const { return "relay@example.org"; }
    std::string password() const { return "Relais geheim: 7ß"; }

    struct Delivery {
        std::string mail_from;
        std::vector<std::string> rcpt_tos;
        bool tls = false;
        std::string login;  // empty when nobody logged in
        std::string bytes;
    };
    // Every message accepted so far, in order.
    std::vector<Delivery> deliveries() const;

    // The server's output, for failure messages.
    std::string log() const;

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace bh::test
