/*
 * Sends warning and error records to standard error, one whole line at a time, and escapes the
 * control bytes of outside text so that it stays on a single line.
 */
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

std::string one_line(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Bytes 0x80 and above pass unchanged; only 0x00-0x1F and 0x7F are escaped, so 0x1B
        // becomes \x1b.
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
    }
    return out;
}

}  // namespace bh::log
