// Module loggers with printf-style placeholders. Nothing configures logging: records of level
// warning and above reach standard error as bare message text; info and debug are dropped.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace bh::log {

enum class Level { debug, info, warning, error };

// Writes one finished record; only warning and above are shown.
void emit(Level level, std::string_view logger, const std::string& message);

// Text from outside (a host name as typed, a user name) for a log record: line breaks and other
// control characters are written as \r, \n, \t or \xNN, so that it cannot start a forged line.
std::string one_line(std::string_view text);

namespace detail {
template <class T>
decltype(auto) printf_arg(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value.c_str();
    } else {
        return value;
    }
}

template <class... Args>
std::string format(const char* fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return fmt;
    } else {
        int size = std::snprintf(nullptr, 0, fmt, printf_arg(args)...);
        if (size <= 0) return fmt;
        std::string out(static_cast<size_t>(size), '\0');
        std::snprintf(out.data(), out.size() + 1, fmt, printf_arg(args)...);
        return out;
    }
}
}  // namespace detail

class Logger {
  public:
    explicit constexpr Logger(std::string_view name) : name_(name) {}

    template <class... Args>
    void debug(const char* fmt, const Args&... args) const {
        emit(Level::debug, name_, detail::format(fmt, args...));
    }
    template <class... Args>
    void info(const char* fmt, const Args&... args) const {
        emit(Level::info, name_, detail::format(fmt, args...));
    }
    template <class... Args>
    void warning(const char* fmt, const Args&... args) const {
        emit(Level::warning, name_, detail::format(fmt, args...));
    }
    // An error record of a failed job or mail carries the failure's description as its trace.
    template <class... Args>
    void error(const char* fmt, const Args&... args) const {
        emit(Level::error, name_, detail::format(fmt, args...));
    }

  private:
    std::string_view name_;
};

}  // namespace bh::log
