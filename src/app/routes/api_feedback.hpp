// The feedback relay (/api/feedback): the feedback form's entry becomes a plain-text e-mail to
// the publisher's mailbox, handed to the SMTP relay that the environment names (FEEDBACK_…).
// Unlike the rest of the API it answers in English, with the status codes 400, 503 and 500.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace bh::app {
class App;
}

namespace bh::app::routes {

struct FeedbackConfig {
    std::string host;
    long port = 587;
    std::string username;
    std::string password;  // as set; never logged
    std::string security = "starttls";
    std::string to_addr;
    std::string from_addr;

    bool configured() const { return !host.empty() && !username.empty() && !password.empty(); }
};

// Sending was refused because no relay is configured.
class FeedbackNotConfigured : public std::runtime_error {
  public:
    FeedbackNotConfigured();
};

// Read from the environment at every call; throws std::invalid_argument when the port is not a
// whole number.
FeedbackConfig _feedback_config();

// What the feedback form shows before anyone writes, as the page global `feedback`:
// `configured` (whether a relay is set up) and `address` (the bare address feedback goes to,
// for writing directly when no relay is; empty when the recipient setting cannot be read).
// Nothing of the relay's own settings. Never throws.
nlohmann::ordered_json feedback_for_page();

// Builds the feedback e-mail and hands it to the relay. Throws FeedbackNotConfigured, or the
// underlying error for anything else (an unknown security word, a header value with a line
// break, connection, TLS, login, a relay that offers no login, sending).
void _send_feedback_email(std::string_view name, std::string_view email, std::string_view subject,
                          std::string_view message);

// The endpoint for one request body: HTTP status and reply.
std::pair<int, nlohmann::ordered_json> feedback_submit(const nlohmann::json& request);

void register_api_feedback(App& app);

}  // namespace bh::app::routes
