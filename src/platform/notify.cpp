#include "platform/notify.hpp"

#include <system_error>

#include "platform/process.hpp"

namespace bh::notify {

bool send(const std::string& app_name, const std::string& title, const std::string& body) {
    try {
        // "--" ends the options: a title or text that begins with "-" stays text.
        process::start({"notify-send", "--app-name=" + app_name, "--", title, body});
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace bh::notify
