/*
 * Starts programs through bh::process and watches them with waitpid. run_checked runs a tool to
 * its end and turns a nonzero exit into an exception. ChildProcess keeps a server running with its
 * output appended to a file and ends it when destroyed. running() reaps the child the first time
 * it sees it exit and remembers that in exited_, so later calls to kill_now or the destructor skip
 * the kill.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

namespace bh::test {

std::string run_checked(const std::vector<std::string>& argv) {
    auto r = process::run(argv);
    if (r.exit_code != 0) {
        std::string command;
        // Joins the arguments with single spaces for the message, e.g. {"openssl", "req"} gives
        // "openssl req".
        for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
        throw std::runtime_error(command + " failed (" + std::to_string(r.exit_code) +
                                 "): " + r.err);
    }
    return r.out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& output_file) {
    // O_APPEND keeps earlier output in the file. The parent closes its own descriptor after spawn,
    // whether spawn succeeds or throws.
    int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::system_category(), output_file.string());
    try {
        pid_ = process::spawn(argv, fd, fd);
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

void ChildProcess::kill_now() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    process::wait_for_exit(pid_);
    exited_ = true;
}

ChildProcess::~ChildProcess() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    // Gives the child up to 500 × 10 ms, about 5 s, to end after SIGTERM before SIGKILL follows.
    for (int i = 0; i < 500 && running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
        ::kill(pid_, SIGKILL);
        process::wait_for_exit(pid_);
    }
}

std::optional<int> wait_for_port_file(ChildProcess& server,
                                      const std::filesystem::path& port_file) {
    using namespace std::chrono_literals;
    // Polls every 20 ms for up to 20 s. A file that exists but does not yet hold a number, for
    // instance while the server is still writing it, is tried again on the next pass.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline && server.running();
         std::this_thread::sleep_for(20ms)) {
        if (!std::filesystem::exists(port_file)) continue;
        int port = 0;
        if (std::ifstream(port_file) >> port) return port;
    }
    return std::nullopt;
}

}  // namespace bh::test
