// A real Dovecot for tests written in other languages (the browser tests): starts a server,
// seeds one user's mailbox with real messages, prints one JSON line and serves until its
// standard input closes.
//
//   {"host":"localhost","port":40123,"user":"anna@example.org","password":"…",
//    "ca_file":"/tmp/…/ca.pem","messages":120,"folders":["INBOX","Sent","Archiv 2002"]}
//
// Settings come from the environment (the test main owns the command line):
//   BH_TOOL_MESSAGES   how many messages to seed (default 60), spread over three folders
//   BH_TOOL_JUNK       how many further messages to put into the Junk folder (default 0)
//   BH_TOOL_MAIL_DIR   folder of .eml files (default testdata/mail/spamassassin-sample)
//   BH_TOOL_DELAY_MS   when set, "port" is a relay that holds back every piece of the server's
//                      replies for this long, so that a backup takes a while
//   BH_TOOL_SELF_HOSTED  when 1, a self-hosted server: "port" is a plain port with STARTTLS and
//                      the certificate is self-signed
//   BH_TOOL_OAUTH      when 1, the user may also sign in with an access token of a local
//                      authorization server (support/oauth_server.hpp); the line then carries
//                      "oauth": its client_id, authorize_url, token_url, scopes and control_url
//
// Built on the test main, so it runs as the single test of its executable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "support/dovecot.hpp"
#include "support/oauth_server.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace bh::test;

constexpr const char* USER = "anna@example.org";
constexpr const char* PASSWORD = "Sommer 2024!";
const std::vector<std::string> FOLDERS = {"INBOX", "Sent", "Archiv 2002"};

long env_number(const char* name, long fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

std::vector<stdfs::path> message_files(const stdfs::path& dir, size_t count) {
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    if (files.size() > count) files.resize(count);
    return files;
}

std::string read_all(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A file descriptor that closes itself.
struct Socket {
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Copies bytes from one socket to the other until either side closes, waiting before each piece.
void pump(int from, int to, std::chrono::milliseconds delay) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

// One relayed connection: the client's bytes go straight through, the server's are held back.
void relay_connection(int client_fd, int target_port, std::chrono::milliseconds delay) {
    auto client = std::make_shared<Socket>(client_fd);
    auto server = std::make_shared<Socket>(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr = loopback(target_port);
    if (::connect(server->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::thread upstream([client, server] { pump(client->fd, server->fd, {}); });
    pump(server->fd, client->fd, delay);
    upstream.join();
}

// A TCP relay on a free loopback port in front of the server; TLS passes through untouched.
// It serves until the process ends.
int start_slow_relay(int target_port, std::chrono::milliseconds delay) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("relay cannot listen");
    }
    std::thread([listener, target_port, delay] {
        for (;;) {
            int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) return;
            std::thread(relay_connection, client, target_port, delay).detach();
        }
    }).detach();
    return ntohs(addr.sin_port);
}

}  // namespace

TEST(DovecotTool, ServesUntilStandardInputCloses) {
    const auto count = static_cast<size_t>(env_number("BH_TOOL_MESSAGES", 60));
    const char* mail_dir = std::getenv("BH_TOOL_MAIL_DIR");
    const stdfs::path source = mail_dir && *mail_dir
                                   ? stdfs::path(mail_dir)
                                   : shared_dir() / "testdata" / "mail" / "spamassassin-sample";
    const auto delay = std::chrono::milliseconds(env_number("BH_TOOL_DELAY_MS", 0));

    const bool self_hosted = env_number("BH_TOOL_SELF_HOSTED", 0) == 1;
    DovecotOptions options;
    if (self_hosted) {
        options.plain_port = PlainPort::starttls;
        options.self_signed = true;
    }
    std::unique_ptr<OAuthServer> auth;
    if (env_number("BH_TOOL_OAUTH", 0) == 1) {
        auth = std::make_unique<OAuthServer>();
        options.oauth2_introspection_url = auth->introspection_url();
    }
    DovecotServer dovecot(std::vector<MailUser>{{USER, PASSWORD}}, options);
    dovecot.create_mailbox(USER, FOLDERS[2]);
    const auto junk = static_cast<size_t>(env_number("BH_TOOL_JUNK", 0));
    auto files = message_files(source, count + junk);
    const auto now = std::chrono::system_clock::now();
    for (size_t i = 0; i < files.size(); ++i) {
        // Most mail in the inbox, some in the other two folders; one received date per day.
        const std::string folder = i >= count   ? "Junk"
                                   : i % 5 == 3 ? FOLDERS[1]
                                   : i % 5 == 4 ? FOLDERS[2]
                                                : FOLDERS[0];
        dovecot.save(USER, folder, crlf(read_all(files[i])), now - std::chrono::hours(24 * i));
    }
    files.resize(std::min(files.size(), count));

    const int served = self_hosted ? dovecot.plain_port() : dovecot.port();
    const int port = delay.count() > 0 ? start_slow_relay(served, delay) : served;

    nlohmann::json line = {
        {"host", dovecot.host()},
        {"port", port},
        {"user", USER},
        {"password", PASSWORD},
        {"ca_file", test_ca_certificate().string()},
        {"messages", files.size()},
        {"folders", FOLDERS},
    };
    if (auth) {
        const auto client = auth->client();
        line["oauth"] = {{"client_id", client.client_id},
                         {"authorize_url", client.authorize_url},
                         {"token_url", client.token_url},
                         {"scopes", client.scopes},
                         {"control_url", auth->url("/control/")}};
    }
    std::cout << "\n" << line.dump() << std::endl;

    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
}
