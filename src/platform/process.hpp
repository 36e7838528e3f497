// Starting other programs: always by argument vector, looked up on PATH, never through a shell.
// The child gets no standard input, none of our other open files (sockets, databases), and our
// environment without the credentials this program reads from it (the feedback relay's login,
// the update feed's address); everything else (PATH, HOME, DISPLAY, XDG_*, the locale, …)
// passes on unchanged.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bh::process {

struct Result {
    int exit_code = -1;  // -1 when the program was ended by a signal
    std::string out;
    std::string err;
};

// Runs the program to its end and collects its standard output and error. Throws
// std::system_error when it cannot be started (ENOENT: not installed). A helper process that it
// leaves behind holding the output open does not keep the call waiting once the program ended.
Result run(const std::vector<std::string>& argv);

// Starts the program without waiting for it; it is reaped in the background, and its output goes
// where ours goes. Throws std::system_error when it cannot be started.
void start(const std::vector<std::string>& argv);

// Starts the program with the given descriptors as its standard output and error (-1: ours) and
// returns its process id; the caller reaps it with wait_for_exit. Throws like run.
pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1, int err_fd = -1);

// Waits for the program's end; its exit code, -1 when a signal ended it.
int wait_for_exit(pid_t pid);

// The desktop's own opener for a file, folder or address: `open` on macOS, `explorer` on
// Windows, `xdg-open` elsewhere.
const char* desktop_opener();

}  // namespace bh::process
