// The launcher: picks the port, assembles the application, opens the browser and serves, and
// starts the program anew on the same port when the application asks for it.
#pragma once

namespace bh::desktop {

inline constexpr int DEFAULT_PORT = 54877;

// The first of preferred … preferred+3 that can be bound on 127.0.0.1, else one the system assigns.
// Throws std::runtime_error when not even the system can give one.
int _find_free_port(int preferred_port = DEFAULT_PORT);

// Waits 1.5 s, then asks the operating system to open the program's address in the browser.
void _open_browser(int port);

// The start-up sequence; serves until the process ends or restarts itself (App::request_restart).
// Returns the exit status on failure.
int main();

}  // namespace bh::desktop
