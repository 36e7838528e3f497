#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace bh::process {

namespace {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Both ends close on exec, so that a program started meanwhile by another thread does not hold
// this pipe open.
Pipe make_pipe() {
    int fds[2];
#if defined(__APPLE__)
    if (::pipe(fds) != 0) fail("pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
#endif
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return {Fd(fds[0]), Fd(fds[1])};
}

// Credentials this program reads from its environment: the feedback relay's login, and the
// update feed's address, which may carry a "user:password@" part. A browser, file manager or
// dialog has no use for them, and whatever they start in turn would inherit them.
constexpr std::string_view WITHHELD_VARIABLES[] = {
    "FEEDBACK_SMTP_PASSWORD", "FEEDBACK_SMTP_USERNAME", "BRIEFHORT_UPDATES_FEED_URL"};

bool withheld(std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    return std::find(std::begin(WITHHELD_VARIABLES), std::end(WITHHELD_VARIABLES), name) !=
           std::end(WITHHELD_VARIABLES);
}

// Our environment without the withheld variables, as posix_spawn takes it (pointers into
// environ, which the child copies).
std::vector<char*> child_environment() {
    std::vector<char*> env;
    for (char** entry = environ; *entry; ++entry) {
        if (!withheld(*entry)) env.push_back(*entry);
    }
    env.push_back(nullptr);
    return env;
}

// What the child's descriptors become: standard input from /dev/null, the given redirections,
// and nothing else of ours.
class SpawnActions {
  public:
    SpawnActions() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void redirect(int from, int target) {
        if (from >= 0) ::posix_spawn_file_actions_adddup2(&actions_, from, target);
    }

    pid_t spawn(const std::vector<std::string>& argv) {
        if (argv.empty()) throw std::invalid_argument("no program to start");
#if !defined(__APPLE__)
        // Last, after the redirections: the listening socket and the database stay ours.
        // (macOS has no such action; there only descriptors marked close-on-exec stay back.)
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#endif
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        auto env = child_environment();
        int rc = ::posix_spawnp(&pid, args[0], &actions_, nullptr, args.data(), env.data());
        if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
        return pid;
    }

  private:
    posix_spawn_file_actions_t actions_;
};

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> exit_code_if_ended(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    return exit_code(status);
}

// Appends what can be read now; false once the writing side has closed.
bool read_available(int fd, std::string& sink) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            return false;
        } else if (errno == EINTR) {
            continue;
        } else {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
}

// Reads both outputs until they close, or, once the program has ended, until nothing more is
// waiting in them; returns the exit code.
int collect(pid_t pid, const Fd& out, const Fd& err, Result& result) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    std::optional<int> ended;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int ready = ::poll(fds, 2, ended ? 0 : 100);
        if (ready < 0 && errno != EINTR) break;
        if (ended && ready == 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_available(fds[i].fd, *sinks[i]))
                fds[i].fd = -1;
        }
        if (!ended) ended = exit_code_if_ended(pid);
    }
    return ended ? *ended : wait_for_exit(pid);
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    SpawnActions actions;
    actions.redirect(out_fd, STDOUT_FILENO);
    actions.redirect(err_fd, STDERR_FILENO);
    return actions.spawn(argv);
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_code(status);
}

Result run(const std::vector<std::string>& argv) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    pid_t pid = spawn(argv, out.write_end.get(), err.write_end.get());
    out.write_end.reset();
    err.write_end.reset();
    Result result;
    result.exit_code = collect(pid, out.read_end, err.read_end, result);
    return result;
}

void start(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    try {
        std::thread([pid] { wait_for_exit(pid); }).detach();
    } catch (const std::system_error&) {
        // The program runs; without a thread to reap it, it stays a zombie until we end.
    }
}

const char* desktop_opener() {
#if defined(__APPLE__)
    return "open";
#elif defined(_WIN32)
    return "explorer";
#else
    return "xdg-open";
#endif
}

}  // namespace bh::process
