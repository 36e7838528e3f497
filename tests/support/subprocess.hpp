// Child processes for the test servers: run a tool to its end, or keep a server running.
// Programs are started with argument vectors, never through a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bh::test {

// Runs `argv` to its end (bh::process::run); throws std::runtime_error (with the program's error
// output) unless the program exits with 0; returns its standard output.
std::string run_checked(const std::vector<std::string>& argv);

// A process that runs until the object goes; then it gets SIGTERM, and SIGKILL if it lingers.
class ChildProcess {
  public:
    // Standard output and error go to `output_file`.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    // Ends the process with SIGKILL at once, as a crash or a power cut would, and reaps it.
    void kill_now();

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

// The port a test server writes into `port_file` once it listens; nullopt when the server ends
// or 20 s pass first.
std::optional<int> wait_for_port_file(ChildProcess& server, const std::filesystem::path& port_file);

}  // namespace bh::test
