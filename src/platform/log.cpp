#include "platform/log.hpp"

#include <iostream>
#include <mutex>

namespace bh::log {

void emit(Level level, std::string_view /*logger*/, const std::string& message) {
    if (level < Level::warning) return;
    static std::mutex stderr_lock;
    std::lock_guard guard(stderr_lock);
    std::cerr << message << '\n';
}

}  // namespace bh::log
