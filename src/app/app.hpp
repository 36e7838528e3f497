// Application assembly: the web application with its templates, routes and page globals, the
// session key and byte formatting. The background job lives in services/jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/templates.hpp"

namespace bh::app {

// "1,5 KB": units of 1024 from B to TB, with a decimal comma as German pages write it.
std::string _format_bytes(std::optional<std::int64_t> value);

// The session key of the data directory, created with 32 random bytes on first use.
std::string _load_or_create_secret_key();

class App {
  public:
    App(templates::Engine templates, http::ServerOptions options);

    http::Server& server() { return server_; }
    const http::Server& server() const { return server_; }

    // Renders a template with the page globals and the pending flash messages.
    std::string render(http::Request& req, std::string_view name,
                       nlohmann::ordered_json context = nlohmann::ordered_json::object()) const;
    http::Reply page(http::Request& req, std::string_view name,
                     nlohmann::ordered_json context = nlohmann::ordered_json::object()) const {
        return http::Reply::html(render(req, name, std::move(context)));
    }
    http::Reply redirect_to(std::string_view endpoint,
                            const std::map<std::string, std::string>& values = {}) const {
        return http::Reply::redirect(server_.url_for(endpoint, values));
    }

    // The page globals for one render (the policy is read anew each time).
    nlohmann::ordered_json inject_globals() const;

    // Called by a launcher that starts the program anew once the server has stopped after
    // request_restart (desktop::main). An application served otherwise (by tests) refuses.
    void allow_restart() { restart_allowed_ = true; }
    // Stops the server and asks the launcher to start the program anew: the data directory is
    // then resolved again (a moved or restored archive takes effect). False, and nothing
    // stops, when no launcher can restart.
    bool request_restart();
    bool restart_requested() const { return restart_requested_; }

  private:
    templates::Engine templates_;
    http::Server server_;
    std::atomic<bool> restart_allowed_{false};
    std::atomic<bool> restart_requested_{false};
};

// Prepares the data directory and the archive database and registers every route.
std::unique_ptr<App> create_app();

}  // namespace bh::app
