/*
 * Drives a Python OAuth test server as a child process and talks to it over HTTPS. The constructor
 * issues a certificate, starts the script with the options as flags, and waits for it to write its
 * chosen port to a file in its temporary directory. The process's output goes to server.out, which
 * log() reads for error messages. decide plays the browser on the sign-in page, while grant,
 * expire_access_tokens, revoke_grants and stats all go through control to the server's /control
 * endpoints. Each request checks the server against the test authority's certificate.
 */
#include "support/oauth_server.hpp"

#include <httplib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/http.hpp"
#include "support/test_tls.hpp"

namespace bh::test {

namespace {

// Returns the whole file as bytes; a missing file gives an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

OAuthServer::OAuthServer(Options options) : options_(std::move(options)) {
    CertificateFiles cert = issue_certificate("DNS:localhost,IP:127.0.0.1");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (source_dir() / "tests/support/oauth_server.py").string(),
                                     "--dir",
                                     dir_.path().string(),
                                     "--cert",
                                     cert.certificate.string(),
                                     "--key",
                                     cert.key.string(),
                                     "--client-id",
                                     options_.client_id,
                                     "--access-lifetime",
                                     std::to_string(options_.access_lifetime_seconds)};
    // An empty secret passes no flag, so the server registers a public client.
    if (!options_.client_secret.empty()) {
        argv.push_back("--client-secret");
        argv.push_back(options_.client_secret);
    }
    if (options_.rotate_refresh_tokens) argv.push_back("--rotate-refresh-tokens");
    process_ = std::make_unique<ChildProcess>(argv, dir_ / "server.out");
    // An empty result means no port was read, and the constructor then throws with the server's
    // output.
    const auto port = wait_for_port_file(*process_, dir_ / "port");
    if (port) {
        port_ = *port;
        return;
    }
    throw std::runtime_error("the OAuth test server did not start: " + log());
}

OAuthServer::~OAuthServer() = default;

std::string OAuthServer::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
}

oauth2::Client OAuthServer::client() const {
    oauth2::Client client;
    client.client_id = options_.client_id;
    client.client_secret = options_.client_secret;
    client.authorize_url = url("/authorize");
    client.token_url = url("/token");
    client.scopes = {"mail"};
    return client;
}

std::string OAuthServer::decide(const std::string& authorization_url, const std::string& user,
                                bool allow) {
    const std::string prefix = url("/authorize?");
    // rfind at position 0 tests whether the URL starts with this server's /authorize? address.
    if (authorization_url.rfind(prefix, 0) != 0)
        throw std::invalid_argument("not this server's authorization URL");
    httplib::SSLClient browser("localhost", port_);
    browser.set_ca_cert_path(test_ca_certificate().c_str());
    browser.enable_server_certificate_verification(true);
    // url("") is the scheme, host and port, so cutting off its length leaves the path and query
    // that the client requests.
    auto page = browser.Get(authorization_url.substr(url("").size()));
    if (!page || page->status != 200)
        throw std::runtime_error("the sign-in page did not load: " + log());
    httplib::Params form;
    // The query of the authorization URL is sent back as form fields, together with the user and
    // the decision, so the POST carries the same request parameters the page was loaded with.
    for (auto& [name, value] : http::parse_urlencoded(authorization_url.substr(prefix.size())))
        form.emplace(name, value);
    form.emplace("username", user);
    form.emplace("decision", allow ? "allow" : "deny");
    auto answer = browser.Post("/authorize", form);
    if (!answer || answer->status != 302)
        throw std::runtime_error("the sign-in page did not redirect: " + log());
    // Returns the Location header of the 302, the redirect the caller then inspects.
    return answer->get_header_value("Location");
}

nlohmann::json OAuthServer::control(const std::string& action, const std::string& user) {
    httplib::SSLClient client("localhost", port_);
    client.set_ca_cert_path(test_ca_certificate().c_str());
    client.enable_server_certificate_verification(true);
    std::string path = "/control/" + action;
    // An empty user sends no user parameter.
    if (!user.empty()) path += "?user=" + http::url_encode(user);
    // stats is read with GET; every other action is a POST.
    auto res = action == "stats" ? client.Get(path) : client.Post(path);
    if (!res || res->status != 200)
        throw std::runtime_error("the OAuth test server refused " + action + ": " + log());
    // The reply body is parsed as JSON; a body that is not JSON makes parse throw.
    return nlohmann::json::parse(res->body);
}

nlohmann::json OAuthServer::grant(const std::string& user) {
    return control("grant", user);
}

void OAuthServer::expire_access_tokens(const std::string& user) {
    control("expire", user);
}

void OAuthServer::revoke_grants(const std::string& user) {
    control("revoke", user);
}

nlohmann::json OAuthServer::stats() {
    return control("stats", "");
}

std::string OAuthServer::log() const {
    return read_text(dir_ / "server.out");
}

}  // namespace bh::test
