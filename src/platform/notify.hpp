// Desktop notifications: `notify-send` where the desktop offers it, started with an argument
// vector. Where it is missing, nothing is shown and nothing fails.
#pragma once

#include <string>

namespace bh::notify {

// Hands one notification to the desktop. Whether the notification program could be started;
// false (and nothing else happens) when it is not installed.
bool send(const std::string& app_name, const std::string& title, const std::string& body);

}  // namespace bh::notify
