#include "desktop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/config.hpp"
#include "platform/process.hpp"

namespace bh::desktop {

namespace {

// A socket that is closed on every path.
class ProbeSocket {
  public:
    ProbeSocket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~ProbeSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;

    void reuse_address() {
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    bool bind_loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    int bound_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
        return ntohs(addr.sin_port);
    }

  private:
    int fd_;
};

constexpr const char* NO_PORT_MESSAGE =
    "Auf 127.0.0.1 ist kein freier Port zu bekommen, auch kein vom System zugeteilter.";

std::string browser_url(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// Binds tried before the start is given up: another program may take a probed port first.
constexpr int BIND_ATTEMPTS = 3;

}  // namespace

int _find_free_port(int preferred_port) {
    for (int candidate = preferred_port; candidate < preferred_port + 4; ++candidate) {
        ProbeSocket probe;
        probe.reuse_address();
        if (probe.bind_loopback(candidate)) return candidate;
    }
    ProbeSocket probe;
    const int assigned = probe.bind_loopback(0) ? probe.bound_port() : 0;
    // Port 0 would let the server bind a port that neither the address shown nor the host
    // check knows.
    if (assigned == 0) throw std::runtime_error(NO_PORT_MESSAGE);
    return assigned;
}

void _open_browser(int port) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    try {
        process::start({process::desktop_opener(), browser_url(port)});
    } catch (const std::exception&) {
        // The address is printed for the user as well.
    }
}

int main() {
    std::unique_ptr<app::App> application;
    int port = 0;
    try {
        config::paths();
        port = _find_free_port();
        application = app::create_app();
    } catch (const std::exception& e) {
        std::cerr << "Orvalo Briefhort konnte nicht starten: " << e.what() << '\n';
        return EXIT_FAILURE;
    }
    for (int attempt = 1; !application->server().bind(port); ++attempt) {
        if (attempt == BIND_ATTEMPTS) {
            std::cerr << "Orvalo Briefhort konnte Port " << port << " nicht belegen.\n";
            return EXIT_FAILURE;
        }
        try {
            port = _find_free_port();
        } catch (const std::exception& e) {
            std::cerr << "Orvalo Briefhort konnte nicht starten: " << e.what() << '\n';
            return EXIT_FAILURE;
        }
    }
    std::thread(_open_browser, port).detach();
    std::cout << config::APP_NAME << " läuft unter " << browser_url(port) << std::endl;
    if (!application->server().listen()) {
        std::cerr << "Der Server wurde unerwartet beendet.\n";
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

}  // namespace bh::desktop
