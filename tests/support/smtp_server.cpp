/*
 * Starts the Python SMTP test server as a child process in a temporary folder and reads back what
 * it stored there. The constructor passes the folder, TLS mode, a certificate from the test
 * authority and the login to the script, then waits for the port file the script writes. The
 * script's output goes to server.out, which log() returns, and deliveries() reads the numbered
 * N.json and N.eml pairs from the same folder.
 */
#include "support/smtp_server.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support/test_tls.hpp"

namespace bh::test {

namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives the word the script takes for --tls; the return after the switch covers only values
// outside the enum.
const char* tls_word(SmtpServer::Tls tls) {
    switch (tls) {
        case SmtpServer::Tls::starttls:
            return "starttls";
        case SmtpServer::Tls::implicit:
            return "implicit";
        case SmtpServer::Tls::none:
            return "none";
    }
    return "none";
}

}  // namespace

SmtpServer::SmtpServer(Options options) {
    // Issuing the certificate creates the test authority on first use, and that points
    // SSL_CERT_FILE at it before any client connects.
    CertificateFiles cert = issue_certificate("DNS:localhost,IP:127.0.0.1");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (source_dir() / "tests/support/smtp_server.py").string(),
                                     "--dir",
                                     dir_.path().string(),
                                     "--tls",
                                     tls_word(options.tls),
                                     "--cert",
                                     cert.certificate.string(),
                                     "--key",
                                     cert.key.string(),
                                     "--user",
                                     user(),
                                     "--password",
                                     password()};
    if (!options.offer_login) argv.push_back("--no-auth");
    // dir_ is declared before process_, so the folder exists before the script starts and is
    // removed only after the process object has ended the script.
    process_ = std::make_unique<ChildProcess>(argv, dir_ / "server.out");
    const auto port = wait_for_port_file(*process_, dir_ / "port");
    if (port) {
        port_ = *port;
        return;
    }
    // A script that exits, or writes no port within 20 s, ends up here; its output goes into the
    // message.
    throw std::runtime_error("the SMTP test server did not start: " + log());
}

SmtpServer::~SmtpServer() = default;

std::vector<SmtpServer::Delivery> SmtpServer::deliveries() const {
    std::vector<Delivery> out;
    // Records are numbered from 1; the first missing N.json ends the list.
    for (int n = 1;; ++n) {
        auto stem = dir_ / std::to_string(n);
        if (!std::filesystem::exists(stem.string() + ".json")) break;
        auto record = nlohmann::json::parse(read_text(stem.string() + ".json"));
        Delivery delivery;
        delivery.mail_from = record["mail_from"];
        delivery.rcpt_tos = record["rcpt_tos"].get<std::vector<std::string>>();
        delivery.tls = record["tls"];
        // Any login value that is not a string leaves login empty.
        if (record["login"].is_string()) delivery.login = record["login"];
        delivery.bytes = read_text(stem.string() + ".eml");
        out.push_back(std::move(delivery));
    }
    return out;
}

std::string SmtpServer::log() const {
    return read_text(dir_ / "server.out");
}

}  // namespace bh::test
