// Signing an account in with its mail provider in the browser: /oauth/<provider>/start sends
// the browser to the provider's sign-in page, /oauth/callback is where the provider sends it
// back. Both answer only a top-level navigation of the browser.
#pragma once

#include <string>

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_oauth(App& app);

// Where the provider sends the browser back: "http://127.0.0.1:<port>/oauth/callback", for the
// port this program serves on now (a loopback redirect may use any port, RFC 8252).
std::string redirect_uri(int port);

}  // namespace bh::app::routes
