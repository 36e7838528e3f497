#include "desktop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/services/jobs.hpp"
#include "app/services/scheduler.hpp"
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

// Handed from a run that restarts itself to the next: the port it served on.
constexpr const char* RESTART_PORT_VARIABLE = "BRIEFHORT_RESTART_PORT";

// The port of the run before this one when that run restarted itself, or nullopt. The variable
// leaves the environment at once, so that no program started from here inherits it.
std::optional<int> port_of_previous_run() {
    std::optional<int> port;
    if (const char* value = std::getenv(RESTART_PORT_VARIABLE)) {
        char* end = nullptr;
        const long number = std::strtol(value, &end, 10);
        if (*value != '\0' && *end == '\0' && number > 0 && number < 65536)
            port = static_cast<int>(number);
    }
    ::unsetenv(RESTART_PORT_VARIABLE);
    return port;
}

// A job that started after the restart was asked for (from another tab) is stopped, and its
// last batch committed, before the process is replaced.
void end_running_job() {
    if (!jobs::request_stop()) return;
    while (jobs::snapshot().state == jobs::State::running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Every descriptor above standard error closes when the process is replaced: the new run opens
// its own files and sockets.
void close_on_exec_above_stderr() {
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    const long end = ::sysconf(_SC_OPEN_MAX);
    for (int fd = STDERR_FILENO + 1; fd < end; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::string own_executable() {
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
    path.resize(std::strlen(path.c_str()));
    return path;
#else
    return "/proc/self/exe";
#endif
}

// Replaces the process with a new run of the program that serves on `port` again and opens no
// browser window; a job still running is stopped first. Returns only when that fails, with the
// exit status.
int restart_self(int port) {
    end_running_job();
    std::cout.flush();
    ::setenv(RESTART_PORT_VARIABLE, std::to_string(port).c_str(), 1);
    close_on_exec_above_stderr();
    const std::string executable = own_executable();
    std::error_code ec;
    const std::string name = std::filesystem::read_symlink(executable, ec).string();
    char* const argv[] = {const_cast<char*>(name.empty() ? executable.c_str() : name.c_str()),
                          nullptr};
    ::execv(executable.c_str(), argv);
    std::cerr << "Orvalo Briefhort konnte nicht neu starten: " << std::strerror(errno) << '\n';
    return EXIT_FAILURE;
}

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
    const std::optional<int> previous_port = port_of_previous_run();
    std::unique_ptr<app::App> application;
    int port = 0;
    try {
        config::paths();
        port = previous_port ? *previous_port : _find_free_port();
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
    application->allow_restart();
    // Scheduled backups run while the program serves; the thread ends with this function.
    scheduler::Scheduler scheduler;
    scheduler.start();
    // After a restart on the same port, the page that asked for it reconnects by itself.
    if (port != previous_port) std::thread(_open_browser, port).detach();
    std::cout << config::APP_NAME << " läuft unter " << browser_url(port) << std::endl;
    if (!application->server().listen()) {
        std::cerr << "Der Server wurde unerwartet beendet.\n";
        return EXIT_FAILURE;
    }
    if (application->restart_requested()) {
        // No scheduled backup may start between stopping the running job and the new run.
        scheduler.stop();
        return restart_self(port);
    }
    return EXIT_SUCCESS;
}

}  // namespace bh::desktop
