#include "support/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace bh::test {

namespace {

// An unnamed temporary file (removed from the folder at once; gone when closed).
class ScratchFile {
  public:
    ScratchFile() {
        char pattern[] = "/tmp/bh-process-XXXXXX";
        fd_ = ::mkstemp(pattern);
        if (fd_ < 0) throw std::system_error(errno, std::system_category(), "mkstemp");
        ::unlink(pattern);
    }
    ~ScratchFile() { ::close(fd_); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    int fd() const { return fd_; }

    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::system_category(), "write");
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        ::lseek(fd_, 0, SEEK_SET);
    }

    std::string read_all() const {
        std::string out;
        char buffer[65536];
        ::lseek(fd_, 0, SEEK_SET);
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }

  private:
    int fd_;
};

class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void dup2(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

pid_t spawn(const std::vector<std::string>& argv, const FileActions& actions) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::system_category(), "starting " + argv[0]);
    return pid;
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input) {
    ScratchFile in, out, err;
    in.write_all(input);
    FileActions actions;
    actions.dup2(in.fd(), 0);
    actions.dup2(out.fd(), 1);
    actions.dup2(err.fd(), 2);
    ProcessResult result;
    result.exit_code = wait_for_exit(spawn(argv, actions));
    result.out = out.read_all();
    result.err = err.read_all();
    return result;
}

std::string run_checked(const std::vector<std::string>& argv, std::string_view input) {
    auto r = run_process(argv, input);
    if (r.exit_code != 0) {
        std::string command;
        for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
        throw std::runtime_error(command + " failed (" + std::to_string(r.exit_code) +
                                 "): " + r.err);
    }
    return r.out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& output_file) {
    int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::system_category(), output_file.string());
    FileActions actions;
    actions.dup2(fd, 1);
    actions.dup2(fd, 2);
    try {
        pid_ = spawn(argv, actions);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

bool ChildProcess::running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
}

ChildProcess::~ChildProcess() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_for_exit(pid_);
    }
}

}  // namespace bh::test
